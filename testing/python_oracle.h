#ifndef PAYLOAD_TESTING_PYTHON_ORACLE_H_
#define PAYLOAD_TESTING_PYTHON_ORACLE_H_

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace payload {

// Test support: runs the Python program with input on its standard input.
// Returns what it wrote to standard output, or nullopt when it could not be
// run or exited with a status other than 0.
inline std::optional<std::string> RunPython(std::string_view program,
                                            std::string_view input) {
  char dir_template[] = "/tmp/json_test.XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) return std::nullopt;
  const std::string program_path = std::string(dir) + "/program.py";
  const std::string input_path = std::string(dir) + "/input";
  auto write_file = [](const std::string& path, std::string_view bytes) {
    std::ofstream file(path, std::ios::binary);
    file << bytes;
    file.close();
    return !file.fail();
  };
  std::optional<std::string> output;
  if (write_file(program_path, program) && write_file(input_path, input)) {
    const std::string command = std::string("'") + PAYLOAD_PYTHON3 + "' " +
                                program_path + " < " + input_path;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      std::string text;
      char buffer[65536];
      size_t n;
      while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        text.append(buffer, n);
      }
      if (pclose(pipe) == 0) output = std::move(text);
    }
  }
  unlink(program_path.c_str());
  unlink(input_path.c_str());
  rmdir(dir);
  return output;
}

}  // namespace payload

#endif  // PAYLOAD_TESTING_PYTHON_ORACLE_H_

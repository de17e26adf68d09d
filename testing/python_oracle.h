#ifndef PAYLOAD_TESTING_PYTHON_ORACLE_H_
#define PAYLOAD_TESTING_PYTHON_ORACLE_H_

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace payload {

// Test support: runs the Python program with input on its standard input.
// Returns what it wrote to standard output, or the Error saying why not: it
// could not be run or exited with a status other than 0.
inline Result<std::string> RunPython(std::string_view program,
                                     std::string_view input) {
  char dir_template[] = "/tmp/json_test.XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) {
    const int code = errno;
    return Error{std::string("mkdtemp: ") + std::strerror(code), code};
  }
  const std::string program_path = std::string(dir) + "/program.py";
  const std::string input_path = std::string(dir) + "/input";
  auto write_file = [](const std::string& path, std::string_view bytes) {
    std::ofstream file(path, std::ios::binary);
    file << bytes;
    file.close();
    return !file.fail();
  };
  Result<std::string> output = Error{"cannot write the program or its input"};
  if (write_file(program_path, program) && write_file(input_path, input)) {
    const std::string command = std::string("'") + PAYLOAD_PYTHON3 + "' " +
                                program_path + " < " + input_path;
    output = Error{"cannot run " + command};
    if (FILE* pipe = popen(command.c_str(), "r")) {
      std::string text;
      char buffer[65536];
      size_t n;
      while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        text.append(buffer, n);
      }
      const int status = pclose(pipe);
      if (status == 0) {
        output = std::move(text);
      } else {
        output = Error{command + ": wait status " + std::to_string(status)};
      }
    }
  }
  unlink(program_path.c_str());
  unlink(input_path.c_str());
  rmdir(dir);
  return output;
}

}  // namespace payload

#endif  // PAYLOAD_TESTING_PYTHON_ORACLE_H_

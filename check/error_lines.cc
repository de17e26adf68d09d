#include "check/error_lines.h"

#include <cerrno>
#include <cstring>

namespace payload {

void WriteError(std::FILE* err, const std::string& message) {
  std::fprintf(err, "payload-verify: %s\n", message.c_str());
  std::fflush(err);
}

void WriteFailed(std::FILE* err, int error) {
  if (error != EPIPE) {
    WriteError(err, std::string("write error: ") + std::strerror(error));
  }
}

}  // namespace payload

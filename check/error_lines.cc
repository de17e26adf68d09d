/*
 * Forms and writes the program's error lines, flushing each at once; failed output is told too,
 * unless its reader has gone away.
 */
#include "check/error_lines.h"

#include <cerrno>
#include <cstring>

namespace payload {

void WriteError(std::FILE* err, const std::string& message) {
  std::fprintf(err, "payload-verify: %s\n", message.c_str());
  std::fflush(err);
}

Error OutputError(int error) {
  return Error{std::string("write error: ") + std::strerror(error), error};
}

void WriteFailed(std::FILE* err, const Error& error) {
  if (error.code != EPIPE) WriteError(err, error.message);
}

}  // namespace payload

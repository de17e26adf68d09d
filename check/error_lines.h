#ifndef PAYLOAD_CHECK_ERROR_LINES_H_
#define PAYLOAD_CHECK_ERROR_LINES_H_

#include <cstdio>
#include <string>

#include "base/error.h"

namespace payload {

// Writes "payload-verify: MESSAGE" and a newline to err, flushed.
void WriteError(std::FILE* err, const std::string& message);

// The Error of output that could not be written, error the failed write's
// errno: "write error: TEXT".
Error OutputError(int error);

// Ends output that could not be written: error's line on err, or none for
// EPIPE (the reader went away).
void WriteFailed(std::FILE* err, const Error& error);

}  // namespace payload

#endif  // PAYLOAD_CHECK_ERROR_LINES_H_

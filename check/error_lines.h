#ifndef PAYLOAD_CHECK_ERROR_LINES_H_
#define PAYLOAD_CHECK_ERROR_LINES_H_

#include <cstdio>
#include <string>

namespace payload {

// Writes "payload-verify: MESSAGE" and a newline to err, flushed.
void WriteError(std::FILE* err, const std::string& message);

// For output that could not be written, error the failed write's errno:
// the line "payload-verify: write error: TEXT" on err, or none for EPIPE
// (the reader went away).
void WriteFailed(std::FILE* err, int error);

}  // namespace payload

#endif  // PAYLOAD_CHECK_ERROR_LINES_H_

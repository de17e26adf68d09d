#ifndef PAYLOAD_TOOLS_PAYLOAD_VERIFY_EXIT_STATUS_H_
#define PAYLOAD_TOOLS_PAYLOAD_VERIFY_EXIT_STATUS_H_

#include <cstdio>
#include <string>

namespace payload {

// Exit statuses of payload-verify.
inline constexpr int kVerifyExitClean = 0;
inline constexpr int kVerifyExitProblems = 1;
inline constexpr int kVerifyExitUnusable = 2;

// Writes "payload-verify: MESSAGE" and a newline to err, flushed.
void WriteError(std::FILE* err, const std::string& message);

// Ends a run whose output could not be written, error the failed write's
// errno: the line "payload-verify: write error: TEXT" on err, or none for
// EPIPE (the reader went away). Returns kVerifyExitUnusable.
int WriteFailed(std::FILE* err, int error);

}  // namespace payload

#endif  // PAYLOAD_TOOLS_PAYLOAD_VERIFY_EXIT_STATUS_H_

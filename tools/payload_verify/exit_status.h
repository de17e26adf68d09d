#ifndef PAYLOAD_TOOLS_PAYLOAD_VERIFY_EXIT_STATUS_H_
#define PAYLOAD_TOOLS_PAYLOAD_VERIFY_EXIT_STATUS_H_

#include "check/report.h"

namespace payload {

// Exit statuses of payload-verify.
inline constexpr int kVerifyExitClean = 0;
inline constexpr int kVerifyExitProblems = 1;
inline constexpr int kVerifyExitUnusable = 2;

// The exit status of a run that ended in outcome.
constexpr int ExitStatus(CheckOutcome outcome) {
  switch (outcome) {
    case CheckOutcome::kClean:
      return kVerifyExitClean;
    case CheckOutcome::kProblems:
      return kVerifyExitProblems;
    case CheckOutcome::kUnusable:
    case CheckOutcome::kUsageError:
      break;
  }
  return kVerifyExitUnusable;
}

}  // namespace payload

#endif  // PAYLOAD_TOOLS_PAYLOAD_VERIFY_EXIT_STATUS_H_

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tools/payload_verify/command_line.h"
#include "tools/payload_verify/verifier.h"

namespace {

// Writes text to stream; the exit status of a program whose whole job that
// is.
int PrintText(std::FILE* stream, const std::string& text, int status) {
  const bool written =
      std::fwrite(text.data(), 1, text.size(), stream) == text.size() &&
      std::fflush(stream) == 0;
  return written ? status : payload::kVerifyExitUnusable;
}

}  // namespace

int main(int argc, char** argv) {
  using Action = payload::VerifyCommand::Action;
  const payload::VerifyCommand command = payload::ParseVerifyCommandLine(
      std::vector<std::string_view>(argv + (argc > 0 ? 1 : 0), argv + argc));
  switch (command.action) {
    case Action::kHelp:
      return PrintText(stdout, payload::VerifyUsageText(), 0);
    case Action::kVersion:
      return PrintText(stdout, payload::VerifyVersionText(), 0);
    case Action::kUsageError:
      (void)PrintText(stderr,
                      "payload-verify: " + command.error + "\n" +
                          payload::VerifyUsageText(),
                      0);
      return payload::kVerifyExitUnusable;
    case Action::kVerify:
      break;
  }
  return payload::VerifyDirectory(command.dir, stdout, stderr);
}

#ifndef PAYLOAD_TOOLS_PAYLOAD_VERIFY_COMMAND_LINE_H_
#define PAYLOAD_TOOLS_PAYLOAD_VERIFY_COMMAND_LINE_H_

#include <string>
#include <string_view>
#include <vector>

#include "files/fs_path.h"

namespace payload {

// What the command line asks payload-verify to do.
struct VerifyCommand {
  enum class Action { kVerify, kHelp, kVersion, kUsageError };
  Action action = Action::kVerify;
  // The directory to check, "." when none is given.
  FsPath dir{"."};
  // For kUsageError: what is wrong, one line without a newline.
  std::string error;
};

// Reads the arguments after the program name: "--help" and "--version" (the
// first of them wins), "--" to end the options, and at most one directory.
// An unknown option, a second directory or an empty one gives kUsageError.
VerifyCommand ParseVerifyCommandLine(const std::vector<std::string_view>& args);

// The usage text that --help prints, ending in a newline.
std::string VerifyUsageText();

// "payload-verify VERSION\n", with the project's version.
std::string VerifyVersionText();

}  // namespace payload

#endif  // PAYLOAD_TOOLS_PAYLOAD_VERIFY_COMMAND_LINE_H_

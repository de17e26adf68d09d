#include "tools/payload_verify/command_line.h"

namespace payload {

VerifyCommand ParseVerifyCommandLine(
    const std::vector<std::string_view>& args) {
  VerifyCommand command;
  bool options_ended = false;
  bool have_dir = false;
  for (const std::string_view arg : args) {
    if (!options_ended && arg.size() > 1 && arg.front() == '-') {
      if (arg == "--") {
        options_ended = true;
        continue;
      }
      if (arg == "--help" || arg == "--version") {
        command.action = arg == "--help" ? VerifyCommand::Action::kHelp
                                         : VerifyCommand::Action::kVersion;
        return command;
      }
      // Option names are shown as given; they are the user's own text.
      command.action = VerifyCommand::Action::kUsageError;
      command.error = "unrecognized option '" + MessageText(FsPath(arg)) + "'";
      return command;
    }
    if (have_dir) {
      command.action = VerifyCommand::Action::kUsageError;
      command.error = "extra operand '" + MessageText(FsPath(arg)) + "'";
      return command;
    }
    if (arg.empty()) {
      command.action = VerifyCommand::Action::kUsageError;
      command.error = "empty directory name";
      return command;
    }
    command.dir = FsPath(arg);
    have_dir = true;
  }
  return command;
}

std::string VerifyUsageText() {
  return "Usage: payload-verify [DIR]\n"
         "Check the files below DIR (default: the current directory) against\n"
         "DIR/payload.json, the manifest that payload wrote there.\n"
         "\n"
         "Prints one line per problem: FAILED PATH (contents differ) and\n"
         "MISSING PATH (cannot be read) in the manifest's order, then\n"
         "UNLISTED PATH for files the manifest does not list, and a summary.\n"
         "\n"
         "      --help     display this help and exit\n"
         "      --version  output version information and exit\n"
         "\n"
         "Exit status: 0 when every listed file matches, 1 when one failed\n"
         "or is missing, 2 when the manifest cannot be used.\n";
}

std::string VerifyVersionText() {
  return std::string("payload-verify ") + PAYLOAD_VERSION + "\n";
}

}  // namespace payload

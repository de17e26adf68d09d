#include "tools/payload_verify/command_line.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace payload {
namespace {

using Action = VerifyCommand::Action;

TEST(ParseVerifyCommandLineTest, Cases) {
  const struct {
    const char* label;
    std::vector<std::string_view> args;
    Action action;
    std::string dir_or_error;
  } cases[] = {
      {"no arguments", {}, Action::kVerify, "."},
      {"a directory", {"tree"}, Action::kVerify, "tree"},
      {"a lone dash is a name", {"-"}, Action::kVerify, "-"},
      {"options ended", {"--", "--help"}, Action::kVerify, "--help"},
      {"help", {"--help"}, Action::kHelp, ""},
      {"version", {"--version"}, Action::kVersion, ""},
      {"help after a directory", {"tree", "--help"}, Action::kHelp, ""},
      {"first of help and version",
       {"--version", "--help"},
       Action::kVersion,
       ""},
      {"help after an unknown option",
       {"-x", "--help"},
       Action::kUsageError,
       "unrecognized option '-x'"},
      {"unknown long option",
       {"--check"},
       Action::kUsageError,
       "unrecognized option '--check'"},
      {"abbreviations are not taken",
       {"--he"},
       Action::kUsageError,
       "unrecognized option '--he'"},
      {"option shown escaped",
       {"-\n"},
       Action::kUsageError,
       "unrecognized option '-\\x0a'"},
      {"two directories", {"a", "b"}, Action::kUsageError, "extra operand 'b'"},
      {"empty directory", {""}, Action::kUsageError, "empty directory name"},
  };
  for (const auto& c : cases) {
    const VerifyCommand command = ParseVerifyCommandLine(c.args);
    EXPECT_EQ(command.action, c.action) << c.label;
    if (c.action == Action::kVerify) {
      EXPECT_EQ(command.dir.bytes(), c.dir_or_error) << c.label;
    } else if (c.action == Action::kUsageError) {
      EXPECT_EQ(command.error, c.dir_or_error) << c.label;
    }
  }
}

TEST(VerifyVersionTextTest, NamesTheProjectVersion) {
  EXPECT_EQ(VerifyVersionText(),
            std::string("payload-verify ") + PAYLOAD_VERSION + "\n");
}

}  // namespace
}  // namespace payload

#ifndef PAYLOAD_TOOLS_PAYLOAD_VERIFY_COMMAND_LINE_H_
#define PAYLOAD_TOOLS_PAYLOAD_VERIFY_COMMAND_LINE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check/check_flags.h"
#include "files/fs_path.h"

namespace payload {

// When the progress display is drawn.
enum class ProgressMode { kAuto, kOn, kOff };

// What the command line asks payload-verify to do.
struct VerifyCommand {
  enum class Action {
    kVerify,
    kHash,
    kCompare,
    kRecord,
    kHelp,
    kVersion,
    kUsageError
  };
  Action action = Action::kVerify;
  // kVerify: the directory to check ("." when none is given), the manifest
  // named instead of its payload.json ("-" is standard input), the
  // signature when named, and the keys (all commands' --key).
  // kRecord: the directory recorded, in location.dir.
  ManifestLocation location;
  // kCompare: the manifests compared ("-" is standard input, for one of
  // them at most), each with its signature when named and the keys.
  ManifestLocation old_manifest;
  ManifestLocation new_manifest;
  // kVerify and kCompare: the entries to check ("/"-separated, without "."
  // components or a trailing "/") in paths, all when empty, and what to
  // report. kHash: the files in paths.
  CheckFlags flags;
  // kRecord: the file -o names ("-" is standard output); none for
  // standard output.
  std::optional<FsPath> output;
  ProgressMode progress = ProgressMode::kAuto;
  // The number of workers; 0 for every usable processor.
  unsigned jobs = 0;
  // For kUsageError: what is wrong, one line without a newline.
  std::string error;
};

// The line that follows a usage error, with its newline.
inline constexpr char kTryHelp[] =
    "Try 'payload-verify --help' for more information.\n";

// The most workers -j accepts.
inline constexpr unsigned kMaxJobs = 1024;

// Reads the arguments after the program name as GNU tools do, as the man
// page's OPTIONS says (any order, bundled short options, abbreviated long
// ones, "--"); "--help" or "--version" wins when no usage error comes before
// it. An unknown, ambiguous or refused option, a bad option argument, an
// empty, absolute or ".." operand, a key or signature from standard input,
// an exclusion that cannot be parsed or read (read here, as it is named),
// or options that make no sense together give kUsageError.
VerifyCommand ParseVerifyCommandLine(const std::vector<std::string_view>& args);

// The usage text that --help prints, ending in a newline.
std::string VerifyUsageText();

// "payload-verify VERSION\n", with the project's version.
std::string VerifyVersionText();

}  // namespace payload

#endif  // PAYLOAD_TOOLS_PAYLOAD_VERIFY_COMMAND_LINE_H_

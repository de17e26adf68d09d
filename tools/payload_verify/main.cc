#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/standard_descriptors.h"
#include "files/worker_budget.h"
#include "tools/payload_verify/command_line.h"
#include "tools/payload_verify/manifest_compare.h"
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

// Parses the command line and does what it asks; the exit status.
int Run(int argc, char** argv) {
  using Action = payload::VerifyCommand::Action;
  const payload::VerifyCommand command = payload::ParseVerifyCommandLine(
      std::vector<std::string_view>(argv + (argc > 0 ? 1 : 0), argv + argc));
  // -j asks for workers; no more run than find their descriptors.
  const payload::WorkerBudget budget = payload::ChooseWorkerBudget(
      command.jobs != 0 ? std::optional<unsigned>(command.jobs) : std::nullopt);
  switch (command.action) {
    case Action::kHelp:
      return PrintText(stdout, payload::VerifyUsageText(), 0);
    case Action::kVersion:
      return PrintText(stdout, payload::VerifyVersionText(), 0);
    case Action::kUsageError:
      (void)PrintText(
          stderr, "payload-verify: " + command.error + "\n" + payload::kTryHelp,
          0);
      return payload::kVerifyExitUnusable;
    case Action::kHash:
      return payload::PrintRootHashes(command.paths, budget.workers,
                                      command.status_only, stdout, stderr);
    case Action::kCompare: {
      payload::CompareOptions compare;
      compare.old_manifest = command.old_manifest;
      compare.new_manifest = command.new_manifest;
      compare.keys = command.keys;
      compare.old_signature = command.old_signature;
      compare.new_signature = command.new_signature;
      compare.paths = command.paths;
      compare.quiet = command.quiet;
      compare.status_only = command.status_only;
      compare.strict = command.strict;
      compare.ignore_missing = command.ignore_missing;
      compare.json = command.json;
      return payload::CompareManifests(compare, stdout, stderr);
    }
    case Action::kVerify:
      break;
  }
  payload::VerifyOptions options;
  options.dir = command.dir;
  options.manifest = command.manifest;
  options.keys = command.keys;
  options.signature = command.signature;
  options.paths = command.paths;
  options.quiet = command.quiet;
  options.status_only = command.status_only;
  options.strict = command.strict;
  options.ignore_missing = command.ignore_missing;
  options.json = command.json;
  options.progress = command.progress == payload::ProgressMode::kOn ||
                     (command.progress == payload::ProgressMode::kAuto &&
                      ::isatty(STDERR_FILENO) == 1 && !command.status_only);
  options.budget = budget;
  return payload::VerifyDirectory(options, stdout, stderr);
}

}  // namespace

int main(int argc, char** argv) {
  if (!payload::OpenClosedStandardDescriptors()) {
    return payload::kVerifyExitUnusable;
  }
  // A reader that goes away is a failed write, reported as such, not a
  // reason to die.
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    // The checks report their own; this is for the command line.
    std::fputs("payload-verify: out of memory\n", stderr);
    return payload::kVerifyExitUnusable;
  }
}

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/standard_descriptors.h"
#include "check/compare_run.h"
#include "check/error_lines.h"
#include "check/report_writer.h"
#include "check/root_hashes.h"
#include "check/tree_check.h"
#include "check/tree_record.h"
#include "files/worker_budget.h"
#include "tools/payload_verify/command_line.h"
#include "tools/payload_verify/exit_status.h"
#include "tools/payload_verify/progress_display.h"

namespace {

// Writes text to standard output; the exit status of a program whose whole
// job that is.
int PrintText(const std::string& text, int status) {
  payload::ReportWriter out(stdout, /*silent=*/false, /*json=*/false);
  if (const payload::Status written = out.WriteText(text); !written.ok()) {
    payload::WriteFailed(stderr, written.error());
    return payload::kVerifyExitUnusable;
  }
  return status;
}

// Closes standard output once the run is over, as a program whose output is
// its result must: some file systems tell of a failed write only at the
// close. A run that already ended unusable has said why.
int CloseStandardOutput(int status) {
  if (std::fclose(stdout) == 0) return status;
  const int error = errno;
  if (status == payload::kVerifyExitUnusable) return status;
  payload::WriteFailed(stderr, payload::OutputError(error));
  return payload::kVerifyExitUnusable;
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
      return PrintText(payload::VerifyUsageText(), 0);
    case Action::kVersion:
      return PrintText(payload::VerifyVersionText(), 0);
    case Action::kUsageError:
      payload::WriteError(stderr, command.error);
      std::fputs(payload::kTryHelp, stderr);
      return payload::kVerifyExitUnusable;
    case Action::kHash:
      return payload::ExitStatus(
          payload::PrintRootHashes(command.flags.paths, budget.workers,
                                   command.flags.status_only, stdout, stderr));
    case Action::kCompare: {
      const payload::CheckOutcome outcome = payload::CompareManifests(
          {command.old_manifest, command.new_manifest, command.flags}, stdout,
          stderr);
      if (outcome == payload::CheckOutcome::kUsageError) {
        std::fputs(payload::kTryHelp, stderr);
        std::fflush(stderr);
      }
      return payload::ExitStatus(outcome);
    }
    case Action::kVerify:
    case Action::kRecord:
      break;
  }
  const bool progress =
      command.progress == payload::ProgressMode::kOn ||
      (command.progress == payload::ProgressMode::kAuto &&
       ::isatty(STDERR_FILENO) == 1 && !command.flags.status_only);
  // Drawn on standard error; erased before the run's last lines there, and
  // before an out of memory line.
  std::optional<payload::ProgressDisplay> display;
  if (progress) display.emplace(stderr);
  payload::ProgressDisplay* const shown = display ? &*display : nullptr;
  if (command.action == Action::kRecord) {
    return payload::ExitStatus(payload::RecordTree(
        {command.location.dir, command.output, budget, command.flags.exclude,
         shown},
        stdout, stderr));
  }
  return payload::ExitStatus(payload::VerifyDirectory(
      {command.location, command.flags, budget, shown}, stdout, stderr));
}

}  // namespace

int main(int argc, char** argv) {
  if (!payload::OpenClosedStandardDescriptors()) {
    return payload::kVerifyExitUnusable;
  }
  // A reader that goes away is a failed write, reported as such, not a
  // reason to die.
  ::signal(SIGPIPE, SIG_IGN);
  // So is a record over the file-size limit.
  ::signal(SIGXFSZ, SIG_IGN);
  int status;
  try {
    status = Run(argc, argv);
  } catch (const std::bad_alloc&) {
    // Wherever it ran out, the buffers and the progress line are gone by
    // now.
    payload::WriteError(stderr, "out of memory");
    status = payload::kVerifyExitUnusable;
  }
  return CloseStandardOutput(status);
}

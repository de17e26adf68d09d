#ifndef PAYLOAD_CHECK_TREE_CHECK_H_
#define PAYLOAD_CHECK_TREE_CHECK_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "check/check_flags.h"
#include "check/report.h"
#include "check/report_writer.h"
#include "files/worker_budget.h"
#include "pipeline/tree_pipeline.h"

namespace payload {

// What the hashing has read so far, as a progress line shows it.
struct ReadFigures {
  uint64_t bytes_read = 0;
  // Files whose size is known, and the sum of those sizes.
  size_t files_sized = 0;
  uint64_t bytes_sized = 0;
};

// A progress line that a check keeps up to date and draws: called from the
// run's workers and the check's thread, one call at a time (the run's
// consumer calls and its drawing tick come in turn), so it needs no lock.
// The figures the run's counters hold now, each read on its own as the
// workers add to them.
ReadFigures ReadFiguresOf(const HashRunProgress& counters);

class CheckProgress : public OutputPause {
 public:
  // How often Draw is worth calling.
  static constexpr std::chrono::milliseconds kRedrawInterval{250};

  // The files to be read, listed or not, once the walk is over.
  virtual void SetFilesToRead(size_t count) = 0;
  // The listed files to check, before the first Draw.
  virtual void SetFilesToCheck(size_t count) = 0;
  // The listed files checked so far.
  virtual void SetFilesChecked(size_t count) = 0;
  // Redraws the line, with what was read, when it is due.
  virtual void Draw(const ReadFigures& read) = 0;
  // Erases the line for good, before the check's last lines on err.
  virtual void End() = 0;
};

// What VerifyDirectory is to do.
struct VerifyOptions {
  // The tree (location.dir), its manifest and the keys.
  ManifestLocation location;
  CheckFlags flags;
  // The threads that walk and hash.
  WorkerBudget budget;
  // The progress line to keep; null for none.
  CheckProgress* progress = nullptr;
};

// Checks the tree below options.location.dir against its manifest, as payload
// would walk it, writing the report to out as each line is decided and
// problems as "payload-verify: ..." lines on err (with a line of advice for
// a directory without a manifest or a manifest named as DIR). Nothing is
// reached by a change of the working directory. Returns kClean, kProblems,
// or kUnusable when the tree or the manifest cannot be used or out cannot be
// written; throws std::bad_alloc when memory runs out on any thread.
// observer, when given, watches the run (files hashed before the manifest's
// entries are given). Runs on the calling thread and the run's workers.
CheckOutcome VerifyDirectory(const VerifyOptions& options, std::FILE* out,
                             std::FILE* err,
                             TreeRunObserver* observer = nullptr);

}  // namespace payload

#endif  // PAYLOAD_CHECK_TREE_CHECK_H_

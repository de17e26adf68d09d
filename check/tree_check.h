#ifndef PAYLOAD_CHECK_TREE_CHECK_H_
#define PAYLOAD_CHECK_TREE_CHECK_H_

#include <chrono>
#include <cstddef>
#include <cstdio>

#include "check/check_flags.h"
#include "check/report.h"
#include "check/report_writer.h"
#include "files/worker_budget.h"
#include "pipeline/tree_pipeline.h"
#include "treehash/hash_engine.h"

namespace payload {

// A progress line that a check keeps up to date and draws: called from the
// run's workers and the check's thread, one call at a time (the run's
// consumer calls and its drawing tick come in turn), so it needs no lock.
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
  // The counters the hashing run adds to.
  virtual HashRunProgress* run_progress() = 0;
  // Redraws the line when it is due.
  virtual void Draw() = 0;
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

#ifndef PAYLOAD_CHECK_TREE_RECORD_H_
#define PAYLOAD_CHECK_TREE_RECORD_H_

#include <cstdio>
#include <optional>

#include "check/report.h"
#include "check/tree_check.h"
#include "files/exclusions.h"
#include "files/fs_path.h"
#include "files/worker_budget.h"

namespace payload {

// What RecordTree is to do.
struct RecordOptions {
  // The tree recorded.
  FsPath dir{"."};
  // The file replaced with the record; none, or "-", for standard output.
  std::optional<FsPath> output;
  // The threads that walk and hash.
  WorkerBudget budget;
  // What the walk leaves out unseen, as in a check.
  Exclusions exclude;
  // The progress line to keep; null for none.
  CheckProgress* progress = nullptr;
};

// Writes the manifest of the tree below options.dir, the bytes payload run
// there would write, to out or into options.output (replaced as payload
// replaces its manifest, and left out of the record with its staging
// files). Each file left out gets a line on err, in path order. kClean when
// every file is in it, kProblems when some are not, kUnusable after one
// "payload-verify: ..." line on err when nothing was written. Throws
// std::bad_alloc when memory runs out.
CheckOutcome RecordTree(const RecordOptions& options, std::FILE* out,
                        std::FILE* err);

}  // namespace payload

#endif  // PAYLOAD_CHECK_TREE_RECORD_H_

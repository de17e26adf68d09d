#ifndef PAYLOAD_TOOLS_PAYLOAD_VERIFY_RECORD_COMMAND_H_
#define PAYLOAD_TOOLS_PAYLOAD_VERIFY_RECORD_COMMAND_H_

#include <cstdio>
#include <optional>

#include "files/fs_path.h"
#include "files/worker_budget.h"

namespace payload {

// What RecordTree is to do.
struct RecordOptions {
  // The tree recorded.
  FsPath dir{"."};
  // The file replaced with the record; none, or "-", for standard output.
  std::optional<FsPath> output;
  bool progress = false;  // a progress line on err
  // The threads that walk and hash.
  WorkerBudget budget;
  // Exclusions, when the command line has them, come here and go to the
  // walk as a check's do.
};

// Writes the manifest of the tree below options.dir, the bytes payload run
// there would write, from the same walk and writer: to out as it is made,
// or into options.output, replaced as payload replaces its manifest (staged
// beside it, synced, renamed, the directory synced), which the record
// leaves out with its staging files as payload leaves out its own. Out, when
// it is a regular file, is left out too; the tree's payload.json is any
// other file. Each file or directory left out gets a line on err with its
// reason, in path order. Returns kVerifyExitClean when the manifest was
// written and holds every file, kVerifyExitProblems when it was written
// without some, and kVerifyExitUnusable after one line "payload-verify: ..."
// on err when nothing was written: dir cannot be entered, the output cannot
// be written (an old output file is then as it was), an output inside dir
// names a file already there other than dir/payload.json, too few
// descriptors are free, or memory runs out.
int RecordTree(const RecordOptions& options, std::FILE* out, std::FILE* err);

}  // namespace payload

#endif  // PAYLOAD_TOOLS_PAYLOAD_VERIFY_RECORD_COMMAND_H_

#ifndef PAYLOAD_FILES_TREE_WALK_H_
#define PAYLOAD_FILES_TREE_WALK_H_

#include <atomic>
#include <vector>

#include "files/fs_path.h"

namespace payload {

// What a walk below a root found.
struct TreeWalkResult {
  // Full paths of every non-directory, as DirectoryWalker names them.
  std::vector<FsPath> files;
  // Full paths of the directories that could not be opened (the root
  // included) or whose listing ended early.
  std::vector<FsPath> incomplete_directories;
};

// Walks below root on `workers` threads, finding exactly what
// DirectoryWalker hands out and reports (links followed, link cycles not
// entered), in no particular order. Each worker holds one directory open at
// a time. Once *stop (when given) becomes true, no further directory is read.
TreeWalkResult WalkTree(const FsPath& root, unsigned workers,
                        const std::atomic<bool>* stop = nullptr);

// The root to walk for root so that the walk names files by absolute paths:
// root appended to the current directory ("." becomes it followed by "/."),
// or root unchanged when it is rooted or the current directory is unknown,
// not rooted or "/".
FsPath AbsoluteWalkRoot(const FsPath& root);

}  // namespace payload

#endif  // PAYLOAD_FILES_TREE_WALK_H_

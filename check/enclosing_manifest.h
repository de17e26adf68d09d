#ifndef PAYLOAD_CHECK_ENCLOSING_MANIFEST_H_
#define PAYLOAD_CHECK_ENCLOSING_MANIFEST_H_

#include "base/error.h"
#include "files/fs_path.h"

namespace payload {

// A manifest in a directory above the one to check.
struct EnclosingManifest {
  // The directory that holds it, named as the user would from where the
  // checked directory was named: that name with its last components
  // dropped where this names the same directory, else with "/.." steps
  // added.
  FsPath directory;
  // The checked directory's path below it, "/"-separated.
  FsPath below;
};

// Looks for the nearest directory above dir (open as dir_fd, named dir by
// the user) that holds a regular file of the manifest's name, going up by
// "..", each parent opened from its child's descriptor, and stopping at
// the file system's root. Returns the Error (code 0) when there is none, or
// the Error naming the directory that could not be opened or listed to find
// its child's name there. Used by one thread.
Result<EnclosingManifest> FindEnclosingManifest(const FsPath& dir, int dir_fd);

}  // namespace payload

#endif  // PAYLOAD_CHECK_ENCLOSING_MANIFEST_H_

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

// The nearest directory above dir (open as dir_fd, named dir by the user)
// that holds a regular file of the manifest's name, each parent opened from
// its child's descriptor, up to the file system's root. Returns the Error
// (code 0) when there is none, or the one naming the directory that could
// not be opened or listed. Used by one thread.
Result<EnclosingManifest> FindEnclosingManifest(const FsPath& dir, int dir_fd);

}  // namespace payload

#endif  // PAYLOAD_CHECK_ENCLOSING_MANIFEST_H_

#ifndef PAYLOAD_FILES_FILE_SYSTEM_H_
#define PAYLOAD_FILES_FILE_SYSTEM_H_

#include <sys/types.h>

#include "base/error.h"
#include "base/unique_fd.h"
#include "files/fs_path.h"

namespace payload {

// open(2) of path relative to dir_fd (AT_FDCWD for the current directory),
// retried on EINTR; a path too long for one call is opened in pieces shorter
// than PATH_MAX, following symbolic links as a single call would. Fails with
// the open's errno as code and "<path>: <strerror>" as message.
Result<UniqueFd> OpenPathAt(int dir_fd, const FsPath& path, int flags,
                            mode_t mode = 0);

// OpenPathAt relative to the current directory.
Result<UniqueFd> OpenPath(const FsPath& path, int flags, mode_t mode = 0);

// The absolute path of the current directory. Fails with getcwd's errno
// (ERANGE for one longer than 4096 bytes; ENOENT for a removed directory).
Result<FsPath> QueryWorkingDirectory();

// Makes sure dir exists as a directory (symbolic links followed), creating
// missing ancestors with mode 0700 less the umask. Fails at the first path of
// the chain that is neither a directory nor creatable, with mkdir's errno and
// "<that path>: <strerror>"; directories made before it stay.
Status EnsureDirectoryTree(const FsPath& dir);

}  // namespace payload

#endif  // PAYLOAD_FILES_FILE_SYSTEM_H_

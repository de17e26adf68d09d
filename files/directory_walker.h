#ifndef PAYLOAD_FILES_DIRECTORY_WALKER_H_
#define PAYLOAD_FILES_DIRECTORY_WALKER_H_

#include <dirent.h>
#include <sys/stat.h>

#include <deque>
#include <memory>
#include <vector>

#include "files/fs_path.h"
#include "base/unique_fd.h"

namespace payload {

// One entry of a directory listing.
struct WalkEntry {
  // The name as listed, without a directory part.
  FsPath name;
  // stat of the entry, symbolic links followed; all zero when that failed.
  // For an entry the listing types as a regular file only the file-type bits
  // are set: that is all the walk needs.
  struct stat status = {};
};

// True when the status is that of a directory (file-type bits only, so an
// all-zero status is not one).
bool IsDirectoryStatus(const struct stat& status);

// Opens the directory at path, relative to dir_fd (AT_FDCWD for the current
// directory), for listing; symbolic links are followed, paths longer than
// PATH_MAX work, and nothing blocks. Returns null on failure.
UniqueDir OpenDirectoryAt(int dir_fd, const FsPath& path);

// Appends every entry of the open directory, "." and ".." included, in
// listing order, each with its status taken relative to the directory.
// Returns false when the listing ended early with an error; the entries read
// until then are kept.
[[nodiscard]] bool ReadDirectoryEntries(DIR* dir,
                                        std::vector<WalkEntry>* entries);

// Moves the entries other than "." and ".." to *files (status not a
// directory) or *directories, keeping their order.
void SplitDirectoryEntries(std::vector<WalkEntry> entries,
                           std::vector<WalkEntry>* files,
                           std::vector<WalkEntry>* directories);

// Replaces *entries with the listing of dir, "." and ".." included. Returns
// false, with no entries, when dir cannot be opened. *complete, when given, is
// set to false when the listing ended early with an error (the result is
// still true then).
[[nodiscard]] bool ListDirectoryEntries(const FsPath& dir,
                                        std::vector<WalkEntry>* entries,
                                        bool* complete = nullptr);

// Depth-first walk handing out the full path of every non-directory below a
// root (symbolic links followed): the files of a directory in listing order,
// before its subdirectories, which are read in the reverse of the order they
// were found. A directory already on the chain from the root to it (a link
// cycle) is not entered again. Holds only a few descriptors at a time and
// reaches paths longer than PATH_MAX.
class DirectoryWalker {
 public:
  // Starts a walk below root; nothing is opened before the first NextPath.
  explicit DirectoryWalker(FsPath root);
  ~DirectoryWalker();
  DirectoryWalker(const DirectoryWalker&) = delete;
  DirectoryWalker& operator=(const DirectoryWalker&) = delete;

  // The next file's full path (the root with trailing "/" removed, then the
  // components below it); the empty path once the walk is over.
  FsPath NextPath();

  // Full paths, as the walk names them, of the directories met so far that
  // could not be opened (the root included) or whose listing ended early.
  const std::vector<FsPath>& IncompleteDirectories() const {
    return incomplete_;
  }

 private:
  struct Directory;

  // Reads the next pending directory; false when none is left.
  bool EnterNextDirectory();
  UniqueDir OpenDirectory(const Directory& directory) const;
  void KeepOpen(std::shared_ptr<Directory> directory);

  std::vector<std::shared_ptr<Directory>> pending_;
  std::shared_ptr<Directory> current_;
  std::vector<WalkEntry> files_;
  size_t next_file_ = 0;
  // The directories whose streams stay open, oldest first, so that their
  // subdirectories open relative to them.
  std::deque<std::shared_ptr<Directory>> open_directories_;
  std::vector<FsPath> incomplete_;
};

}  // namespace payload

#endif  // PAYLOAD_FILES_DIRECTORY_WALKER_H_

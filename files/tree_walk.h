#ifndef PAYLOAD_FILES_TREE_WALK_H_
#define PAYLOAD_FILES_TREE_WALK_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "files/exclusions.h"
#include "files/fs_path.h"
#include "files/readable_file.h"
#include "files/worker_budget.h"

namespace payload {

// A file's identity: its device and inode.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity a status gives.
inline FileIdentity IdentityOf(const struct stat& status) {
  return {status.st_dev, status.st_ino};
}

// What a walk below a root found: the directories as a tree of names, each
// linked to its parent, and the non-directories as names in a directory, in
// the byte order of their paths below the root, each path once. Paths are
// built only when asked for.
class WalkedTree {
 public:
  // The index of the root directory.
  static constexpr uint32_t kRoot = 0;

  WalkedTree();
  WalkedTree(WalkedTree&&) noexcept;
  WalkedTree& operator=(WalkedTree&&) noexcept;
  ~WalkedTree();

  // Names are kept in blocks of this size, a name never split across two:
  // a listing's record holds at most 64 KiB, its name less.
  static constexpr uint64_t kNameBlockSize = 64 * 1024;

  size_t file_count() const;
  // The directory file i was listed in.
  uint32_t file_directory(size_t i) const;
  // The name file i was listed under.
  std::string_view file_name(size_t i) const;
  // True when file i's listing typed it a regular file, on a file system
  // with full reads (FileSystemTraits): it may be opened without a look at
  // its status.
  bool file_listed_regular(size_t i) const;
  // True when file i's identity, as listed or as its status gave it, is one
  // of the files marked for the walk.
  bool file_marked(size_t i) const;
  // False when file i is known not to be one of the files marked for the
  // walk: its identity, as listed or as its status gave it, was none of
  // theirs, and its file system lists the inode numbers of its files.
  bool file_may_be_marked(size_t i) const;

  // The directory's parent; kRoot for the root itself.
  uint32_t directory_parent(uint32_t d) const { return directories_[d].parent; }
  // The name the directory was listed under; empty for the root.
  std::string_view directory_name(uint32_t d) const {
    return std::string_view(directories_[d].name, directories_[d].size);
  }
  // Levels below the root: 0 for the root.
  uint32_t directory_depth(uint32_t d) const { return directories_[d].depth; }
  // The identity the directory had when the walk read it; all zero when it
  // could not be taken.
  const FileIdentity& directory_identity(uint32_t d) const {
    return directories_[d].identity;
  }

  // Appends the directory's path below the root ("a/b"; nothing for the
  // root) to *out.
  void AppendDirectoryPath(uint32_t d, std::string* out) const;
  // Appends file i's path below the root ("a/b/name") to *out.
  void AppendFilePath(size_t i, std::string* out) const;
  // File i's path below the root.
  FsPath FilePath(size_t i) const;

  // Builds the paths of files one after another, reusing the part that a
  // file's directory shares with the one before: in byte order the cost is
  // that of the bytes that change.
  class PathCursor {
   public:
    explicit PathCursor(const WalkedTree& tree) : tree_(tree) {}
    // File i's path below the root, valid until the next call.
    const std::string& FilePath(size_t i);

   private:
    const WalkedTree& tree_;
    uint32_t directory_ = kRoot;
    // The directory's path, then "/" and the last file's name.
    std::string path_;
    size_t directory_size_ = 0;
  };

  // True when a component of file i's path below the root is made of dots
  // and blanks and holds "..", a name no file is opened under.
  bool HasParentStep(size_t i) const;
  // True when file i's path below the root is valid UTF-8.
  bool HasUtf8Path(size_t i) const;

  // The directories that could not be opened (the root included) or whose
  // listing ended early, in the byte order of their paths.
  const std::vector<uint32_t>& incomplete_directories() const {
    return incomplete_;
  }

  // An entry an exclusion left out (WalkOptions::exclude): its path below
  // the root, and whether it is a directory, which was not entered.
  struct Excluded {
    std::string path;
    bool directory = false;
    friend bool operator==(const Excluded&, const Excluded&) = default;
  };
  // The entries left out, in the byte order of their paths.
  const std::vector<Excluded>& excluded() const { return excluded_; }

  // Leaves out every file for which drop(i) is true, keeping the order.
  void RemoveFilesIf(const std::function<bool(size_t)>& drop);

 private:
  friend class TreeWalker;
  // A file as listed: its directory, its name's size and place in the name
  // blocks, and the flags told above, packed into twelve bytes
  // (tree_walk.cc), for there may be millions.
  class File;

  std::string_view NameOf(const File& file) const;

  struct Directory {
    const char* name;
    uint32_t size;
    uint32_t parent;
    // Levels below the root.
    uint32_t depth;
    // Bytes of the path below the root.
    size_t path_size;
    // As the walk found it open; all zero when that failed.
    FileIdentity identity;
    // Set after the walk from the names on the chain.
    bool parent_step;
    bool utf8;
    // Its file system's traits.
    bool full_reads;
    bool listed_inodes;
  };

  std::vector<std::unique_ptr<char[]>> name_blocks_;
  std::vector<Directory> directories_;
  std::vector<File> files_;
  std::vector<uint32_t> incomplete_;
  std::vector<Excluded> excluded_;
};

// How a walk goes about the tree.
struct WalkOptions {
  // Threads to walk on.
  unsigned workers = 1;
  // Once *stop becomes true, no further directory is read.
  const std::atomic<bool>* stop = nullptr;
  // Identities of files to note where they are met.
  std::vector<FileIdentity> marked = {};
  // Descriptors free for the run (WorkerBudget::free_descriptors), which
  // bound the parents kept open; RLIM_INFINITY leaves that to the
  // open-file limit.
  rlim_t free_descriptors = RLIM_INFINITY;
  // Where the walk's opens wait for descriptors (the walk's own when null).
  // Once the run has failed for want of them, no further directory is read
  // and the tree is not the whole tree.
  DescriptorWaits* waits = nullptr;
  // Entries these rules match are left out, and a directory they match is
  // not entered (WalkedTree::excluded); none when null.
  const Exclusions* exclude = nullptr;
};

// Walks the tree below the directory open as root_fd (O_PATH will do) on up
// to options.workers threads, the caller one of them: every entry that is not
// a directory, links followed, and every directory not already on the chain
// from the root (told by its opened identity). A root that cannot be opened is
// the one incomplete directory; a stop, or a run out of descriptors, ends the
// walk with what was found. Throws std::bad_alloc when memory runs out.
WalkedTree WalkTree(int root_fd, const WalkOptions& options);

// Opens the files of a walked tree for reading, each relative to a
// directory descriptor that each worker keeps from its last file, on several
// workers at once. What a worker keeps open on a descriptor table of its own
// is left to that table.
class WalkedFileOpener {
 public:
  // The tree, the root descriptor and waits, which counts the directories
  // kept, must outlive the opener.
  WalkedFileOpener(const WalkedTree& tree, int root_fd, unsigned workers,
                   DescriptorWaits* waits);
  ~WalkedFileOpener();
  WalkedFileOpener(const WalkedFileOpener&) = delete;
  WalkedFileOpener& operator=(const WalkedFileOpener&) = delete;

  // File i as ReadableFile::OpenAt opens it, on the calling worker (in [0,
  // workers)). Fails as ReadableFile's opens do when its path below the root
  // holds a parent step (EPERM), or its directory or the file cannot be
  // opened (the errno of that open); the message starts with the path below
  // the root. The file's descriptor is the caller's to count.
  Result<ReadableFile> Open(size_t i, unsigned worker);

  // Closes the directory kept for the calling worker, which opens no more.
  void Release(unsigned worker);

 private:
  struct Slot {
    uint32_t directory = 0;
    // The descriptor table fd belongs to (DescriptorTableId).
    uint64_t table = 0;
    DescriptorWaits::Holder* holder = nullptr;
    CountedFd fd;
  };
  // The directory's descriptor (the root's or *slot's, which keeps it), or
  // the Error of the open that failed.
  Result<int> DirectoryFd(uint32_t directory, Slot* slot);
  UniqueFd OpenFromSlot(uint32_t directory, const Slot& slot) const;

  const WalkedTree& tree_;
  const int root_fd_;
  DescriptorWaits* const waits_;
  std::vector<Slot> slots_;
};

// The root to walk for root so that the walk names files by absolute paths:
// root appended to the current directory ("." becomes it followed by "/."),
// or root unchanged when it is rooted or the current directory is unknown,
// not rooted or "/".
FsPath AbsoluteWalkRoot(const FsPath& root);

}  // namespace payload

#endif  // PAYLOAD_FILES_TREE_WALK_H_

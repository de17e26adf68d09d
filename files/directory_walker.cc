#include "files/directory_walker.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <utility>

#include "files/file_io.h"

namespace payload {
namespace {

// Enough to open a subdirectory relative to its parent on the way down and to
// return to recent ancestors cheaply, while the walk completes with the
// open-file limit as low as 32.
constexpr size_t kMaxOpenDirectories = 8;

bool IsDotOrDotDot(const std::string& name) {
  return name == "." || name == "..";
}

}  // namespace

struct DirectoryWalker::Directory {
  Directory(FsPath path, std::string name, std::shared_ptr<Directory> parent)
      : path(std::move(path)),
        name(std::move(name)),
        parent(std::move(parent)) {}

  // Unlinks the parent chain iteratively, so deep trees do not recurse.
  ~Directory() {
    std::shared_ptr<Directory> ancestor = std::move(parent);
    while (ancestor && ancestor.use_count() == 1) {
      ancestor = std::move(ancestor->parent);
    }
  }

  // True when this directory or one of its ancestors has this identity.
  bool IsOnChain(dev_t other_device, ino_t other_inode) const {
    for (const Directory* d = this; d != nullptr; d = d->parent.get()) {
      if (d->identified && d->device == other_device &&
          d->inode == other_inode) {
        return true;
      }
    }
    return false;
  }

  FsPath path;
  // The entry name in the parent; empty for the root.
  std::string name;
  std::shared_ptr<Directory> parent;
  bool identified = false;
  dev_t device = 0;
  ino_t inode = 0;
  // Open while the directory is in open_directories_.
  UniqueDir stream;
};

bool IsDirectoryStatus(const struct stat& status) {
  return (status.st_mode & S_IFMT) == S_IFDIR;
}

UniqueDir OpenDirectoryAt(int dir_fd, const FsPath& path) {
  UniqueFd fd =
      OpenPathAt(dir_fd, path, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (!fd.valid()) return nullptr;
  UniqueDir dir(::fdopendir(fd.get()));
  if (dir) fd.release();
  return dir;
}

bool ReadDirectoryEntries(DIR* dir, std::vector<WalkEntry>* entries) {
  const int fd = ::dirfd(dir);
  for (;;) {
    // readdir gives NULL both at the end and on error; only errno tells.
    errno = 0;
    const struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) return errno == 0;
    WalkEntry& added = entries->emplace_back();
    added.name = FsPath(entry->d_name);
    // A regular file as the listing types it needs no stat: that saves one
    // call per file. Directories, links and untyped entries are examined.
    if (entry->d_type == DT_REG) {
      added.status.st_mode = S_IFREG;
    } else if (::fstatat(fd, entry->d_name, &added.status, 0) != 0) {
      memset(&added.status, 0, sizeof added.status);
    }
  }
}

void SplitDirectoryEntries(std::vector<WalkEntry> entries,
                           std::vector<WalkEntry>* files,
                           std::vector<WalkEntry>* directories) {
  for (WalkEntry& entry : entries) {
    if (IsDotOrDotDot(entry.name.bytes())) continue;
    (IsDirectoryStatus(entry.status) ? directories : files)
        ->push_back(std::move(entry));
  }
}

bool ListDirectoryEntries(const FsPath& dir, std::vector<WalkEntry>* entries,
                          bool* complete) {
  entries->clear();
  const UniqueDir stream = OpenDirectoryAt(AT_FDCWD, dir);
  if (!stream) {
    if (complete != nullptr) *complete = false;
    return false;
  }
  const bool read_all = ReadDirectoryEntries(stream.get(), entries);
  if (complete != nullptr) *complete = read_all;
  return true;
}

DirectoryWalker::DirectoryWalker(FsPath root) {
  pending_.push_back(std::make_shared<Directory>(TrimTrailingSeparators(root),
                                                 std::string(), nullptr));
}

DirectoryWalker::~DirectoryWalker() = default;

FsPath DirectoryWalker::NextPath() {
  while (next_file_ >= files_.size()) {
    if (!EnterNextDirectory()) return FsPath();
  }
  return AppendComponent(current_->path, files_[next_file_++].name.bytes());
}

bool DirectoryWalker::EnterNextDirectory() {
  files_.clear();
  next_file_ = 0;
  current_.reset();
  if (pending_.empty()) return false;
  std::shared_ptr<Directory> directory = std::move(pending_.back());
  pending_.pop_back();

  UniqueDir stream = OpenDirectory(*directory);
  if (!stream) {
    incomplete_.push_back(directory->path);
    return true;
  }
  struct stat status;
  if (::fstat(::dirfd(stream.get()), &status) == 0) {
    // The entry may have been replaced since it was listed.
    if (directory->parent &&
        directory->parent->IsOnChain(status.st_dev, status.st_ino)) {
      return true;
    }
    directory->identified = true;
    directory->device = status.st_dev;
    directory->inode = status.st_ino;
  }

  std::vector<WalkEntry> entries;
  if (!ReadDirectoryEntries(stream.get(), &entries)) {
    incomplete_.push_back(directory->path);
  }
  std::vector<WalkEntry> subdirectories;
  SplitDirectoryEntries(std::move(entries), &files_, &subdirectories);
  for (WalkEntry& entry : subdirectories) {
    if (directory->IsOnChain(entry.status.st_dev, entry.status.st_ino)) {
      continue;
    }
    pending_.push_back(std::make_shared<Directory>(
        AppendComponent(directory->path, entry.name.bytes()),
        entry.name.bytes(), directory));
  }
  directory->stream = std::move(stream);
  KeepOpen(directory);
  current_ = std::move(directory);
  return true;
}

UniqueDir DirectoryWalker::OpenDirectory(const Directory& directory) const {
  // Relative to the nearest ancestor still open, else by the full path.
  std::vector<const std::string*> names;
  const Directory* base = nullptr;
  for (const Directory* d = &directory; d->parent != nullptr;
       d = d->parent.get()) {
    names.push_back(&d->name);
    if (d->parent->stream) {
      base = d->parent.get();
      break;
    }
  }
  if (base == nullptr) return OpenDirectoryAt(AT_FDCWD, directory.path);
  std::string relative;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!relative.empty()) relative.push_back('/');
    relative.append(**it);
  }
  return OpenDirectoryAt(::dirfd(base->stream.get()), FsPath(relative));
}

void DirectoryWalker::KeepOpen(std::shared_ptr<Directory> directory) {
  open_directories_.push_back(std::move(directory));
  if (open_directories_.size() > kMaxOpenDirectories) {
    open_directories_.front()->stream.reset();
    open_directories_.pop_front();
  }
}

}  // namespace payload

#include "files/tree_walk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "files/directory_walker.h"
#include "files/file_io.h"

namespace payload {
namespace {

// A directory to read, linked to its parent so that a link cycle can be
// recognised by the identities on the chain from the root.
struct Node {
  Node(FsPath path, std::shared_ptr<Node> parent)
      : path(std::move(path)), parent(std::move(parent)) {}

  // Unlinks the parent chain iteratively, so deep trees do not recurse.
  ~Node() {
    std::shared_ptr<Node> ancestor = std::move(parent);
    while (ancestor && ancestor.use_count() == 1) {
      ancestor = std::move(ancestor->parent);
    }
  }

  bool IsOnChain(dev_t device, ino_t inode) const {
    for (const Node* n = this; n != nullptr; n = n->parent.get()) {
      if (n->identified && n->device == device && n->inode == inode) {
        return true;
      }
    }
    return false;
  }

  FsPath path;
  std::shared_ptr<Node> parent;
  bool identified = false;
  dev_t device = 0;
  ino_t inode = 0;
};

class Walk {
 public:
  Walk(const FsPath& root, const std::atomic<bool>* stop) : stop_(stop) {
    pending_.push_back(
        std::make_shared<Node>(TrimTrailingSeparators(root), nullptr));
    outstanding_ = 1;
  }

  TreeWalkResult Run(unsigned workers) {
    std::vector<TreeWalkResult> parts(workers);
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < workers; ++i) {
      threads.emplace_back([this, &parts, i] { Work(&parts[i]); });
    }
    Work(&parts[0]);
    for (std::thread& t : threads) t.join();

    TreeWalkResult result = std::move(parts[0]);
    for (unsigned i = 1; i < workers; ++i) {
      Append(&result.files, &parts[i].files);
      Append(&result.incomplete_directories, &parts[i].incomplete_directories);
    }
    return result;
  }

 private:
  static void Append(std::vector<FsPath>* to, std::vector<FsPath>* from) {
    to->insert(to->end(), std::make_move_iterator(from->begin()),
               std::make_move_iterator(from->end()));
  }

  void Work(TreeWalkResult* found) {
    std::vector<std::shared_ptr<Node>> subdirectories;
    for (;;) {
      std::shared_ptr<Node> node;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        more_.wait(lock,
                   [this] { return !pending_.empty() || outstanding_ == 0; });
        if (pending_.empty()) return;
        node = std::move(pending_.back());
        pending_.pop_back();
      }
      subdirectories.clear();
      if (stop_ == nullptr || !stop_->load(std::memory_order_relaxed)) {
        Read(std::move(node), found, &subdirectories);
      }
      bool over;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& sub : subdirectories) pending_.push_back(std::move(sub));
        outstanding_ += subdirectories.size();
        --outstanding_;
        over = outstanding_ == 0;
      }
      if (over || subdirectories.size() > 1) {
        more_.notify_all();
      } else if (!subdirectories.empty()) {
        more_.notify_one();
      }
    }
  }

  // Lists one directory: its files go to found, its subdirectories that do
  // not close a cycle to *subdirectories.
  static void Read(std::shared_ptr<Node> node, TreeWalkResult* found,
                   std::vector<std::shared_ptr<Node>>* subdirectories) {
    const UniqueDir stream = OpenDirectoryAt(AT_FDCWD, node->path);
    if (!stream) {
      found->incomplete_directories.push_back(node->path);
      return;
    }
    struct stat status;
    if (::fstat(::dirfd(stream.get()), &status) == 0) {
      // The entry may have been replaced since it was listed.
      if (node->parent &&
          node->parent->IsOnChain(status.st_dev, status.st_ino)) {
        return;
      }
      node->identified = true;
      node->device = status.st_dev;
      node->inode = status.st_ino;
    }
    std::vector<WalkEntry> entries;
    if (!ReadDirectoryEntries(stream.get(), &entries)) {
      found->incomplete_directories.push_back(node->path);
    }
    std::vector<WalkEntry> files;
    std::vector<WalkEntry> directories;
    SplitDirectoryEntries(std::move(entries), &files, &directories);
    for (const WalkEntry& file : files) {
      found->files.push_back(AppendComponent(node->path, file.name.bytes()));
    }
    for (const WalkEntry& directory : directories) {
      if (node->IsOnChain(directory.status.st_dev, directory.status.st_ino)) {
        continue;
      }
      subdirectories->push_back(std::make_shared<Node>(
          AppendComponent(node->path, directory.name.bytes()), node));
    }
  }

  const std::atomic<bool>* const stop_;
  std::mutex mutex_;
  std::condition_variable more_;
  std::vector<std::shared_ptr<Node>> pending_;
  // Directories pending or being read; the walk is over at zero.
  size_t outstanding_ = 0;
};

}  // namespace

TreeWalkResult WalkTree(const FsPath& root, unsigned workers,
                        const std::atomic<bool>* stop) {
  return Walk(root, stop).Run(workers == 0 ? 1 : workers);
}

FsPath AbsoluteWalkRoot(const FsPath& root) {
  FsPath cwd;
  if (!IsRooted(root) && QueryWorkingDirectory(&cwd) && IsRooted(cwd) &&
      cwd.size() > 1) {
    return AppendComponent(cwd, root.bytes());
  }
  return root;
}

}  // namespace payload

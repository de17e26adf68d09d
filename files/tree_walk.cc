#include "files/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/worker_threads.h"
#include "files/descriptor_table.h"
#include "files/file_system.h"
#include "files/worker_budget.h"
#include "logging/log.h"

namespace payload {

// The name by its place in the blocks taken end to end, three flags above
// it. Value-initialized: no flags, the name at 0.
class WalkedTree::File {
 public:
  uint32_t directory;
  // The name's bytes.
  uint16_t size;

  // Its listing typed it a regular file.
  bool listed_regular() const { return Has(kListedRegular); }
  void set_listed_regular(bool on) { Set(kListedRegular, on); }
  // Its identity is one of those marked for the walk.
  bool marked() const { return Has(kMarked); }
  void set_marked(bool on) { Set(kMarked, on); }
  // Its name is valid UTF-8: told by the worker that lists it.
  bool utf8_name() const { return Has(kUtf8Name); }
  void set_utf8_name(bool on) { Set(kUtf8Name, on); }

  // The name's place in the blocks taken end to end; the flags are kept.
  uint64_t NameAt() const {
    return uint64_t{name_high_ & ~kFlags & 0xFFFFu} << 32 | name_low_;
  }
  void SetNameAt(uint64_t at) {
    name_low_ = static_cast<uint32_t>(at);
    name_high_ = static_cast<uint16_t>((name_high_ & kFlags) |
                                       (at >> 32 & ~kFlags & 0xFFFFu));
  }

 private:
  // In name_high_, above the name's place.
  static constexpr uint16_t kListedRegular = 0x8000;
  static constexpr uint16_t kMarked = 0x4000;
  static constexpr uint16_t kUtf8Name = 0x2000;
  static constexpr uint16_t kFlags = kListedRegular | kMarked | kUtf8Name;

  bool Has(uint16_t flag) const { return (name_high_ & flag) != 0; }
  void Set(uint16_t flag, bool on) {
    name_high_ =
        static_cast<uint16_t>(on ? name_high_ | flag : name_high_ & ~flag);
  }

  // After size, so that the whole packs into twelve bytes.
  uint16_t name_high_;
  uint32_t name_low_;
};

namespace {

constexpr size_t kListingBufferSize = 64 * 1024;
constexpr size_t kListingRecords = kListingBufferSize / sizeof(dirent64);
// Descriptors left of the free ones once the run and every worker have
// theirs (kRunDescriptors, kDescriptorsPerWorker) may hold parents open, up
// to this many.
constexpr rlim_t kMaxKeptParents = 256;

// Names copied into blocks that never move, so that a name can be read
// while other names are added; each is known by its place in this arena's
// blocks taken end to end.
class NameArena {
 public:
  static constexpr uint64_t kBlockSize = WalkedTree::kNameBlockSize;

  // name: at most kBlockSize bytes, as every listed name is.
  uint64_t Add(std::string_view name) {
    if (blocks_.empty() || name.size() > kBlockSize - used_) {
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlockSize));
      used_ = 0;
    }
    const uint64_t at = (blocks_.size() - 1) * kBlockSize + used_;
    if (!name.empty()) {
      std::memcpy(blocks_.back().get() + used_, name.data(), name.size());
    }
    used_ += name.size();
    return at;
  }

  const char* At(uint64_t at) const {
    return blocks_[at / kBlockSize].get() + at % kBlockSize;
  }

  void MoveBlocksTo(std::vector<std::unique_ptr<char[]>>* to) {
    for (auto& block : blocks_) to->push_back(std::move(block));
    blocks_.clear();
    used_ = 0;
  }

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = 0;
};

struct IdentityHash {
  size_t operator()(const FileIdentity& id) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(id.inode) * 31 +
                                 static_cast<uint64_t>(id.device));
  }
};

// Byte order of name + "/" against other + "/", the order of everything
// below two sibling directories.
bool DirectoryKeyLess(std::string_view a, std::string_view b) {
  const size_t common = std::min(a.size(), b.size());
  const int c = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  if (c != 0) return c < 0;
  if (a.size() == b.size()) return false;
  // The shorter one continues with "/".
  if (a.size() < b.size()) {
    return '/' < static_cast<unsigned char>(b[common]);
  }
  return static_cast<unsigned char>(a[common]) < '/';
}

// True when the file name sorts before everything below the directory
// named dir (dir + "/" ...).
bool FileBeforeDirectory(std::string_view file, std::string_view dir) {
  const size_t common = std::min(file.size(), dir.size());
  const int c = common == 0 ? 0 : std::memcmp(file.data(), dir.data(), common);
  if (c != 0) return c < 0;
  if (file.size() <= dir.size()) return true;
  return static_cast<unsigned char>(file[common]) < '/';
}

}  // namespace

// The walk itself: directories are read by several workers from one stack
// of pending directories, each linked to its parent, so that a link cycle
// is recognised by the identities on the chain from the root.
class TreeWalker {
 public:
  TreeWalker(int root_fd, const WalkOptions& options, unsigned workers)
      : marked_(options.marked),
        exclude_(options.exclude != nullptr && !options.exclude->empty()
                     ? options.exclude
                     : nullptr),
        stop_(options.stop),
        waits_(options.waits != nullptr ? options.waits : &own_waits_) {
    rlim_t free = options.free_descriptors;
    struct rlimit limit;
    if (free == RLIM_INFINITY && ::getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
        limit.rlim_cur != RLIM_INFINITY) {
      // All but the standard streams.
      free = limit.rlim_cur > 3 ? limit.rlim_cur - 3 : 0;
    }
    const rlim_t needed = kRunDescriptors + kDescriptorsPerWorker * workers;
    kept_budget_ = static_cast<int>(
        free > needed ? std::min(free - needed, kMaxKeptParents) : 0);
    Node& root = nodes_.emplace_back();
    root_anchor_ =
        std::make_shared<Anchor>(CountedFd(), root_fd, &root, &kept_budget_);
    pending_.push_back({0, &root, root_anchor_});
    outstanding_ = 1;
  }

  WalkedTree Run(unsigned workers) EXCLUDES(mutex_) {
    std::vector<Part> parts(workers);
    // Where threads are refused, the walk goes on with those started.
    WorkerRun([this, &parts](unsigned i) { RunWorker(i, &parts[i]); },
              [this] { StopOutOfMemory(); })
        .Run(workers);
    // Every worker is done; the lock is for the analysis alone.
    MutexLock lock(&mutex_);
    // Directories left outstanding: no worker could get its buffers.
    if (outstanding_ != 0) throw std::bad_alloc();
    // Each pending directory is outstanding until it is read.
    CHECK(pending_.empty());
    return Assemble(&parts);
  }

 private:
  struct Node {
    const char* name = "";
    uint32_t size = 0;
    uint32_t parent = 0;
    const Node* parent_node = nullptr;
    bool identified = false;
    FileIdentity identity;
    // As the parent's listing found it: its status, or the listing's own
    // inode number, which the open may not find (a mount point, an overlay's
    // lower layer, a btrfs subvolume's id).
    FileIdentity listed;
    // Whether an open that finds listed must still walk the chain: listed
    // was in seen_ when the node was made, and was no status already walked
    // for.
    bool listed_seen = false;
    bool incomplete = false;
    bool full_reads = false;
    bool listed_inodes = false;
    // Filled by the worker that lists the directory.
    uint32_t first_child = 0;
    uint32_t child_count = 0;
    unsigned worker = 0;
    size_t first_file = 0;
    size_t file_count = 0;

    bool IsOnChain(const FileIdentity& other) const {
      for (const Node* n = this; n != nullptr; n = n->parent_node) {
        if (n->identified && n->identity == other) return true;
      }
      return false;
    }
  };

  // An open directory that pending subdirectories open relative to; the
  // root's descriptor belongs to the caller.
  struct Anchor {
    Anchor(CountedFd owned, int fd, const Node* at, std::atomic<int>* budget)
        : owned(std::move(owned)), fd(fd), at(at), budget(budget) {}
    ~Anchor() {
      if (owned.valid()) budget->fetch_add(1);
    }
    CountedFd owned;
    const int fd;
    const Node* const at;
    std::atomic<int>* const budget;
  };

  struct Pending {
    uint32_t index;
    Node* node;
    std::shared_ptr<Anchor> anchor;
  };

  // What one worker found: file records and the names they point to.
  struct Part {
    NameArena names;
    std::vector<WalkedTree::File> files;
    std::vector<WalkedTree::Excluded> excluded;
  };

  struct Entry {
    size_t offset;
    size_t size;
    unsigned char type;
    ino_t inode;
  };

  // Does a worker's share. One whose buffers cannot be had leaves it to the
  // others; memory that runs out later, with a directory taken, throws
  // std::bad_alloc, which stops them all (StopOutOfMemory).
  void RunWorker(unsigned worker, Part* part) EXCLUDES(mutex_) {
    DescriptorWaits::Holder* holder;
    try {
      (void)ListingStorage();
      holder = &waits_->AddHolder();
    } catch (const std::bad_alloc&) {
      return;
    }
    Work(worker, *holder, part);
  }

  // Once memory ran out on a worker: the others take no more directories.
  void StopOutOfMemory() EXCLUDES(mutex_) {
    {
      MutexLock lock(&mutex_);
      out_of_memory_ = true;
    }
    more_.SignalAll();
  }

  // The calling thread's buffer for directory listings, made on its first
  // call; throws std::bad_alloc when it cannot be had.
  static dirent64* ListingStorage() {
    // On the heap: a worker's stack is small.
    static thread_local const std::unique_ptr<dirent64[]> storage(
        new dirent64[kListingRecords]);
    return storage.get();
  }

  void Work(unsigned worker, DescriptorWaits::Holder& holder, Part* part)
      EXCLUDES(mutex_) {
    std::vector<Pending> subdirectories;
    std::string listing;
    std::vector<Entry> entries;
    Pending pending;
    bool have_next = false;
    for (;;) {
      if (!have_next) {
        MutexLock lock(&mutex_);
        while (pending_.empty() && outstanding_ != 0 && !out_of_memory_) {
          more_.Wait();
        }
        if (pending_.empty() || out_of_memory_) return;
        pending = std::move(pending_.back());
        pending_.pop_back();
      }
      subdirectories.clear();
      Read(std::move(pending), worker, holder, part, &listing, &entries,
           &subdirectories);
      // The first subdirectory is read next by this worker, as a stack
      // would hand it out, without waking another for it: a chain of
      // directories costs no hand-over per level.
      have_next = !subdirectories.empty();
      if (have_next) pending = std::move(subdirectories.front());
      const size_t offered = subdirectories.size() - (have_next ? 1 : 0);
      bool over;
      bool out_of_memory;
      // Let go of after the lock.
      std::vector<std::shared_ptr<Anchor>> let_go;
      {
        MutexLock lock(&mutex_);
        out_of_memory = out_of_memory_;
        // Later siblings below, so that they come out in path order.
        for (size_t i = subdirectories.size(); i > 1; --i) {
          Pending& sibling = subdirectories[i - 1];
          // Short of descriptors, none is kept open for those pending.
          if (pressed_ && sibling.anchor != root_anchor_) {
            let_go.push_back(std::exchange(sibling.anchor, root_anchor_));
          }
          pending_.push_back(std::move(sibling));
        }
        // The directory just read is outstanding until here.
        CHECK_GT(outstanding_, 0u);
        outstanding_ += subdirectories.size();
        --outstanding_;
        over = outstanding_ == 0;
      }
      if (over || offered > 1) {
        more_.SignalAll();
      } else if (offered == 1) {
        more_.Signal();
      }
      if (out_of_memory) return;
    }
  }

  // The path from the anchor's directory down to node: its names joined by
  // "/", "." for the anchor itself.
  static FsPath PathFromAnchor(const Node* node, const Node* anchor) {
    std::vector<const Node*> chain;
    for (const Node* n = node; n != anchor; n = n->parent_node) {
      chain.push_back(n);
    }
    if (chain.empty()) return FsPath(".");
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if (!path.empty()) path.push_back('/');
      path.append((*it)->name, (*it)->size);
    }
    return FsPath(path);
  }

  // The path below the root of node's directory; empty for the root.
  static std::string DirectoryPath(const Node* node) {
    std::vector<const Node*> chain;
    for (const Node* n = node; n->parent_node != nullptr; n = n->parent_node) {
      chain.push_back(n);
    }
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if (!path.empty()) path.push_back('/');
      path.append((*it)->name, (*it)->size);
    }
    return path;
  }

  // Appends the directory's entries other than "." and ".." to *entries,
  // their names to *names. Returns false when the listing ended early.
  static bool ListEntries(int fd, std::string* names,
                          std::vector<Entry>* entries) {
    char* const buffer = reinterpret_cast<char*>(ListingStorage());
    for (;;) {
      const ssize_t n =
          ::getdents64(fd, buffer, kListingRecords * sizeof(dirent64));
      if (n < 0 && errno == EINTR) continue;
      // A directory removed while open lists as empty.
      if (n == 0 || (n < 0 && errno == ENOENT)) return true;
      if (n < 0) return false;
      for (ssize_t at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
        at += entry->d_reclen;
        // Within its record, so under 64 KiB: a name always fits a name
        // block.
        const std::string_view name(
            entry->d_name,
            ::strnlen(entry->d_name,
                      entry->d_reclen - offsetof(dirent64, d_name)));
        if (name == "." || name == "..") continue;
        entries->push_back(
            {names->size(), name.size(), entry->d_type, entry->d_ino});
        // Kept NUL-terminated for the calls that take the name.
        names->append(name);
        names->push_back('\0');
      }
    }
  }

  // Whether own, the identity the open directory has, is already on the
  // chain from the root above node; own is added to seen_. Every identity on
  // that chain was in seen_ before node was made, so only one that was in it
  // can be: a listed identity equal to own was looked up there then.
  bool IsOnChainAbove(const Node& node, const FileIdentity& own)
      EXCLUDES(mutex_) {
    if (node.parent_node != nullptr && own == node.listed) {
      return node.listed_seen && node.parent_node->IsOnChain(own);
    }
    {
      MutexLock lock(&mutex_);
      if (seen_.insert(own).second) return false;
    }
    return node.parent_node != nullptr && node.parent_node->IsOnChain(own);
  }

  // Short of descriptors: the directories kept open for pending ones are
  // let go, as far as no worker reads relative to them, and every pending
  // directory, pending itself included, is opened from the root.
  void Press(Pending* pending) EXCLUDES(mutex_) {
    std::vector<std::shared_ptr<Anchor>> let_go;
    {
      MutexLock lock(&mutex_);
      pressed_ = true;
      for (Pending& other : pending_) {
        if (other.anchor != root_anchor_) {
          let_go.push_back(std::exchange(other.anchor, root_anchor_));
        }
      }
    }
    let_go.push_back(std::exchange(pending->anchor, root_anchor_));
  }

  void Read(Pending pending, unsigned worker, DescriptorWaits::Holder& holder,
            Part* part, std::string* names, std::vector<Entry>* entries,
            std::vector<Pending>* subdirectories) EXCLUDES(mutex_) {
    Node* const node = pending.node;
    // Once stopped, or failed for want of descriptors, what is pending is
    // dropped unread.
    if ((stop_ != nullptr && stop_->load(std::memory_order_relaxed)) ||
        waits_->failure() != 0) {
      return;
    }
    Result<UniqueFd> opened = waits_->Open(
        [&] {
          holder.Add();
          Result<UniqueFd> fd = OpenPathAt(
              pending.anchor->fd, PathFromAnchor(node, pending.anchor->at),
              O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
          if (!fd) holder.NotOpened(fd.error().code);
          return fd;
        },
        [&] { Press(&pending); });
    if (!opened) {
      // Still short of descriptors, the run is over: nothing is left out.
      if (!IsDescriptorShortage(opened.error().code)) node->incomplete = true;
      return;
    }
    CountedFd fd(std::move(*opened), &holder);
    struct stat status;
    FileIdentity own;
    const FileSystemTraits traits = FileSystemTraitsOf(fd.get());
    node->full_reads = traits.full_reads;
    if (::fstat(fd.get(), &status) == 0) {
      node->listed_inodes = traits.listed_inodes;
      own = IdentityOf(status);
      if (IsOnChainAbove(*node, own)) return;
      node->identified = true;
      node->identity = own;
    }
    names->clear();
    entries->clear();
    if (!ListEntries(fd.get(), names, entries)) node->incomplete = true;
    const auto name_of = [&](const Entry& e) {
      return std::string_view(names->data() + e.offset, e.size);
    };
    // A listing that changes while it is read may name an entry twice.
    std::sort(entries->begin(), entries->end(),
              [&](const Entry& a, const Entry& b) {
                return name_of(a) < name_of(b);
              });
    entries->erase(std::unique(entries->begin(), entries->end(),
                               [&](const Entry& a, const Entry& b) {
                                 return name_of(a) == name_of(b);
                               }),
                   entries->end());

    node->worker = worker;
    node->first_file = part->files.size();
    struct Found {
      std::string_view name;
      FileIdentity identity;
      // The identity is the entry's status, not the listing's inode number.
      bool from_status;
    };
    std::vector<Found> directories;
    // Whether an entry's status could be taken: only then may an entry be
    // taken for a directory without one, as the status of every entry fails
    // in a directory that may be listed but not searched.
    bool searchable = false;
    // The directory's path with a "/" after it, once an exclusion needs it.
    std::optional<std::string> directory_path;
    std::string path;
    for (const Entry& entry : *entries) {
      const std::string_view name = name_of(entry);
      FileIdentity identity;
      bool is_directory = false;
      bool from_status = false;
      // A regular file as the listing types it needs no stat: that saves
      // one call per file (where the listing's inode number may not be the
      // file's, WalkedTree::file_may_be_marked says so). So does a
      // directory, whose
      // open tells the rest (a mount point's own identity differs from the
      // one listed, as a replaced entry's does). Links and untyped entries
      // are examined, links followed.
      if (entry.type == DT_REG || (entry.type == DT_DIR && searchable)) {
        identity = {own.device, entry.inode};
        is_directory = entry.type == DT_DIR;
      } else {
        struct stat entry_status;
        if (::fstatat(fd.get(), name.data(), &entry_status, 0) == 0) {
          identity = IdentityOf(entry_status);
          is_directory = S_ISDIR(entry_status.st_mode);
          from_status = true;
          searchable = true;
        }
      }
      if (exclude_ != nullptr) {
        // The directory's path is built only when a rule or a match needs
        // it: a deep chain under rules of names costs no path per level.
        const auto entry_path = [&]() -> const std::string& {
          if (!directory_path) {
            directory_path = DirectoryPath(node);
            if (!directory_path->empty()) directory_path->push_back('/');
          }
          path.assign(*directory_path).append(name);
          return path;
        };
        if (exclude_->Excludes(exclude_->NamesOnly() ? name : entry_path(),
                               is_directory)) {
          part->excluded.push_back({entry_path(), is_directory});
          continue;
        }
      }
      if (is_directory) {
        directories.push_back({name, identity, from_status});
        continue;
      }
      WalkedTree::File& file = part->files.emplace_back();
      file.set_listed_regular(entry.type == DT_REG);
      file.set_marked(std::find(marked_.begin(), marked_.end(), identity) !=
                      marked_.end());
      file.set_utf8_name(IsValidUtf8(name));
      file.SetNameAt(part->names.Add(name));
      file.size = static_cast<uint16_t>(name.size());
    }
    node->file_count = part->files.size() - node->first_file;
    if (directories.empty()) return;

    std::sort(directories.begin(), directories.end(),
              [](const Found& a, const Found& b) {
                return DirectoryKeyLess(a.name, b.name);
              });
    std::shared_ptr<Anchor> anchor;
    if (waits_->pressed()) {
      anchor = root_anchor_;
    } else if (kept_budget_.fetch_sub(1) > 0) {
      const int raw = fd.get();
      anchor =
          std::make_shared<Anchor>(std::move(fd), raw, node, &kept_budget_);
      pending.anchor.reset();
    } else {
      kept_budget_.fetch_add(1);
      anchor = std::move(pending.anchor);
    }
    MutexLock lock(&mutex_);
    node->first_child = static_cast<uint32_t>(nodes_.size());
    for (const Found& found : directories) {
      // Only a directory met before can close a cycle: the chain is walked
      // for those alone, so that a deep tree costs no walk per level. A
      // status decides here what the open would; the listing's inode number
      // leaves that to the open.
      const bool seen = !seen_.insert(found.identity).second;
      if (seen && found.from_status && node->IsOnChain(found.identity)) {
        continue;
      }
      ++node->child_count;
      Node& child = nodes_.emplace_back();
      child.listed = found.identity;
      child.listed_seen = seen && !found.from_status;
      child.name = part->names.At(part->names.Add(found.name));
      child.size = static_cast<uint32_t>(found.name.size());
      child.parent = pending.index;
      child.parent_node = node;
      subdirectories->push_back(
          {static_cast<uint32_t>(nodes_.size() - 1), &child, anchor});
    }
  }

  WalkedTree Assemble(std::vector<Part>* parts) REQUIRES(mutex_) {
    WalkedTree tree;
    // Where each part's names start once all blocks are end to end.
    std::vector<uint64_t> name_base;
    for (Part& part : *parts) {
      name_base.push_back(tree.name_blocks_.size() * NameArena::kBlockSize);
      part.names.MoveBlocksTo(&tree.name_blocks_);
    }
    tree.directories_.reserve(nodes_.size());
    for (const Node& node : nodes_) {
      WalkedTree::Directory d{node.name,
                              node.size,
                              node.parent,
                              0,
                              0,
                              node.identified ? node.identity : FileIdentity{},
                              false,
                              true,
                              node.full_reads,
                              node.listed_inodes};
      if (!tree.directories_.empty()) {
        const WalkedTree::Directory& parent = tree.directories_[node.parent];
        d.depth = parent.depth + 1;
        d.path_size = parent.path_size + (parent.depth > 0 ? 1 : 0) + node.size;
        const std::string_view name(node.name, node.size);
        d.parent_step = parent.parent_step || IsParentStepName(name);
        d.utf8 = parent.utf8 && IsValidUtf8(name);
      }
      tree.directories_.push_back(d);
    }

    // Depth first, the files and subdirectories of each directory merged in
    // the byte order of the paths below them.
    size_t total = 0;
    for (const Part& part : *parts) total += part.files.size();
    tree.files_.reserve(total);
    struct Frame {
      uint32_t directory;
      size_t next_file;
      uint32_t next_child;
    };
    std::vector<Frame> stack = {{0, 0, 0}};
    while (!stack.empty()) {
      Frame& frame = stack.back();
      const Node& node = nodes_[frame.directory];
      const WalkedTree::File* files =
          (*parts)[node.worker].files.data() + node.first_file;
      if (frame.next_child == node.child_count) {
        // No subdirectory left to merge with: the rest in one go.
        const uint64_t base = name_base[node.worker];
        for (size_t f = frame.next_file; f < node.file_count; ++f) {
          WalkedTree::File file = files[f];
          file.SetNameAt(file.NameAt() + base);
          file.directory = frame.directory;
          tree.files_.push_back(file);
        }
        stack.pop_back();
        continue;
      }
      if (frame.next_file < node.file_count) {
        WalkedTree::File file = files[frame.next_file];
        file.SetNameAt(file.NameAt() + name_base[node.worker]);
        file.directory = frame.directory;
        const Node& child = nodes_[node.first_child + frame.next_child];
        if (FileBeforeDirectory(tree.NameOf(file),
                                std::string_view(child.name, child.size))) {
          tree.files_.push_back(file);
          ++frame.next_file;
          continue;
        }
      }
      const uint32_t child = node.first_child + frame.next_child++;
      stack.push_back({child, 0, 0});
    }

    for (uint32_t d = 0; d < nodes_.size(); ++d) {
      if (nodes_[d].incomplete) tree.incomplete_.push_back(d);
    }
    for (Part& part : *parts) {
      for (WalkedTree::Excluded& excluded : part.excluded) {
        tree.excluded_.push_back(std::move(excluded));
      }
    }
    std::sort(tree.excluded_.begin(), tree.excluded_.end(),
              [](const WalkedTree::Excluded& a, const WalkedTree::Excluded& b) {
                return a.path < b.path;
              });
    std::sort(tree.incomplete_.begin(), tree.incomplete_.end(),
              [&](uint32_t a, uint32_t b) {
                std::string pa, pb;
                tree.AppendDirectoryPath(a, &pa);
                tree.AppendDirectoryPath(b, &pb);
                return pa < pb;
              });
    return tree;
  }

  const std::vector<FileIdentity> marked_;
  // Null when there are none.
  const Exclusions* const exclude_;
  const std::atomic<bool>* const stop_;
  DescriptorWaits own_waits_;
  DescriptorWaits* const waits_;
  std::atomic<int> kept_budget_{0};
  // The root's, which pending directories fall back on.
  std::shared_ptr<Anchor> root_anchor_;
  Mutex mutex_;
  CondVar more_{&mutex_};
  // Stable addresses: workers read their parents' nodes while others add;
  // the lock is for adding.
  std::deque<Node> nodes_ GUARDED_BY(mutex_);
  // The identities of every directory opened so far, and those its listing
  // or status gave every directory made.
  std::unordered_set<FileIdentity, IdentityHash> seen_ GUARDED_BY(mutex_);
  std::vector<Pending> pending_ GUARDED_BY(mutex_);
  // Directories pending or being read; the walk is over at zero.
  size_t outstanding_ GUARDED_BY(mutex_) = 0;
  // Memory ran out on a worker: the others stop.
  bool out_of_memory_ GUARDED_BY(mutex_) = false;
  // An open was short of descriptors: none is kept for pending directories.
  bool pressed_ GUARDED_BY(mutex_) = false;
};

WalkedTree::WalkedTree() { static_assert(sizeof(File) == 12); }
WalkedTree::WalkedTree(WalkedTree&&) noexcept = default;
WalkedTree& WalkedTree::operator=(WalkedTree&&) noexcept = default;
WalkedTree::~WalkedTree() = default;

size_t WalkedTree::file_count() const { return files_.size(); }

uint32_t WalkedTree::file_directory(size_t i) const {
  return files_[i].directory;
}

std::string_view WalkedTree::file_name(size_t i) const {
  return NameOf(files_[i]);
}

bool WalkedTree::file_listed_regular(size_t i) const {
  return files_[i].listed_regular() &&
         directories_[files_[i].directory].full_reads;
}

bool WalkedTree::file_marked(size_t i) const { return files_[i].marked(); }

bool WalkedTree::file_may_be_marked(size_t i) const {
  const File& file = files_[i];
  return file.marked() ||
         (file.listed_regular() && !directories_[file.directory].listed_inodes);
}

std::string_view WalkedTree::NameOf(const File& file) const {
  const uint64_t at = file.NameAt();
  return std::string_view(
      name_blocks_[at / kNameBlockSize].get() + at % kNameBlockSize, file.size);
}

void WalkedTree::AppendDirectoryPath(uint32_t d, std::string* out) const {
  if (d == kRoot) return;
  size_t length = 0;
  uint32_t depth = 0;
  for (uint32_t at = d; at != kRoot; at = directories_[at].parent) {
    length += directories_[at].size + 1;
    ++depth;
  }
  const size_t start = out->size();
  out->resize(start + length - 1);
  // Written from the end, so that no chain of indices need be kept.
  size_t end = out->size();
  for (uint32_t at = d; at != kRoot; at = directories_[at].parent) {
    const Directory& dir = directories_[at];
    end -= dir.size;
    std::memcpy(out->data() + end, dir.name, dir.size);
    if (end > start) (*out)[--end] = '/';
  }
}

void WalkedTree::AppendFilePath(size_t i, std::string* out) const {
  const File& file = files_[i];
  if (file.directory != kRoot) {
    AppendDirectoryPath(file.directory, out);
    out->push_back('/');
  }
  out->append(file_name(i));
}

const std::string& WalkedTree::PathCursor::FilePath(size_t i) {
  const File& file = tree_.files_[i];
  if (file.directory != directory_) {
    // Up to the nearest common ancestor, keeping its path, then down.
    uint32_t up = directory_;
    uint32_t down = file.directory;
    std::vector<uint32_t> descent;
    while (tree_.directories_[up].depth > tree_.directories_[down].depth) {
      up = tree_.directories_[up].parent;
    }
    while (tree_.directories_[down].depth > tree_.directories_[up].depth) {
      descent.push_back(down);
      down = tree_.directories_[down].parent;
    }
    while (up != down) {
      up = tree_.directories_[up].parent;
      descent.push_back(down);
      down = tree_.directories_[down].parent;
    }
    path_.resize(tree_.directories_[up].path_size);
    for (auto it = descent.rbegin(); it != descent.rend(); ++it) {
      const Directory& d = tree_.directories_[*it];
      if (!path_.empty()) path_.push_back('/');
      path_.append(d.name, d.size);
    }
    directory_ = file.directory;
    directory_size_ = path_.size();
  }
  path_.resize(directory_size_);
  if (!path_.empty()) path_.push_back('/');
  path_.append(tree_.file_name(i));
  return path_;
}

FsPath WalkedTree::FilePath(size_t i) const {
  std::string path;
  AppendFilePath(i, &path);
  return FsPath(path);
}

bool WalkedTree::HasParentStep(size_t i) const {
  return directories_[files_[i].directory].parent_step ||
         IsParentStepName(file_name(i));
}

bool WalkedTree::HasUtf8Path(size_t i) const {
  return directories_[files_[i].directory].utf8 && files_[i].utf8_name();
}

void WalkedTree::RemoveFilesIf(const std::function<bool(size_t)>& drop) {
  size_t kept = 0;
  for (size_t i = 0; i < files_.size(); ++i) {
    if (!drop(i)) files_[kept++] = files_[i];
  }
  files_.resize(kept);
}

// Directories are entered by the identity their open or status gives, never
// by the inode number a listing gives. Each is opened relative to its
// parent's descriptor, or the nearest ancestor still open, never by a path
// from the working directory; parents stay open within a budget taken from
// the open-file limit. An open refused for want of a descriptor waits
// (options.waits) for one of the run's to close, the parents kept open let go
// first. A worker whose buffers cannot be had leaves its share to the others;
// memory that runs out on one that took a directory, or on every worker,
// stops them all and throws on the calling thread.
WalkedTree WalkTree(int root_fd, const WalkOptions& options) {
  const unsigned workers = std::max(1u, options.workers);
  return TreeWalker(root_fd, options, workers).Run(workers);
}

// A worker reaches the next file's directory from the one it kept: down by
// names, or up by parent steps when the directory reached has the identity
// the walk saw; else from the root. Consecutive files in byte order mostly
// share a directory or lie a few levels apart. Once the run is short of
// descriptors (DescriptorWaits::pressed), no directory is kept: each file is
// opened by its path from the root.
WalkedFileOpener::WalkedFileOpener(const WalkedTree& tree, int root_fd,
                                   unsigned workers, DescriptorWaits* waits)
    : tree_(tree),
      root_fd_(root_fd),
      waits_(waits),
      slots_(std::max(1u, workers)) {
  for (Slot& slot : slots_) slot.holder = &waits_->AddHolder();
}

WalkedFileOpener::~WalkedFileOpener() {
  for (Slot& slot : slots_) {
    // Its number means another descriptor, or none, in this table.
    if (slot.table != DescriptorTableId()) slot.fd.Abandon();
  }
}

void WalkedFileOpener::Release(unsigned worker) {
  Slot& slot = slots_[worker];
  if (slot.table == DescriptorTableId()) {
    slot.fd.reset();
  } else {
    slot.fd.Abandon();
  }
}

Result<int> WalkedFileOpener::DirectoryFd(uint32_t directory, Slot* slot) {
  if (directory == WalkedTree::kRoot) return root_fd_;
  if (slot->fd.valid() && slot->table != DescriptorTableId()) {
    // Kept by an earlier worker on another table: not ours to close.
    slot->fd.Abandon();
  }
  if (slot->fd.valid() && slot->directory == directory) return slot->fd.get();
  slot->holder->Add();
  UniqueFd fd;
  if (slot->fd.valid()) fd = OpenFromSlot(directory, *slot);
  if (!fd.valid()) {
    std::string path;
    tree_.AppendDirectoryPath(directory, &path);
    // A path too long for one call is opened in pieces.
    Result<UniqueFd> opened =
        OpenPathAt(root_fd_, FsPath(path), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (!opened) {
      slot->holder->NotOpened(opened.error().code);
      return opened.error();
    }
    fd = std::move(*opened);
  }
  slot->fd = CountedFd(std::move(fd), slot->holder);
  slot->directory = directory;
  slot->table = DescriptorTableId();
  return slot->fd.get();
}

UniqueFd WalkedFileOpener::OpenFromSlot(uint32_t directory,
                                        const Slot& slot) const {
  // Up from the slot's directory to the nearest common ancestor, then down.
  uint32_t up_from = slot.directory;
  uint32_t down_to = directory;
  size_t up = 0;
  std::vector<uint32_t> down;
  while (tree_.directory_depth(up_from) > tree_.directory_depth(down_to)) {
    up_from = tree_.directory_parent(up_from);
    ++up;
  }
  while (tree_.directory_depth(down_to) > tree_.directory_depth(up_from)) {
    down.push_back(down_to);
    down_to = tree_.directory_parent(down_to);
  }
  while (up_from != down_to) {
    up_from = tree_.directory_parent(up_from);
    ++up;
    down.push_back(down_to);
    down_to = tree_.directory_parent(down_to);
  }
  std::string path;
  for (size_t i = 0; i < up; ++i) path += i == 0 ? ".." : "/..";
  for (auto it = down.rbegin(); it != down.rend(); ++it) {
    if (!path.empty()) path.push_back('/');
    path.append(tree_.directory_name(*it));
  }
  if (up == 0) {
    Result<UniqueFd> fd = OpenPathAt(slot.fd.get(), FsPath(path),
                                     O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd ? std::move(*fd) : UniqueFd();
  }
  // A parent step leads to the real parent, which a link followed down may
  // not be: the directory reached must be the one the walk saw.
  if (path.size() >= PATH_MAX) return UniqueFd();
  UniqueFd fd(
      ::openat(slot.fd.get(), path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const FileIdentity& expected = tree_.directory_identity(directory);
  struct stat status;
  if (!fd.valid() || expected == FileIdentity{} ||
      ::fstat(fd.get(), &status) != 0 || !(IdentityOf(status) == expected)) {
    return UniqueFd();
  }
  return fd;
}

Result<ReadableFile> WalkedFileOpener::Open(size_t i, unsigned worker) {
  int error = EPERM;
  if (!tree_.HasParentStep(i) && waits_->pressed()) {
    // Short of descriptors: none is kept, and the file is reached from the
    // root with none but its own (one more for a moment on a path too long
    // for one call).
    Release(worker);
    Result<ReadableFile> file =
        ReadableFile::OpenAt(root_fd_, tree_.FilePath(i));
    if (file) return file;
    error = file.error().code;
  } else if (!tree_.HasParentStep(i)) {
    Result<int> dir_fd = DirectoryFd(tree_.file_directory(i), &slots_[worker]);
    if (dir_fd) {
      const FsPath name(tree_.file_name(i));
      Result<ReadableFile> file =
          tree_.file_listed_regular(i)
              ? ReadableFile::OpenListedAt(*dir_fd, name)
              : ReadableFile::OpenAt(*dir_fd, name);
      if (file) return file;
      error = file.error().code;
    } else {
      error = dir_fd.error().code;
    }
  }
  std::string message;
  tree_.AppendFilePath(i, &message);
  message.append(": ").append(OpenFailureText(error));
  return Error{std::move(message), error};
}

FsPath AbsoluteWalkRoot(const FsPath& root) {
  if (IsRooted(root)) return root;
  const Result<FsPath> cwd = QueryWorkingDirectory();
  if (cwd && IsRooted(*cwd) && cwd->size() > 1) {
    return AppendComponent(*cwd, root.bytes());
  }
  return root;
}

}  // namespace payload

#include "pipeline/tree_pipeline.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/unique_fd.h"
#include "files/file_replacement.h"
#include "files/file_system.h"
#include "files/readable_file.h"
#include "logging/log.h"
#include "pipeline/path_selection.h"
#include "treehash/in_order_emitter.h"

namespace payload {

void ResultGate::Open() {
  MutexLock lock(&mutex_);
  open_.store(true);
  changed_.SignalAll();
}

void ResultGate::Stop() {
  MutexLock lock(&mutex_);
  stopped_.store(true);
  changed_.SignalAll();
}

bool ResultGate::WaitToStart(size_t k) {
  if (open_.load(std::memory_order_acquire) || k < max_before_open_) {
    return !stopped_.load(std::memory_order_acquire);
  }
  MutexLock lock(&mutex_);
  while (!open_.load() && !stopped_.load()) changed_.Wait();
  return !stopped_.load();
}

bool ResultGate::WaitToTell() {
  if (open_.load(std::memory_order_acquire)) {
    return !stopped_.load(std::memory_order_acquire);
  }
  MutexLock lock(&mutex_);
  while (!open_.load() && !stopped_.load()) changed_.Wait();
  return !stopped_.load();
}

void HashFilesInOrder(
    size_t count, const FileOpener& open, const HashRunOptions& options,
    const std::function<void(size_t, const std::optional<RootHash>&)>& emit) {
  InOrderEmitter<std::optional<RootHash>, decltype(emit)> ordered(count, emit);
  const HashResultSink sink = [&](size_t k,
                                  const std::optional<RootHash>& hash) {
    ordered.Record(k, hash);
  };
  DescriptorWaits own_waits;
  HashRunOptions run = options;
  if (run.waits == nullptr) run.waits = &own_waits;
  HashOpenedFilesTo(count, open, run, sink);
  if ((options.stop == nullptr || !options.stop->load()) &&
      run.waits->failure() == 0) {
    ordered.Finish();
  }
}

Status HashFilesInOrderUntil(
    size_t count, const FileOpener& open, HashRunOptions options,
    const std::function<Status(size_t, const std::optional<RootHash>&)>& emit) {
  std::atomic<bool> stop{false};
  options.stop = &stop;
  // Written by the emitting worker that stops the run, read once all are
  // done.
  Status failed;
  HashFilesInOrder(count, open, options,
                   [&](size_t k, const std::optional<RootHash>& hash) {
                     // Results of a prefix already done may still come.
                     if (stop.load()) return;
                     if (Status emitted = emit(k, hash); !emitted.ok()) {
                       failed = std::move(emitted);
                       stop.store(true);
                     }
                   });
  return failed;
}

namespace {

// A file of the tree that is not read, and why.
struct Unread {
  uint32_t file;
  FileOutcome outcome;
};

// What the opener learnt of a file it did not hand over to be read: few
// files, so they are kept apart, by the index the file was started under.
struct Note {
  FileOutcome outcome;
  int error;
  uint32_t own;
};

// Leaves the output's staging files out of the tree, removing the stale
// ones when asked to.
void LeaveOutStagingFiles(int root_fd, const OwnFiles& own, WalkedTree* tree) {
  if (own.output.empty()) return;
  const FsPath output_dir = ParentPath(own.output);
  const std::string output_name = FinalComponent(own.output).bytes();
  const bool output_at_root = output_dir == FsPath(".");
  std::vector<std::string> stale;
  std::string directory;
  UniqueFd opened_dir;
  // The root's own needs no descriptor of its own.
  int dir = output_at_root ? root_fd : -1;
  tree->RemoveFilesIf([&](size_t i) {
    // Most files are elsewhere, which their directory alone tells.
    if (output_at_root && tree->file_directory(i) != WalkedTree::kRoot) {
      return false;
    }
    const std::string_view name = tree->file_name(i);
    if (!IsStagingFileName(name, output_name)) return false;
    directory.clear();
    tree->AppendDirectoryPath(tree->file_directory(i), &directory);
    if (directory != (output_at_root ? "" : output_dir.bytes())) return false;
    if (dir < 0) {
      Result<UniqueFd> opened =
          OpenPathAt(root_fd, output_dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (opened) opened_dir = std::move(*opened);
      dir = opened_dir.get();
    }
    // A look-alike is the user's file, recorded like any other.
    if (!IsStagingFile(dir, name, output_name)) return false;
    if (own.remove_stale_staging) stale.emplace_back(name);
    return true;
  });
  for (const std::string& name : stale) {
    (void)RemoveStaleStagingFile(dir, name);
  }
}

// The index in identities of the file open as file, when it is one of
// them; only a file the walk could not tell apart from them is looked at.
std::optional<uint32_t> OwnIdentity(const WalkedTree& tree, size_t i,
                                    const std::vector<FileIdentity>& own,
                                    ReadableFile& file) {
  if (own.empty() || !tree.file_may_be_marked(i) || !file.TakeStatus()) {
    return std::nullopt;
  }
  struct stat status;
  if (::fstat(file.fd(), &status) != 0) return std::nullopt;
  for (size_t n = 0; n < own.size(); ++n) {
    if (own[n] == IdentityOf(status)) {
      return static_cast<uint32_t>(n);
    }
  }
  return std::nullopt;
}

// HashTreeInOrder's run over a walked tree: the files to read are started
// in path order under indices k, and the files not read fill the gaps
// between them as the results go out.
class OrderedTreeRun {
 public:
  // elsewhere: by the tree's index, true for the files of other parts
  // than the subset's; empty for the whole tree.
  OrderedTreeRun(const WalkedTree& tree, int root_fd,
                 const TreePipelineOptions& options, DescriptorWaits* waits,
                 TreeResultConsumer* consumer, std::vector<Unread> unread,
                 const std::vector<bool>& elsewhere)
      : tree_(tree),
        root_fd_(root_fd),
        options_(options),
        waits_(waits),
        consumer_(consumer),
        unread_(std::move(unread)),
        read_count_(tree.file_count() - unread_.size()),
        subset_(!elsewhere.empty()),
        paths_(tree) {
    if (!subset_) return;
    other_.resize(read_count_);
    size_t next_unread = 0;
    uint32_t k = 0;
    for (size_t i = 0; i < tree.file_count(); ++i) {
      if (next_unread < unread_.size() && unread_[next_unread].file == i) {
        ++next_unread;
        continue;
      }
      if (elsewhere[i]) {
        other_[k] = true;
      } else {
        part_.push_back(k);
      }
      ++k;
    }
  }

  // The files to read but those of other parts.
  size_t part_count() const { return subset_ ? part_.size() : read_count_; }

  void Run() {
    if (subset_) {
      RunSubset();
      return;
    }
    WalkedFileOpener opener(tree_, root_fd_, options_.budget.total(), waits_);
    const FileOpener open = [&](size_t k, unsigned worker) {
      return AsByteSource(Open(k, k, worker, opener));
    };
    const auto emit = [&](size_t k, const std::optional<RootHash>& hash) {
      Emit(k, hash);
    };
    HashFilesInOrder(read_count_, open,
                     Hashing(opener, [this](size_t k) { return TreeIndex(k); }),
                     emit);
    if (Stopped()) return;
    TellUnreadBefore(tree_.file_count());
  }

 private:
  // Where the emitter finds a file's result, with a subset.
  enum class Held : uint8_t {
    // Of another part and listed: told to no one.
    kUntold,
    kPart,
    kUnlisted,
  };

  // How the run's files are hashed; file j of the run is the tree's
  // tree_index(j).
  HashRunOptions Hashing(WalkedFileOpener& opener,
                         std::function<size_t(size_t)> tree_index) const {
    HashRunOptions hashing;
    hashing.budget = options_.budget;
    hashing.stop = options_.stop;
    // Nothing opened here outlives the run or crosses to another worker.
    hashing.descriptors = options_.budget.own_tables()
                              ? WorkerDescriptors::kPerWorker
                              : WorkerDescriptors::kShared;
    hashing.progress = options_.progress;
    hashing.file_done = options_.file_done;
    hashing.waits = waits_;
    hashing.worker_idle = [&opener](unsigned worker) {
      opener.Release(worker);
    };
    // A file lies where its directory did when it was listed, but for a
    // file mounted on its own, which is then paced with its directory's.
    hashing.device_of = [this, tree_index](size_t j) -> uint64_t {
      return tree_.directory_identity(tree_.file_directory(tree_index(j)))
          .device;
    };
    return hashing;
  }

  // The part's files are read from the start, on a thread of their own
  // where one can be had, while this one waits for the gate to show the
  // other parts' files to the cursors; those found listed are told to no
  // one, the rest read once the part's are. All go through one emitter, in
  // path order, which holds a byte for each and finds the hashes apart.
  void RunSubset() {
    CHECK(options_.gate != nullptr && options_.listed != nullptr)
        << "a subset without a gate or a listing";
    part_hashes_.resize(part_.size());
    const auto emit = [&](size_t k, Held held) { EmitHeld(k, held); };
    InOrderEmitter<Held, decltype(emit)> ordered(read_count_, emit);
    std::atomic<bool> out_of_memory{false};
    // Memory that ran out anywhere ends the rest at the gate.
    const auto guarded = [&](const std::function<void()>& body) {
      try {
        body();
      } catch (const std::bad_alloc&) {
        out_of_memory.store(true);
        options_.gate->Stop();
      }
    };
    const auto read_part = [&] {
      guarded([&] { ReadFiles(part_, &part_hashes_, Held::kPart, ordered); });
    };
    {
      std::optional<WorkerThreads> apart;
      apart.emplace(2, [&](unsigned) { read_part(); });
      if (apart->started() == 0) {
        apart.reset();
        read_part();
      }
      guarded([&] { unlisted_ = ShowOthers(ordered); });
    }
    if (out_of_memory.load()) throw std::bad_alloc();
    if (Stopped()) return;
    guarded([&] {
      unlisted_hashes_.resize(unlisted_.size());
      ReadFiles(unlisted_, &unlisted_hashes_, Held::kUnlisted, ordered);
    });
    if (out_of_memory.load()) throw std::bad_alloc();
    if (Stopped()) return;
    ordered.Finish();
    TellUnreadBefore(tree_.file_count());
  }

  // Reads the files at positions (by k) into hashes, telling ordered of
  // each as held. No bound holds them back before the gate opens: the
  // part's hashes are kept apart, in room the part takes anyway, and the
  // others are read once it is open.
  template <typename Emitter>
  void ReadFiles(const std::vector<uint32_t>& positions,
                 std::vector<std::optional<RootHash>>* hashes, Held held,
                 Emitter& ordered) {
    WalkedFileOpener opener(tree_, root_fd_, options_.budget.total(), waits_);
    const FileOpener open = [&](size_t j, unsigned worker) {
      return AsByteSource(Open(0, positions[j], worker, opener));
    };
    const HashResultSink sink = [&](size_t j,
                                    const std::optional<RootHash>& hash) {
      // Read by the emitting thread once the emitter has it.
      (*hashes)[j] = hash;
      ordered.Record(positions[j], held);
    };
    HashOpenedFilesTo(
        positions.size(), open,
        Hashing(opener, [this, &positions](
                            size_t j) { return TreeIndex(positions[j]); }),
        sink);
  }

  // On the emitting thread, in path order: file k as held.
  void EmitHeld(size_t k, Held held) {
    switch (held) {
      case Held::kUntold:
        return;
      case Held::kPart: {
        const size_t j = next_part_++;
        CHECK_EQ(size_t{part_[j]}, k);
        Emit(k, part_hashes_[j]);
        return;
      }
      case Held::kUnlisted: {
        const size_t j = next_unlisted_++;
        CHECK_EQ(size_t{unlisted_[j]}, k);
        Emit(k, unlisted_hashes_[j]);
        return;
      }
    }
  }

  // Once the gate is open, shows the other parts' files to the cursors, in
  // runs on as many threads as the run has: those found listed go into
  // ordered as told to no one. Returns the positions (k) of those not
  // listed, in path order; none when stopped.
  template <typename Emitter>
  std::vector<uint32_t> ShowOthers(Emitter& ordered) {
    if (part_.size() == read_count_ || !options_.gate->WaitToTell()) return {};
    constexpr size_t kRun = 8192;
    // The others not listed, run by run.
    std::vector<std::vector<uint32_t>> unlisted((read_count_ + kRun - 1) /
                                                kRun);
    ParallelForRuns(
        read_count_, kRun, options_.budget.workers,
        [&](size_t begin, size_t end) {
          const std::unique_ptr<ListedPaths> cursor = options_.listed();
          WalkedTree::PathCursor paths(tree_);
          for (size_t k = begin; k < end && !Stopped(); ++k) {
            if (!other_[k]) continue;
            if (cursor->Lists(paths.FilePath(TreeIndex(k)))) {
              ordered.Record(k, Held::kUntold);
            } else {
              unlisted[begin / kRun].push_back(static_cast<uint32_t>(k));
            }
          }
        });
    std::vector<uint32_t> all;
    for (const std::vector<uint32_t>& run : unlisted) {
      all.insert(all.end(), run.begin(), run.end());
    }
    return all;
  }

  // Stopped, or failed for want of descriptors.
  bool Stopped() const {
    return (options_.stop != nullptr && options_.stop->load()) ||
           waits_->failure() != 0;
  }

  // The tree's index of the k-th file read.
  size_t TreeIndex(size_t k) const {
    // unread_ is in tree order; those at or before the k-th read file's
    // place come before it.
    size_t low = 0;
    size_t high = unread_.size();
    while (low < high) {
      const size_t mid = (low + high) / 2;
      if (unread_[mid].file - mid <= k) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    return k + low;
  }

  // The k-th file read, started as the run's started-th (as the gate's
  // bound counts them).
  Result<ReadableFile> Open(size_t started, size_t k, unsigned worker,
                            WalkedFileOpener& opener) {
    if (options_.gate != nullptr && !options_.gate->WaitToStart(started)) {
      AddNote(k, {FileOutcome::kUnreadable, 0, 0});
      return Error{"stopped", 0};
    }
    const size_t i = TreeIndex(k);
    Result<ReadableFile> file = opener.Open(i, worker);
    if (!file) {
      // Opened again once a descriptor is free.
      if (IsDescriptorShortage(file.error().code)) return file;
      // The walk saw the identity of one of the run's own files: one that
      // cannot be read is no file of the tree either.
      AddNote(k, tree_.file_marked(i)
                     ? Note{FileOutcome::kOwn, 0, 0}
                     : Note{FileOutcome::kUnreadable, file.error().code, 0});
      return file;
    }
    const std::optional<uint32_t> own =
        OwnIdentity(tree_, i, options_.own.identities, *file);
    if (own) {
      AddNote(k, {FileOutcome::kOwn, 0, *own});
      return Error{"one of the run's own", 0};
    }
    return file;
  }

  void AddNote(size_t k, const Note& note) EXCLUDES(notes_mutex_) {
    MutexLock lock(&notes_mutex_);
    notes_.emplace(k, note);
  }

  Note TakeNote(size_t k) EXCLUDES(notes_mutex_) {
    MutexLock lock(&notes_mutex_);
    const auto found = notes_.find(k);
    // A read that failed after the open leaves no note.
    if (found == notes_.end()) return {FileOutcome::kUnreadable, 0, 0};
    const Note note = found->second;
    notes_.erase(found);
    return note;
  }

  // On the worker that completes the prefix: the k-th file read, after the
  // unread files before it.
  void Emit(size_t k, const std::optional<RootHash>& hash) {
    if (!Tell()) return;
    const size_t i = TreeIndex(k);
    // Told in path order, each once: the emitter hands out k in order.
    CHECK_GE(i, told_);
    TellUnreadBefore(i);
    told_ = i + 1;
    TreeFileResult result;
    result.file = static_cast<uint32_t>(i);
    result.path = paths_.FilePath(i);
    if (hash) {
      result.hash = *hash;
    } else {
      const Note note = TakeNote(k);
      result.outcome = note.outcome;
      result.error = note.error;
      result.own = note.own;
    }
    consumer_->Take(result);
  }

  // Whether results may go out: false once the run is stopped.
  bool Tell() {
    if (Stopped()) return false;
    return options_.gate == nullptr || options_.gate->WaitToTell();
  }

  void TellUnreadBefore(size_t i) {
    for (; next_unread_ < unread_.size() && unread_[next_unread_].file < i;
         ++next_unread_) {
      if (!Tell()) return;
      const Unread& unread = unread_[next_unread_];
      CHECK_GE(size_t{unread.file}, told_);
      told_ = unread.file + 1;
      TreeFileResult result;
      result.file = unread.file;
      result.path = paths_.FilePath(unread.file);
      result.outcome = unread.outcome;
      result.own = kOwnByName;
      consumer_->Take(result);
    }
  }

  const WalkedTree& tree_;
  const int root_fd_;
  const TreePipelineOptions& options_;
  DescriptorWaits* const waits_;
  TreeResultConsumer* const consumer_;
  const std::vector<Unread> unread_;
  const size_t read_count_;
  const bool subset_;
  // With a subset: the part's files read, by k, and by k those of the
  // others.
  std::vector<uint32_t> part_;
  std::vector<bool> other_;
  // The others not listed, once shown; the hashes of the part's and of
  // those, by their index there, and the next of each to emit.
  std::vector<uint32_t> unlisted_;
  std::vector<std::optional<RootHash>> part_hashes_;
  std::vector<std::optional<RootHash>> unlisted_hashes_;
  size_t next_part_ = 0;
  size_t next_unlisted_ = 0;
  Mutex notes_mutex_;
  // By the index the file was started under.
  std::unordered_map<size_t, Note> notes_ GUARDED_BY(notes_mutex_);
  // Touched by the emitting worker alone.
  WalkedTree::PathCursor paths_;
  size_t next_unread_ = 0;
  // One past the last file told.
  size_t told_ = 0;
};

}  // namespace

// Everything is opened relative to root_fd; an open refused for want of a
// descriptor waits for another of the run's to be closed, and the run fails
// only when none can come.
Status HashTreeInOrder(int root_fd, const TreePipelineOptions& options,
                       TreeResultConsumer* consumer) {
  DescriptorWaits own_waits;
  DescriptorWaits* const waits =
      options.waits != nullptr ? options.waits : &own_waits;
  const auto failure = [waits]() -> Status {
    if (waits->failure() == 0) return {};
    return Error{OutOfDescriptorsText(waits->failure()), waits->failure()};
  };
  WalkOptions walk_options;
  walk_options.workers = options.budget.workers;
  walk_options.stop = options.stop;
  walk_options.marked = options.own.identities;
  walk_options.waits = waits;
  walk_options.free_descriptors = options.budget.free_descriptors;
  walk_options.exclude = &options.exclude;
  auto tree = std::make_shared<WalkedTree>(WalkTree(root_fd, walk_options));
  if (Status walked = failure(); !walked.ok()) return walked;
  LeaveOutStagingFiles(root_fd, options.own, tree.get());
  const std::string_view output = options.own.output.bytes();
  // Most outputs lie in the root, which a file's directory alone tells.
  const bool output_at_root = output.find('/') == std::string_view::npos;
  const auto is_output = [&](size_t i, WalkedTree::PathCursor& cursor) {
    if (output.empty() || options.own.read_output) return false;
    if (output_at_root) {
      return tree->file_directory(i) == WalkedTree::kRoot &&
             tree->file_name(i) == output;
    }
    return cursor.FilePath(i) == output;
  };
  std::vector<Unread> unread;
  std::vector<bool> elsewhere;
  {
    // Each path's part is a hash of it, found on every worker.
    std::vector<uint8_t> in_part;
    if (!options.subset.whole()) {
      in_part.resize(tree->file_count());
      ParallelForRuns(tree->file_count(), 4096, options.budget.workers,
                      [&](size_t begin, size_t end) {
                        WalkedTree::PathCursor cursor(*tree);
                        SubsetCursor part(options.subset);
                        for (size_t i = begin; i < end; ++i) {
                          in_part[i] = part.Holds(cursor.FilePath(i)) ? 1 : 0;
                        }
                      });
      elsewhere.resize(tree->file_count());
    }
    WalkedTree::PathCursor cursor(*tree);
    const PathSelection selection(options.paths);
    PathSelection::Cursor selected(selection);
    for (size_t i = 0; i < tree->file_count(); ++i) {
      const uint32_t file = static_cast<uint32_t>(i);
      if (is_output(i, cursor)) {
        unread.push_back({file, FileOutcome::kOwn});
      } else if (!options.paths.empty() &&
                 !selected.Selects(cursor.FilePath(i))) {
        unread.push_back({file, FileOutcome::kOutside});
      } else if (!tree->HasUtf8Path(i)) {
        unread.push_back({file, FileOutcome::kUnnamable});
      } else if (!in_part.empty() && in_part[i] == 0) {
        elsewhere[i] = true;
      }
    }
  }
  OrderedTreeRun run(*tree, root_fd, options, waits, consumer,
                     std::move(unread), elsewhere);
  consumer->Walked(tree, run.part_count());
  run.Run();
  return failure();
}

BackgroundTreeHash::BackgroundTreeHash(int root_fd, TreePipelineOptions options,
                                       TreeResultConsumer* consumer)
    : root_fd_(root_fd), options_(std::move(options)), consumer_(consumer) {
  thread_.emplace(2, [this](unsigned) { Run(); });
  running_apart_ = thread_->started() != 0;
}

BackgroundTreeHash::~BackgroundTreeHash() { Wait(nullptr, {}); }

Status BackgroundTreeHash::Join(const std::function<void()>& tick,
                                std::chrono::milliseconds period) {
  Wait(tick, period);
  // Memory that ran out in the run ends the joiner as it would there.
  if (out_of_memory_.load()) throw std::bad_alloc();
  return status_;
}

void BackgroundTreeHash::Wait(const std::function<void()>& tick,
                              std::chrono::milliseconds period) {
  if (!joined_) {
    joined_ = true;
    if (running_apart_) {
      // tick runs without the lock, which the run takes to end.
      while (tick) {
        {
          MutexLock lock(&mutex_);
          if (!over_) {
            (void)ended_.WaitUntil(std::chrono::steady_clock::now() + period);
          }
          if (over_) break;
        }
        tick();
      }
      thread_.reset();
    } else {
      Run();
    }
  }
}

void BackgroundTreeHash::Run() {
  try {
    status_ = HashTreeInOrder(root_fd_, options_, consumer_);
  } catch (const std::bad_alloc&) {
    out_of_memory_.store(true);
    // Whoever waits for results waits no more.
    if (options_.gate != nullptr) options_.gate->Stop();
  }
  MutexLock lock(&mutex_);
  over_ = true;
  ended_.SignalAll();
}

TreeHashRun::TreeHashRun(int root_fd, TreePipelineOptions options,
                         TreeResultConsumer* consumer,
                         TreeRunObserver* observer)
    : root_fd_(root_fd),
      options_(std::move(options)),
      consumer_(consumer),
      observer_(observer),
      gate_(observer != nullptr ? observer->max_early_files()
                                : TreeRunObserver::kMaxEarlyFiles) {}

TreeHashRun::~TreeHashRun() { Cancel(); }

void TreeHashRun::Cancel() {
  // The run may wait for what only a stop ends: the gate, a descriptor.
  Stop();
  background_.reset();
}

void TreeHashRun::Start() {
  CHECK(!background_.has_value());
  TreePipelineOptions options = std::move(options_);
  options.stop = &stop_;
  options.gate = &gate_;
  options.waits = &waits_;
  if (observer_ != nullptr) {
    options.file_done = [this, file_done = std::move(options.file_done)] {
      if (file_done) file_done();
      if (!gate_.is_open()) observer_->EarlyFileDone(early_.fetch_add(1) + 1);
    };
  }
  background_.emplace(root_fd_, std::move(options), &consumer_);
}

void TreeHashRun::Stop() {
  stop_.store(true);
  gate_.Stop();
  waits_.Stop();
}

Status TreeHashRun::Join(const std::function<void()>& tick,
                         std::chrono::milliseconds period) {
  if (!background_) return {};
  if (!tick) return background_->Join();
  return background_->Join([&] { consumer_.Tick(tick); }, period);
}

void TreeHashRun::Serialized::Walked(std::shared_ptr<const WalkedTree> tree,
                                     size_t files_to_read) {
  MutexLock lock(&mutex_);
  consumer_->Walked(std::move(tree), files_to_read);
}

void TreeHashRun::Serialized::Take(const TreeFileResult& result) {
  MutexLock lock(&mutex_);
  consumer_->Take(result);
}

void TreeHashRun::Serialized::Tick(const std::function<void()>& tick) {
  MutexLock lock(&mutex_);
  tick();
}

}  // namespace payload

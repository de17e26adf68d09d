#ifndef PAYLOAD_PIPELINE_TREE_PIPELINE_H_
#define PAYLOAD_PIPELINE_TREE_PIPELINE_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/worker_threads.h"
#include "files/fs_path.h"
#include "files/tree_walk.h"
#include "files/worker_budget.h"
#include "pipeline/path_selection.h"
#include "treehash/hash_engine.h"
#include "treehash/root_hash.h"

namespace payload {

// What became of one file of a tree.
enum class FileOutcome : uint8_t {
  // Read whole: the result's hash is its root hash.
  kHashed,
  // Could not be opened or read: the result's error is the open's errno,
  // or 0 for a read that failed.
  kUnreadable,
  // Its path below the root is not valid UTF-8, so no manifest can name
  // it: not read.
  kUnnamable,
  // One of the run's own files (OwnFiles): not read.
  kOwn,
  // Outside the paths the run was asked for: not read.
  kOutside,
  // Outside the run's subset and listed: not read. A run tells no such
  // file (TreePipelineOptions::subset); a consumer passes it over.
  kElsewhere,
};

// One file of a tree as the ordered stream tells it.
struct TreeFileResult {
  // Its index in the walked tree.
  uint32_t file = 0;
  // Its path below the root, valid during the call.
  std::string_view path;
  FileOutcome outcome = FileOutcome::kHashed;
  int error = 0;
  // For kOwn: the index of the identity it has in OwnFiles::identities, or
  // kOwnByName for the output's path.
  uint32_t own = 0;
  RootHash hash{};
};

inline constexpr uint32_t kOwnByName = UINT32_MAX;

// The files a run must not record.
struct OwnFiles {
  // The output's path below the root: the file of that path is the run's
  // own, and the output's staging files in its directory are left out of
  // the tree (IsStagingFile). Empty when the output lies elsewhere.
  FsPath output;
  // Files that are the run's own wherever the tree holds them, under any
  // name, by identity: the manifest being replaced or checked, the
  // signature checked.
  std::vector<FileIdentity> identities;
  // Staging files left out that no live run holds are removed: the output
  // is the run's to replace.
  bool remove_stale_staging = false;
  // The file of the output's path is read and told as any other, only its
  // staging files left out: for a check against a manifest kept elsewhere,
  // or a record written elsewhere, where the tree's payload.json is a file
  // of the tree.
  bool read_output = false;
};

// Holds a run's ordered results back until their consumer is ready for
// them, while the run goes ahead within a bound: until Open, at most
// max_before_open files are started and no result is told. Stop ends every
// wait for good. Called from any thread.
class ResultGate {
 public:
  explicit ResultGate(size_t max_before_open)
      : max_before_open_(max_before_open) {}
  ResultGate(const ResultGate&) = delete;
  ResultGate& operator=(const ResultGate&) = delete;

  // The consumer is ready: every result may be told.
  void Open() EXCLUDES(mutex_);
  // No result is told from now on, and the waits end.
  void Stop() EXCLUDES(mutex_);
  // True once opened.
  bool is_open() const { return open_.load(); }

  // For the run: waits until file k (counted in the order files are
  // started) may be started. Returns false once stopped.
  bool WaitToStart(size_t k) EXCLUDES(mutex_);
  // For the run: waits until results may be told. Returns false once
  // stopped.
  bool WaitToTell() EXCLUDES(mutex_);

 private:
  const size_t max_before_open_;
  // Set under mutex_, read without it on the run's common path.
  std::atomic<bool> open_{false};
  std::atomic<bool> stopped_{false};
  Mutex mutex_;
  CondVar changed_{&mutex_};
};

// Hears a tree's files from a run, in the byte order of their paths.
class TreeResultConsumer {
 public:
  virtual ~TreeResultConsumer() = default;
  // Once the walk is over, before any file is read, on the thread that
  // runs the pipeline: the tree, kept as long as needed, and how many of
  // its files will be read (with a subset, those of its part; those of
  // other parts that are not listed are read too).
  virtual void Walked(std::shared_ptr<const WalkedTree> tree,
                      size_t files_to_read) = 0;
  // Every file of the tree but those of other parts than the run's subset
  // found listed (TreePipelineOptions::subset), in the byte order of their
  // paths, each once; from any thread, one call at a time, each seeing what
  // the calls before it did. After a stop, the rest is not told. May throw
  // std::bad_alloc.
  virtual void Take(const TreeFileResult& result) = 0;
};

// Tells which paths a manifest lists, shown them one after another in byte
// order. Used by one thread.
class ListedPaths {
 public:
  virtual ~ListedPaths() = default;
  // True when path, which comes after every path shown before, is listed.
  virtual bool Lists(std::string_view path) = 0;
};

// How a tree is walked and hashed.
struct TreePipelineOptions {
  // Threads to walk and hash on.
  WorkerBudget budget;
  // Once *stop becomes true, no further directory is read and no further
  // file started; the results not yet told are not.
  const std::atomic<bool>* stop = nullptr;
  OwnFiles own;
  // Paths below the root, "/"-separated: only files at or below one of
  // them are read, the others told as kOutside. Empty: every file.
  std::vector<FsPath> paths;
  // Entries these rules match are left out of the walk, told to no one
  // (WalkedTree::excluded lists them); a directory they match is not
  // entered.
  Exclusions exclude;
  // Only the files of this part are read outright, from the start; those
  // of other parts wait for the gate to open, and are then shown, in runs
  // of consecutive files, to cursors that listed makes (several at once,
  // from several threads). One a cursor finds listed is neither read nor
  // told; the others are read and told as the part's are. Given with a
  // gate and listed.
  Subset subset;
  std::function<std::unique_ptr<ListedPaths>()> listed = nullptr;
  // Where the hashing counts what it reads; may be null.
  HashRunProgress* progress = nullptr;
  // When given, holds the results back until it is open.
  ResultGate* gate = nullptr;
  // When given, told from the worker of each file read, as it is done, in
  // no particular order.
  std::function<void()> file_done = nullptr;
  // Where the walk's and the hashing's opens wait for descriptors, with
  // the caller's own (the run's own when null).
  DescriptorWaits* waits = nullptr;
};

// Walks the tree of the directory open as root_fd as WalkTree does and hashes
// every file but the run's own staging files and those it need not read,
// telling consumer of each in path order as soon as it and every file before
// it are known. Returns the Error (EMFILE or ENFILE, naming the limit) when
// descriptors ran out and the run stopped short; throws std::bad_alloc, once
// every worker has stopped, when memory runs out.
Status HashTreeInOrder(int root_fd, const TreePipelineOptions& options,
                       TreeResultConsumer* consumer);

// HashTreeInOrder on a thread of its own, which this object owns; when no
// thread can be started, the run happens in Join instead. The options
// should hold a gate and a stop flag, so that the caller can end the run.
class BackgroundTreeHash {
 public:
  // The options' pointers, root_fd and consumer must outlive the object.
  BackgroundTreeHash(int root_fd, TreePipelineOptions options,
                     TreeResultConsumer* consumer);
  // Joins the thread; the caller stops the run first, if it must end early.
  ~BackgroundTreeHash();
  BackgroundTreeHash(const BackgroundTreeHash&) = delete;
  BackgroundTreeHash& operator=(const BackgroundTreeHash&) = delete;

  // True when the run has a thread of its own.
  bool running_apart() const { return running_apart_; }

  // Waits for the run to end, running it here when it has no thread;
  // while it waits, calls tick (when given) every period, holding no lock
  // of the run's. Returns HashTreeInOrder's Status; throws std::bad_alloc
  // when memory ran out in the run.
  Status Join(const std::function<void()>& tick = nullptr,
              std::chrono::milliseconds period = {});

 private:
  void Run() EXCLUDES(mutex_);
  // Join's wait, which throws nothing.
  void Wait(const std::function<void()>& tick, std::chrono::milliseconds period)
      EXCLUDES(mutex_);

  const int root_fd_;
  const TreePipelineOptions options_;
  TreeResultConsumer* const consumer_;
  std::atomic<bool> out_of_memory_{false};
  // Written by the run before over_ is set.
  Status status_;
  Mutex mutex_;
  CondVar ended_{&mutex_};
  bool over_ GUARDED_BY(mutex_) = false;
  std::optional<WorkerThreads> thread_;
  bool running_apart_ = false;
  bool joined_ = false;
};

// What a TreeHashRun is told to bound its start by and tells of its files
// done before Open: the hook tests tune and watch a run through.
class TreeRunObserver {
 public:
  // The bound of a run without an observer.
  static constexpr size_t kMaxEarlyFiles = size_t{1} << 16;

  virtual ~TreeRunObserver() = default;
  // The most files the run starts before Open; the rest wait for it. With
  // a subset, the part's files are not bounded (their hashes are kept in
  // room the part takes anyway), and no other file starts before Open.
  virtual size_t max_early_files() const { return kMaxEarlyFiles; }
  // From the worker of each file done before Open, several at once, with
  // how many have been.
  virtual void EarlyFileDone(size_t early) = 0;
};

// A tree hashed in the background while its consumer gets ready, owning
// what ends the run: the stop flag, the gate that holds the results back
// until Open, the waits for descriptors. It is stopped before it is joined,
// however it ends; the consumer's calls never overlap Join's tick. Stop and
// stopped from any thread, the rest from the owner's.
class TreeHashRun {
 public:
  // Until Open, at most observer's max_early_files() files are started
  // (TreeRunObserver::kMaxEarlyFiles without one), and observer hears of
  // each done. The options' stop, gate and waits are the object's. root_fd,
  // the options' pointers, consumer and observer must outlive the object.
  TreeHashRun(int root_fd, TreePipelineOptions options,
              TreeResultConsumer* consumer,
              TreeRunObserver* observer = nullptr);
  // Stops the run, then joins it.
  ~TreeHashRun();
  TreeHashRun(const TreeHashRun&) = delete;
  TreeHashRun& operator=(const TreeHashRun&) = delete;

  // Where the run's opens wait for descriptors: the owner's own join them
  // (AddHolder) before Start.
  DescriptorWaits& waits() { return waits_; }

  // Starts the run, on a thread of its own when one can be started (else
  // it happens in Join).
  void Start();
  // The consumer is ready: results are told from now on.
  void Open() { gate_.Open(); }
  // No further directory is read, file started or result told.
  void Stop();
  bool stopped() const { return stop_.load(); }
  // As BackgroundTreeHash::Join, tick called between the consumer's calls;
  // ok when never started.
  Status Join(const std::function<void()>& tick = nullptr,
              std::chrono::milliseconds period = {});
  // Stops the run and waits for its end, giving up whatever came of it
  // (memory that ran out included).
  void Cancel();

 private:
  // The consumer's calls, one at a time with the owner's tick.
  class Serialized final : public TreeResultConsumer {
   public:
    explicit Serialized(TreeResultConsumer* consumer) : consumer_(consumer) {}
    void Walked(std::shared_ptr<const WalkedTree> tree,
                size_t files_to_read) override EXCLUDES(mutex_);
    void Take(const TreeFileResult& result) override EXCLUDES(mutex_);
    void Tick(const std::function<void()>& tick) EXCLUDES(mutex_);

   private:
    TreeResultConsumer* const consumer_;
    // Held across each call into the consumer and each tick.
    Mutex mutex_;
  };

  const int root_fd_;
  TreePipelineOptions options_;
  Serialized consumer_;
  TreeRunObserver* const observer_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> early_{0};
  ResultGate gate_;
  DescriptorWaits waits_;
  // Last, so that it is joined before the rest goes.
  std::optional<BackgroundTreeHash> background_;
};

// Hashes count files, opened through open, as HashOpenedFiles does, and
// tells emit(index, hash) of each in index order, one call at a time, as
// soon as it and every file before it are done; after a stop or a failure
// for want of descriptors (options.waits), the rest is not told. Throws
// std::bad_alloc when memory runs out (emit may throw it).
void HashFilesInOrder(
    size_t count, const FileOpener& open, const HashRunOptions& options,
    const std::function<void(size_t, const std::optional<RootHash>&)>& emit);

// HashFilesInOrder until emit fails: the run then stops, and the rest is
// not told. options.stop is the function's own. Returns ok, or the Error of
// the emit that stopped the run.
Status HashFilesInOrderUntil(
    size_t count, const FileOpener& open, HashRunOptions options,
    const std::function<Status(size_t, const std::optional<RootHash>&)>& emit);

}  // namespace payload

#endif  // PAYLOAD_PIPELINE_TREE_PIPELINE_H_

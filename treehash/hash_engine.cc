#include "treehash/hash_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/worker_threads.h"
#include "crypto/secure_hash.h"
#include "files/descriptor_table.h"
#include "files/readable_file.h"
#include "logging/log.h"
#include "treehash/content_hash.h"
#include "treehash/read_width.h"

namespace payload {
namespace {

// Files with more complete block groups than this are shared between
// workers; smaller ones are read start to end by one worker.
constexpr uint64_t kSharedFileGroups = 8;
// Group digests a shared file may have computed ahead of the one it needs
// next, bounding its memory whatever its size. A digest is small, so the
// window is wide enough that a preempted worker seldom stalls the others.
constexpr uint64_t kGroupWindowPerWorker = 256;
// Files, and the groups of shared files, are read in pieces small enough to
// be still in the core's cache when hashed.
constexpr size_t kReadBufferSize = 64 * 1024;
static_assert(kBlockGroupBytes % kReadBufferSize == 0 &&
              kReadBufferSize % kContentBlockSize == 0);
// How far ahead of the groups handed out a shared file is asked into the
// page cache, and in what steps: from a cold disk, workers reading groups
// side by side would otherwise each get small reads of their own.
constexpr uint64_t kReadAheadStep = uint64_t{16} << 20;
constexpr uint64_t kReadAheadDistance = 4 * kReadAheadStep;
// Paced reads ask for a group at once while at most this many are in
// flight, each with a group's worth of memory.
constexpr unsigned kGroupReads = 8;
// A file that takes this long to open and read, and this much more for
// each byte, came from its device, as does a group of a shared file that
// takes the time of its bytes: once this many of a worker's have, and one
// in eight, the waiting workers start. One that takes longer still, for
// each of the reads of its device then in flight, and more than 100 MB/s
// would take, came from a device that seeks: once this many of a device's
// have, and one in eight of the worker's, the reads of that device go
// through its gate. A network's round trip or a card's read is not that
// long; reads from memory or a fast disk are not slow at all.
constexpr auto kSlowRead = std::chrono::microseconds(250);
constexpr auto kSeekingRead = std::chrono::milliseconds(2);
constexpr double kSeekingNanosecondsPerByte = 10.0;
// Well below what the page cache gives one hashing core.
constexpr double kSlowNanosecondsPerByte = 2.0;
constexpr size_t kSlowReadsToStart = 8;
constexpr unsigned kSlowReadsToPace = 4;
// Files a worker takes at once while many are left: consecutive files
// mostly share a directory, which the opener then reaches once per run.
constexpr size_t kMaxFileRun = 32;

// Reads up to size bytes, at offset when positioned, else from the current
// position, short only at the end of the file: a read that gives fewer
// bytes than asked is followed by another until one gives none, for a read
// that meets a failing block gives the bytes before it and only the next
// one fails. Returns the count read, or -1 on an error.
int64_t ReadUpTo(ByteSource& file, char* buffer, size_t size, uint64_t offset,
                 bool positioned) {
  size_t done = 0;
  while (done < size) {
    const Result<size_t> n =
        positioned ? file.ReadAt(buffer + done, size - done, offset + done)
                   : file.Read(buffer + done, size - done);
    if (!n) return -1;
    if (*n == 0) break;
    done += *n;
  }
  return static_cast<int64_t>(done);
}

// Counts a read of n bytes (-1 after an error) in progress, when given.
void CountRead(HashRunProgress* progress, int64_t n) {
  if (progress != nullptr && n > 0) {
    progress->bytes_read.fetch_add(static_cast<uint64_t>(n),
                                   std::memory_order_relaxed);
  }
}

// Counts a file whose size is now known in progress, when given.
void CountSized(HashRunProgress* progress, uint64_t size) {
  if (progress == nullptr) return;
  progress->files_sized.fetch_add(1, std::memory_order_relaxed);
  progress->bytes_sized.fetch_add(size, std::memory_order_relaxed);
}

RootHash ToRootHash(const std::string& bytes) {
  CHECK_EQ(bytes.size(), sizeof(RootHash));
  RootHash hash;
  std::memcpy(hash.data(), bytes.data(), hash.size());
  return hash;
}

// A file open for workers to share, uncounted from the holder of the worker
// that opened it once the last one lets it go; a source without a
// descriptor was counted as one at its open all the same.
struct CountedFile {
  CountedFile(std::unique_ptr<ByteSource> file, DescriptorWaits::Holder* holder)
      : file(std::move(file)), holder(holder) {}
  ~CountedFile() {
    file->TakeDescriptor().reset();
    holder->Closed();
  }
  CountedFile(const CountedFile&) = delete;
  CountedFile& operator=(const CountedFile&) = delete;

  const std::unique_ptr<ByteSource> file;
  DescriptorWaits::Holder* const holder;
};

// The reads in flight on one device, once its reads are seen to come from
// it: as many as its tuner finds it serves best, granted to the file
// earliest in the run first, so that a narrow width reads the files in
// their order. Thread-safe.
class DeviceGate {
 public:
  explicit DeviceGate(const ReadWidthOptions& options)
      : tuner_(options, Now()) {}
  DeviceGate(const DeviceGate&) = delete;
  DeviceGate& operator=(const DeviceGate&) = delete;

  // Whether reads of the device wait here; once set, for the rest of the
  // run.
  bool engaged() const { return engaged_.load(std::memory_order_relaxed); }

  // From now on, reads of the device wait here. Its tuner measures once
  // the unpaced reads then in flight are over, for they share the device:
  // Unpaced tells, once, how many were seen after Engage, and each that
  // ends after it saw the gate engaged tells UnpacedEnded.
  // Counts a slow read of the device; returns those counted so far.
  unsigned CountSlow() { return slow_.fetch_add(1) + 1; }

  // True for the one call that engaged it.
  bool Engage() { return !engaged_.exchange(true); }
  void Unpaced(int seen) EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    unpaced_ += seen;
    counted_ = true;
    MeasureOnceAlone();
  }
  void UnpacedEnded() EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    --unpaced_;
    MeasureOnceAlone();
  }
  // Whether Engage was called, ordered with the other threads' marks.
  bool engaged_in_order() const { return engaged_.load(); }

  // Where a read lies in the run: its file, and its group of a shared file.
  using Ticket = std::pair<size_t, uint64_t>;

  // Waits until a read may start: fewer are in flight than the width, and
  // no read earlier in the run waits. Never waits on anything but the
  // reads in flight ending.
  void Enter(const Ticket& ticket) EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    if (waiting_ == nullptr && in_flight_ < tuner_.width()) {
      ++in_flight_;
      return;
    }
    // Woken alone when let in (Admit), so that no read's end wakes every
    // waiter.
    Waiter waiter{ticket, false, nullptr, CondVar(&mutex_)};
    // After those of the same or an earlier ticket.
    Waiter** at = &waiting_;
    while (*at != nullptr && !(ticket < (*at)->ticket)) at = &(*at)->next;
    waiter.next = *at;
    *at = &waiter;
    while (!waiter.admitted) waiter.admission.Wait();
  }

  // A group's worth of memory for a read let in, while no more than
  // kGroupReads are in flight; null at a wider width (where the device
  // serves pieces of reads side by side as well) or without the memory.
  std::unique_ptr<char[]> Lend() EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    if (tuner_.width() > kGroupReads) return nullptr;
    if (spares_ > 0) return std::move(spare_[--spares_]);
    try {
      return std::make_unique_for_overwrite<char[]>(kBlockGroupBytes);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

  // Ends a read that Enter let start, which read bytes, and lets the same
  // thread go on to the read at ticket at once when none earlier waits
  // and the width has room: returns false, the read ended, otherwise.
  // The read keeps *buffer; ended, it gives it back.
  bool Pass(const Ticket& ticket, uint64_t bytes,
            std::unique_ptr<char[]>* buffer) EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    if (measuring_) tuner_.Completed(bytes, Now());
    if (in_flight_ <= tuner_.width() &&
        (waiting_ == nullptr || !(waiting_->ticket < ticket))) {
      return true;
    }
    CHECK_GT(in_flight_, 0u);
    --in_flight_;
    GiveBack(std::move(*buffer));
    Admit();
    return false;
  }

  // Ends a read that Enter let start, which read bytes, with the buffer
  // Lend gave it.
  void Leave(uint64_t bytes, std::unique_ptr<char[]> buffer) EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    GiveBack(std::move(buffer));
    CHECK_GT(in_flight_, 0u);
    --in_flight_;
    if (measuring_) tuner_.Completed(bytes, Now());
    Admit();
  }

 private:
  // On the stack of the thread that waits: waiting takes no memory. Its
  // fields are the gate's, under mutex_ (which the analysis cannot name
  // from here).
  struct Waiter {
    const Ticket ticket;
    bool admitted;
    Waiter* next;
    CondVar admission;
  };

  // Keeps a buffer lent for the next read, while there is room for it.
  void GiveBack(std::unique_ptr<char[]> buffer) REQUIRES(mutex_) {
    if (buffer && spares_ < kGroupReads) spare_[spares_++] = std::move(buffer);
  }

  // Lets in the earliest waiters while the width has room.
  void Admit() REQUIRES(mutex_) {
    while (waiting_ != nullptr && in_flight_ < tuner_.width()) {
      Waiter* const next = waiting_;
      waiting_ = next->next;
      ++in_flight_;
      next->admitted = true;
      next->admission.Signal();
    }
  }

  void MeasureOnceAlone() REQUIRES(mutex_) {
    if (measuring_ || !counted_ || unpaced_ > 0) return;
    measuring_ = true;
    tuner_.Restart(Now());
  }

  static ReadWidthTuner::Time Now() {
    return std::chrono::duration_cast<ReadWidthTuner::Time>(
        std::chrono::steady_clock::now().time_since_epoch());
  }

  std::atomic<bool> engaged_{false};
  std::atomic<unsigned> slow_{0};
  Mutex mutex_;
  ReadWidthTuner tuner_ GUARDED_BY(mutex_);
  unsigned in_flight_ GUARDED_BY(mutex_) = 0;
  // Buffers given back, for the next reads to be lent.
  std::unique_ptr<char[]> spare_[kGroupReads] GUARDED_BY(mutex_);
  unsigned spares_ GUARDED_BY(mutex_) = 0;
  // Unpaced reads still in flight: those seen after Engage less those
  // ended since, which may be told first, or may not have been seen.
  int unpaced_ GUARDED_BY(mutex_) = 0;
  bool counted_ GUARDED_BY(mutex_) = false;
  bool measuring_ GUARDED_BY(mutex_) = false;
  // Earliest ticket first.
  Waiter* waiting_ GUARDED_BY(mutex_) = nullptr;
};

// A large file whose complete block groups are hashed by any worker; the
// group digests are fed to the tree in order, and the worker that feeds the
// last one adds the rest and finishes the file. Workers read through the
// opener's source, at offsets of their own, except that those with a
// descriptor table of their own open a descriptor-backed file anew through
// its descriptor.
struct SharedFile {
  enum class State {
    kHashing,    // groups are handed out
    kFinishing,  // one worker reads the rest; the others leave it alone
    kDone,       // its outcome is given
  };

  // status is that of the opener's descriptor, when the source has one.
  SharedFile(size_t index, uint64_t size, const struct stat* status,
             uint64_t window, DeviceGate* gate)
      : index(index),
        size(size),
        device(status != nullptr ? status->st_dev : 0),
        inode(status != nullptr ? status->st_ino : 0),
        window(window),
        gate(gate),
        groups(size / kBlockGroupBytes) {}

  const size_t index;
  // As the first worker opened it.
  const uint64_t size;
  const dev_t device;
  const ino_t inode;
  // Where the first worker holds it open until the file is done; owner_fd
  // is -1 for a source without a descriptor.
  uint64_t owner_table = 0;
  pid_t owner_thread = 0;
  int owner_fd = -1;
  // Held by workers on the owner's table alone when it has a descriptor,
  // so that whoever lets it go last closes it in the table it belongs to;
  // by any worker when it has none.
  std::weak_ptr<ByteSource> original;
  const uint64_t window;
  // The gate of its device.
  DeviceGate* const gate;

  Mutex mutex;
  State state GUARDED_BY(mutex) = State::kHashing;
  // The groups fed to the tree as digests. A group read that finds the end
  // of the file lowers it to that group, which is then read with the rest.
  uint64_t groups GUARDED_BY(mutex);
  uint64_t next_group GUARDED_BY(mutex) = 0;
  // Where the page cache has been asked for the file up to.
  uint64_t read_ahead_to GUARDED_BY(mutex) = 0;
  uint64_t drained GUARDED_BY(mutex) = 0;
  std::map<uint64_t, RootHash> ahead GUARDED_BY(mutex);
  // The tree the digests are fed to; the worker that sets kFinishing takes
  // it, leaving null, and feeds it the rest without the lock.
  std::unique_ptr<TreeHasher> tree GUARDED_BY(mutex) =
      std::make_unique<TreeHasher>();
};

class Engine {
 public:
  // Results go to *on_result when given, else to the vector Run returns.
  Engine(size_t count, const FileOpener& open, const HashRunOptions& options,
         const HashResultSink* on_result)
      : count_(count),
        open_(open),
        workers_(std::max(1u, options.budget.workers)),
        waiting_workers_(options.budget.waiting_workers),
        descriptors_(options.descriptors),
        stop_(options.stop),
        waits_(options.waits != nullptr ? options.waits : &own_waits_),
        progress_(options.progress),
        file_done_(options.file_done),
        worker_idle_(options.worker_idle),
        device_of_(options.device_of),
        pace_(options.pace),
        paceable_(workers_ + waiting_workers_ > 1 && !options.never_pace),
        unpaced_marks_(std::make_unique<UnpacedMark[]>(size_t{workers_} +
                                                       waiting_workers_)),
        on_result_(on_result),
        results_(on_result == nullptr ? count : 0),
        returned_(std::make_unique<FileRange[]>(size_t{workers_} +
                                                waiting_workers_)) {
    // Paced from the start, files are started one by one from the first.
    if (pace_) paced_.store(true);
  }

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  std::vector<std::optional<RootHash>> Run() EXCLUDES(mutex_) {
    // The waiting workers too are done when it returns.
    run_.Run(workers_);
    // A worker that started takes files until none is left.
    if (count_ > 0 && ready_workers_.load() == 0) throw std::bad_alloc();
    // Every run was given back and every shared file done; unstopped,
    // every file was told once.
    CHECK_EQ(unsized_.load(), 0u);
    {
      MutexLock lock(&mutex_);
      CHECK(shared_.empty());
    }
    if (!Stopped()) CHECK_EQ(told_.load(), count_);
    return std::move(results_);
  }

 private:
  // How a worker reads a shared file; through nothing when it could not
  // reach it, so that it leaves the file to the others.
  struct OwnCopy {
    std::shared_ptr<SharedFile> shared;
    std::shared_ptr<ByteSource> file;
  };

  struct Worker {
    // Throws std::bad_alloc when its buffers cannot be had.
    Worker(unsigned index, DescriptorWaits::Holder* holder)
        : index(index), holder(holder) {
      Result<std::unique_ptr<SecureHash>> created = SecureHash::Create();
      if (!created.ok()) throw std::bad_alloc();
      hash = std::move(*created);
    }
    ~Worker() {
      // Also when memory ran out in the middle of a read.
      Leave();
      holder->Closed(closer.Flush());
    }

    // Counts a read of n bytes (-1 after an error).
    void Read(int64_t n) {
      CountRead(progress, n);
      if (n > 0) bytes_read += static_cast<uint64_t>(n);
    }

    // Ends the read let in by entered, if any.
    void Leave() {
      if (entered == nullptr) return;
      entered->Leave(bytes_read - read_before_entering,
                     std::move(group_buffer));
      entered = nullptr;
    }

    OwnCopy* CopyOf(const SharedFile* shared) {
      for (OwnCopy& copy : copies) {
        if (copy.shared.get() == shared) return &copy;
      }
      return nullptr;
    }

    // Closes the descriptors of shared files that are done.
    void DropFinished() {
      std::erase_if(copies, [](const OwnCopy& copy) {
        MutexLock lock(&copy.shared->mutex);
        return copy.shared->state == SharedFile::State::kDone;
      });
    }

    const unsigned index;
    // Counts the descriptors it opens.
    DescriptorWaits::Holder* const holder;
    // It has no file left to open.
    bool idle = false;
    // The run's progress counters, or null.
    HashRunProgress* progress = nullptr;
    // Closed on this worker's thread, in the table they were opened in.
    std::vector<OwnCopy> copies;
    // Files taken but not yet started: [next_file, end_file).
    size_t next_file = 0;
    size_t end_file = 0;
    // The files of its run counted in unsized_.
    size_t counted = 0;
    // Files and groups timed, how many of them took long, and how many as
    // long as from a device that seeks.
    size_t timed = 0;
    size_t slow = 0;
    size_t seeking = 0;
    // The gate of the device last looked up, and its key.
    DeviceGate* gate = nullptr;
    uint64_t gate_key = 0;
    // The gate whose read this worker holds, and bytes_read then.
    DeviceGate* entered = nullptr;
    uint64_t read_before_entering = 0;
    // Bytes this worker read.
    uint64_t bytes_read = 0;
    // How long it waited at gates since it last began to time a read.
    std::chrono::steady_clock::duration waited{};
    // Outcomes this worker gave.
    size_t told = 0;
    std::unique_ptr<SecureHash> hash;
    TreeHasher tree;
    std::unique_ptr<char[]> buffer =
        std::make_unique_for_overwrite<char[]>(kReadBufferSize);
    // A group's worth, lent by the gate it entered, if any.
    std::unique_ptr<char[]> group_buffer;

    // Where reads go, and how much each asks for: in a paced read of a
    // narrow width, up to a group at once, so that the device gets one
    // request where pieces of another read in flight would come between
    // the pieces of this one.
    char* read_buffer() {
      return group_buffer ? group_buffer.get() : buffer.get();
    }
    size_t read_size() const {
      return group_buffer ? kBlockGroupBytes : kReadBufferSize;
    }
    // The files this worker read whole, closed a run at a time.
    DeferredCloser closer;
  };

  // Does worker_index's share. A worker whose buffers cannot be had leaves
  // its share to the others; memory that runs out later, with files taken,
  // throws std::bad_alloc, which stops them all (StopOutOfMemory).
  void RunWorker(unsigned worker_index) EXCLUDES(mutex_) {
    if (worker_index != 0 && descriptors_ == WorkerDescriptors::kPerWorker) {
      // Refused, the worker shares the process's table, which works too.
      (void)UsePrivateDescriptorTable();
    }
    std::optional<Worker> worker;
    try {
      worker.emplace(worker_index, &waits_->AddHolder());
    } catch (const std::bad_alloc&) {
      return;
    }
    worker->progress = progress_;
    ready_workers_.fetch_add(1);
    Work(*worker);
    told_.fetch_add(worker->told);
  }

  void StopOutOfMemory() EXCLUDES(mutex_) {
    out_of_memory_.store(true);
    SharedChanged();
  }

  void Work(Worker& worker) EXCLUDES(mutex_) {
    for (;;) {
      // Read before the shared files are looked at: a change after this
      // ends the wait below at once.
      const uint64_t seen = shared_changes_.load();
      if (HelpSharedFile(worker)) continue;
      // A read kept for a shared file that had no group to give.
      worker.Leave();
      const bool stopped = Stopped();
      if (stopped) {
        // What is left of the run is never started, so never shared: it is
        // given back now, for workers wait until every run is.
        ReleaseRun(worker);
        worker.next_file = worker.end_file;
      }
      const size_t index = stopped ? count_ : TakeFile(worker);
      if (index >= count_) {
        if (!worker.idle) GoIdle(worker);
        if (WaitForSharedWork(seen)) continue;
        return;
      }
      HashOneFile(index, worker);
    }
  }

  // Once the worker has no file left to open: what it keeps for the files
  // to come is let go, for others may lack descriptors.
  void GoIdle(Worker& worker) {
    worker.idle = true;
    worker.holder->Closed(worker.closer.Flush());
    if (worker_idle_) worker_idle_(worker.index);
  }

  // Lets go of what the worker keeps and does not need: the files it read,
  // and those of shared files that are done.
  static void ReleaseKept(Worker& worker) {
    worker.holder->Closed(worker.closer.Flush());
    worker.DropFinished();
  }

  // Takes the worker's run off unsized_; the last one out wakes those
  // waiting for it.
  void ReleaseRun(Worker& worker) {
    Uncount(worker.counted);
    worker.counted = 0;
  }

  void Uncount(size_t files) EXCLUDES(mutex_) {
    if (files == 0) return;
    const size_t before = unsized_.fetch_sub(files);
    CHECK_GE(before, files);
    if (before == files) SharedChanged();
  }

  // Wakes the workers waiting for shared work, once what they wait for may
  // have changed: a file shared, drained or done, the last run given back,
  // memory run out.
  void SharedChanged() EXCLUDES(mutex_) {
    {
      // Changed under the lock, so that no waiter is between its check and
      // its wait.
      MutexLock lock(&mutex_);
      shared_changes_.fetch_add(1);
    }
    shared_changed_.SignalAll();
  }

  // The next file for this worker, from its run or a new one; count_ when
  // none is left. Runs shrink as the end nears, so that workers finish
  // together.
  size_t TakeFile(Worker& worker) {
    const bool paced = paced_.load(std::memory_order_relaxed);
    // Once paced, the files of runs taken before are started in their order
    // too, whoever took them: the rest of this one goes back to be shared.
    if (paced && worker.next_file < worker.end_file) ReturnRun(worker);
    if (worker.next_file == worker.end_file) {
      // Every file of the last run is hashed or shared by now.
      ReleaseRun(worker);
      if (paced && returned_count_.load() != 0) {
        if (const std::optional<size_t> index = TakeReturned(worker)) {
          return *index;
        }
      }
      const size_t seen = next_file_.load(std::memory_order_relaxed);
      // Past the end nothing is counted: counting and giving back an empty
      // run would tell the waiters of a change each time, and a worker
      // woken by its own change never waits.
      if (seen >= count_) return count_;
      const size_t left = count_ - seen;
      // Once a device's reads are paced, files are started one by one, in
      // their order.
      const size_t run = paced
                             ? 1
                             : std::clamp<size_t>(left / (8 * size_t{workers_}),
                                                  1, kMaxFileRun);
      // Counted before they are taken, so that a worker that finds none
      // left sees them as files that may still be shared.
      unsized_.fetch_add(run);
      const size_t begin = next_file_.fetch_add(run);
      const size_t end =
          begin >= count_ ? begin : std::min(count_, begin + run);
      Uncount(run - (end - begin));
      worker.counted = end - begin;
      if (begin >= end) return count_;
      worker.next_file = begin;
      worker.end_file = end;
    }
    return worker.next_file++;
  }

  // Gives back the files of the worker's run not yet started; they stay
  // counted in unsized_ until it releases the run, so that no worker takes
  // them for none.
  void ReturnRun(Worker& worker) EXCLUDES(returned_mutex_) {
    {
      MutexLock lock(&returned_mutex_);
      // Runs are of one file once paced: a worker gives back at most one.
      FileRange& slot = returned_[worker.index];
      if (slot.begin != slot.end) return;
      slot = {worker.next_file, worker.end_file};
    }
    returned_count_.fetch_add(worker.end_file - worker.next_file);
    worker.next_file = worker.end_file;
  }

  // The earliest file given back, as a run of one; nullopt when none is.
  std::optional<size_t> TakeReturned(Worker& worker) EXCLUDES(returned_mutex_) {
    // Counted before it is taken, as a run is.
    unsized_.fetch_add(1);
    std::optional<size_t> index;
    {
      MutexLock lock(&returned_mutex_);
      FileRange* earliest = nullptr;
      for (unsigned i = 0; i < workers_ + waiting_workers_; ++i) {
        FileRange& run = returned_[i];
        if (run.begin != run.end &&
            (earliest == nullptr || run.begin < earliest->begin)) {
          earliest = &run;
        }
      }
      if (earliest != nullptr) index = earliest->begin++;
    }
    if (!index) {
      Uncount(1);
      return std::nullopt;
    }
    returned_count_.fetch_sub(1);
    worker.counted = 1;
    worker.next_file = *index + 1;
    worker.end_file = *index + 1;
    return index;
  }

  void HashOneFile(size_t index, Worker& worker) {
    DeviceGate* const gate = GateOf(worker, index);
    // Timed until its device is paced and the waiting workers started.
    const bool unpaced = paceable_ && !gate->engaged();
    const bool timed =
        unpaced ||
        (paceable_ && !waiting_started_.load(std::memory_order_relaxed));
    const auto start = timed ? std::chrono::steady_clock::now()
                             : std::chrono::steady_clock::time_point();
    // A read kept from a shared file is not held through an open, which
    // may wait for a descriptor.
    worker.Leave();
    const uint64_t read_before = worker.bytes_read;
    worker.waited = {};
    if (unpaced) StartUnpaced(worker, gate);
    if (waits_->pressed()) ReleaseKept(worker);
    Result<std::unique_ptr<ByteSource>> opened_file = waits_->Open(
        [&] {
          worker.holder->Add();
          Result<std::unique_ptr<ByteSource>> opened =
              open_(index, worker.index);
          if (!opened) worker.holder->NotOpened(opened.error().code);
          return opened;
        },
        [&] { ReleaseKept(worker); });
    if (!opened_file) {
      if (unpaced) EndUnpaced(worker, gate);
      if (IsDescriptorShortage(opened_file.error().code)) {
        // Still short, the run is over: the file is not told, and those
        // waiting for work stop waiting.
        SharedChanged();
        return;
      }
      CountSized(progress_, 0);
      Done(index, std::nullopt, worker);
      return;
    }
    // Opened before it waits, so that a read in flight never waits for a
    // descriptor held by a worker waiting here.
    if (gate->engaged()) Enter(worker, gate, {index, 0});
    // A file shared keeps its read for its first group (Enter passes it
    // on), which else a later file would take.
    if (!HashOpened(index, std::move(*opened_file), gate, worker)) {
      worker.Leave();
    }
    if (unpaced) EndUnpaced(worker, gate);
    if (timed) {
      Timed(std::chrono::steady_clock::now() - start - worker.waited,
            worker.bytes_read - read_before, gate, worker);
    }
  }

  // Hashes an opened file, or shares it: returns true then.
  bool HashOpened(size_t index, std::unique_ptr<ByteSource> file,
                  DeviceGate* gate, Worker& worker) {
    TreeHasher& tree = worker.tree;
    uint64_t offset = 0;
    if (!file->has_status()) {
      // Its size is not known: a file that ends within the first read
      // size, as a small file mostly does, is read whole without its status
      // (on a file system with full reads that costs one more read, the one
      // that gives nothing); after a full buffer its size is taken as for
      // any file. The read is counted once kept: a large file is read again
      // from its start.
      char* const buffer = worker.read_buffer();
      const size_t size = worker.read_size();
      const int64_t n = ReadUpTo(*file, buffer, size, 0, /*positioned=*/false);
      // Nothing at all may also come from a FIFO or device put in its
      // place since the listing: its status tells.
      if (n > 0 && static_cast<size_t>(n) < size) {
        worker.Read(n);
        CountSized(progress_, static_cast<uint64_t>(n));
        tree.AddContent(buffer, static_cast<size_t>(n));
        Finish(index, std::move(file), /*hashed=*/true, worker);
        return false;
      }
      if (n < 0 || !file->TakeStatus()) {
        CountSized(progress_, 0);
        Finish(index, std::move(file), /*hashed=*/false, worker);
        return false;
      }
      if (n == 0) {
        CountSized(progress_, 0);
        Finish(index, std::move(file), /*hashed=*/true, worker);
        return false;
      }
      if (file->size() / kBlockGroupBytes <= kSharedFileGroups) {
        worker.Read(n);
        tree.AddContent(buffer, size);
        offset = size;
      } else if (!file->Rewind()) {
        CountSized(progress_, 0);
        Finish(index, std::move(file), /*hashed=*/false, worker);
        return false;
      }
    }
    CountSized(progress_, file->size());
    struct stat status;
    // A descriptor-backed file is shared only with its identity, which a
    // worker that opens it anew checks.
    if (file->size() / kBlockGroupBytes > kSharedFileGroups &&
        (file->fd() < 0 || ::fstat(file->fd(), &status) == 0)) {
      auto shared = std::make_shared<SharedFile>(
          index, file->size(), file->fd() >= 0 ? &status : nullptr,
          kGroupWindowPerWorker * workers_, gate);
      shared->owner_table = DescriptorTableId();
      shared->owner_thread = ::gettid();
      shared->owner_fd = file->fd();
      auto counted =
          std::make_shared<CountedFile>(std::move(file), worker.holder);
      // The file, owned with what counts it.
      std::shared_ptr<ByteSource> original(counted, counted->file.get());
      shared->original = original;
      worker.copies.push_back({shared, std::move(original)});
      Share(std::move(shared));
      return true;
    }
    const bool hashed = HashToEnd(*file, offset, file->size(),
                                  /*positioned=*/false, worker, tree);
    Finish(index, std::move(file), hashed, worker);
    return false;
  }

  // Counts the time a file took to open and read, or a group of a shared
  // file to be read, which read bytes; once many took long, as reads do
  // that come from a device, starts the waiting workers and paces the reads
  // of gate's device, so that as many reads are in flight as it serves
  // best.
  void Timed(std::chrono::steady_clock::duration took, uint64_t bytes,
             DeviceGate* gate, Worker& worker) {
    ++worker.timed;
    const auto transfer = std::chrono::nanoseconds(static_cast<int64_t>(
        static_cast<double>(bytes) * kSlowNanosecondsPerByte));
    if (took < kSlowRead + transfer) return;
    ++worker.slow;
    // One in eight of the worker's own tells a device from a worker kept
    // off its core.
    const bool often = worker.slow * 8 >= worker.timed;
    if (often && worker.slow >= kSlowReadsToStart && waiting_workers_ != 0 &&
        !waiting_started_.exchange(true)) {
      // Those refused leave the workers there are to carry on alone.
      (void)run_.StartMore(workers_, waiting_workers_);
    }
    // A read that shared the device with others waited for theirs too: a
    // link or a card's bus full of reads is no disk that seeks.
    const auto seek =
        kSeekingRead +
        std::chrono::nanoseconds(static_cast<int64_t>(
            static_cast<double>(bytes) * kSeekingNanosecondsPerByte));
    if (took < seek) return;
    if (took < seek * (1 + UnpacedReadsOf(gate))) return;
    ++worker.seeking;
    // Such reads are few where the device is fast, and so is counting them
    // where all workers see them.
    if (gate->engaged() || gate->CountSlow() < kSlowReadsToPace ||
        worker.seeking * 8 < worker.timed) {
      return;
    }
    if (!gate->Engage()) return;
    // Those reading the device unpaced now are waited for before its reads
    // are measured (ordered with their marks: each either is seen here or
    // sees the gate engaged).
    gate->Unpaced(static_cast<int>(UnpacedReadsOf(gate)));
    paced_.store(true, std::memory_order_relaxed);
  }

  // The gate of the device of file index, made on first use.
  DeviceGate* GateOf(Worker& worker, size_t index) EXCLUDES(gates_mutex_) {
    const uint64_t key = device_of_ ? device_of_(index) : 0;
    if (worker.gate != nullptr && worker.gate_key == key) return worker.gate;
    MutexLock lock(&gates_mutex_);
    std::unique_ptr<DeviceGate>& gate = gates_[key];
    if (!gate) {
      ReadWidthOptions options;
      options.max_width = workers_ + waiting_workers_;
      // One, for where more cost the most, on a device that seeks, a
      // measurement at a wider width takes longest.
      options.start_width = 1;
      if (pace_) options = *pace_;
      gate = std::make_unique<DeviceGate>(options);
      if (pace_) {
        (void)gate->Engage();
        gate->Unpaced(0);
      }
    }
    worker.gate = gate.get();
    worker.gate_key = key;
    return worker.gate;
  }

  // The workers reading gate's device unpaced now, by their marks (each
  // load ordered with the marks' stores and Engage).
  unsigned UnpacedReadsOf(const DeviceGate* gate) const {
    unsigned reads = 0;
    for (unsigned i = 0; i < workers_ + waiting_workers_; ++i) {
      if (unpaced_marks_[i].gate.load() == gate) ++reads;
    }
    return reads;
  }

  // Marks the worker as reading gate's device unpaced, until EndUnpaced.
  void StartUnpaced(Worker& worker, DeviceGate* gate) {
    unpaced_marks_[worker.index].gate.store(gate);
  }
  void EndUnpaced(Worker& worker, DeviceGate* gate) {
    unpaced_marks_[worker.index].gate.store(nullptr);
    if (gate->engaged_in_order()) gate->UnpacedEnded();
  }

  // Waits for gate to let the read at ticket start, which the worker
  // then holds until it leaves (Worker::Leave).
  static void Enter(Worker& worker, DeviceGate* gate,
                    const DeviceGate::Ticket& ticket) {
    if (worker.entered == gate) {
      if (gate->Pass(ticket, worker.bytes_read - worker.read_before_entering,
                     &worker.group_buffer)) {
        worker.read_before_entering = worker.bytes_read;
        return;
      }
      worker.entered = nullptr;
    }
    worker.Leave();
    const auto start = std::chrono::steady_clock::now();
    gate->Enter(ticket);
    worker.waited += std::chrono::steady_clock::now() - start;
    worker.entered = gate;
    worker.group_buffer = gate->Lend();
    worker.read_before_entering = worker.bytes_read;
  }

  // Gives the outcome of a file read whole by this worker: its root hash
  // when hashed is true, else none. The tree starts over for the next file.
  void Finish(size_t index, std::unique_ptr<ByteSource> file, bool hashed,
              Worker& worker) {
    std::optional<RootHash> root;
    if (hashed) {
      root = ToRootHash(worker.tree.Finish());
    } else {
      (void)worker.tree.Finish();
    }
    UniqueFd fd = file->TakeDescriptor();
    if (!fd.valid() || waits_->pressed()) {
      // Short of descriptors, none is kept; a source without one was
      // counted as one at its open all the same.
      fd.reset();
      worker.holder->Closed();
    } else {
      worker.holder->Closed(worker.closer.Close(std::move(fd)));
    }
    Done(index, root, worker);
  }

  // Feeds tree the contents from offset on, until a read gives no bytes,
  // but never past limit, the size seen at open, when that is above 0: a
  // file that grows while it is read ends where it ended at open, and one
  // whose size tells nothing (most /proc files show 0) is read to its end.
  // A read that reaches the size at open ends the file without one more
  // read. The reads are positioned ones, or from the current position.
  // Returns false on a read error.
  static bool HashToEnd(ByteSource& file, uint64_t offset, uint64_t limit,
                        bool positioned, Worker& worker, TreeHasher& tree) {
    char* const buffer = worker.read_buffer();
    for (;;) {
      size_t want = worker.read_size();
      if (limit > 0) {
        if (offset >= limit) return true;
        want = static_cast<size_t>(std::min<uint64_t>(want, limit - offset));
      }
      const Result<size_t> n = positioned ? file.ReadAt(buffer, want, offset)
                                          : file.Read(buffer, want);
      if (!n) return false;
      worker.Read(static_cast<int64_t>(*n));
      if (*n == 0) return true;
      tree.AddContent(buffer, *n);
      offset += *n;
    }
  }

  // Passes the final outcome of file index on, or keeps it for the caller
  // when no one is told.
  void Done(size_t index, const std::optional<RootHash>& root, Worker& worker) {
    // What follows reads nothing: another read may start.
    worker.Leave();
    ++worker.told;
    if (file_done_) file_done_();
    if (on_result_ != nullptr) {
      (*on_result_)(index, root);
    } else {
      results_[index] = root;
    }
  }

  void Share(std::shared_ptr<SharedFile> shared) EXCLUDES(mutex_) {
    {
      MutexLock lock(&mutex_);
      shared_.push_back(std::move(shared));
      shared_count_.fetch_add(1, std::memory_order_relaxed);
      shared_changes_.fetch_add(1);
    }
    shared_changed_.SignalAll();
  }

  bool Stopped() const {
    return (stop_ != nullptr && stop_->load(std::memory_order_relaxed)) ||
           out_of_memory_.load(std::memory_order_relaxed) ||
           waits_->failure() != 0;
  }

  // Hashes one group of the oldest shared file that has one to give and
  // that this worker can read; once stopped, gives that file up instead.
  // Returns false when no shared file has work ready.
  bool HelpSharedFile(Worker& worker) EXCLUDES(mutex_) {
    if (!worker.copies.empty()) worker.DropFinished();
    // Most runs share no file: the common path takes no lock.
    if (shared_count_.load(std::memory_order_relaxed) == 0) return false;
    const bool stopped = Stopped();
    std::shared_ptr<SharedFile> file;
    std::shared_ptr<SharedFile> unknown;
    ByteSource* own = nullptr;
    uint64_t group = 0;
    uint64_t read_ahead_from = 0;
    uint64_t read_ahead_to = 0;
    {
      MutexLock lock(&mutex_);
      for (const auto& candidate : shared_) {
        MutexLock file_lock(&candidate->mutex);
        if (candidate->state != SharedFile::State::kHashing) continue;
        if (stopped) {
          candidate->state = SharedFile::State::kDone;
          file = candidate;
          break;
        }
        if (candidate->next_group < candidate->groups &&
            candidate->next_group < candidate->drained + candidate->window) {
          OwnCopy* copy = worker.CopyOf(candidate.get());
          if (copy == nullptr) {
            // Taken outside the locks; the next call hashes with it.
            unknown = candidate;
            break;
          }
          if (!copy->file) continue;
          file = candidate;
          own = copy->file.get();
          group = candidate->next_group++;
          read_ahead_from = candidate->read_ahead_to;
          if (group * kBlockGroupBytes + kReadAheadDistance > read_ahead_from &&
              read_ahead_from < candidate->size) {
            candidate->read_ahead_to =
                std::min(candidate->size, read_ahead_from + kReadAheadStep);
          }
          read_ahead_to = candidate->read_ahead_to;
          break;
        }
      }
    }
    if (unknown) {
      // Refused, the worker leaves the file to the others, which read it
      // whatever the reason: the outcome does not depend on it.
      Result<std::shared_ptr<ByteSource>> reader = ReaderOf(*unknown, worker);
      worker.copies.push_back({unknown, reader ? std::move(*reader) : nullptr});
      return true;
    }
    if (!file) return false;
    if (stopped) {
      Conclude(*file, std::nullopt, worker);
      return true;
    }
    const bool unpaced = paceable_ && !file->gate->engaged();
    const bool timed =
        unpaced ||
        (paceable_ && !waiting_started_.load(std::memory_order_relaxed));
    const auto start = timed ? std::chrono::steady_clock::now()
                             : std::chrono::steady_clock::time_point();
    const uint64_t read_before = worker.bytes_read;
    worker.waited = {};
    if (unpaced) StartUnpaced(worker, file->gate);
    if (file->gate->engaged()) Enter(worker, file->gate, {file->index, group});
    // Paced, the groups reach the device in order, each in one request: a
    // hint far ahead would only make the head go there and back.
    if (worker.entered == nullptr && read_ahead_to > read_ahead_from &&
        own->fd() >= 0) {
      // Only a hint: reads that find nothing cached fetch it themselves.
      (void)::readahead(own->fd(), static_cast<off_t>(read_ahead_from),
                        static_cast<size_t>(read_ahead_to - read_ahead_from));
    }
    // Its read is kept for the file's next group (Enter passes it on).
    HashGroup(*file, group, *own, worker);
    if (unpaced) EndUnpaced(worker, file->gate);
    if (timed) {
      Timed(std::chrono::steady_clock::now() - start - worker.waited,
            worker.bytes_read - read_before, file->gate, worker);
    }
    return true;
  }

  // The calling worker's way to read a shared file: the opener's source
  // where it has no descriptor or they share a table, else the file opened
  // anew through the opener's descriptor. Fails when the opener let it go,
  // the open fails (for want of a descriptor too: the others read it), or
  // it gives another file.
  static Result<std::shared_ptr<ByteSource>> ReaderOf(const SharedFile& shared,
                                                      Worker& worker) {
    const auto failure = [&](const char* why, int code) {
      return Error{"shared file " + std::to_string(shared.index) + ": " + why,
                   code};
    };
    if (shared.owner_fd < 0 || DescriptorTableId() == shared.owner_table) {
      std::shared_ptr<ByteSource> original = shared.original.lock();
      if (!original) return failure("already let go", 0);
      return original;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/fd/%d",
                  static_cast<int>(shared.owner_thread), shared.owner_fd);
    worker.holder->Add();
    Result<ReadableFile> file = ReadableFile::Open(FsPath(path));
    if (!file) {
      worker.holder->NotOpened(file.error().code);
      return file.error();
    }
    auto counted = std::make_shared<CountedFile>(
        std::make_unique<ReadableFile>(std::move(*file)), worker.holder);
    struct stat status;
    if (::fstat(counted->file->fd(), &status) != 0) {
      const int error = errno;
      return failure(std::strerror(error), error);
    }
    if (status.st_dev != shared.device || status.st_ino != shared.inode) {
      return failure("another file in its place", 0);
    }
    return std::shared_ptr<ByteSource>(counted, counted->file.get());
  }

  void HashGroup(SharedFile& file, uint64_t group, ByteSource& own,
                 Worker& worker) EXCLUDES(mutex_) {
    // Read and hashed a piece at a time, so that each piece is hashed while
    // it is still in the core's cache.
    uint8_t digests[kHashBranchFactor * SecureHash::kDigestSize];
    char* const buffer = worker.read_buffer();
    const size_t size = worker.read_size();
    const uint64_t start = group * kBlockGroupBytes;
    int64_t read = 0;
    while (read < static_cast<int64_t>(kBlockGroupBytes)) {
      const int64_t n =
          ReadUpTo(own, buffer, size, start + static_cast<uint64_t>(read),
                   /*positioned=*/true);
      worker.Read(n);
      if (n < 0) {
        read = -1;
        break;
      }
      read += n;
      if (n < static_cast<int64_t>(size)) break;
      for (size_t piece = 0; piece < size; piece += kReadBufferSize) {
        (void)HashBlocksInto(
            std::string_view(buffer + piece, kReadBufferSize),
            worker.hash.get(),
            digests + (static_cast<size_t>(read) - size + piece) /
                          kContentBlockSize * SecureHash::kDigestSize);
      }
    }
    RootHash digest{};
    if (read == static_cast<int64_t>(kBlockGroupBytes)) {
      HashBlockDigests(digests, kHashBranchFactor, worker.hash.get(),
                       digest.data());
    }
    GroupOutcome outcome;
    uint64_t rest = 0;
    std::unique_ptr<TreeHasher> tree;
    {
      MutexLock lock(&file.mutex);
      outcome = RecordGroupLocked(file, group, read, digest);
      if (outcome == GroupOutcome::kFinish) {
        rest = file.groups * kBlockGroupBytes;
        tree = std::move(file.tree);
      }
    }
    switch (outcome) {
      case GroupOutcome::kNone:
        return;
      case GroupOutcome::kFailed:
        Conclude(file, std::nullopt, worker);
        return;
      case GroupOutcome::kDrained:
        // Draining opens the window for waiting workers.
        SharedChanged();
        return;
      case GroupOutcome::kFinish:
        break;
    }
    std::optional<RootHash> root;
    if (HashToEnd(own, rest, file.size, /*positioned=*/true, worker, *tree)) {
      root = ToRootHash(tree->Finish());
    }
    Conclude(file, root, worker);
  }

  // What a group hashed leaves its worker to do.
  enum class GroupOutcome {
    kNone,
    // The read failed: the file is done, without a root hash.
    kFailed,
    // Digests were fed to the tree, and more groups are to come.
    kDrained,
    // Every group is fed: the rest of the file is read by this worker.
    kFinish,
  };

  // Takes the digest of group (all zero unless read is a whole group; read
  // is -1 after an error) into the file and feeds the tree the digests now
  // in order, moving the file out of kHashing when it fails or has every
  // group.
  static GroupOutcome RecordGroupLocked(SharedFile& file, uint64_t group,
                                        int64_t read, const RootHash& digest)
      REQUIRES(file.mutex) {
    if (file.state != SharedFile::State::kHashing) return GroupOutcome::kNone;
    if (read < 0) {
      file.state = SharedFile::State::kDone;
      return GroupOutcome::kFailed;
    }
    if (read < static_cast<int64_t>(kBlockGroupBytes)) {
      // The file ended inside this group, before its size at open; what
      // is left is read from here on as the rest, as for any file.
      file.groups = std::min(file.groups, group);
    } else if (group < file.groups) {
      file.ahead.emplace(group, digest);
    }
    const uint64_t drained_before = file.drained;
    for (auto it = file.ahead.begin();
         it != file.ahead.end() && it->first == file.drained &&
         file.drained < file.groups;
         it = file.ahead.erase(it)) {
      file.tree->AddGroupDigest(it->second.data());
      ++file.drained;
    }
    if (file.drained < file.groups) {
      return file.drained != drained_before ? GroupOutcome::kDrained
                                            : GroupOutcome::kNone;
    }
    file.state = SharedFile::State::kFinishing;
    return GroupOutcome::kFinish;
  }

  // Records the outcome of a shared file, takes it off the shared list and
  // passes the outcome on; called once per file, by the worker that moved
  // it out of kHashing.
  void Conclude(SharedFile& file, const std::optional<RootHash>& root,
                Worker& worker) EXCLUDES(mutex_) {
    {
      // From now on, workers let their descriptors of it go.
      MutexLock lock(&file.mutex);
      file.state = SharedFile::State::kDone;
    }
    {
      MutexLock lock(&mutex_);
      const size_t erased = std::erase_if(
          shared_, [&](const auto& s) { return s.get() == &file; });
      CHECK_EQ(erased, 1u);
      shared_count_.fetch_sub(1, std::memory_order_relaxed);
      shared_changes_.fetch_add(1);
    }
    shared_changed_.SignalAll();
    // Workers short of descriptors may hold it still.
    waits_->Changed();
    Done(file.index, root, worker);
  }

  // Once no unstarted file is left, waits until the shared files changed
  // after `seen` (a value of shared_changes_) or every shared file is done.
  // Returns true when there may be work. Once memory ran out, nothing is
  // waited for: a file that the worker it failed on was finishing stays
  // unfinished.
  bool WaitForSharedWork(uint64_t seen) EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    for (;;) {
      if (out_of_memory_.load()) return false;
      if (shared_.empty() && (unsized_.load() == 0 || Stopped())) return false;
      if (shared_changes_.load() != seen) return true;
      shared_changed_.Wait();
    }
  }

  const size_t count_;
  const FileOpener& open_;
  const unsigned workers_;
  const unsigned waiting_workers_;
  // The waiting workers, once started.
  std::atomic<bool> waiting_started_{false};
  const WorkerDescriptors descriptors_;
  const std::atomic<bool>* const stop_;
  DescriptorWaits own_waits_;
  DescriptorWaits* const waits_;
  HashRunProgress* const progress_;
  const std::function<void()>& file_done_;
  const std::function<void(unsigned)>& worker_idle_;
  const std::function<uint64_t(size_t)>& device_of_;
  const std::optional<ReadWidthOptions> pace_;
  // More than one read may be in flight: devices are timed, and paced once
  // slow.
  const bool paceable_;
  // Some device is paced.
  std::atomic<bool> paced_{false};
  // For each worker, the gate of the device of the unpaced read it is in,
  // if any; written by that worker alone, on a line of its own.
  struct alignas(64) UnpacedMark {
    std::atomic<DeviceGate*> gate{nullptr};
  };
  const std::unique_ptr<UnpacedMark[]> unpaced_marks_;
  Mutex gates_mutex_;
  std::map<uint64_t, std::unique_ptr<DeviceGate>> gates_
      GUARDED_BY(gates_mutex_);
  const HashResultSink* const on_result_;
  std::vector<std::optional<RootHash>> results_;
  std::atomic<size_t> next_file_{0};
  // Files of runs given back once paced, earliest first; all come before
  // next_file_.
  Mutex returned_mutex_;
  // By worker: made with the engine, so that pacing needs no memory.
  struct FileRange {
    size_t begin = 0;
    size_t end = 0;
  };
  const std::unique_ptr<FileRange[]> returned_ GUARDED_BY(returned_mutex_);
  std::atomic<size_t> returned_count_{0};
  // Files in runs taken and not yet done: any of them may be shared, so
  // workers out of files of their own wait for them.
  std::atomic<size_t> unsized_{0};
  // Workers whose buffers could be had; whether memory ran out on one that
  // had taken files, which stops the others as *stop_ does.
  std::atomic<unsigned> ready_workers_{0};
  std::atomic<bool> out_of_memory_{false};
  // Outcomes given, summed as workers end.
  std::atomic<size_t> told_{0};

  Mutex mutex_;
  CondVar shared_changed_{&mutex_};
  std::deque<std::shared_ptr<SharedFile>> shared_ GUARDED_BY(mutex_);
  // shared_.size(), read without the lock.
  std::atomic<size_t> shared_count_{0};
  // Counts the changes that may give a waiting worker work (SharedChanged);
  // changed under mutex_ alone, so that a waiter that compares it there
  // misses none, and read without it before a look at the shared files.
  std::atomic<uint64_t> shared_changes_{0};
  // The workers; the waiting ones are started through it.
  WorkerRun run_{[this](unsigned i) { RunWorker(i); },
                 [this] { StopOutOfMemory(); }};
};

}  // namespace

std::vector<std::optional<RootHash>> HashOpenedFiles(
    size_t count, const FileOpener& open, const HashRunOptions& options) {
  return Engine(count, open, options, nullptr).Run();
}

void HashOpenedFilesTo(size_t count, const FileOpener& open,
                       const HashRunOptions& options,
                       const HashResultSink& on_result) {
  (void)Engine(count, open, options, &on_result).Run();
}

void ParallelForRuns(size_t count, size_t run_size, unsigned workers,
                     const std::function<void(size_t, size_t)>& body) {
  run_size = std::max<size_t>(run_size, 1);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t begin = next.fetch_add(run_size); begin < count;
         begin = next.fetch_add(run_size)) {
      body(begin, std::min(count, begin + run_size));
    }
  };
  const size_t runs = (count + run_size - 1) / run_size;
  const unsigned threads_wanted =
      static_cast<unsigned>(std::min<size_t>(std::max(1u, workers), runs));
  // Out of memory, the others take no more runs.
  WorkerRun([&](unsigned) { work(); }, [&] { next = count; })
      .Run(threads_wanted);
}

}  // namespace payload

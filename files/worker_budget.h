#ifndef PAYLOAD_FILES_WORKER_BUDGET_H_
#define PAYLOAD_FILES_WORKER_BUDGET_H_

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/unique_fd.h"

namespace payload {

// Descriptors a run keeps besides its workers' (the root, a manifest, its
// staging file and lock, a directory to sync), and those each worker of the
// walk or the hashing holds at once (a directory or file, two on a lookup
// in pieces or a shared file); more workers would only wait for each
// other's.
inline constexpr rlim_t kRunDescriptors = 5;
inline constexpr rlim_t kDescriptorsPerWorker = 3;
// Free descriptors below which the hashing workers share the process's
// table: a table of a worker's own is a copy of it, and what was open there
// at the copy is never closed for that worker.
inline constexpr rlim_t kDescriptorsForOwnTables = 64;

// How many threads walk and hash a tree.
struct WorkerBudget {
  // Walk the tree and hash its files.
  unsigned workers = 1;
  // Join the hashing once files are seen to come from the device, so that
  // more reads are in flight than there are processors.
  unsigned waiting_workers = 0;
  // The descriptors free when the budget was chosen (FreeDescriptorCount).
  rlim_t free_descriptors = RLIM_INFINITY;

  // Every worker that may hash at once.
  unsigned total() const { return workers + waiting_workers; }
  // Enough descriptors are free for each hashing worker to have a table of
  // its own.
  bool own_tables() const {
    return free_descriptors >= kDescriptorsForOwnTables;
  }
};

// The budget of a run: with jobs (a -j value), that many workers and no
// waiting ones; without, one worker per usable processor and three waiting
// workers for each. Either is lowered so that every worker finds its
// descriptors among those free under the open-file limit; there is always
// one worker.
WorkerBudget ChooseWorkerBudget(std::optional<unsigned> jobs);

// ChooseWorkerBudget for a given count of free descriptors and processors.
WorkerBudget WorkerBudgetFor(std::optional<unsigned> jobs,
                             rlim_t free_descriptors, unsigned processors);

// The number of processors this process may run on (at least 1).
unsigned UsableProcessorCount();

// The descriptors that may still be opened under the open-file limit: the
// limit less those open (told by poll(2) up to the table's size, which
// /proc/self/status gives; without it, up to the limit or 65536), without
// opening any but that file; RLIM_INFINITY without a limit, 0 when not one
// more can be opened.
rlim_t FreeDescriptorCount();

// True for the errno of an open refused for want of a descriptor: the
// open-file limit (EMFILE) or the system's table (ENFILE).
inline bool IsDescriptorShortage(int error) {
  return error == EMFILE || error == ENFILE;
}

// The limit behind such an errno: "open-file limit 32", or "the system's
// open-file table is full".
std::string DescriptorLimitText(int error);

// The problem such an errno makes for a run: "out of descriptors (" and
// DescriptorLimitText.
std::string OutOfDescriptorsText(int error);

// How the opens of one run wait for descriptors. An open refused for want
// of one (IsDescriptorShortage) is tried again once another of the run's
// descriptors is closed, or another open ends that held a number for a
// moment; the run fails only when a try finds none free while none that
// will be closed is open or being opened, for then none can come. Each
// thread counts what it holds in a Holder of its own, so that counting
// costs no write that threads share while nobody waits. Thread-safe.
class DescriptorWaits {
 public:
  // The descriptors one thread opened and not yet closed; the count may be
  // lowered from another thread (a descriptor closed by whoever lets it go
  // last).
  class Holder {
   public:
    // Counts a descriptor about to be opened: until it is closed or its
    // open failed, a waiter may wait for it.
    void Add() { count_.fetch_add(1); }
    // Uncounts a descriptor whose open failed with error. Unless that was
    // a shortage, the open held a number until it failed, as every open
    // does from its start: waiters try again.
    void NotOpened(int error);
    // Uncounts a descriptor left to a table that closes it without us.
    void Left();
    // Uncounts count descriptors just closed; waiters try again.
    void Closed(size_t count = 1);

   private:
    friend class DescriptorWaits;
    explicit Holder(DescriptorWaits* waits) : waits_(waits) {}

    DescriptorWaits* const waits_;
    // Apart from the others': written by its thread on every open.
    alignas(64) std::atomic<int64_t> count_{0};
  };

  DescriptorWaits() = default;
  DescriptorWaits(const DescriptorWaits&) = delete;
  DescriptorWaits& operator=(const DescriptorWaits&) = delete;

  // A holder for the calling thread, kept as long as this object.
  Holder& AddHolder() EXCLUDES(mutex_);

  // Calls open() until it gives a descriptor or fails for a reason other
  // than a shortage. After a shortage, release() lets go of what the caller
  // keeps, and open() is tried again: at once, then each time a descriptor
  // may have come free (Holder::Closed, NotOpened, Changed). Once a try
  // finds none while none is held, one more try confirms it, and the run
  // fails. Returns the last result; a shortage means the run is over: it
  // failed (failure()) or was stopped. open() counts what it opens in a
  // holder, release() tells the holders of what it closes.
  template <typename OpenFn, typename ReleaseFn>
  auto Open(const OpenFn& open, const ReleaseFn& release) -> decltype(open());

  // True once an open of the run was refused for want of a descriptor:
  // from then on the run keeps none that it does not use.
  bool pressed() const { return pressed_.load(std::memory_order_relaxed); }
  // The errno (EMFILE or ENFILE) with which the run failed; 0 while it has
  // not.
  int failure() const { return failure_.load(); }
  // Tells waiters that what they keep may be let go now (a file they share
  // is done), as a close would.
  void Changed() EXCLUDES(mutex_);
  // Ends every wait; later ones end at once.
  void Stop() EXCLUDES(mutex_);

 private:
  // Registers the caller as a waiter: the ticket to wait with, or nullopt,
  // unregistered, once the run is over.
  std::optional<uint64_t> StartWaiting() EXCLUDES(mutex_);
  void StopWaiting() { waiters_.fetch_sub(1); }
  enum class Waited {
    // A descriptor may have come free: try again.
    kChanged,
    // No holder counts one: one more try tells whether any is free.
    kNoneHeld,
    // Stopped, or failed.
    kOver,
  };
  // Waits until a descriptor may have come free since ticket, or none is
  // held, or the run is over. When none is held and the try before was the
  // one to confirm that (confirming), the run fails now with error.
  Waited Wait(uint64_t ticket, int error, bool confirming) EXCLUDES(mutex_);
  // Wakes the waiters, counting a change first when one may have come free.
  void Wake(bool freed) EXCLUDES(mutex_);

  std::atomic<bool> pressed_{false};
  std::atomic<int> failure_{0};
  // Read on every close: while 0, a close tells nobody.
  std::atomic<unsigned> waiters_{0};
  Mutex mutex_;
  CondVar changed_{&mutex_};
  // Never removed, so that each stays where its thread found it.
  std::deque<std::unique_ptr<Holder>> holders_ GUARDED_BY(mutex_);
  uint64_t changes_ GUARDED_BY(mutex_) = 0;
  bool stopped_ GUARDED_BY(mutex_) = false;
};

template <typename OpenFn, typename ReleaseFn>
auto DescriptorWaits::Open(const OpenFn& open, const ReleaseFn& release)
    -> decltype(open()) {
  auto result = open();
  bool confirming = false;
  while (!result && IsDescriptorShortage(result.error().code)) {
    const int error = result.error().code;
    release();
    // Registered before the try, so that whatever is closed after it wakes
    // this waiter; what was closed before, the try finds.
    const std::optional<uint64_t> ticket = StartWaiting();
    if (!ticket) break;
    result = open();
    const Waited waited = !result && IsDescriptorShortage(result.error().code)
                              ? Wait(*ticket, error, confirming)
                              : Waited::kOver;
    StopWaiting();
    if (waited == Waited::kOver) break;
    confirming = waited == Waited::kNoneHeld;
  }
  return result;
}

// A descriptor counted in a holder (Holder::Add before it was opened),
// uncounted when it is closed.
class CountedFd {
 public:
  CountedFd() = default;
  CountedFd(UniqueFd fd, DescriptorWaits::Holder* holder)
      : fd_(std::move(fd)), holder_(holder) {}
  CountedFd(CountedFd&& other) noexcept
      : fd_(std::move(other.fd_)), holder_(other.holder_) {}
  CountedFd& operator=(CountedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::move(other.fd_);
      holder_ = other.holder_;
    }
    return *this;
  }
  ~CountedFd() { reset(); }

  int get() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }

  // Closes the descriptor, if any.
  void reset() {
    if (!fd_.valid()) return;
    fd_.reset();
    holder_->Closed();
  }
  // Forgets the descriptor without closing it: another table's, closed
  // with that table.
  void Abandon() {
    if (!fd_.valid()) return;
    (void)fd_.release();
    holder_->Left();
  }

 private:
  UniqueFd fd_;
  DescriptorWaits::Holder* holder_ = nullptr;
};

}  // namespace payload

#endif  // PAYLOAD_FILES_WORKER_BUDGET_H_

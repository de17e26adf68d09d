/*
 * Gives threads their own descriptor tables and batches their closes. Close gathers low-numbered
 * descriptors into runs of consecutive numbers, and Flush closes run by run; the destructor
 * flushes what remains. Until the flush a held number stays open, so the kernel cannot hand it out
 * again, which is what lets a run be closed as a range.
 */
#include "files/descriptor_table.h"

#include <errno.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>

namespace payload {
namespace {

thread_local uint64_t descriptor_table_id = 0;
std::atomic<uint64_t> private_tables_made{0};

}  // namespace

Status UsePrivateDescriptorTable() {
  if (descriptor_table_id != 0) return {};
  if (::unshare(CLONE_FILES) != 0) {
    return Error{"cannot have a descriptor table of its own", errno};
  }
  // fetch_add gives the count before the increment, so ids start at 1 and 0 keeps meaning the
  // shared table.
  descriptor_table_id = private_tables_made.fetch_add(1) + 1;
  return {};
}

uint64_t DescriptorTableId() { return descriptor_table_id; }

DeferredCloser::DeferredCloser() {
  struct rlimit limit;
  rlim_t half = static_cast<rlim_t>(std::numeric_limits<int>::max());
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur != RLIM_INFINITY) {
    half = std::min(half, limit.rlim_cur / 2);
  }
  hold_below_ = static_cast<int>(half);
}

DeferredCloser::~DeferredCloser() { (void)Flush(); }

size_t DeferredCloser::Close(UniqueFd fd) {
  if (!fd.valid()) return 0;
  const int n = fd.get();
  if (n >= hold_below_) return 1;  // closed now
  size_t closed = 0;
  if (held_ == kMaxHeld) closed += Flush();
  // With 5 to 7 held, 8 or 4 extends that run, while 9 needs a new one. After a flush just above,
  // no run is left to extend.
  for (size_t i = 0; i < run_count_; ++i) {
    Run& run = runs_[i];
    if (n == run.last + 1 || n == run.first - 1) {
      (n > run.last ? run.last : run.first) = fd.release();
      ++held_;
      return closed;
    }
  }
  if (run_count_ == kMaxRuns) closed += Flush();
  runs_[run_count_++] = Run{n, n};
  ++held_;
  (void)fd.release();
  return closed;
}

size_t DeferredCloser::Flush() {
  for (size_t i = 0; i < run_count_; ++i) {
    const Run& run = runs_[i];
    // Every number of a run is held here, so its range closes nothing else.
    if (run.first == run.last ||
        ::close_range(static_cast<unsigned>(run.first),
                      static_cast<unsigned>(run.last), 0) != 0) {
      for (int fd = run.first; fd <= run.last; ++fd) ::close(fd);
    }
  }
  const size_t closed = static_cast<size_t>(held_);
  run_count_ = 0;
  held_ = 0;
  return closed;
}

}  // namespace payload

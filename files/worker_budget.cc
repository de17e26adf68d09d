#include "files/worker_budget.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace payload {
namespace {

// wanted (at least 1), lowered so that every worker finds the descriptors
// it needs among the free ones.
unsigned WorkersWithinDescriptors(rlim_t free, unsigned wanted) {
  wanted = std::max(1u, wanted);
  if (free == RLIM_INFINITY) return wanted;
  const rlim_t allowed = free > kRunDescriptors
                             ? (free - kRunDescriptors) / kDescriptorsPerWorker
                             : 0;
  return static_cast<unsigned>(std::clamp<rlim_t>(allowed, 1, wanted));
}

// Numbers at or above this are taken for free where the process's table
// size is not known.
constexpr rlim_t kMaxScannedDescriptors = 65536;

// How far up descriptors may be open: the size of the process's table, as
// /proc/self/status gives it, else the limit (up to kMaxScannedDescriptors);
// 0 when not one more descriptor can be had to find out.
rlim_t DescriptorTableSize(rlim_t limit) {
  const rlim_t fallback = std::min(limit, kMaxScannedDescriptors);
  const UniqueFd status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (!status.valid()) return IsDescriptorShortage(errno) ? 0 : fallback;
  char text[4096];
  size_t size = 0;
  for (ssize_t n;
       size < sizeof text - 1 &&
       (n = ::read(status.get(), text + size, sizeof text - 1 - size)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fallback;
    size += static_cast<size_t>(n);
  }
  text[size] = '\0';
  const char* field = std::strstr(text, "\nFDSize:");
  if (field == nullptr) return fallback;
  const unsigned long long table =
      std::strtoull(field + std::strlen("\nFDSize:"), nullptr, 10);
  return table == 0 ? fallback : std::min<rlim_t>(table, limit);
}

// The descriptors open now below limit, told by poll(2), which marks a
// number that is not open without opening anything; limit when not one
// more can be opened to find out how far to look.
rlim_t OpenDescriptorCount(rlim_t limit) {
  const rlim_t size = DescriptorTableSize(limit);
  if (size == 0) return limit;
  constexpr size_t kBatch = 1024;
  struct pollfd fds[kBatch];
  rlim_t open = 0;
  for (rlim_t base = 0; base < size; base += kBatch) {
    const size_t count =
        static_cast<size_t>(std::min<rlim_t>(kBatch, size - base));
    for (size_t i = 0; i < count; ++i) {
      fds[i] = {static_cast<int>(base + i), 0, 0};
    }
    int ready;
    do {
      ready = ::poll(fds, count, 0);
    } while (ready < 0 && errno == EINTR);
    // Unknown: every number counts as open.
    if (ready < 0) return limit;
    for (size_t i = 0; i < count; ++i) {
      if ((fds[i].revents & POLLNVAL) == 0) ++open;
    }
  }
  return open;
}

}  // namespace

WorkerBudget WorkerBudgetFor(std::optional<unsigned> jobs,
                             rlim_t free_descriptors, unsigned processors) {
  WorkerBudget budget;
  budget.free_descriptors = free_descriptors;
  if (jobs) {
    // -j sets how many threads hash, whatever the files come from.
    budget.workers = WorkersWithinDescriptors(free_descriptors, *jobs);
    return budget;
  }
  budget.workers = WorkersWithinDescriptors(free_descriptors, processors);
  const unsigned all =
      WorkersWithinDescriptors(free_descriptors, 4 * budget.workers);
  budget.waiting_workers = all > budget.workers ? all - budget.workers : 0;
  return budget;
}

WorkerBudget ChooseWorkerBudget(std::optional<unsigned> jobs) {
  return WorkerBudgetFor(jobs, FreeDescriptorCount(), UsableProcessorCount());
}

unsigned UsableProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

rlim_t FreeDescriptorCount() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
      limit.rlim_cur == RLIM_INFINITY) {
    return RLIM_INFINITY;
  }
  const rlim_t open = OpenDescriptorCount(limit.rlim_cur);
  return limit.rlim_cur > open ? limit.rlim_cur - open : 0;
}

std::string DescriptorLimitText(int error) {
  if (error == ENFILE) return "the system's open-file table is full";
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
      limit.rlim_cur == RLIM_INFINITY) {
    return "open-file limit";
  }
  return "open-file limit " + std::to_string(limit.rlim_cur);
}

std::string OutOfDescriptorsText(int error) {
  return "out of descriptors (" + DescriptorLimitText(error) + ")";
}

void DescriptorWaits::Holder::NotOpened(int error) {
  count_.fetch_sub(1);
  // Either way a waiter may now find nothing left to wait for.
  waits_->Wake(/*freed=*/!IsDescriptorShortage(error));
}

void DescriptorWaits::Holder::Left() {
  count_.fetch_sub(1);
  waits_->Wake(/*freed=*/false);
}

void DescriptorWaits::Holder::Closed(size_t count) {
  if (count == 0) return;
  // Told before the count drops, so that a waiter that finds no change
  // still finds this holder's descriptors and waits for the change.
  waits_->Wake(/*freed=*/true);
  count_.fetch_sub(static_cast<int64_t>(count));
}

DescriptorWaits::Holder& DescriptorWaits::AddHolder() {
  MutexLock lock(&mutex_);
  // The constructor is ours alone.
  holders_.push_back(std::unique_ptr<Holder>(new Holder(this)));
  return *holders_.back();
}

void DescriptorWaits::Changed() { Wake(/*freed=*/true); }

void DescriptorWaits::Stop() {
  MutexLock lock(&mutex_);
  stopped_ = true;
  changed_.SignalAll();
}

std::optional<uint64_t> DescriptorWaits::StartWaiting() {
  pressed_.store(true, std::memory_order_relaxed);
  MutexLock lock(&mutex_);
  if (stopped_ || failure_.load() != 0) return std::nullopt;
  waiters_.fetch_add(1);
  return changes_;
}

DescriptorWaits::Waited DescriptorWaits::Wait(uint64_t ticket, int error,
                                              bool confirming) {
  MutexLock lock(&mutex_);
  for (;;) {
    if (stopped_ || failure_.load() != 0) return Waited::kOver;
    if (changes_ != ticket) return Waited::kChanged;
    int64_t held = 0;
    for (const auto& holder : holders_) held += holder->count_.load();
    if (held <= 0) {
      // A try made while nothing was held, not even being opened, found
      // nothing free: nothing of the run's will come free.
      if (!confirming) return Waited::kNoneHeld;
      failure_.store(error);
      changed_.SignalAll();
      return Waited::kOver;
    }
    changed_.Wait();
  }
}

void DescriptorWaits::Wake(bool freed) {
  // While nobody waits, nobody needs to be told: a waiter registers before
  // its last try, which finds what was closed until then.
  if (waiters_.load() == 0) return;
  MutexLock lock(&mutex_);
  if (freed) ++changes_;
  changed_.SignalAll();
}

}  // namespace payload

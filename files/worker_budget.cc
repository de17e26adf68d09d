#include "files/worker_budget.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace payload {
namespace {

// wanted (at least 1), lowered so that every worker finds the descriptors
// it needs within the open-file limit.
unsigned WorkersWithinDescriptorLimit(unsigned wanted) {
  wanted = std::max(1u, wanted);
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
      limit.rlim_cur == RLIM_INFINITY) {
    return wanted;
  }
  const rlim_t allowed =
      limit.rlim_cur > kReservedDescriptors
          ? (limit.rlim_cur - kReservedDescriptors) / kDescriptorsPerWorker
          : 0;
  return static_cast<unsigned>(std::clamp<rlim_t>(allowed, 1, wanted));
}

}  // namespace

WorkerBudget ChooseWorkerBudget(std::optional<unsigned> jobs) {
  WorkerBudget budget;
  if (jobs) {
    // -j sets how many threads hash, whatever the files come from.
    budget.workers = WorkersWithinDescriptorLimit(*jobs);
    return budget;
  }
  budget.workers = WorkersWithinDescriptorLimit(UsableProcessorCount());
  const unsigned all = WorkersWithinDescriptorLimit(4 * budget.workers);
  budget.waiting_workers = all > budget.workers ? all - budget.workers : 0;
  return budget;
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

}  // namespace payload

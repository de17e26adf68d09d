#include "base/worker_threads.h"

#include <new>
#include <system_error>
#include <utility>

namespace payload {

WorkerThreads::WorkerThreads(unsigned wanted,
                             std::function<void(unsigned)> work)
    : work_(std::move(work)) {
  threads_.reserve(wanted > 0 ? wanted - 1 : 0);
  for (unsigned i = 1; i < wanted; ++i) {
    // The threads started do the work of those refused.
    try {
      threads_.emplace_back(std::cref(work_), i);
    } catch (const std::system_error&) {
      break;
    } catch (const std::bad_alloc&) {
      break;
    }
  }
}

WorkerThreads::~WorkerThreads() {
  for (std::thread& t : threads_) t.join();
}

}  // namespace payload

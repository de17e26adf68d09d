/*
 * Runs two jobs at once, holding a std::bad_alloc from either as a flag until both have ended,
 * then throwing it afresh.
 */
#include "pipeline/side_by_side.h"

#include <atomic>
#include <new>

#include "base/worker_threads.h"

namespace payload {

void RunSideBySide(const std::function<void()>& first,
                   const std::function<void()>& second) {
  std::atomic<bool> out_of_memory{false};
  const auto guarded = [&](const std::function<void()>& job) {
    try {
      job();
    } catch (const std::bad_alloc&) {
      out_of_memory.store(true);
    }
  };
  bool apart = false;
  {
    // The block's end destroys this and so waits for first; only then is the flag final.
    const WorkerThreads thread(2, [&](unsigned) { guarded(first); });
    apart = thread.started() != 0;
    guarded(second);
  }
  if (!apart) guarded(first);
  if (out_of_memory.load()) throw std::bad_alloc();
}

}  // namespace payload

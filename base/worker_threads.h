#ifndef PAYLOAD_BASE_WORKER_THREADS_H_
#define PAYLOAD_BASE_WORKER_THREADS_H_

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace payload {

// Threads for workers 1 to wanted - 1, as many as the system lets start
// (a thread limit or an address-space limit may refuse some), each running
// work(i); worker 0 is the calling thread, which does its own share. Joins
// them when destroyed. work must let no exception escape.
class WorkerThreads {
 public:
  // Never throws: threads that cannot be had are not started.
  WorkerThreads(unsigned wanted, std::function<void(unsigned)> work);
  ~WorkerThreads();
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  // How many threads started, besides the calling thread.
  unsigned started() const { return static_cast<unsigned>(threads_.size()); }

 private:
  struct Start {
    const std::function<void(unsigned)>* work;
    unsigned index;
  };

  static void* Run(void* start);

  const std::function<void(unsigned)> work_;
  std::unique_ptr<Start[]> starts_;
  std::vector<pthread_t> threads_;
};

// Runs body(i) on workers 0 to n - 1: the calling thread is worker 0, the
// others are threads of WorkerThreads, fewer where they are refused (down to
// the caller alone), so any one worker must be able to do the whole job.
// A std::bad_alloc that leaves body on any worker, the caller included, is
// the one exception carried: stop() is called on that worker, so that the
// others can be told to end early, and Run throws it once every worker has
// returned. No other exception may leave body.
class WorkerRun {
 public:
  // stop, when given, must not throw; it may be called on any worker.
  explicit WorkerRun(std::function<void(unsigned)> body,
                     std::function<void()> stop = nullptr);
  WorkerRun(const WorkerRun&) = delete;
  WorkerRun& operator=(const WorkerRun&) = delete;

  // Runs the workers and returns once they, and those StartMore added, have
  // all returned; throws std::bad_alloc then when any of them ran out of
  // memory. Called once, by the thread that made the object.
  void Run(unsigned workers) EXCLUDES(mutex_);

  // From a worker while Run runs: starts up to count more threads, running
  // body(first) to body(first + count - 1), as WorkerThreads starts them.
  // Returns how many started. Never throws.
  unsigned StartMore(unsigned first, unsigned count) EXCLUDES(mutex_);

 private:
  void RunGuarded(unsigned worker) noexcept;

  const std::function<void(unsigned)> body_;
  const std::function<void()> stop_;
  std::atomic<bool> out_of_memory_{false};
  Mutex mutex_;
  // The threads StartMore started (null where their start ran out of
  // memory), joined by Run.
  std::vector<std::unique_ptr<WorkerThreads>> more_ GUARDED_BY(mutex_);
};

}  // namespace payload

#endif  // PAYLOAD_BASE_WORKER_THREADS_H_

#ifndef PAYLOAD_BASE_WORKER_THREADS_H_
#define PAYLOAD_BASE_WORKER_THREADS_H_

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace payload {

// Threads for workers 1 to wanted - 1, as many as the system lets start (a
// thread limit or a small address space may refuse some), each running
// work(i); worker 0 is the calling thread, whose share the caller does
// itself. Joins them when destroyed. work must let no exception escape.
//
// Each thread has a small stack (256 KiB; more under a sanitizer), for the
// workers need little and a thread's stack is address space the calling
// thread may need. Under an address-space limit (RLIMIT_AS) a thread starts
// only while, after its stack and its buffers (256 KiB), a quarter of the
// limit (at least 8 MiB) is still free, and the first pool caps the
// allocator's per-thread arenas, each of which would reserve tens of MiB.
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

}  // namespace payload

#endif  // PAYLOAD_BASE_WORKER_THREADS_H_

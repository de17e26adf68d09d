#ifndef PAYLOAD_BASE_WORKER_THREADS_H_
#define PAYLOAD_BASE_WORKER_THREADS_H_

#include <functional>
#include <thread>
#include <vector>

namespace payload {

// Threads for workers 1 to wanted - 1, as many as the system lets start (a
// thread limit or a small address space may refuse some), each running
// work(i); worker 0 is the calling thread, whose share the caller does
// itself. Joins them when destroyed.
class WorkerThreads {
 public:
  WorkerThreads(unsigned wanted, std::function<void(unsigned)> work);
  ~WorkerThreads();
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  // How many threads started, besides the calling thread.
  unsigned started() const { return static_cast<unsigned>(threads_.size()); }

 private:
  const std::function<void(unsigned)> work_;
  std::vector<std::thread> threads_;
};

}  // namespace payload

#endif  // PAYLOAD_BASE_WORKER_THREADS_H_

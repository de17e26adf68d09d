#include "base/worker_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "testing/thread_limit.h"

namespace payload {
namespace {

// Which thread ran each worker, and how often.
struct Seen {
  explicit Seen(size_t workers) : threads(workers), runs(workers) {}

  void Ran(unsigned worker) {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_LT(worker, runs.size());
    threads[worker] = std::this_thread::get_id();
    ++runs[worker];
  }

  std::mutex mutex;
  std::vector<std::thread::id> threads;
  std::vector<int> runs;
};

TEST(WorkerRunTest, TheCallerIsWorkerZero) {
  Seen seen(6);
  WorkerRun run([&](unsigned i) {
    seen.Ran(i);
    // Added by a worker while the run runs: joined before Run returns.
    if (i == 1) {
      EXPECT_EQ(run.StartMore(4, 2), 2u);
    }
  });
  run.Run(4);
  EXPECT_EQ(seen.threads[0], std::this_thread::get_id());
  for (unsigned i = 0; i < seen.runs.size(); ++i) {
    EXPECT_EQ(seen.runs[i], 1) << "worker " << i;
    if (i != 0) {
      EXPECT_NE(seen.threads[i], seen.threads[0]) << "worker " << i;
    }
  }
}

// A bad_alloc on any worker, the caller's, a thread's or one added later,
// calls stop on that worker and comes out of Run once every other worker,
// told by stop, has returned.
TEST(WorkerRunTest, OutOfMemoryOnAnyWorkerReachesTheCaller) {
  constexpr unsigned kWorkers = 4;
  constexpr unsigned kAdded = 2;
  for (const unsigned failing : {0u, 1u, 3u, 5u}) {
    const std::string row = "failing worker " + std::to_string(failing);
    std::mutex mutex;
    std::condition_variable stopped_changed;
    bool stopped = false;
    int stops = 0;
    std::atomic<int> returned{0};
    WorkerRun run(
        [&](unsigned i) {
          if (i == 1) (void)run.StartMore(kWorkers, kAdded);
          if (i == failing) throw std::bad_alloc();
          std::unique_lock<std::mutex> lock(mutex);
          stopped_changed.wait(lock, [&] { return stopped; });
          ++returned;
        },
        [&] {
          std::lock_guard<std::mutex> lock(mutex);
          stopped = true;
          ++stops;
          stopped_changed.notify_all();
        });
    EXPECT_THROW(run.Run(kWorkers), std::bad_alloc) << row;
    EXPECT_EQ(stops, 1) << row;
    EXPECT_EQ(returned.load(), static_cast<int>(kWorkers + kAdded - 1)) << row;
  }
}

// Refused threads leave the caller running the body alone, or with the
// threads that did start; a refused StartMore starts none.
TEST(WorkerRunTest, RefusedThreadsLeaveTheCallerAlone) {
  for (const int allowed : {0, 1}) {
    const std::string row = std::to_string(allowed) + " threads allowed";
    Seen seen(6);
    unsigned added = 99;
    fstest::thread_starts_left = allowed;
    WorkerRun run([&](unsigned i) {
      seen.Ran(i);
      if (i == 0) added = run.StartMore(4, 2);
    });
    run.Run(4);
    fstest::thread_starts_left = -1;
    EXPECT_EQ(added, 0u) << row;
    EXPECT_EQ(seen.threads[0], std::this_thread::get_id()) << row;
    for (unsigned i = 0; i < seen.runs.size(); ++i) {
      EXPECT_EQ(seen.runs[i], i <= static_cast<unsigned>(allowed) ? 1 : 0)
          << row << ", worker " << i;
    }
  }
}

}  // namespace
}  // namespace payload

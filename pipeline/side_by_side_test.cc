#include "pipeline/side_by_side.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "gtest/gtest.h"

namespace payload {
namespace {

// Each job waits for the other to have started: only two running at the
// same time both see it.
TEST(RunSideBySideTest, BothRunAtTheSameTime) {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  bool first_saw = false, second_saw = false;
  std::thread::id first_thread, second_thread;
  const auto meet = [&](bool* saw, std::thread::id* id) {
    *id = std::this_thread::get_id();
    std::unique_lock lock(mutex);
    ++started;
    changed.notify_all();
    *saw = changed.wait_for(lock, std::chrono::seconds(20),
                            [&] { return started == 2; });
  };
  RunSideBySide([&] { meet(&first_saw, &first_thread); },
                [&] { meet(&second_saw, &second_thread); });
  EXPECT_TRUE(first_saw);
  EXPECT_TRUE(second_saw);
  EXPECT_EQ(second_thread, std::this_thread::get_id());
  EXPECT_NE(first_thread, second_thread);
}

// Memory running out in either job comes back once the other has ended.
TEST(RunSideBySideTest, OutOfMemoryInEitherIsThrownAfterBoth) {
  for (const bool in_first : {true, false}) {
    bool other_done = false;
    const auto fail = [] { throw std::bad_alloc(); };
    const auto finish = [&] { other_done = true; };
    EXPECT_THROW(
        in_first ? RunSideBySide(fail, finish) : RunSideBySide(finish, fail),
        std::bad_alloc)
        << in_first;
    EXPECT_TRUE(other_done) << in_first;
  }
}

}  // namespace
}  // namespace payload

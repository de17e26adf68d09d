#include "files/worker_budget.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_tree.h"

namespace payload {
namespace {

// -j gives that many workers and no waiting ones; the default one per
// processor and three waiting ones for each; both within the free
// descriptors: 5 for the run, 3 per worker. Each worker has a table of its
// own only with 64 free.
TEST(WorkerBudgetTest, WorkersWithinTheFreeDescriptors) {
  struct Case {
    rlim_t free;
    std::optional<unsigned> jobs;
    unsigned processors;
    unsigned workers;
    unsigned waiting_workers;
    bool own_tables;
  };
  const Case cases[] = {
      {197, 5, 4, 5, 0, true},  // room for 64
      {197, 1, 4, 1, 0, true},
      {197, std::nullopt, 4, 4, 12, true},
      {197, std::nullopt, 40, 40, 24, true},
      {64, std::nullopt, 1, 1, 3, true},
      {63, std::nullopt, 1, 1, 3, false},
      {11, 5, 4, 2, 0, false},  // room for 2
      {11, std::nullopt, 4, 2, 0, false},
      {11, std::nullopt, 1, 1, 1, false},
      {5, 5, 4, 1, 0, false},  // room for none: one worker all the same
      {5, std::nullopt, 4, 1, 0, false},
      {0, std::nullopt, 4, 1, 0, false},
      {RLIM_INFINITY, std::nullopt, 4, 4, 12, true},  // no limit
  };
  for (const Case& c : cases) {
    const std::string label =
        std::to_string(c.free) + " free, -j " +
        (c.jobs ? std::to_string(*c.jobs) : std::string("none")) + ", " +
        std::to_string(c.processors) + " processors";
    const WorkerBudget budget = WorkerBudgetFor(c.jobs, c.free, c.processors);
    EXPECT_EQ(budget.workers, c.workers) << label;
    EXPECT_EQ(budget.waiting_workers, c.waiting_workers) << label;
    EXPECT_EQ(budget.total(), c.workers + c.waiting_workers) << label;
    EXPECT_EQ(budget.own_tables(), c.own_tables) << label;
    EXPECT_EQ(budget.free_descriptors, c.free) << label;
  }
}

// The free descriptors are the limit less those open, wherever they lie:
// counted as opens that the limit lets through, with descriptors open
// since the start, some of them far up the table.
TEST(WorkerBudgetTest, FreeDescriptorsLeaveOutThoseOpen) {
  const fstest::ChildResult child = fstest::RunInChild([](int out) {
    const rlimit limit = {64, 64};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 4;
    for (int i = 0; i < 10; ++i) (void)open("/dev/null", O_RDONLY);
    for (const int high : {40, 51, 63}) {
      if (dup2(STDIN_FILENO, high) != high) return 5;
    }
    const rlim_t counted = FreeDescriptorCount();
    const WorkerBudget budget = ChooseWorkerBudget(std::nullopt);
    std::vector<int> opened;
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) opened.push_back(fd);
    for (const int fd : opened) close(fd);
    // As many as the opens found, told twice.
    fstest::WriteAllTo(
        out, counted == opened.size() && budget.free_descriptors == counted
                 ? "same"
                 : std::to_string(counted) + " and " +
                       std::to_string(budget.free_descriptors) + " counted, " +
                       std::to_string(opened.size()) + " opened");
    return 0;
  });
  ASSERT_EQ(child.exit_code, 0);
  EXPECT_EQ(child.output, "same");
}

// A table of a few slots for the waits to be tried on: an open takes a
// slot or fails with the table's errno, a close gives one back. Each try is
// told to whoever waits for it.
class FakeTable {
 public:
  FakeTable(int slots, int error) : free_(slots), error_(error) {}

  // An open counted in holder, as the run's opens are.
  Result<int> Open(DescriptorWaits::Holder& holder) {
    holder.Add();
    std::unique_lock<std::mutex> lock(mutex_);
    ++tries_;
    tried_.notify_all();
    if (free_ == 0) {
      lock.unlock();
      holder.NotOpened(error_);
      return Error{"full", error_};
    }
    --free_;
    return 1;
  }

  void Close(DescriptorWaits::Holder& holder) {
    Free();
    holder.Closed();
  }

  // A slot given back by nobody's close: an open that failed once it had
  // taken a number.
  void Free() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++free_;
  }

  // Waits until the table was tried n times in all.
  void AwaitTries(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    tried_.wait(lock, [&] { return tries_ >= n; });
  }

  int tries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tries_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable tried_;
  int free_;
  int tries_ = 0;
  const int error_;
};

// With no descriptor of the run open or being opened, none can come: the
// open is tried again after the caller let go of what it keeps, once more
// to confirm that none is held, and the run fails with the errno of the
// shortage; later opens fail at once.
TEST(DescriptorWaitsTest, NothingToWaitForFailsTheRun) {
  for (const int error : {EMFILE, ENFILE}) {
    DescriptorWaits waits;
    DescriptorWaits::Holder& holder = waits.AddHolder();
    FakeTable table(0, error);
    int released = 0;
    const Result<int> opened =
        waits.Open([&] { return table.Open(holder); }, [&] { ++released; });
    ASSERT_FALSE(opened) << error;
    EXPECT_EQ(opened.error().code, error);
    EXPECT_EQ(table.tries(), 3) << error;
    EXPECT_EQ(released, 2) << error;
    EXPECT_EQ(waits.failure(), error);
    EXPECT_TRUE(waits.pressed());
    EXPECT_FALSE(waits.Open([&] { return table.Open(holder); }, [] {}));
    EXPECT_EQ(table.tries(), 4) << "tried once, then over";
  }
}

// Other errors are the caller's, not a shortage: nothing waits.
TEST(DescriptorWaitsTest, OtherErrorsAreReturnedAtOnce) {
  DescriptorWaits waits;
  int tries = 0;
  const Result<int> opened = waits.Open(
      [&]() -> Result<int> {
        ++tries;
        return Error{"gone", ENOENT};
      },
      [] {});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, ENOENT);
  EXPECT_EQ(tries, 1);
  EXPECT_EQ(waits.failure(), 0);
  EXPECT_FALSE(waits.pressed());
}

// What the caller lets go frees a slot for the next try, without a wait.
TEST(DescriptorWaitsTest, WhatTheCallerKeepsIsLetGoFirst) {
  DescriptorWaits waits;
  DescriptorWaits::Holder& holder = waits.AddHolder();
  FakeTable table(1, EMFILE);
  ASSERT_TRUE(table.Open(holder));  // kept for later, as a directory is
  const Result<int> opened = waits.Open([&] { return table.Open(holder); },
                                        [&] { table.Close(holder); });
  EXPECT_TRUE(opened);
  EXPECT_EQ(table.tries(), 3);
  EXPECT_EQ(waits.failure(), 0);
}

// The ways a wait for another thread's descriptor ends, each begun once the
// waiter has tried again after registering: a close lets it open; so does
// an open that failed on a missing file, having held a number meanwhile;
// an open in flight that fails for want of a descriptor leaves nothing to
// wait for; a stop ends it without a failure; a change lets it drop what
// it held and open.
TEST(DescriptorWaitsTest, AWaitEndsByWhatOthersDo) {
  enum class Then { kClose, kOpenMisses, kOpenFails, kStop, kChanged };
  struct Case {
    const char* label;
    Then then;
    bool opens;
    int failure;
  };
  const Case cases[] = {
      {"another closes", Then::kClose, true, 0},
      {"another's open finds no file", Then::kOpenMisses, true, 0},
      {"another's open fails", Then::kOpenFails, false, EMFILE},
      {"the run is stopped", Then::kStop, false, 0},
      {"a file the waiter holds is done", Then::kChanged, true, 0},
  };
  for (const Case& c : cases) {
    DescriptorWaits waits;
    DescriptorWaits::Holder& mine = waits.AddHolder();
    DescriptorWaits::Holder& other = waits.AddHolder();
    FakeTable table(1, EMFILE);
    // Held by another thread, or, for a change, by the waiter itself until
    // it may let go; for a failing open, the table is full of descriptors
    // not the run's, and another open is in flight.
    std::atomic<bool> done{false};
    switch (c.then) {
      case Then::kClose:
      case Then::kOpenMisses:
      case Then::kStop:
        ASSERT_TRUE(table.Open(other));
        break;
      case Then::kOpenFails:
        ASSERT_TRUE(table.Open(other));
        other.NotOpened(EBADF);  // not the run's after all
        other.Add();             // the open in flight
        break;
      case Then::kChanged:
        ASSERT_TRUE(table.Open(mine));
        break;
    }
    std::thread others([&] {
      table.AwaitTries(3);
      switch (c.then) {
        case Then::kClose:
          table.Close(other);
          break;
        case Then::kOpenMisses:
          table.Free();
          other.NotOpened(ENOENT);
          break;
        case Then::kOpenFails:
          other.NotOpened(EMFILE);
          break;
        case Then::kStop:
          waits.Stop();
          break;
        case Then::kChanged:
          done = true;
          waits.Changed();
          break;
      }
    });
    const Result<int> opened = waits.Open([&] { return table.Open(mine); },
                                          [&] {
                                            if (done.exchange(false))
                                              table.Close(mine);
                                          });
    others.join();
    EXPECT_EQ(static_cast<bool>(opened), c.opens) << c.label;
    EXPECT_EQ(waits.failure(), c.failure) << c.label;
  }
}

// A counted descriptor is closed and uncounted once, or given up to another
// table uncounted and open.
TEST(DescriptorWaitsTest, CountedDescriptors) {
  DescriptorWaits waits;
  DescriptorWaits::Holder& holder = waits.AddHolder();
  FakeTable table(0, EMFILE);
  holder.Add();
  const int closed = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(closed, 0);
  {
    CountedFd fd(UniqueFd(closed), &holder);
    CountedFd moved = std::move(fd);
    EXPECT_FALSE(fd.valid());
    EXPECT_EQ(moved.get(), closed);
  }
  EXPECT_EQ(fcntl(closed, F_GETFD), -1);
  holder.Add();
  const int kept = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(kept, 0);
  CountedFd(UniqueFd(kept), &holder).Abandon();
  EXPECT_NE(fcntl(kept, F_GETFD), -1);
  close(kept);
  // Nothing is counted any more: a shortage now fails the run.
  EXPECT_FALSE(waits.Open([&] { return table.Open(holder); }, [] {}));
  EXPECT_EQ(waits.failure(), EMFILE);
}

}  // namespace
}  // namespace payload

#include "files/worker_budget.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <optional>
#include <string>

namespace payload {
namespace {

// Lowers the soft open-file limit for its lifetime.
class ScopedFileLimit {
 public:
  explicit ScopedFileLimit(rlim_t soft) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    struct rlimit lowered = saved_;
    lowered.rlim_cur = std::min(soft, saved_.rlim_max);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~ScopedFileLimit() { EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved_), 0); }

 private:
  struct rlimit saved_;
};

// -j gives that many workers and no waiting ones; the default one per
// processor and three waiting ones for each; both within the descriptors
// the limit leaves: 8 for the process, 3 per worker.
TEST(WorkerBudgetTest, WorkersWithinTheOpenFileLimit) {
  const unsigned processors = UsableProcessorCount();
  ASSERT_GE(processors, 1u);
  struct Case {
    rlim_t limit;
    std::optional<unsigned> jobs;
    unsigned workers;
    unsigned waiting_workers;
  };
  const Case cases[] = {
      {200, 5, 5, 0},  // room for 64
      {200, 1, 1, 0},
      {200, std::nullopt, std::min(processors, 64u),
       std::min(4 * processors, 64u) - std::min(processors, 64u)},
      {14, 5, 2, 0},  // room for 2
      {14, std::nullopt, std::min(processors, 2u),
       2 - std::min(processors, 2u)},
      {8, 5, 1, 0},  // room for none: one worker all the same
      {8, std::nullopt, 1, 0},
  };
  for (const Case& c : cases) {
    const std::string label =
        "limit " + std::to_string(c.limit) + ", -j " +
        (c.jobs ? std::to_string(*c.jobs) : std::string("none"));
    const ScopedFileLimit limit(c.limit);
    const WorkerBudget budget = ChooseWorkerBudget(c.jobs);
    EXPECT_EQ(budget.workers, c.workers) << label;
    EXPECT_EQ(budget.waiting_workers, c.waiting_workers) << label;
    EXPECT_EQ(budget.total(), c.workers + c.waiting_workers) << label;
  }
}

}  // namespace
}  // namespace payload

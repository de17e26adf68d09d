#include "files/descriptor_table.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "gtest/gtest.h"

namespace payload {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Descriptors handed over are all closed by the end, and never one that was
// kept, whatever numbers the kept ones split the handed ones' runs at.
TEST(DeferredCloserTest, ClosesWhatItIsGivenAndNothingElse) {
  // Hand over every descriptor but those whose place in the order of opening
  // is a multiple of keep_every (0 keeps none).
  for (const int keep_every : {0, 2, 3, 7, 40}) {
    std::vector<int> kept;
    std::vector<int> given;
    {
      DeferredCloser closer;
      for (int i = 1; i <= 100; ++i) {
        UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd.valid());
        if (keep_every != 0 && i % keep_every == 0) {
          kept.push_back(fd.release());
          continue;
        }
        given.push_back(fd.get());
        closer.Close(std::move(fd));
        for (const int k : kept) ASSERT_TRUE(IsOpen(k)) << keep_every;
        if (i % 10 == 0) {
          // A kept one let go leaves a hole that new numbers fill.
          if (!kept.empty()) {
            ::close(kept.front());
            kept.erase(kept.begin());
          }
        }
      }
      closer.Flush();
      // A number given, closed by an earlier flush and opened again may now
      // be a kept one.
      for (const int fd : given) {
        if (std::find(kept.begin(), kept.end(), fd) != kept.end()) continue;
        EXPECT_FALSE(IsOpen(fd)) << keep_every;
      }
      for (const int k : kept) EXPECT_TRUE(IsOpen(k)) << keep_every;
      // What is given after a flush is closed when the closer goes.
      UniqueFd last(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      given.assign(1, last.get());
      closer.Close(std::move(last));
    }
    EXPECT_FALSE(IsOpen(given.front()));
    for (const int k : kept) {
      EXPECT_TRUE(IsOpen(k));
      ::close(k);
    }
  }
}

// Descriptors numbered at or above half the open-file limit are closed at
// once, so that holding them never makes another open fail.
TEST(DeferredCloserTest, HoldsNothingInTheUpperHalfOfTheLimit) {
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<UniqueFd> filler;
  for (int i = 0; i < 40; ++i) {
    filler.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  const int highest = filler.back().get();
  struct rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(highest + 10);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  {
    DeferredCloser closer;
    const int low = filler.front().get();
    closer.Close(std::move(filler.front()));
    EXPECT_TRUE(IsOpen(low)) << "held below half the limit";
    closer.Close(std::move(filler.back()));
    EXPECT_FALSE(IsOpen(highest));
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
}  // namespace payload

/*
 * Checks that a file's role and flags, packed into one atomic byte, never disturb each other, and
 * that a verdict comes back as it was stored. The flag tests run from the kFlags table, which ties
 * each flag to its accessor, so a flag added to FileFlag needs a row there to be covered. One test
 * uses real threads, because claiming a file relies on fetch_or letting a single caller win.
 */
#include "tools/payload_verify/check_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <thread>
#include <vector>

namespace payload {
namespace {

constexpr FileRole kRoles[] = {FileRole::kHashed, FileRole::kManifest,
                               FileRole::kOutside, FileRole::kUnnamable};

// The accessor is a pointer to a member function, which lets one loop ask a state about flags it
// does not name; name is for failure messages.
struct FlagCase {
  FileFlag flag;
  bool (FileState::*get)() const;
  const char* name;
};
constexpr FlagCase kFlags[] = {
    {FileFlag::kListed, &FileState::listed, "listed"},
    {FileFlag::kDone, &FileState::done, "done"},
    {FileFlag::kReadOk, &FileState::read_ok, "read_ok"},
    {FileFlag::kIsManifest, &FileState::is_manifest, "is_manifest"},
    {FileFlag::kMovedHere, &FileState::moved_here, "moved_here"},
    {FileFlag::kClaimed, &FileState::claimed, "claimed"},
};

TEST(AtomicFileStateTest, StartsHashedWithNoFlag) {
  const AtomicFileState state;
  EXPECT_EQ(state.Load().role(), FileRole::kHashed);
  for (const FlagCase& c : kFlags) {
    EXPECT_FALSE((state.Load().*c.get)()) << c.name;
  }
}

// Every subset of the flags, added one by one onto every role: the role
// stays, each flag shows once added and only then, and Add returns the state
// before.
TEST(AtomicFileStateTest, FlagsAndRoleKeptApart) {
  constexpr unsigned kFlagCount = std::size(kFlags);
  for (const FileRole role : kRoles) {
    // Bit k of subset stands for kFlags[k]: subset 5 (binary 101) adds kListed and kReadOk. Six
    // flags make 64 subsets for each role.
    for (unsigned subset = 0; subset < (1u << kFlagCount); ++subset) {
      AtomicFileState state;
      // Leaves something for the second Init to wipe: kUnnamable is 3, both role bits set, so a
      // role that was or-ed in instead of stored would show up as the wrong one.
      state.Init(FileRole::kUnnamable);
      state.Add(FileFlag::kClaimed);
      state.Init(role);
      unsigned added = 0;
      for (unsigned k = 0; k < kFlagCount; ++k) {
        if ((subset & (1u << k)) == 0) continue;
        const FileState before = state.Add(kFlags[k].flag);
        EXPECT_FALSE((before.*kFlags[k].get)()) << kFlags[k].name;
        added |= 1u << k;
        const FileState after = state.Load();
        EXPECT_EQ(after.role(), role);
        EXPECT_EQ(before.role(), role);
        for (unsigned j = 0; j < kFlagCount; ++j) {
          EXPECT_EQ((after.*kFlags[j].get)(), (added & (1u << j)) != 0)
              << "role " << static_cast<int>(role) << ", subset " << subset
              << ", " << kFlags[j].name;
        }
      }
    }
  }
}

TEST(AtomicFileStateTest, FlagsAddedTogether) {
  AtomicFileState state;
  state.Init(FileRole::kOutside);
  // Both flags go in with a single fetch_or (0x08 | 0x10 = 0x18), so no reader can see one without
  // the other.
  const FileState before = state.Add(FileFlag::kDone | FileFlag::kReadOk);
  EXPECT_FALSE(before.done());
  EXPECT_FALSE(before.read_ok());
  const FileState after = state.Load();
  EXPECT_EQ(after.role(), FileRole::kOutside);
  EXPECT_TRUE(after.done());
  EXPECT_TRUE(after.read_ok());
  EXPECT_FALSE(after.listed());
  EXPECT_FALSE(after.claimed());
}

// Of several threads adding the same flag, exactly one sees it absent
// before.
TEST(AtomicFileStateTest, OneClaimWins) {
  constexpr int kThreads = 8;
  AtomicFileState state;
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Add returns the byte from just before its own change, so only the thread whose fetch_or
      // came first finds the flag missing.
      if (!state.Add(FileFlag::kClaimed).claimed()) ++winners;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_TRUE(state.Load().claimed());
}

TEST(AtomicVerdictTest, StartsPendingAndKeepsEachVerdict) {
  AtomicVerdict verdict;
  EXPECT_EQ(verdict.Load(), Verdict::kPending);
  // kPending comes last to show that a verdict can also be set back to its starting value.
  for (const Verdict v :
       {Verdict::kGone, Verdict::kOutside, Verdict::kSelf, Verdict::kMatch,
        Verdict::kMismatch, Verdict::kUnread, Verdict::kPending}) {
    verdict.Store(v, std::memory_order_relaxed);
    EXPECT_EQ(verdict.Load(std::memory_order_relaxed), v);
    EXPECT_EQ(verdict.Load(), v);
  }
}

}  // namespace
}  // namespace payload

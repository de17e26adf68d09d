#include "tools/payload_verify/verifier.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_tree.h"
#include "files/tree_walk.h"
#include "gtest/gtest.h"

namespace payload {
namespace {

// Root hash texts of one-block files: SHA-256 from sha256sum, in Python's
// base64.urlsafe_b64encode without "=".
constexpr char kHello[] =
    "WJG1tSLV3whtD_CxEPvZ0hu0_HFjrzTQgoai6Eb2vgM";  // "hello\n"
constexpr char kEmpty[] = "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU";  // ""

std::vector<std::string> UnlistedOf(const VerifyReport& report) {
  std::vector<std::string> paths;
  for (const FsPath& p : report.unlisted) paths.push_back(p.bytes());
  return paths;
}

class VerifyTreeTest : public testing::Test {
 protected:
  VerifyReport Verify(const std::string& dir,
                      const std::vector<ManifestEntry>& entries,
                      unsigned workers = 4) {
    return VerifyTree(AbsoluteWalkRoot(FsPath(dir)), entries, workers);
  }

  fstest::TempDir dir_;
};

// Each listed file is found by the walk under its path, links followed as
// payload follows them, and checked; findings keep the manifest's order.
TEST_F(VerifyTreeTest, FindingsInManifestOrder) {
  fstest::TempDir outside;
  fstest::MakeFile(outside / "f", "hello\n");
  fstest::MakeFile(dir_ / "same", "hello\n");
  fstest::MakeFile(dir_ / "empty", "");
  fstest::MakeDirectory(dir_ / "sub");
  fstest::MakeFile(dir_ / "sub/changed", "hello!\n");
  fstest::MakeSymlink("sub", dir_ / "dir_link");
  fstest::MakeSymlink("same", dir_ / "file_link");
  fstest::MakeSymlink(outside.path(), dir_ / "out");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0644), 0);
  fstest::MakeFile(dir_ / "payload.json", "not read by VerifyTree");

  const std::vector<ManifestEntry> entries = {
      {FsPath("sub/changed"), kHello},  // contents differ
      {FsPath("same"), kHello},
      {FsPath("gone"), kHello},  // not in the tree
      {FsPath("fifo"), kHello},  // found, but not a regular file
      {FsPath("dir_link/changed"), kHello},
      {FsPath("file_link"), kHello},
      {FsPath("out/f"), kHello},  // through a link the tree holds
      {FsPath("empty"), kEmpty},
      {FsPath("sub"), kHello},      // a directory, not a file
      {FsPath("empty/x"), kEmpty},  // below a file
  };
  const VerifyReport report = Verify(dir_.path(), entries);
  const std::vector<std::pair<size_t, EntryProblem>> expected = {
      {0, EntryProblem::kFailed},  {2, EntryProblem::kMissing},
      {3, EntryProblem::kMissing}, {4, EntryProblem::kFailed},
      {8, EntryProblem::kMissing}, {9, EntryProblem::kMissing},
  };
  ASSERT_EQ(report.findings.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(report.findings[i].index, expected[i].first) << i;
    EXPECT_EQ(report.findings[i].problem, expected[i].second) << i;
  }
  EXPECT_EQ(UnlistedOf(report), std::vector<std::string>{});
}

// Files the manifest does not list are named below the root in byte order,
// the manifest itself excepted; one processor and many agree.
TEST_F(VerifyTreeTest, UnlistedInByteOrder) {
  for (const char* name : {"b", "a.txt", "A", "\xff", "c\n", "payload.json"}) {
    fstest::MakeFile(dir_ / name, "hello\n");
  }
  fstest::MakeDirectory(dir_ / "a");
  fstest::MakeFile(dir_ / "a/z", "hello\n");
  fstest::MakeDirectory(dir_ / "d");
  fstest::MakeFile(dir_ / "d/payload.json", "hello\n");
  const std::vector<ManifestEntry> entries = {{FsPath("b"), kHello}};
  for (unsigned workers : {1u, 8u}) {
    for (const std::string& dir : {dir_.path(), dir_.path() + "/"}) {
      const VerifyReport report = Verify(dir, entries, workers);
      EXPECT_TRUE(report.findings.empty()) << dir;
      EXPECT_EQ(UnlistedOf(report),
                (std::vector<std::string>{"A", "a.txt", "a/z", "c\n",
                                          "d/payload.json", "\xff"}))
          << dir << " on " << workers;
    }
  }
}

// A manifest that lists itself is checked like any file: it can never match.
TEST_F(VerifyTreeTest, ListedManifestIsChecked) {
  fstest::MakeFile(dir_ / "payload.json", "hello\n");
  const VerifyReport report =
      Verify(dir_.path(), {{FsPath("payload.json"), kEmpty}});
  ASSERT_EQ(report.findings.size(), 1u);
  EXPECT_EQ(report.findings[0].problem, EntryProblem::kFailed);
  EXPECT_TRUE(report.unlisted.empty());
}

// A stop before the start walks and hashes nothing; one during a large file
// shared between workers gives it up instead of waiting for it.
TEST_F(VerifyTreeTest, StopEndsHashing) {
  fstest::MakeFile(dir_ / "a", "hello\n");
  fstest::MakeFile(dir_ / "big", "");
  ASSERT_EQ(::truncate((dir_ / "big").c_str(), off_t{8} << 30), 0);
  std::atomic<bool> stop{true};
  const TreeHashes before =
      HashTree(AbsoluteWalkRoot(FsPath(dir_.path())), 4, &stop);
  EXPECT_TRUE(before.files.empty());
  EXPECT_TRUE(before.hashes.empty());

  stop = false;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
  });
  const TreeHashes during =
      HashTree(AbsoluteWalkRoot(FsPath(dir_.path())), 4, &stop);
  stopper.join();
  // Returning at all is the point: 8 GiB take far longer than the stop.
  EXPECT_EQ(during.files.size(), 2u);
}

TEST(ReportTextTest, LinesAndSummary) {
  const std::vector<ManifestEntry> entries = {
      {FsPath("ok"), kHello},
      {FsPath("new\nline"), kHello},
      {FsPath("back\\slash"), kHello},
      {FsPath("caf\xc3\xa9"), kHello},
  };
  VerifyReport report;
  report.findings = {{1, EntryProblem::kMissing},
                     {2, EntryProblem::kFailed},
                     {3, EntryProblem::kFailed}};
  report.unlisted = {FsPath("\xff.txt"), FsPath("sep\xe2\x80\xa8")};
  EXPECT_EQ(ReportText(entries, report),
            "MISSING new\\x0aline\n"
            "FAILED back\\\\slash\n"
            "FAILED caf\xc3\xa9\n"
            "UNLISTED \\xff.txt\n"
            "UNLISTED sep\\u2028\n"
            "4 files checked: 2 failed, 1 missing, 2 unlisted\n");
  EXPECT_EQ(ReportText({}, VerifyReport()),
            "0 files checked: 0 failed, 0 missing, 0 unlisted\n");
}

}  // namespace
}  // namespace payload

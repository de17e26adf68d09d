/*
 * Checks directory lookup and tree creation against real temporary directories. Tests that must
 * change the current directory do so in a child process, since that setting belongs to the whole
 * process and would carry over into later tests. The child answers with its exit code, 0 for the
 * expected outcome, and the parent asserts on it.
 */
#include "files/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/test_tree.h"

namespace payload {
namespace {

using fstest::MakeDirectory;
using fstest::MakeFile;
using fstest::MakeSymlink;
using fstest::ModeOf;
using fstest::ScopedUmask;
using fstest::TempDir;

TEST(QueryWorkingDirectoryTest, MatchesProcCwd) {
  const Result<FsPath> cwd = QueryWorkingDirectory();
  ASSERT_TRUE(cwd.ok());
  char link[PATH_MAX];
  // readlink adds no NUL, so the text is built from the returned length.
  const ssize_t n = readlink("/proc/self/cwd", link, sizeof link);
  ASSERT_GT(n, 0);
  EXPECT_EQ(cwd->bytes(), std::string(link, static_cast<size_t>(n)));
}

TEST(QueryWorkingDirectoryTest, LongerThanPathMaxFails) {
  TempDir tmp;
  const std::string name(200, 'w');
  // With a separator each, 25 names of 200 bytes come to 5025 bytes, past the 4096 of PATH_MAX on
  // Linux.
  const std::string deep = fstest::MakeDeepChain(tmp.path(), name, 25);
  ASSERT_GT(deep.size(), static_cast<size_t>(PATH_MAX));
  const fstest::ChildResult child = fstest::RunInChild([&](int out) {
    const UniqueFd dir =
        fstest::ValueOrDefault(OpenPath(FsPath(deep), O_RDONLY | O_DIRECTORY));
    // Entered through a descriptor because chdir would refuse a path this long. Exit code 3 means
    // the setup failed, which keeps it apart from a wrong result.
    if (!dir.valid() || fchdir(dir.get()) != 0) return 3;
    const Result<FsPath> cwd = QueryWorkingDirectory();
    if (cwd) return 4;
    fstest::WriteAllTo(out, cwd.error().message);
    return cwd.error().code == ERANGE ? 0 : 5;
  });
  ASSERT_EQ(child.exit_code, 0);
  EXPECT_EQ(child.output,
            std::string("working directory: ") + std::strerror(ERANGE));
}

TEST(QueryWorkingDirectoryTest, RemovedDirectoryFails) {
  TempDir tmp;
  MakeDirectory(tmp / "gone");
  const fstest::ChildResult child = fstest::RunInChild([&](int) {
    if (chdir((tmp / "gone").c_str()) != 0 ||
        rmdir((tmp / "gone").c_str()) != 0)
      return 3;
    const Result<FsPath> cwd = QueryWorkingDirectory();
    return !cwd && cwd.error().code == ENOENT ? 0 : 1;
  });
  EXPECT_EQ(child.exit_code, 0);
}

TEST(EnsureDirectoryTreeTest, Cases) {
  TempDir tmp;
  MakeFile(tmp / "file", "x");
  MakeDirectory(tmp / "real");
  MakeSymlink("real", tmp / "link");
  // This mask takes nothing from 0700 (0700 & ~022 is 0700), so the modes checked below don't
  // depend on the caller's umask.
  ScopedUmask mask(022);
  struct Row {
    const char* label;
    std::string dir;
    // 0 when it succeeds; otherwise the code of the failure, which names
    // the file in the way.
    int code;
  };
  const std::vector<Row> rows = {
      {"dot", ".", 0},
      {"existing", tmp.path(), 0},
      {"missing chain", tmp / "x/y/z", 0},
      {"trailing separator", tmp / "t/", 0},
      {"through a link to a directory", tmp / "link/new", 0},
      {"file in the way", tmp / "file/sub", EEXIST},
      {"file itself", tmp / "file", EEXIST},
  };
  for (const Row& row : rows) {
    const Status made = EnsureDirectoryTree(FsPath(row.dir));
    EXPECT_EQ(made.ok(), row.code == 0) << row.label;
    if (made.ok()) continue;
    EXPECT_EQ(made.error().code, row.code) << row.label;
    // For "file/sub" too the message names "file", the first path in the chain that blocks.
    EXPECT_EQ(made.error().message,
              tmp / "file" + ": " + std::strerror(row.code))
        << row.label;
  }
  EXPECT_EQ(ModeOf(tmp / "x") & 07777, 0700u);
  EXPECT_EQ(ModeOf(tmp / "x/y/z") & 07777, 0700u);
  EXPECT_TRUE(S_ISDIR(ModeOf(tmp / "real/new")));
  EXPECT_TRUE(S_ISREG(ModeOf(tmp / "file")));
}

}  // namespace
}  // namespace payload

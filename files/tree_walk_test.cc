#include "files/tree_walk.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "files/directory_walker.h"
#include "testing/test_tree.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace payload {
namespace {

using fstest::MakeDirectory;
using fstest::MakeFile;
using fstest::MakeSymlink;
using fstest::TempDir;

// Files and incomplete directories, sorted, as NUL-separated text with an
// empty piece between the two lists.
std::string Sorted(std::vector<FsPath> files, std::vector<FsPath> incomplete) {
  std::sort(files.begin(), files.end());
  std::sort(incomplete.begin(), incomplete.end());
  std::string text;
  for (const FsPath& path : files) text += path.bytes() + '\0';
  text += '\0';
  for (const FsPath& path : incomplete) text += path.bytes() + '\0';
  return text;
}

// What the one-directory-at-a-time walker finds: the reference.
std::string SerialWalk(const std::string& root) {
  DirectoryWalker walker{FsPath(root)};
  std::vector<FsPath> files;
  for (FsPath path = walker.NextPath(); !path.empty();
       path = walker.NextPath()) {
    files.push_back(path);
  }
  return Sorted(std::move(files), walker.IncompleteDirectories());
}

std::string ParallelWalk(const std::string& root, unsigned workers) {
  TreeWalkResult result = WalkTree(FsPath(root), workers);
  return Sorted(std::move(result.files),
                std::move(result.incomplete_directories));
}

// A tree with what a real one holds: many directories, hidden names, links
// to files and directories, dangling links, cycles, special files.
void MakeMixedTree(const std::string& root) {
  MakeDirectory(root);
  MakeFile(root + "/.hidden", "h");
  MakeFile(root + "/...", "dots");
  MakeSymlink("missing", root + "/dangling");
  MakeSymlink(".", root + "/self");
  ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0644), 0);
  for (int i = 0; i < 40; ++i) {
    const std::string dir = root + "/d" + std::to_string(i);
    MakeDirectory(dir);
    MakeDirectory(dir + "/sub");
    for (int j = 0; j < 5; ++j) {
      MakeFile(dir + "/sub/f" + std::to_string(j), "x");
    }
    MakeSymlink("..", dir + "/sub/up");
  }
  MakeSymlink("d3", root + "/link_to_dir");
  MakeSymlink("d3/sub/f1", root + "/link_to_file");
}

TEST(WalkTreeTest, FindsWhatTheSerialWalkFinds) {
  TempDir tmp;
  const std::string root = tmp / "root";
  MakeMixedTree(root);
  const std::string expected = SerialWalk(root);
  ASSERT_GT(expected.size(), 200u * 5);
  for (const std::string& spelling : {root, root + "/", root + "/."}) {
    for (unsigned workers : {1u, 2u, 15u}) {
      EXPECT_EQ(ParallelWalk(spelling, workers), SerialWalk(spelling))
          << spelling << " on " << workers << " workers";
    }
  }
}

TEST(WalkTreeTest, ReportsUnopenableRoot) {
  TempDir tmp;
  MakeFile(tmp / "file", "x");
  for (const std::string& root : {tmp / "missing", tmp / "file"}) {
    EXPECT_EQ(ParallelWalk(root, 4), Sorted({}, {FsPath(root)})) << root;
  }
}

TEST(WalkTreeTest, UnreadableDirectoriesAsUnprivilegedUser) {
  if (!fstest::CanBecomeNobody()) GTEST_SKIP() << "cannot change identity";
  TempDir tmp;
  const std::string root = tmp / "root";
  MakeMixedTree(root);
  MakeDirectory(root + "/locked", 0700);
  MakeFile(root + "/locked/secret", "s");
  MakeDirectory(root + "/listonly", 0744);
  MakeFile(root + "/listonly/g", "g");
  MakeDirectory(root + "/listonly/h");
  const fstest::ChildResult child = fstest::RunInChild([&](int out) {
    if (!fstest::BecomeNobody()) return 3;
    const std::string serial = SerialWalk(root);
    fstest::WriteAllTo(out, serial == ParallelWalk(root, 8) ? "same" : serial);
    return 0;
  });
  ASSERT_EQ(child.exit_code, 0);
  EXPECT_EQ(child.output, "same");
}

TEST(WalkTreeTest, DeepTreeWithThirtyTwoOpenFiles) {
  TempDir tmp;
  const std::string root = tmp / "root";
  MakeMixedTree(root);
  std::string level = root;
  for (int i = 0; i < 40; ++i) {
    level = fstest::MakeDeepChain(level, std::string(120, 'c'), 1);
    fstest::MakeFileDeep(level + "/f", "f");
  }
  ASSERT_GT(level.size(), static_cast<size_t>(PATH_MAX));
  const std::string expected = SerialWalk(root);
  const fstest::ChildResult child = fstest::RunInChild([&](int out) {
    const rlimit limit = {32, 32};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
    fstest::WriteAllTo(out, ParallelWalk(root, 15));
    return 0;
  });
  ASSERT_EQ(child.exit_code, 0);
  EXPECT_EQ(child.output, expected);
}

TEST(AbsoluteWalkRootTest, Cases) {
  char buffer[4096];
  ASSERT_NE(::getcwd(buffer, sizeof(buffer)), nullptr);
  const std::string cwd = buffer;
  const struct {
    const char* dir;
    std::string root;
  } cases[] = {
      {".", cwd + "/."},         {"tree", cwd + "/tree"},
      {"tree/", cwd + "/tree/"}, {"../up", cwd + "/../up"},
      {"/abs/dir", "/abs/dir"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AbsoluteWalkRoot(FsPath(c.dir)).bytes(), c.root) << c.dir;
  }
}

}  // namespace
}  // namespace payload

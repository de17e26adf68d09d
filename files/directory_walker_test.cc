/*
 * Checks the directory walk and the listing function on real trees: order, links and cycles, root
 * spellings, missing permissions, paths beyond PATH_MAX, a low open-file limit and a read error
 * part-way. Walk drains a walker into plain strings, and ExpectedOrder works out the order
 * separately for comparison. Tests that change the working directory, user or limits of a process
 * walk in a child, which sends its result back through Encode. The parent checks the exit code
 * before it calls Decode, which expects a complete text.
 */
#include "files/directory_walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "files/file_io.h"
#include "testing/test_tree.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace payload {
namespace {

using fstest::MakeDirectory;
using fstest::MakeFile;
using fstest::MakeSymlink;
using fstest::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

struct WalkResult {
  std::vector<std::string> paths;
  std::vector<std::string> incomplete;
};

WalkResult Walk(const std::string& root) {
  DirectoryWalker walker{FsPath(root)};
  WalkResult result;
  for (FsPath path = walker.NextPath(); !path.empty();
       path = walker.NextPath()) {
    result.paths.push_back(path.bytes());
  }
  // Read only after the loop: directories are added as the walk meets them, so an earlier look
  // could miss some.
  for (const FsPath& path : walker.IncompleteDirectories()) {
    result.incomplete.push_back(path.bytes());
  }
  EXPECT_TRUE(walker.NextPath().empty()) << "a finished walk stays finished";
  return result;
}

// The walk's result written as NUL-separated pieces, an empty piece between
// the paths and the incomplete directories.
std::string Encode(const WalkResult& result) {
  std::string text;
  for (const std::string& path : result.paths) text += path + '\0';
  text += '\0';
  for (const std::string& path : result.incomplete) text += path + '\0';
  return text;
}

WalkResult Decode(const std::string& text) {
  WalkResult result;
  // The explicit length keeps both NULs; a bare literal would end at the first one, and the empty
  // string matches at 0.
  const size_t gap = text.find(std::string("\0\0", 2));
  // Without paths the text starts with the empty piece, so it splits at 0. Otherwise the double
  // NUL is the last path's terminator followed by the empty piece: for a, NUL, NUL, b, NUL the gap
  // is 1 and the split 2, leaving a with its NUL before the split and b with its NUL after it.
  const size_t split =
      text.compare(0, 1, std::string("\0", 1)) == 0 ? 0 : gap + 1;
  result.paths = fstest::SplitNul(text.substr(0, split));
  result.incomplete = fstest::SplitNul(text.substr(split + 1));
  return result;
}

std::vector<std::string> Prefixed(const std::string& root,
                                  const std::vector<std::string>& names) {
  std::vector<std::string> paths;
  for (const std::string& name : names) paths.push_back(root + "/" + name);
  return paths;
}

// The order the walk must produce, from plain opendir/readdir/stat by path:
// a directory's non-directories in listing order, then its subdirectories,
// last found first; directories already on the chain from the root skipped.
std::vector<std::string> ExpectedOrder(const std::string& root) {
  struct Pending {
    std::string path;
    std::vector<std::pair<dev_t, ino_t>> chain;
  };
  std::vector<std::string> order;
  std::vector<Pending> stack = {{root, {}}};
  while (!stack.empty()) {
    Pending top = std::move(stack.back());
    stack.pop_back();
    struct stat self;
    if (stat(top.path.c_str(), &self) != 0) continue;
    // The directory joins its own chain before its entries are examined, so a link to itself is
    // skipped like one to an ancestor.
    top.chain.emplace_back(self.st_dev, self.st_ino);
    DIR* dir = opendir(top.path.c_str());
    if (dir == nullptr) continue;
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string full = top.path + "/" + name;
      struct stat status;
      // A failed stat counts as a non-directory, matching the walker, whose zeroed status has no
      // directory bits. Dangling links are therefore handed out.
      if (stat(full.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        order.push_back(full);
      } else if (std::find(top.chain.begin(), top.chain.end(),
                           std::make_pair(status.st_dev, status.st_ino)) ==
                 top.chain.end()) {
        // Each pending directory carries its own copy of the chain. Only ancestors are barred, so
        // one directory may be read twice by different routes, as dir and link_to_dir are.
        stack.push_back({full, top.chain});
      }
    }
    closedir(dir);
  }
  return order;
}

class WalkFixtureTest : public ::testing::Test {
 protected:
  // The names .hidden and ... catch a filter that drops more than the two dot entries. The links
  // loop and self lead back to the root and must not be entered, while link_to_dir must be. The
  // empty directory adds no path, and the fifo and the dangling link are handed out like files.
  void SetUp() override {
    root_ = tmp_ / "root";
    MakeDirectory(root_);
    MakeFile(root_ + "/a.txt", "a");
    MakeFile(root_ + "/.hidden", "h");
    MakeFile(root_ + "/...", "dots");
    MakeDirectory(root_ + "/dir");
    MakeFile(root_ + "/dir/b.txt", "b");
    MakeSymlink("..", root_ + "/dir/loop");
    MakeDirectory(root_ + "/dir/...");
    MakeFile(root_ + "/dir/.../c.txt", "c");
    MakeDirectory(root_ + "/empty");
    MakeSymlink("a.txt", root_ + "/link_to_file");
    MakeSymlink("dir", root_ + "/link_to_dir");
    MakeSymlink("missing", root_ + "/dangling");
    MakeSymlink(".", root_ + "/self");
    ASSERT_EQ(mkfifo((root_ + "/fifo").c_str(), 0644), 0);
  }

  TempDir tmp_;
  std::string root_;
};

TEST_F(WalkFixtureTest, HandsOutEveryNonDirectoryOnceInWalkOrder) {
  const WalkResult result = Walk(root_);
  EXPECT_THAT(result.paths,
              UnorderedElementsAreArray(Prefixed(
                  root_, {"a.txt", ".hidden", "...", "link_to_file", "dangling",
                          "fifo", "dir/b.txt", "dir/.../c.txt",
                          "link_to_dir/b.txt", "link_to_dir/.../c.txt"})));
  // The check above accepts any order; this one pins it. It relies on the unchanged tree listing
  // in the same order both times.
  EXPECT_EQ(result.paths, ExpectedOrder(root_));
  EXPECT_THAT(result.incomplete, IsEmpty());
}

TEST_F(WalkFixtureTest, RootSpellings) {
  struct Row {
    std::string root;
    std::string prefix;
  };
  const std::vector<Row> rows = {
      {root_, root_ + "/"},
      {root_ + "/", root_ + "/"},
      {root_ + "///", root_ + "/"},
      {root_ + "/.", root_ + "/./"},
  };
  const std::vector<std::string> plain = Walk(root_).paths;
  for (const Row& row : rows) {
    const std::vector<std::string> paths = Walk(row.root).paths;
    ASSERT_EQ(paths.size(), plain.size()) << row.root;
    for (size_t i = 0; i < paths.size(); ++i) {
      // Swaps the plain root for the expected prefix: with root_ as /t/root, the path
      // /t/root/a.txt is cut at 8 to a.txt, and the row ending in /. expects /t/root/./a.txt.
      EXPECT_EQ(paths[i], row.prefix + plain[i].substr(root_.size() + 1))
          << row.root;
    }
  }
}

TEST_F(WalkFixtureTest, RelativeRootsGiveRelativePaths) {
  const fstest::ChildResult child = fstest::RunInChild([&](int out) {
    // Done in the child because the working directory belongs to the whole process.
    if (chdir(root_.c_str()) != 0) return 3;
    fstest::WriteAllTo(out, Encode(Walk(".")));
    return 0;
  });
  ASSERT_EQ(child.exit_code, 0);
  const WalkResult result = Decode(child.output);
  std::vector<std::string> expected;
  for (const std::string& path : Walk(root_).paths) {
    // A root of "." must leave no "./" in front of the names, unlike the /. spelling above, which
    // stays in the path.
    expected.push_back(path.substr(root_.size() + 1));
  }
  EXPECT_EQ(result.paths, expected);
}

TEST_F(WalkFixtureTest, ListDirectoryEntriesIncludesDotsAndStatuses) {
  std::vector<WalkEntry> entries;
  bool complete = false;
  ASSERT_TRUE(ListDirectoryEntries(FsPath(root_), &entries, &complete));
  EXPECT_TRUE(complete);
  std::set<std::string> names;
  for (const WalkEntry& entry : entries) {
    names.insert(entry.name.bytes());
    const std::string& name = entry.name.bytes();
    const mode_t type = entry.status.st_mode & S_IFMT;
    if (name == "dangling") {
      EXPECT_EQ(entry.status.st_mode, 0u);
      EXPECT_EQ(entry.status.st_ino, 0u);
    } else if (name == "fifo") {
      EXPECT_EQ(type, static_cast<mode_t>(S_IFIFO));
    } else if (name == "link_to_dir" || name == "." || name == "..") {
      EXPECT_TRUE(IsDirectoryStatus(entry.status)) << name;
    } else if (name == "link_to_file") {
      EXPECT_EQ(type, static_cast<mode_t>(S_IFREG));
    }
  }
  EXPECT_THAT(names, ElementsAre(".", "..", "...", ".hidden", "a.txt",
                                 "dangling", "dir", "empty", "fifo",
                                 "link_to_dir", "link_to_file", "self"));

  // Leaves stale entries in the vector, and complete is still true from the first call, so the
  // checks below show that a failed open resets both.
  entries.resize(3);
  EXPECT_FALSE(
      ListDirectoryEntries(FsPath(root_ + "/missing"), &entries, &complete));
  EXPECT_THAT(entries, IsEmpty());
  EXPECT_FALSE(complete);
}

TEST(DirectoryWalkerTest, UnopenableRootIsReported) {
  TempDir tmp;
  MakeFile(tmp / "file", "x");
  // The second root exists but is no directory, so opening it with O_DIRECTORY fails just as for
  // the missing one.
  for (const std::string& root : {tmp / "missing", tmp / "file"}) {
    const WalkResult result = Walk(root);
    EXPECT_THAT(result.paths, IsEmpty()) << root;
    EXPECT_THAT(result.incomplete, ElementsAre(root));
  }
}

TEST(DirectoryWalkerTest, PermissionGapsAsUnprivilegedUser) {
  // Root passes permission checks regardless of mode bits, so the child must drop to nobody; any
  // other user can run the test as is.
  if (geteuid() == 0 && !fstest::CanBecomeNobody()) {
    GTEST_SKIP() << "root without a nobody account to drop to";
  }
  TempDir tmp;
  const std::string root = tmp / "root";
  MakeDirectory(root);
  MakeFile(root + "/ok.txt", "ok");
  MakeDirectory(root + "/locked");
  MakeFile(root + "/locked/secret", "s");
  MakeDirectory(root + "/locked/below");
  MakeFile(root + "/locked/below/deeper", "d");
  chmod((root + "/locked").c_str(), 0);
  // Readable without search permission: names list, their status fails.
  MakeDirectory(root + "/listonly");
  MakeFile(root + "/listonly/g", "g");
  MakeDirectory(root + "/listonly/h");
  chmod((root + "/listonly").c_str(), 0444);
  const fstest::ChildResult child = fstest::RunInChild([&](int out) {
    if (geteuid() == 0 && !fstest::BecomeNobody()) return 3;
    const WalkResult result = Walk(root);
    std::string contents;
    // The file must be unreadable here; if it can be read, the modes are not in force and the
    // walk's result would prove nothing.
    if (ReadWholeFile(FsPath(root + "/listonly/g"), &contents)) return 4;
    fstest::WriteAllTo(out, Encode(result));
    return 0;
  });
  ASSERT_EQ(child.exit_code, 0);
  const WalkResult result = Decode(child.output);
  // h is a directory, but its status cannot be had without search permission, so it is handed out
  // as a file. The listing of listonly itself succeeds, so only locked is incomplete; what lies
  // below locked is never met.
  EXPECT_THAT(result.paths, UnorderedElementsAreArray(Prefixed(
                                root, {"ok.txt", "listonly/g", "listonly/h"})));
  EXPECT_THAT(result.incomplete, ElementsAre(root + "/locked"));
}

TEST(DirectoryWalkerTest, TreeDeeperThanPathMax) {
  TempDir tmp;
  const std::string name(200, 'd');
  // Each level adds a slash and 200 bytes: 12 levels make 2412, and all 25 make 5025, past Linux's
  // PATH_MAX of 4096.
  const std::string middle = fstest::MakeDeepChain(tmp.path(), name, 12);
  fstest::MakeFileDeep(middle + "/middle.txt", "middle");
  const std::string deep = fstest::MakeDeepChain(middle, name, 13);
  ASSERT_GT(deep.size(), static_cast<size_t>(PATH_MAX));
  fstest::MakeFileDeep(deep + "/leaf.txt", "leaf contents");

  const WalkResult result = Walk(tmp.path());
  EXPECT_THAT(result.paths,
              ElementsAre(middle + "/middle.txt", deep + "/leaf.txt"));
  EXPECT_THAT(result.incomplete, IsEmpty());

  std::string contents;
  ASSERT_TRUE(ReadWholeFile(FsPath(deep + "/leaf.txt"), &contents));
  EXPECT_EQ(contents, "leaf contents");
  std::vector<WalkEntry> entries;
  ASSERT_TRUE(ListDirectoryEntries(FsPath(deep), &entries));
  EXPECT_EQ(entries.size(), 3u);
  const WalkResult from_deep_root = Walk(middle);
  EXPECT_THAT(from_deep_root.paths,
              ElementsAre(middle + "/middle.txt", deep + "/leaf.txt"));
}

TEST(DirectoryWalkerTest, CompletesWithThirtyTwoOpenFiles) {
  TempDir tmp;
  const std::string root = tmp / "root";
  MakeDirectory(root);
  std::set<std::string> expected;
  // Wide: many pending siblings at once, each with a small subtree.
  for (int i = 0; i < 60; ++i) {
    const std::string sibling = root + "/s" + std::to_string(i);
    MakeDirectory(sibling);
    MakeDirectory(sibling + "/x");
    MakeDirectory(sibling + "/x/y");
    MakeFile(sibling + "/x/y/f", "f");
    expected.insert(sibling + "/x/y/f");
  }
  // Deep: a chain past PATH_MAX with a file at every level.
  std::string level = root;
  // Forty levels of 121 bytes add 4840 to the path.
  for (int i = 0; i < 40; ++i) {
    level = fstest::MakeDeepChain(level, std::string(120, 'c'), 1);
    fstest::MakeFileDeep(level + "/f", "f");
    expected.insert(level + "/f");
  }
  const fstest::ChildResult child = fstest::RunInChild([&](int out) {
    // The 60 pending siblings outnumber the descriptors allowed, so a walk holding one for each
    // would fail. The walker keeps at most eight streams and opens by full path once no ancestor's
    // stream is left.
    const rlimit limit = {32, 32};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
    fstest::WriteAllTo(out, Encode(Walk(root)));
    return 0;
  });
  ASSERT_EQ(child.exit_code, 0);
  const WalkResult result = Decode(child.output);
  EXPECT_THAT(result.paths, UnorderedElementsAreArray(expected));
  EXPECT_THAT(result.incomplete, IsEmpty());
}

TEST(DirectoryWalkerTest, ListingThatFailsPartWayIsReported) {
  if (fstest::RunProgram({"strace", "-V"}).exit_code != 0) {
    GTEST_SKIP() << "strace is not available";
  }
  TempDir tmp;
  const std::string root = tmp / "root";
  MakeDirectory(root);
  // Far more entries than one getdents64 call returns.
  for (int i = 0; i < 3000; ++i) {
    MakeFile(root + "/" + std::string(100, 'f') + std::to_string(i), "");
  }
  const std::string log = tmp / "strace.log";
  // The first getdents64 call succeeds and the second fails with EIO, so the walk gets some
  // entries before the error.
  const fstest::ChildResult child = fstest::RunProgram(
      {"strace", "-o", log, "-E", fstest::kNoLeakCheckUnderTrace, "-e",
       "trace=getdents64", "-e", "inject=getdents64:error=EIO:when=2",
       FILES_TEST_HELPER, "walk", root});
  ASSERT_EQ(child.exit_code, 0);
  // Confirms that the error really was injected.
  ASSERT_NE(fstest::FileContents(log).find("(INJECTED)"), std::string::npos);
  const WalkResult result = Decode(child.output);
  EXPECT_GT(result.paths.size(), 0u);
  // Entries read before the error are still handed out, and the root is reported as incomplete
  // besides.
  EXPECT_LT(result.paths.size(), 3000u);
  EXPECT_THAT(result.incomplete, ElementsAre(root));
}

}  // namespace
}  // namespace payload

#include "files/tree_walk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "files/file_system.h"
#include "files/readable_file.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/test_tree.h"
#include "testing/walk_listing.h"

namespace payload {
namespace {

using fstest::MakeDirectory;
using fstest::MakeFile;
using fstest::MakeSymlink;
using fstest::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An independent walk: listdir and stat relative to directory descriptors,
// links to directories followed unless their directory is already on the
// chain from the root. Prints the files below the root, then after an empty
// piece the directories that could not be listed ("." for the root), each
// sorted by bytes and ending in a NUL.
constexpr char kOracle[] = R"(
import os, stat, sys
root = os.fsencode(sys.argv[1])
files, incomplete = [], []
def visit(fd, rel, chain):
    try:
        names = [os.fsencode(n) for n in os.listdir(fd)]
    except OSError:
        incomplete.append(rel or b".")
        return
    for name in names:
        path = rel + b"/" + name if rel else name
        try:
            st = os.stat(name, dir_fd=fd)
        except OSError:
            st = None
        if st is None or not stat.S_ISDIR(st.st_mode):
            files.append(path)
            continue
        key = (st.st_dev, st.st_ino)
        if key in chain:
            continue
        try:
            sub = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        except OSError:
            incomplete.append(path)
            continue
        try:
            visit(sub, path, chain | {key})
        finally:
            os.close(sub)
try:
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
except OSError:
    incomplete.append(b".")
else:
    st = os.fstat(fd)
    visit(fd, b"", frozenset({(st.st_dev, st.st_ino)}))
    os.close(fd)
out = b"".join(p + b"\0" for p in sorted(files)) + b"\0"
out += b"".join(p + b"\0" for p in sorted(incomplete))
sys.stdout.buffer.write(out)
)";

std::string OracleWalk(const std::string& root) {
  // The configured interpreter may lie where an unprivileged user cannot
  // reach it.
  const char* python =
      access(PAYLOAD_PYTHON3, X_OK) == 0 ? PAYLOAD_PYTHON3 : "/usr/bin/python3";
  const fstest::ChildResult run =
      fstest::RunProgram({python, "-c", kOracle, root});
  return run.exit_code == 0 ? run.output : "oracle failed";
}

// Our walk in the same form, in the order the walk gives (never sorted
// here: the walk promises byte order).
std::string OurWalk(const std::string& root, unsigned workers) {
  const UniqueFd fd =
      fstest::ValueOrDefault(OpenPath(FsPath(root), O_PATH | O_DIRECTORY));
  return fstest::WalkListing(WalkTree(fd.get(), {.workers = workers}));
}

// What a real tree holds: many directories, hidden names, links to files
// and directories, dangling links, cycles, special files.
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
  MakeDirectory(root + "/dir");
  MakeDirectory(root + "/dir/...");
  MakeFile(root + "/dir/.../c.txt", "c");
}

// Names whose byte order differs from the order of a directory's listing
// and from the order of names alone: "a.b/x" sorts before "a/z", which
// sorts before "a0"; bytes of 0x80 and above sort last.
void MakeOrderTree(const std::string& root) {
  MakeDirectory(root);
  for (const char* dir : {"a", "a.b", "A", "\xff", "b c"}) {
    MakeDirectory(root + "/" + dir);
  }
  for (const char* file : {"a.txt", "a/z", "a0", "a.b/x", "A/y", "\xff/\x80",
                           "\x7f", "b", "b c/d", "b-"}) {
    MakeFile(root + "/" + file, "x");
  }
}

// A chain past PATH_MAX with a file at every level, and many siblings
// pending at once, each with a small subtree.
void MakeDeepAndWideTree(const std::string& root) {
  MakeDirectory(root);
  for (int i = 0; i < 60; ++i) {
    const std::string sibling = root + "/s" + std::to_string(i);
    MakeDirectory(sibling);
    MakeDirectory(sibling + "/x");
    MakeDirectory(sibling + "/x/y");
    MakeFile(sibling + "/x/y/f", "f");
  }
  std::string level = root;
  for (int i = 0; i < 40; ++i) {
    level = fstest::MakeDeepChain(level, std::string(120, 'c'), 1);
    fstest::MakeFileDeep(level + "/f", "f");
  }
  ASSERT_GT(level.size(), static_cast<size_t>(PATH_MAX));
}

// Directories without read or search permission, for an unprivileged walk.
void MakePermissionGaps(const std::string& root) {
  MakeMixedTree(root);
  MakeDirectory(root + "/locked");
  MakeFile(root + "/locked/secret", "s");
  MakeDirectory(root + "/locked/below");
  chmod((root + "/locked").c_str(), 0);
  // Readable without search permission: names list, their status fails.
  MakeDirectory(root + "/listonly");
  MakeFile(root + "/listonly/g", "g");
  MakeDirectory(root + "/listonly/h");
  chmod((root + "/listonly").c_str(), 0444);
}

// The walk finds what the oracle finds, in byte order, on any number of
// workers, within any open-file limit and with permission gaps.
TEST(WalkTreeTest, MatchesAnIndependentWalk) {
  struct Row {
    const char* label;
    std::function<void(const std::string&)> make;
    unsigned workers;
    rlim_t open_files;  // 0: unchanged
    bool as_nobody;
  };
  const Row rows[] = {
      {"mixed tree, one worker", MakeMixedTree, 1, 0, false},
      {"mixed tree, two workers", MakeMixedTree, 2, 0, false},
      {"mixed tree, fifteen workers", MakeMixedTree, 15, 0, false},
      {"byte order of names", MakeOrderTree, 3, 0, false},
      {"deep and wide, 32 open files", MakeDeepAndWideTree, 8, 32, false},
      {"deep and wide, 16 open files", MakeDeepAndWideTree, 1, 16, false},
      {"permission gaps, unprivileged", MakePermissionGaps, 8, 0, true},
      {"missing root", [](const std::string&) {}, 4, 0, false},
      {"root is a file", [](const std::string& r) { MakeFile(r, "x"); }, 4, 0,
       false},
  };
  for (const Row& row : rows) {
    if (row.as_nobody && !fstest::CanBecomeNobody()) continue;
    TempDir tmp;
    const std::string root = tmp / "root";
    row.make(root);
    const fstest::ChildResult child = fstest::RunInChild([&](int out) {
      if (row.as_nobody && !fstest::BecomeNobody()) return 3;
      const std::string expected = OracleWalk(root);
      if (row.open_files != 0) {
        const rlimit limit = {row.open_files, row.open_files};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 4;
      }
      const std::string got = OurWalk(root, row.workers);
      fstest::WriteAllTo(
          out, got == expected ? "same" : got + "\n--- expected\n" + expected);
      return 0;
    });
    ASSERT_EQ(child.exit_code, 0) << row.label;
    EXPECT_EQ(child.output, "same") << row.label;
  }
}

// Started with all but a few descriptors taken, the walk waits for its
// own to close rather than leave a directory out, on any number of
// workers; a tree deeper than PATH_MAX needs two at once. With none free,
// the run fails (EMFILE) and nothing is taken for unreadable.
TEST(WalkTreeTest, FewFreeDescriptors) {
  struct Row {
    const char* label;
    std::function<void(const std::string&)> make;
    unsigned workers;
    int free;
    bool complete;
  };
  const Row rows[] = {
      {"mixed tree, one free, one worker", MakeMixedTree, 1, 1, true},
      {"mixed tree, one free, eight workers", MakeMixedTree, 8, 1, true},
      {"mixed tree, two free, eight workers", MakeMixedTree, 8, 2, true},
      {"deep and wide, two free, eight workers", MakeDeepAndWideTree, 8, 2,
       true},
      {"mixed tree, none free", MakeMixedTree, 8, 0, false},
  };
  for (const Row& row : rows) {
#ifdef PAYLOAD_TEST_EMULATOR
    // The emulator opens descriptors of its own for a moment while threads
    // start, so one of the few left free may be its: such rows run
    // natively.
    if (row.free > 0 && row.free <= 2 && row.workers > 1) continue;
#endif
    TempDir tmp;
    const std::string root = tmp / "root";
    row.make(root);
    const std::string expected = OracleWalk(root);
    const fstest::ChildResult child = fstest::RunInChild([&](int out) {
      const UniqueFd fd =
          fstest::ValueOrDefault(OpenPath(FsPath(root), O_PATH | O_DIRECTORY));
      if (!fstest::LeaveFreeDescriptors(row.free)) return 4;
      DescriptorWaits waits;
      const std::string got = fstest::WalkListing(
          WalkTree(fd.get(), {.workers = row.workers, .waits = &waits}));
      fstest::WriteAllTo(out, waits.failure() != 0
                                  ? "failed: " + std::to_string(waits.failure())
                              : got == expected
                                  ? "same"
                                  : got + "\n--- expected\n" + expected);
      return 0;
    });
    ASSERT_EQ(child.exit_code, 0) << row.label;
    EXPECT_EQ(child.output, row.complete ? std::string("same")
                                         : "failed: " + std::to_string(EMFILE))
        << row.label;
  }
}

// Directories the listing types are entered without a status of their own:
// a file system mounted on one is walked, and a bind mount of the root below
// itself is recognised as a cycle once opened.
TEST(WalkTreeTest, MountPointsAndBindMountCycles) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  TempDir tmp;
  const std::string root = tmp / "root";
  MakeOrderTree(root);
  MakeDirectory(root + "/m");
  MakeFile(root + "/m/covered", "c");
  // The loop after a directory that shows its parent searchable.
  MakeDirectory(root + "/c");
  MakeDirectory(root + "/c/a");
  MakeDirectory(root + "/c/loop");
  const fstest::ChildResult child = fstest::RunInChild([&](int out) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", (root + "/m").c_str(), "tmpfs", 0, "size=1m") != 0 ||
        mount(root.c_str(), (root + "/c/loop").c_str(), nullptr, MS_BIND,
              nullptr) != 0) {
      return 5;
    }
    MakeDirectory(root + "/m/sub");
    MakeFile(root + "/m/sub/y", "y");
    MakeFile(root + "/m/x", "x");
    const std::string expected = OracleWalk(root);
    if (expected.find("m/sub/y") == std::string::npos ||
        expected.find("covered") != std::string::npos ||
        expected.find("loop/") != std::string::npos) {
      return 6;
    }
    const std::string got = OurWalk(root, 4);
    fstest::WriteAllTo(
        out, got == expected ? "same" : got + "\n--- expected\n" + expected);
    return 0;
  });
  if (child.exit_code == 5) GTEST_SKIP() << "cannot mount here";
  ASSERT_EQ(child.exit_code, 0);
  EXPECT_EQ(child.output, "same");
}

// Files of a marked identity are told apart under every name, linked or
// hard-linked; every other file is known not to be one.
TEST(WalkTreeTest, MarkedFilesUnderEveryName) {
  TempDir tmp;
  const std::string root = tmp / "root";
  MakeOrderTree(root);
  MakeFile(root + "/marked", "m");
  ASSERT_EQ(link((root + "/marked").c_str(), (root + "/a/hard").c_str()), 0);
  MakeSymlink("../marked", root + "/a.b/alias");
  MakeFile(root + "/copy", "m");
  struct stat status;
  ASSERT_EQ(stat((root + "/marked").c_str(), &status), 0);
  const UniqueFd fd =
      fstest::ValueOrDefault(OpenPath(FsPath(root), O_PATH | O_DIRECTORY));
  const WalkedTree tree =
      WalkTree(fd.get(), {.workers = 3, .marked = {IdentityOf(status)}});
  std::vector<std::string> marked;
  for (size_t i = 0; i < tree.file_count(); ++i) {
    if (tree.file_may_be_marked(i)) marked.push_back(tree.FilePath(i).bytes());
  }
  EXPECT_THAT(marked, ElementsAre("a.b/alias", "a/hard", "marked"));
}

// Each file's listed type, mark and name's UTF-8 are its own: setting one
// leaves the others, whatever the name's place.
TEST(WalkTreeTest, ListedTypeMarkAndUtf8NameKeptApart) {
  TempDir tmp;
  const std::string root = tmp / "root";
  fstest::MakeDirectory(root);
  MakeFile(root + "/plain", "p");
  MakeFile(root + "/marked", "m");
  MakeFile(root + "/\xff", "x");
  ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0644), 0);
  MakeSymlink("marked", root + "/link");
  struct stat status;
  ASSERT_EQ(stat((root + "/marked").c_str(), &status), 0);
  const UniqueFd fd =
      fstest::ValueOrDefault(OpenPath(FsPath(root), O_PATH | O_DIRECTORY));
  const WalkedTree tree = WalkTree(fd.get(), {.marked = {IdentityOf(status)}});
  struct Row {
    std::string path;
    bool listed_regular;
    bool may_be_marked;
    bool utf8;
  };
  // The temporary directory gives full reads and lists inode numbers.
  const Row expected[] = {
      {"fifo", false, false, true}, {"link", false, true, true},
      {"marked", true, true, true}, {"plain", true, false, true},
      {"\xff", true, false, false},
  };
  ASSERT_EQ(tree.file_count(), std::size(expected));
  for (size_t i = 0; i < tree.file_count(); ++i) {
    const Row& row = expected[i];
    ASSERT_EQ(tree.FilePath(i).bytes(), row.path);
    EXPECT_EQ(tree.file_listed_regular(i), row.listed_regular) << row.path;
    EXPECT_EQ(tree.file_may_be_marked(i), row.may_be_marked) << row.path;
    EXPECT_EQ(tree.HasUtf8Path(i), row.utf8) << row.path;
  }
}

// When no thread can be started, the calling thread walks alone.
TEST(WalkTreeTest, RefusedThreadsLeaveTheCallingThread) {
  if (!fstest::CanBecomeNobody()) GTEST_SKIP() << "needs to become nobody";
  TempDir tmp;
  const std::string root = tmp / "root";
  MakeMixedTree(root);
  const std::string expected = OracleWalk(root);
  const fstest::ChildResult child = fstest::RunInChild([&](int out) {
    if (!fstest::BecomeNobody()) return 3;
    // This process is one of nobody's; no further one may start.
    const rlimit limit = {1, 1};
    if (setrlimit(RLIMIT_NPROC, &limit) != 0) return 4;
    fstest::WriteAllTo(out, OurWalk(root, 8));
    return 0;
  });
  ASSERT_TRUE(child.exited) << "signal " << child.signal;
  ASSERT_EQ(child.exit_code, 0);
  EXPECT_EQ(child.output, expected);
}

// Excluded entries are left out and told in byte order, an excluded
// directory is never opened: as nobody, one without permissions is not
// found incomplete. A link to a directory is a directory here.
TEST(WalkTreeTest, ExclusionsLeaveOutAndDoNotEnter) {
  if (!fstest::CanBecomeNobody()) GTEST_SKIP() << "needs to become nobody";
  TempDir tmp;
  const std::string root = tmp / "root";
  MakePermissionGaps(root);
  MakeFile(root + "/d7/sub/x.o", "o");
  Result<Exclusions> rules =
      Exclusions::Parse({"locked/", "listonly", "*.o", "/d3/sub/f1",
                         "link_to_dir/", "**/up", "f4"});
  ASSERT_TRUE(rules) << rules.error().message;
  for (const unsigned workers : {1u, 4u}) {
    const fstest::ChildResult child = fstest::RunInChild([&](int out) {
      if (!fstest::BecomeNobody()) return 3;
      const UniqueFd fd =
          fstest::ValueOrDefault(OpenPath(FsPath(root), O_PATH | O_DIRECTORY));
      const WalkedTree tree =
          WalkTree(fd.get(), {.workers = workers, .exclude = &*rules});
      std::string text = fstest::WalkListing(tree);
      for (const WalkedTree::Excluded& excluded : tree.excluded()) {
        text += excluded.path;
        text += excluded.directory ? "/\n" : "\n";
      }
      fstest::WriteAllTo(out, text);
      return 0;
    });
    ASSERT_TRUE(child.exited) << "signal " << child.signal;
    ASSERT_EQ(child.exit_code, 0);
    const size_t gap = child.output.find(std::string("\0\0", 2));
    ASSERT_NE(gap, std::string::npos);
    const std::vector<std::string> files =
        fstest::SplitNul(child.output.substr(0, gap + 1));
    // Five files in each d*/sub, and six more; f4 and d3/sub/f1 left out.
    EXPECT_EQ(files.size(), 40u * 4 - 1 + 6) << workers;
    for (const std::string& file : files) {
      EXPECT_EQ(file.find("locked"), std::string::npos) << file;
      EXPECT_EQ(file.find("f4"), std::string::npos) << file;
      EXPECT_EQ(file.find("/up"), std::string::npos) << file;
      EXPECT_NE(file, "d3/sub/f1");
    }
    std::vector<std::string> excluded;
    const std::string tail = child.output.substr(gap + 2);
    // The incomplete directories: none, for the locked ones were not
    // entered.
    ASSERT_FALSE(tail.empty());
    EXPECT_NE(tail[0], '\0') << "an incomplete directory";
    for (size_t at = 0; at < tail.size();) {
      const size_t end = tail.find('\n', at);
      excluded.push_back(tail.substr(at, end - at));
      at = end + 1;
    }
    EXPECT_TRUE(std::is_sorted(excluded.begin(), excluded.end())) << workers;
    EXPECT_EQ(excluded.size(), 40u * 2 + 5) << workers;
    for (const char* path :
         {"d3/sub/f1", "d7/sub/x.o", "link_to_dir/", "listonly/", "locked/",
          "d0/sub/up/", "d0/sub/f4"}) {
      EXPECT_NE(std::find(excluded.begin(), excluded.end(), path),
                excluded.end())
          << path << " " << workers;
    }
  }
}

TEST(WalkTreeTest, ListingThatFailsPartWayIsReported) {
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
  const fstest::ChildResult child = fstest::RunProgram(
      {"strace", "-o", log, "-E", fstest::kNoLeakCheckUnderTrace, "-e",
       "trace=getdents64", "-e", "inject=getdents64:error=EIO:when=2",
       FILES_TEST_HELPER, "walk", root, "1"});
  ASSERT_EQ(child.exit_code, 0);
  ASSERT_NE(fstest::FileContents(log).find("(INJECTED)"), std::string::npos);
  const size_t gap = child.output.find(std::string("\0\0", 2));
  ASSERT_NE(gap, std::string::npos);
  const std::vector<std::string> files =
      fstest::SplitNul(child.output.substr(0, gap + 1));
  EXPECT_GT(files.size(), 0u);
  EXPECT_LT(files.size(), 3000u);
  EXPECT_THAT(fstest::SplitNul(child.output.substr(gap + 2)), ElementsAre("."));
}

std::string ReadAll(std::optional<ReadableFile> file) {
  if (!file) return "(not opened)";
  std::string contents;
  char buffer[4096];
  for (Result<size_t> n = 0; (n = file->Read(buffer, sizeof buffer)) && *n;) {
    contents.append(buffer, *n);
  }
  return contents;
}

// Files open relative to their directories on every worker, past PATH_MAX
// and within a small open-file limit; a parent step below the root refuses
// a file, one above the root does not.
TEST(WalkedFileOpenerTest, OpensEveryFileBelowTheRootOnly) {
  TempDir tmp;
  const std::string above = tmp / "...";
  MakeDirectory(above);
  const std::string root = above + "/t";
  MakeDeepAndWideTree(root);
  MakeFile(root + "/...", "refused");
  MakeDirectory(root + "/. .");
  MakeFile(root + "/. ./below", "refused");
  MakeFile(root + "/..x", "kept");
  const fstest::ChildResult child = fstest::RunInChild([&](int out) {
    const rlimit limit = {16, 16};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 4;
    const UniqueFd fd =
        fstest::ValueOrDefault(OpenPath(FsPath(root), O_PATH | O_DIRECTORY));
    const WalkedTree tree = WalkTree(fd.get(), {.workers = 2});
    DescriptorWaits waits;
    WalkedFileOpener opener(tree, fd.get(), 2, &waits);
    std::string report;
    for (size_t i = 0; i < tree.file_count(); ++i) {
      std::optional<ReadableFile> file =
          fstest::ValueOrNone(opener.Open(i, i % 2));
      report.append(tree.FilePath(i).bytes(), 0, 12);
      report += '=';
      report += file ? ReadAll(std::move(file)) : "refused";
      report += '\n';
    }
    fstest::WriteAllTo(out, report);
    return 0;
  });
  ASSERT_EQ(child.exit_code, 0);
  std::string expected = ". ./below=refused\n...=refused\n..x=kept\n";
  // The chain's 40 files, named by the first 12 bytes of their paths, then
  // the 60 siblings' files.
  for (int i = 0; i < 40; ++i) expected += std::string(12, 'c') + "=f\n";
  std::vector<std::string> siblings;
  for (int i = 0; i < 60; ++i) {
    std::string name = "s";
    name += std::to_string(i);
    siblings.push_back(name);
  }
  std::sort(siblings.begin(), siblings.end());
  for (const std::string& s : siblings) {
    expected += (s + "/x/y/f").substr(0, 12) + "=f\n";
  }
  EXPECT_EQ(child.output, expected);
}

// A file that cannot be opened gives the errno behind it and its path below
// the root: a parent step, a file gone since the walk, a directory gone.
TEST(WalkedFileOpenerTest, FailuresCarryTheirErrno) {
  TempDir tmp;
  const std::string root = tmp / "root";
  MakeDirectory(root);
  MakeDirectory(root + "/. ..");
  MakeFile(root + "/. ../below", "refused");
  MakeFile(root + "/gone", "x");
  MakeDirectory(root + "/sub");
  MakeFile(root + "/sub/f", "x");
  MakeFile(root + "/kept", "x");
  const UniqueFd fd =
      fstest::ValueOrDefault(OpenPath(FsPath(root), O_PATH | O_DIRECTORY));
  ASSERT_TRUE(fd.valid());
  const WalkedTree tree = WalkTree(fd.get(), {.workers = 1});
  ASSERT_EQ(unlink((root + "/gone").c_str()), 0);
  ASSERT_EQ(unlink((root + "/sub/f").c_str()), 0);
  ASSERT_EQ(rmdir((root + "/sub").c_str()), 0);
  DescriptorWaits waits;
  WalkedFileOpener opener(tree, fd.get(), 1, &waits);
  std::string report;
  for (size_t i = 0; i < tree.file_count(); ++i) {
    errno = 0;
    const Result<ReadableFile> file = opener.Open(i, 0);
    errno = 0;
    report += tree.FilePath(i).bytes() + " ";
    report +=
        file ? "ok"
             : std::to_string(file.error().code) + " " + file.error().message;
    report += '\n';
  }
  const auto line = [](const std::string& path, int code) {
    std::string text = path;
    text.append(" ").append(std::to_string(code)).append(" ").append(path);
    return text + ": " + std::strerror(code) + "\n";
  };
  EXPECT_EQ(report, line(". ../below", EPERM) + line("gone", ENOENT) +
                        "kept ok\n" + line("sub/f", ENOENT));
}

// A worker that went down through a link to a directory must not climb
// back by parent steps: they lead to the link target's parent, where a
// directory of the same name holds something else.
TEST(WalkedFileOpenerTest, ParentStepsOutOfALinkAreNotTrusted) {
  TempDir tmp;
  const std::string root = tmp / "root";
  MakeDirectory(root);
  MakeDirectory(root + "/x");
  MakeDirectory(root + "/x/y");
  MakeFile(root + "/x/y/f", "through the link");
  MakeDirectory(root + "/x/b");
  MakeFile(root + "/x/b/f", "wrong");
  MakeSymlink("x/y", root + "/a");
  MakeDirectory(root + "/b");
  MakeFile(root + "/b/f", "right");
  const UniqueFd fd =
      fstest::ValueOrDefault(OpenPath(FsPath(root), O_PATH | O_DIRECTORY));
  const WalkedTree tree = WalkTree(fd.get(), {.workers = 1});
  DescriptorWaits waits;
  WalkedFileOpener opener(tree, fd.get(), 1, &waits);
  std::vector<std::string> read;
  for (size_t i = 0; i < tree.file_count(); ++i) {
    read.push_back(tree.FilePath(i).bytes() + "=" +
                   ReadAll(fstest::ValueOrNone(opener.Open(i, 0))));
  }
  EXPECT_THAT(read, ElementsAre("a/f=through the link", "b/f=right",
                                "x/b/f=wrong", "x/y/f=through the link"));
}

TEST(WalkTreeTest, StoppedWalkReadsNoFurther) {
  TempDir tmp;
  const std::string root = tmp / "root";
  MakeMixedTree(root);
  const UniqueFd fd =
      fstest::ValueOrDefault(OpenPath(FsPath(root), O_PATH | O_DIRECTORY));
  std::atomic<bool> stop{false};
  EXPECT_GT(WalkTree(fd.get(), {.workers = 4, .stop = &stop}).file_count(),
            200u);
  stop = true;
  EXPECT_EQ(WalkTree(fd.get(), {.workers = 4, .stop = &stop}).file_count(), 0u);
}

TEST(WalkTreeTest, EmptyRootHasNoFiles) {
  TempDir tmp;
  const UniqueFd fd = fstest::ValueOrDefault(
      OpenPath(FsPath(tmp.path()), O_PATH | O_DIRECTORY));
  const WalkedTree tree = WalkTree(fd.get(), {.workers = 4});
  EXPECT_EQ(tree.file_count(), 0u);
  EXPECT_THAT(tree.incomplete_directories(), IsEmpty());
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

/*
 * Checks the file layer against real directories, pipes, mounts and processes rather than mocks.
 * The cases build a small tree in a temporary directory, call the function under test, then look
 * at the result through independent system calls such as lstat and readlink and through a listing
 * that would show a leftover staging file. WriteWholeFileTest runs its cases once per StagingFile
 * value, which reaches the writer through GetParam(). State that belongs to the whole process is
 * either restored in scope (umask, the open-file limit) or changed in a child (working directory,
 * user, mounts). Such children report through exit codes or a pipe, with separate codes for a
 * failed setup and a failed check.
 */
#include "files/file_io.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/test_tree.h"

namespace payload {

// GoogleTest finds this by argument-dependent lookup in the namespace of StagingFile. It therefore
// has to stay outside the unnamed namespace below, where that lookup would miss it and the
// parameter would be printed in a fallback form.
void PrintTo(StagingFile staging, std::ostream* out) {
  *out << (staging == StagingFile::kNamedOnly ? "named" : "unnamed first");
}

namespace {

using fstest::DirectoryNames;
using fstest::FileContents;
using fstest::MakeDirectory;
using fstest::MakeFile;
using fstest::MakeSymlink;
using fstest::TempDir;
using ::testing::ElementsAre;

// The generator is seeded with the size, so two calls with one size give the same bytes and a
// failure can be reproduced. Callers compare such strings with EXPECT_TRUE(a == b), which keeps
// megabytes of binary out of a failure message.
std::string PatternBytes(size_t size) {
  std::string bytes(size, '\0');
  std::mt19937 random(size);
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// lstat reports a symbolic link as itself, so S_ISREG of the result also proves that the path is
// not a link. A path that cannot be examined gives 0, which fails both S_ISREG and S_ISDIR.
mode_t ModeOf(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 ? status.st_mode : 0;
}

// The umask belongs to the process, so a value left behind would change the modes of files made by
// later tests. umask() returns the old mask as it sets the new one, and the destructor puts that
// back even when an ASSERT returns early.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(umask(mask)) {}
  ~ScopedUmask() { umask(previous_); }

 private:
  mode_t previous_;
};

TEST(QueryWorkingDirectoryTest, MatchesProcCwd) {
  FsPath cwd;
  ASSERT_TRUE(QueryWorkingDirectory(&cwd));
  char link[PATH_MAX];
  // readlink adds no terminating NUL, so the string compared below is built from the returned
  // length.
  const ssize_t n = readlink("/proc/self/cwd", link, sizeof link);
  ASSERT_GT(n, 0);
  EXPECT_EQ(cwd.bytes(), std::string(link, static_cast<size_t>(n)));
}

TEST(QueryWorkingDirectoryTest, LongerThanPathMaxFailsAndLeavesPath) {
  TempDir tmp;
  const std::string name(200, 'w');
  // Names of 200 bytes stay within NAME_MAX, while 25 of them with their separators add 5025
  // bytes, more than Linux's PATH_MAX of 4096. The assertion below checks this instead of relying
  // on it.
  const std::string deep = fstest::MakeDeepChain(tmp.path(), name, 25);
  ASSERT_GT(deep.size(), static_cast<size_t>(PATH_MAX));
  // The working directory is shared by the whole process, so it is changed in a child and the
  // parent's stays as it was.
  const fstest::ChildResult child = fstest::RunInChild([&](int out) {
    // chdir with the whole path would fail with ENAMETOOLONG. The directory is opened first
    // through OpenPath and entered by its descriptor.
    const UniqueFd dir =
        fstest::ValueOrDefault(OpenPath(FsPath(deep), O_RDONLY | O_DIRECTORY));
    // Code 3 means that the setup failed and 4 that the query wrongly succeeded, so the parent's
    // message tells the two apart.
    if (!dir.valid() || fchdir(dir.get()) != 0) return 3;
    FsPath cwd("unchanged");
    if (QueryWorkingDirectory(&cwd)) return 4;
    // The child has its own copy of memory, so what became of cwd has to be sent back through the
    // descriptor for the parent to compare.
    fstest::WriteAllTo(out, cwd.bytes());
    return 0;
  });
  ASSERT_EQ(child.exit_code, 0);
  EXPECT_EQ(child.output, "unchanged");
}

TEST(QueryWorkingDirectoryTest, RemovedDirectoryFailsAndLeavesPath) {
  TempDir tmp;
  MakeDirectory(tmp / "gone");
  const fstest::ChildResult child = fstest::RunInChild([&](int) {
    // The order matters: the child must be inside the directory before it is removed. It then has
    // a working directory that no path leads to.
    if (chdir((tmp / "gone").c_str()) != 0 ||
        rmdir((tmp / "gone").c_str()) != 0)
      return 3;
    FsPath cwd("unchanged");
    return !QueryWorkingDirectory(&cwd) && cwd.bytes() == "unchanged" ? 0 : 1;
  });
  EXPECT_EQ(child.exit_code, 0);
}

TEST(EnsureDirectoryTreeTest, Cases) {
  TempDir tmp;
  MakeFile(tmp / "file", "x");
  MakeDirectory(tmp / "real");
  MakeSymlink("real", tmp / "link");
  // With mask 022 a directory requested as 0777 would come out as 0755. The 0700 expected below
  // therefore shows that the new directories are private by request and not through the mask.
  ScopedUmask mask(022);
  struct Row {
    const char* label;
    std::string dir;
    bool expected;
  };
  const std::vector<Row> rows = {
      {"dot", ".", true},
      {"existing", tmp.path(), true},
      {"missing chain", tmp / "x/y/z", true},
      {"trailing separator", tmp / "t/", true},
      {"through a link to a directory", tmp / "link/new", true},
      {"file in the way", tmp / "file/sub", false},
      {"file itself", tmp / "file", false},
  };
  // The rows share one tree and run in order. The failing rows must leave the regular file in
  // place, which is checked after the loop.
  for (const Row& row : rows) {
    EXPECT_EQ(EnsureDirectoryTree(FsPath(row.dir)), row.expected) << row.label;
  }
  EXPECT_EQ(ModeOf(tmp / "x") & 07777, 0700u);
  EXPECT_EQ(ModeOf(tmp / "x/y/z") & 07777, 0700u);
  // The row that went through "link" must have made its directory in the link's target.
  EXPECT_TRUE(S_ISDIR(ModeOf(tmp / "real/new")));
  EXPECT_TRUE(S_ISREG(ModeOf(tmp / "file")));
}

TEST(ReadWholeFileTest, Cases) {
  TempDir tmp;
  // The size is 204817 bytes, and the odd 17 leave a partial last chunk for any chunk size that is
  // a larger power of two.
  const std::string large = PatternBytes(200 * 1024 + 17);
  MakeFile(tmp / "empty", "");
  MakeFile(tmp / "large", large);
  // The file really exists under this name, as does the one below the directory of the same name,
  // so their rows fail because of the path and not because nothing is there.
  MakeFile(tmp / "...", "dots");
  MakeDirectory(tmp / "dots");
  MakeDirectory(tmp / "dots/...");
  MakeFile(tmp / "dots/.../inner", "inner");
  MakeSymlink("large", tmp / "to_large");
  MakeSymlink("missing", tmp / "dangling");
  ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0644), 0);
  struct Row {
    const char* label;
    std::string path;
    bool expected;
    std::string contents;
  };
  // The parent-step row names the same file as the "large" row, so its failure can only come from
  // the ".." in the path. /dev/zero has no end, so a reader that accepted it would never finish.
  const std::vector<Row> rows = {
      {"empty file", tmp / "empty", true, ""},
      {"larger than one chunk", tmp / "large", true, large},
      {"link to file", tmp / "to_large", true, large},
      {"three dots refused", tmp / "...", false, ""},
      {"below three dots refused", tmp / "dots/.../inner", false, ""},
      {"parent step refused", tmp / "dots/../large", false, ""},
      {"dangling link", tmp / "dangling", false, ""},
      {"missing", tmp / "missing", false, ""},
      {"directory", tmp / "dots", false, ""},
      {"device", "/dev/zero", false, ""},
  };
  for (const Row& row : rows) {
    // Starting from a non-empty string shows that a successful read replaces what was there. For
    // the empty file the result must be "" and not "stale".
    std::string contents = "stale";
    EXPECT_EQ(ReadWholeFile(FsPath(row.path), &contents), row.expected)
        << row.label;
    // Contents are compared after a success only; the cases set no expectation for the string
    // after a failed read.
    if (row.expected) {
      EXPECT_TRUE(contents == row.contents) << row.label;
    }
  }
}

// Runs body in a child that the alarm ends, so that an operation that waits
// fails the test instead of hanging it.
fstest::ChildResult RunWithAlarm(const std::function<bool()>& body) {
  return fstest::RunInChild([&](int) {
    // The default action of SIGALRM ends the process, so a body that blocks for 10 seconds shows
    // up as a non-zero child.signal and not as an exit code.
    alarm(10);
    return body() ? 0 : 1;
  });
}

TEST(ReadWholeFileTest, FifoRefusedWithoutWaiting) {
  TempDir tmp;
  ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0644), 0);
  // A plain blocking open of a FIFO for reading waits until a writer appears, and none ever does
  // here. Both ways in are tried, the whole-file read and the open alone.
  const fstest::ChildResult child = RunWithAlarm([&] {
    std::string contents;
    return !ReadWholeFile(FsPath(tmp / "fifo"), &contents) &&
           !fstest::ValueOrNone(ReadableFile::Open(FsPath(tmp / "fifo")))
                .has_value();
  });
  EXPECT_EQ(child.signal, 0) << "the read waited for a writer";
  EXPECT_EQ(child.exit_code, 0);
}

TEST(ReadableFileTest, ChunkedReadsGiveTheWholeFile) {
  TempDir tmp;
  // This gives 196613 bytes. Read in pieces of 4093 that is 48 full buffers (196464 bytes) and a
  // last one of 149, so piece ends do not line up with 64 KiB boundaries.
  const std::string bytes = PatternBytes(3 * 65536 + 5);
  MakeFile(tmp / "f", bytes);
  std::optional<ReadableFile> file =
      fstest::ValueOrNone(ReadableFile::Open(FsPath(tmp / "f")));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->size(), bytes.size());
  std::string read;
  char buffer[4093];
  // Zero marks the end of the file and a negative value an error. The assertion inside stops the
  // test on an error, before n is converted to an unsigned length.
  for (int64_t n; (n = file->Read(buffer, sizeof buffer)) != 0;) {
    ASSERT_GT(n, 0);
    read.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_TRUE(read == bytes);
}

TEST(ReadableFileTest, ReadAt) {
  TempDir tmp;
  const std::string bytes = PatternBytes(10000);
  MakeFile(tmp / "f", bytes);
  std::optional<ReadableFile> file =
      fstest::ValueOrNone(ReadableFile::Open(FsPath(tmp / "f")));
  ASSERT_TRUE(file.has_value());
  struct Row {
    const char* label;
    uint64_t offset;
    size_t size;
    int64_t expected;
  };
  // The file has 10000 bytes. A read of 100 at 9990 is cut to the 10 that remain, and one that
  // starts at or after the end gives 0, not an error. UINT64_MAX cannot be expressed as a signed
  // file offset, so that row expects -1.
  const std::vector<Row> rows = {
      {"start", 0, 100, 100},
      {"middle", 4096, 4096, 4096},
      {"across the end", 9990, 100, 10},
      {"at the end", 10000, 100, 0},
      {"past the end", 20000, 100, 0},
      {"beyond any offset", UINT64_MAX, 100, -1},
  };
  for (const Row& row : rows) {
    // The buffer holds 4096 bytes, the largest size among the rows; a row that asks for more needs
    // a larger buffer.
    char buffer[4096];
    const int64_t n = file->ReadAt(buffer, row.size, row.offset);
    EXPECT_EQ(n, row.expected) << row.label;
    if (n > 0) {
      EXPECT_EQ(
          std::string(buffer, static_cast<size_t>(n)),
          bytes.substr(static_cast<size_t>(row.offset), static_cast<size_t>(n)))
          << row.label;
    }
  }
  // ReadAt leaves the position alone.
  char first[4];
  ASSERT_EQ(file->Read(first, sizeof first), 4);
  EXPECT_EQ(std::string(first, 4), bytes.substr(0, 4));
}

TEST(ReadableFileTest, OpenAtRelativeToDirectory) {
  TempDir tmp;
  MakeDirectory(tmp / "d");
  MakeFile(tmp / "d/f", "relative");
  // OpenAt resolves its path against this descriptor, so it must stay open until the last OpenAt
  // below.
  const UniqueFd dir = fstest::ValueOrDefault(
      OpenPath(FsPath(tmp / "d"), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(dir.valid());
  std::optional<ReadableFile> file =
      fstest::ValueOrNone(ReadableFile::OpenAt(dir.get(), FsPath("f")));
  ASSERT_TRUE(file.has_value());
  char buffer[16];
  EXPECT_EQ(file->Read(buffer, sizeof buffer), 8);
  // From inside "d" this path leads back to the file that was just opened, so the failure shows
  // that the parent step itself is refused.
  EXPECT_FALSE(
      fstest::ValueOrNone(ReadableFile::OpenAt(dir.get(), FsPath("../d/f")))
          .has_value());
  EXPECT_FALSE(
      fstest::ValueOrNone(ReadableFile::OpenAt(dir.get(), FsPath("missing")))
          .has_value());
}

// Input given open is read to its end: a pipe as it comes, with no size,
// and a regular file from its start, whatever was read of it before.
TEST(ReadableFileTest, DuplicateInputReadsToTheEnd) {
  TempDir tmp;
  // Less than a pipe holds, so that it is all written before it is read.
  const std::string bytes = PatternBytes(60000);
  MakeFile(tmp / "f", bytes);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  UniqueFd pipe_read(pipe_fds[0]);
  {
    // The write end is closed at the end of this block. While it stayed open, the reading loop
    // below would wait for more data and never see the end of the pipe.
    const UniqueFd pipe_write(pipe_fds[1]);
    ASSERT_EQ(write(pipe_write.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
  const UniqueFd regular =
      fstest::ValueOrDefault(OpenPath(FsPath(tmp / "f"), O_RDONLY));
  ASSERT_TRUE(regular.valid());
  // Duplicated descriptors share one file position. Moving it to 3 shows that the reader still
  // delivers byte 0 first; otherwise the comparison would miss three bytes.
  ASSERT_EQ(lseek(regular.get(), 3, SEEK_SET), 3);
  // A pipe has no size to report, so 0 is expected for it although 60000 bytes are waiting. A
  // caller therefore cannot take a size of 0 to mean that the input is empty.
  const struct {
    const char* label;
    int fd;
    uint64_t size;
  } cases[] = {{"pipe", pipe_read.get(), 0},
               {"regular file", regular.get(), bytes.size()}};
  for (const auto& c : cases) {
    std::optional<ReadableFile> file =
        fstest::ValueOrNone(ReadableFile::DuplicateInput(c.fd));
    ASSERT_TRUE(file.has_value()) << c.label;
    EXPECT_TRUE(file->has_status()) << c.label;
    EXPECT_EQ(file->size(), c.size) << c.label;
    std::string read;
    char buffer[4093];
    // Reads from a pipe may be short, so the loop relies on the returned count and ends at 0, not
    // at the first partly filled buffer.
    for (int64_t n; (n = file->Read(buffer, sizeof buffer)) != 0;) {
      ASSERT_GT(n, 0) << c.label;
      read.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_TRUE(read == bytes) << c.label;
  }
}

// A failed open gives its errno as the error's code, whatever errno holds
// afterwards, and names what it opened in the message.
TEST(ReadableFileTest, FailedOpensCarryTheirErrno) {
  TempDir tmp;
  MakeDirectory(tmp / "d");
  MakeFile(tmp / "d/f", "x");
  ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0644), 0);
  const UniqueFd dir = fstest::ValueOrDefault(
      OpenPath(FsPath(tmp / "d"), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(dir.valid());
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const UniqueFd pipe_read(pipe_fds[0]);
  const UniqueFd pipe_write(pipe_fds[1]);
  const std::string missing = tmp / "missing";
  const std::string fifo = tmp / "fifo";
  // Each open is wrapped in a function so that it runs inside the loop, between the two resets of
  // errno. Failures that come from a check and not from a system call, such as a FIFO given to
  // Open, carry EINVAL with a text of their own in place of the strerror text.
  const struct {
    const char* label;
    std::function<Result<ReadableFile>()> open;
    int code;
    std::string message;
  } cases[] = {
      {"missing", [&] { return ReadableFile::Open(FsPath(missing)); }, ENOENT,
       missing + ": " + std::strerror(ENOENT)},
      {"FIFO", [&] { return ReadableFile::Open(FsPath(fifo)); }, EINVAL,
       fifo + ": not a regular file"},
      {"directory", [&] { return ReadableFile::OpenNamed(FsPath(tmp / "d")); },
       EINVAL, tmp / "d" + ": not a regular file"},
      {"parent step",
       [&] { return ReadableFile::OpenAt(dir.get(), FsPath("../d/f")); }, EPERM,
       std::string("../d/f: ") + std::strerror(EPERM)},
      {"listed parent step",
       [&] { return ReadableFile::OpenListedAt(dir.get(), FsPath("..")); },
       EPERM, std::string("..: ") + std::strerror(EPERM)},
      {"listed missing",
       [&] { return ReadableFile::OpenListedAt(dir.get(), FsPath("g")); },
       ENOENT, std::string("g: ") + std::strerror(ENOENT)},
      {"duplicate of a pipe",
       [&] { return ReadableFile::Duplicate(pipe_read.get()); }, EINVAL,
       std::string("descriptor ").append(std::to_string(pipe_read.get())) +
           ": not a regular file"},
      {"duplicate of no descriptor",
       [&] { return ReadableFile::Duplicate(-1); }, EBADF,
       std::string("descriptor -1: ") + std::strerror(EBADF)},
      {"input from a directory",
       [&] { return ReadableFile::DuplicateInput(dir.get()); }, EISDIR,
       std::string("descriptor ").append(std::to_string(dir.get())) + ": " +
           std::strerror(EISDIR)},
      {"input from no descriptor",
       [&] { return ReadableFile::DuplicateInput(-1); }, EBADF,
       std::string("descriptor -1: ") + std::strerror(EBADF)},
  };
  for (const auto& c : cases) {
    // Clearing errno before the call rules out a value left by an earlier row. Clearing it again
    // afterwards shows that the error object holds its own copy of the code.
    errno = 0;
    const Result<ReadableFile> file = c.open();
    errno = 0;
    ASSERT_FALSE(file.ok()) << c.label;
    EXPECT_EQ(file.error().code, c.code) << c.label;
    EXPECT_EQ(file.error().message, c.message) << c.label;
  }
  const Result<UniqueFd> none = OpenPath(FsPath(missing), O_RDONLY);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().code, ENOENT);
  EXPECT_EQ(none.error().message, missing + ": " + std::strerror(ENOENT));
  // A path too long for one call is opened in pieces; a piece that fails
  // gives its own errno.
  std::string deep = tmp / "d";
  while (deep.size() < PATH_MAX + 100) deep += "/nonexistent-component";
  // The path is longer than PATH_MAX, so handing it to the kernel whole would give ENAMETOOLONG.
  // ENOENT shows that the walk got as far as the first component that does not exist.
  const Result<UniqueFd> long_missing =
      OpenPathAt(AT_FDCWD, FsPath(deep), O_RDONLY);
  ASSERT_FALSE(long_missing.ok());
  EXPECT_EQ(long_missing.error().code, ENOENT);
}

// One flag stands for both traits, since in these cases full_reads and listed_inodes are either
// both true or both false.
struct TraitsCase {
  std::string path;
  bool native;
};

// The rows of cases whose traits are not those of a native file system (or
// of none) as the row says, by their number; "" when all are.
std::string WrongTraits(std::span<const TraitsCase> cases) {
  std::string wrong;
  for (size_t i = 0; i < cases.size(); ++i) {
    // O_PATH identifies the file without opening it for reading, so neither read permission nor a
    // driver's open routine plays a part.
    const UniqueFd fd(::open(cases[i].path.c_str(), O_PATH | O_CLOEXEC));
    const FileSystemTraits traits = FileSystemTraitsOf(fd.get());
    // A failed open counts as wrong by itself. A descriptor of -1 has neither trait, so without
    // this test a missing path would pass as a correct row that expects false.
    if (!fd.valid() || traits.full_reads != cases[i].native ||
        traits.listed_inodes != cases[i].native) {
      // Wrong rows 0 and 2 give "0 2 ". A string can be sent from a child to its parent, where a
      // failed expectation inside the child would not reach the test's result.
      wrong += std::to_string(i) + " ";
    }
  }
  return wrong;
}

// Disk and memory file systems give full reads and list the inode numbers
// of their files; those that make contents up as they are read do neither,
// and neither does an overlay, whose files are its layers', even where its
// layers are tmpfs.
TEST(FileSystemTraitsTest, Cases) {
  TempDir tmp;
  const TraitsCase cases[] = {{tmp.path(), true},
                              {"/proc", false},
                              {"/proc/self", false},
                              {"/sys", false}};
  EXPECT_EQ(WrongTraits(cases), "") << "rows of cases[]";
  EXPECT_FALSE(FileSystemTraitsOf(-1).full_reads);
  EXPECT_FALSE(FileSystemTraitsOf(-1).listed_inodes);

  // The checks above need no privilege and have already run, so the skip gives up the overlay part
  // alone.
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  const std::string layers = tmp / "layers";
  const std::string merged = tmp / "merged";
  MakeDirectory(layers);
  MakeDirectory(merged);
  // The first and last rows reach the same file, once directly on the tmpfs layer and once through
  // the overlay, and must give opposite answers.
  const TraitsCase overlay_cases[] = {
      {layers + "/lower/f", true}, {merged, false}, {merged + "/f", false}};
  // The mounts are made in a child with its own mount namespace, so they vanish with it and need
  // no unmounting. Making "/" private first keeps them from spreading back to the parent's
  // namespace.
  const fstest::ChildResult child = fstest::RunInChild([&](int out) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", layers.c_str(), "tmpfs", 0, "size=1m") != 0) {
      return 5;
    }
    // An overlay needs its upper and work directories on the same file system, so all three are
    // made on the tmpfs that was just mounted.
    for (const char* name : {"/lower", "/upper", "/work"}) {
      MakeDirectory(layers + name);
    }
    MakeFile(layers + "/lower/f", "f");
    const std::string options = "lowerdir=" + layers +
                                "/lower,upperdir=" + layers +
                                "/upper,workdir=" + layers + "/work";
    if (mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) != 0) {
      return 5;
    }
    fstest::WriteAllTo(out, WrongTraits(overlay_cases));
    return 0;
  });
  // Code 5 means that the environment refused a mount, which says nothing about the code under
  // test, so it skips. Other non-zero codes fail below.
  if (child.exit_code == 5) GTEST_SKIP() << "cannot mount an overlay here";
  ASSERT_EQ(child.exit_code, 0);
  EXPECT_EQ(child.output, "") << "rows of overlay_cases[]";
}

// F_GETFD has no effect on the descriptor and fails with EBADF when the number is not open. It
// answers for the number alone: one that was closed and reused counts as open.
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
      // Counting from 1 makes the multiples come out evenly: keep_every 2 keeps 50 and hands over
      // 50, while 40 keeps just the 40th and 80th.
      for (int i = 1; i <= 100; ++i) {
        UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd.valid());
        if (keep_every != 0 && i % keep_every == 0) {
          // release() gives up ownership, so the descriptor stays open after fd goes out of scope
          // and the test must close it by hand.
          kept.push_back(fd.release());
          continue;
        }
        // The number has to be noted before the move, which leaves fd without it.
        given.push_back(fd.get());
        closer.Close(std::move(fd));
        // Checked after each hand-over and not just at the end, because the closer may close what
        // it holds at any of these calls.
        for (const int k : kept) ASSERT_TRUE(IsOpen(k)) << keep_every;
        // A kept descriptor has already left the loop body by continue, so this runs for
        // handed-over ones alone. With keep_every 3, i = 10 closes the one kept at i = 3, and the
        // next open may take its number.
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
      // The list is replaced by this one number, so the check after the block looks at the
      // descriptor that only the destructor was left to close.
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
  // New descriptors take the lowest free number, so opening 40 in a row puts the first well below
  // the last.
  for (int i = 0; i < 40; ++i) {
    filler.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  const int highest = filler.back().get();
  struct rlimit lowered = saved;
  // Were the fillers numbered 3 to 42, the limit would become 52 and half of it 26: descriptor 3
  // is held and 42 is closed at once. Just the soft limit is lowered, so it can be raised again
  // without privilege.
  lowered.rlim_cur = static_cast<rlim_t>(highest + 10);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  {
    DeferredCloser closer;
    // The number is saved because the move empties the filler entry, and the check needs it
    // afterwards.
    const int low = filler.front().get();
    closer.Close(std::move(filler.front()));
    EXPECT_TRUE(IsOpen(low)) << "held below half the limit";
    closer.Close(std::move(filler.back()));
    EXPECT_FALSE(IsOpen(highest));
  }
  // Restored after the closer has gone, so that its whole life is spent under the lowered limit.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// Each case gets a fresh fixture and so an empty directory, which lets a case name everything it
// expects to find there at the end.
class WriteWholeFileTest : public ::testing::TestWithParam<StagingFile> {
 protected:
  // The result is the number of bytes written, or -1 on failure. An empty write therefore succeeds
  // with 0, and callers must compare with -1 or the exact size.
  int64_t Write(const std::string& path, std::string_view data) {
    return WriteWholeFileStaged(FsPath(path), data.data(), data.size(),
                                GetParam());
  }
  TempDir tmp_;
};

INSTANTIATE_TEST_SUITE_P(Staging, WriteWholeFileTest,
                         ::testing::Values(StagingFile::kUnnamedFirst,
                                           StagingFile::kNamedOnly),
                         [](const auto& info) {
                           // GoogleTest allows just letters, digits and underscores in these
                           // suffixes and needs them to differ, so the "unnamed first" of PrintTo
                           // would not do here.
                           return info.param == StagingFile::kNamedOnly
                                      ? std::string("Named")
                                      : std::string("Unnamed");
                         });

TEST_P(WriteWholeFileTest, NewFileModeIsUmaskedAndNothingElseIsLeft) {
  const std::string large = PatternBytes(1 << 20);
  for (const mode_t mask : {022, 077}) {
    ScopedUmask scoped(mask);
    // to_string writes the mask in decimal: 022 becomes "new18" and 077 becomes "new63", the names
    // expected at the end.
    const std::string path = tmp_ / ("new" + std::to_string(mask));
    ASSERT_EQ(Write(path, large), static_cast<int64_t>(large.size()));
    // 0666 with 022 removed is 0644, and with 077 removed it is 0600.
    EXPECT_EQ(ModeOf(path) & 07777, 0666u & ~mask) << "umask " << mask;
    EXPECT_TRUE(FileContents(path) == large) << "umask " << mask;
  }
  EXPECT_THAT(DirectoryNames(tmp_.path()), ElementsAre("new18", "new63"));
}

TEST_P(WriteWholeFileTest, ExistingFileKeepsPermissionBits) {
  for (const mode_t mode : {0640, 0755, 0400}) {
    const std::string path = tmp_ / "existing";
    MakeFile(path, "old contents", mode);
    // The new contents are shorter than the old, so bytes left over from the old file would show
    // in the comparison below.
    ASSERT_EQ(Write(path, "new"), 3) << std::oct << mode;
    EXPECT_EQ(ModeOf(path) & 07777, mode) << std::oct << mode;
    EXPECT_EQ(FileContents(path), "new") << std::oct << mode;
  }
  EXPECT_THAT(DirectoryNames(tmp_.path()), ElementsAre("existing"));
}

TEST_P(WriteWholeFileTest, ExistingOwnerKeptWhenPrivileged) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  const std::string path = tmp_ / "owned";
  MakeFile(path, "old", 0640);
  // Handing the file to another user and group makes the new file's natural owner, the caller,
  // differ from the one that must be kept.
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  ASSERT_EQ(Write(path, "new"), 3);
  struct stat status;
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 65534u);
  EXPECT_EQ(status.st_gid, 65534u);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
}

TEST_P(WriteWholeFileTest, SymbolicLinkIsReplacedNotWrittenThrough) {
  MakeFile(tmp_ / "real", "target stays");
  MakeSymlink("real", tmp_ / "link");
  ASSERT_EQ(Write(tmp_ / "link", "replaced"), 8);
  // ModeOf does not follow links, so a regular file here means that the link itself is gone. The
  // untouched "real" completes the proof.
  EXPECT_TRUE(S_ISREG(ModeOf(tmp_ / "link")));
  EXPECT_EQ(FileContents(tmp_ / "link"), "replaced");
  EXPECT_EQ(FileContents(tmp_ / "real"), "target stays");
  EXPECT_THAT(DirectoryNames(tmp_.path()), ElementsAre("link", "real"));
}

TEST_P(WriteWholeFileTest, ZeroSizeCreatesOrEmpties) {
  EXPECT_EQ(Write(tmp_ / "new", ""), 0);
  MakeFile(tmp_ / "full", "something");
  // Writing nothing to an existing file must still empty it; treating a zero size as nothing to do
  // would leave "something" in place.
  EXPECT_EQ(Write(tmp_ / "full", ""), 0);
  EXPECT_EQ(FileContents(tmp_ / "new"), "");
  EXPECT_EQ(FileContents(tmp_ / "full"), "");
  EXPECT_TRUE(S_ISREG(ModeOf(tmp_ / "new")));
}

TEST_P(WriteWholeFileTest, PiecesAreWrittenAsIfJoined) {
  const std::string large = PatternBytes((1 << 20) + 3);
  struct Row {
    const char* label;
    std::vector<std::string_view> pieces;
  };
  // An empty list and a list of empty pieces must both empty the file. The third row joins to
  // "{a,b}", so 5 is returned, and the last has a piece above 1 MiB between two of a single byte.
  const Row rows[] = {
      {"none", {}},
      {"empty ones", {"", "", ""}},
      {"several", {"{", "", "a,b", "", "}"}},
      {"large between small", {"<", large, ">"}},
  };
  for (const Row& row : rows) {
    std::string joined;
    for (const std::string_view piece : row.pieces) joined.append(piece);
    const std::string path = tmp_ / "joined";
    MakeFile(path, "old contents");
    // The path is absolute, so AT_FDCWD plays no part in resolving it.
    ASSERT_EQ(WriteWholeFileAt(AT_FDCWD, FsPath(path), row.pieces, GetParam()),
              static_cast<int64_t>(joined.size()))
        << row.label;
    EXPECT_TRUE(FileContents(path) == joined) << row.label;
  }
  EXPECT_THAT(DirectoryNames(tmp_.path()), ElementsAre("joined"));
}

// Contents streamed in appends replace the file only when committed; a
// replacement given up leaves the old file and no staging file. The appends
// go past the point where write-back of the staged bytes starts.
TEST_P(WriteWholeFileTest, StreamedReplacementTakesEffectOnlyOnCommit) {
  const std::string path = tmp_ / "target";
  const std::string large = PatternBytes((1 << 20) + 5);
  for (const bool commit : {false, true}) {
    MakeFile(path, "old");
    {
      // The inner block ends the life of the replacement. In the round without a commit its
      // destructor has to discard the staged bytes before the checks that follow.
      FileReplacement replacement;
      ASSERT_TRUE(replacement.Begin(AT_FDCWD, FsPath(path), GetParam()));
      EXPECT_TRUE(replacement.Append("<"));
      EXPECT_TRUE(replacement.Append(large));
      EXPECT_TRUE(replacement.Append(">"));
      // All the bytes have been accepted by now, yet a reader that opens the target must still see
      // the old file.
      EXPECT_EQ(FileContents(path), "old");
      if (commit) {
        EXPECT_TRUE(replacement.Commit());
      }
    }
    EXPECT_TRUE(FileContents(path) == (commit ? "<" + large + ">" : "old"))
        << "commit " << commit;
    EXPECT_THAT(DirectoryNames(tmp_.path()), ElementsAre("target"))
        << "commit " << commit;
  }
  // An object that was never begun has no target, so both calls must report failure.
  FileReplacement never_begun;
  EXPECT_FALSE(never_begun.Append("x"));
  EXPECT_FALSE(never_begun.Commit());
}

TEST_P(WriteWholeFileTest, FailuresLeaveEverythingAsItWas) {
  MakeDirectory(tmp_ / "dir");
  MakeFile(tmp_ / "dir/inside", "kept");
  MakeFile(tmp_ / "file", "kept");
  MakeDirectory(tmp_ / "locked");
  MakeFile(tmp_ / "locked/old", "kept", 0666);
  // The write bit is taken away after the file inside has been made, since an unprivileged caller
  // could not create it otherwise.
  chmod((tmp_ / "locked").c_str(), 0555);
  struct Row {
    const char* label;
    std::string path;
  };
  // The rows fail for different reasons: a directory is in the way, the last component is not a
  // plain name, or the parent is missing or not a directory. The listings afterwards show that no
  // attempt left a staging file.
  std::vector<Row> rows = {
      {"directory at the target", tmp_ / "dir"},
      {"trailing separator", tmp_ / "file/"},
      {"missing parent", tmp_ / "missing/file"},
      {"file as parent", tmp_ / "file/sub"},
      {"dot", tmp_ / "dir/."},
      {"empty path", ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Write(row.path, "data"), -1) << row.label;
  }
  EXPECT_THAT(DirectoryNames(tmp_.path()),
              ElementsAre("dir", "file", "locked"));
  EXPECT_THAT(DirectoryNames(tmp_ / "dir"), ElementsAre("inside"));
  EXPECT_EQ(FileContents(tmp_ / "file"), "kept");

  // The new contents need a file beside the target, so a directory that the
  // caller may not write to refuses the write even for a writable target.
  if (geteuid() == 0 && !fstest::CanBecomeNobody()) return;
  // Root ignores permission bits, so it has to become another user first. That is done in a child
  // because the test process needs its privileges afterwards.
  const fstest::ChildResult child = fstest::RunInChild([&](int) {
    if (geteuid() == 0 && !fstest::BecomeNobody()) return 3;
    return Write(tmp_ / "locked/old", "data") == -1 ? 0 : 1;
  });
  EXPECT_EQ(child.exit_code, 0);
  EXPECT_EQ(FileContents(tmp_ / "locked/old"), "kept");
  EXPECT_THAT(DirectoryNames(tmp_ / "locked"), ElementsAre("old"));
}

// A file we may not write is refused even in a directory we may write,
// where a rename could replace it; nothing is left behind.
TEST_P(WriteWholeFileTest, ReadOnlyFileRefusedWithoutPrivilege) {
  if (geteuid() == 0 && !fstest::CanBecomeNobody()) {
    GTEST_SKIP() << "root without a nobody account to drop to";
  }
  MakeDirectory(tmp_ / "open", 0777);
  // The mode given at creation is reduced by the umask, so chmod sets it again in full. The
  // directory must be writable to everyone, or it would be the cause of the refusal and not the
  // file.
  chmod((tmp_ / "open").c_str(), 0777);
  MakeFile(tmp_ / "open/old", "kept", 0444);
  const fstest::ChildResult child = fstest::RunInChild([&](int) {
    if (geteuid() == 0 && !fstest::BecomeNobody()) return 3;
    // The child expects -1 and turns it into exit code 0. Code 3 means that it could not drop its
    // privileges.
    return Write(tmp_ / "open/old", "data") == -1 ? 0 : 1;
  });
  EXPECT_EQ(child.exit_code, 0);
  EXPECT_EQ(FileContents(tmp_ / "open/old"), "kept");
  EXPECT_THAT(DirectoryNames(tmp_ / "open"), ElementsAre("old"));
}

// The file goes where the directory descriptor leads, whatever has become
// of the directory's name.
TEST(WriteWholeFileAtTest, FollowsTheDirectoryNotItsName) {
  TempDir tmp;
  MakeDirectory(tmp / "d");
  const UniqueFd dir =
      fstest::ValueOrDefault(OpenPath(FsPath(tmp / "d"), O_PATH | O_DIRECTORY));
  ASSERT_TRUE(dir.valid());
  // The descriptor keeps leading to the renamed directory. A new "d" is then made under the old
  // name, so a writer that looked the name up again would succeed in the wrong place and be caught
  // by the last check.
  ASSERT_EQ(rename((tmp / "d").c_str(), (tmp / "moved").c_str()), 0);
  MakeDirectory(tmp / "d");
  const std::string_view piece = "data";
  EXPECT_EQ(WriteWholeFileAt(dir.get(), FsPath("out"), std::span(&piece, 1)),
            4);
  EXPECT_EQ(FileContents(tmp / "moved/out"), "data");
  EXPECT_THAT(DirectoryNames(tmp / "d"), ::testing::IsEmpty());
}

TEST(StagingFileTest, NamesOfOurStagingFiles) {
  // The longest target whose staging name still fits, and one byte more.
  const std::string fits(NAME_MAX - 21, 'n');
  const std::string too_long = fits + "n";
  const std::string digits = ".tmp0123456789abcdef";
  // The bare ".tmp" form counts as ours just for a target whose full form exceeds NAME_MAX. Taking
  // it for "out.json" as well could claim a file that belongs to someone else.
  const struct {
    std::string name;
    std::string target;
    bool staging;
    const char* reason;
  } rows[] = {
      {".out.json" + digits, "out.json", true, "ours"},
      {"." + fits + digits, fits, true, "ours, NAME_MAX bytes long"},
      {digits, too_long, true, "ours: the target's name did not fit"},
      {digits, "out.json", false, "no target name, though it would fit"},
      {digits, fits, false, "no target name, though it would fit"},
      {"." + too_long + digits, too_long, false, "longer than NAME_MAX"},
      {"out.json" + digits, "out.json", false, "no leading dot"},
      {"..out.json" + digits, "out.json", false, "two leading dots"},
      {"x.out.json" + digits, "out.json", false, "a longer target"},
      {".ut.json" + digits, "out.json", false, "a shorter target"},
      {".out.json.tmp0123456789abcde", "out.json", false, "15 digits"},
      {".out.json.tmp0123456789abcdef0", "out.json", false, "17 digits"},
      {".out.json.tmp0123456789ABCDEF", "out.json", false, "upper case"},
      {".out.json.tmp0123456789abcdeg", "out.json", false, "not hex"},
      {".out.json.TMP0123456789abcdef", "out.json", false, "upper-case mark"},
      {".out.json.tmp0123456789abcdefx", "out.json", false, "trailing byte"},
      {".out.json.tmp" + std::string(16, '\0'), "out.json", false, "NULs"},
      {".other.json" + digits, "out.json", false, "another target"},
      {".out.json" + digits, "other.json", false, "another target"},
      {"sub/.out.json" + digits, "out.json", false, "not a final component"},
      {"out.json", "out.json", false, "the target itself"},
      {"", "out.json", false, "empty"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(IsStagingFileName(row.name, row.target), row.staging)
        << row.reason << ": " << row.name;
  }
}

// Only a regular file of a staging name, or one gone since it was listed,
// may be a write's; a link, directory or FIFO of that name is not.
TEST(StagingFileTest, OnlyRegularFilesMayBeOurs) {
  TempDir tmp;
  MakeFile(tmp / ".out.tmp1111111111111111", "r");
  // The link leads to a regular file with a valid staging name, so a check that followed links
  // would wrongly accept it.
  MakeSymlink(".out.tmp1111111111111111", tmp / ".out.tmp2222222222222222");
  MakeDirectory(tmp / ".out.tmp3333333333333333");
  ASSERT_EQ(mkfifo((tmp / ".out.tmp4444444444444444").c_str(), 0600), 0);
  // For the short target "out" the full form fits, so this bare name is refused although it is a
  // regular file.
  MakeFile(tmp / ".tmp6666666666666666", "user's");
  const UniqueFd dir = fstest::ValueOrDefault(
      OpenPath(FsPath(tmp.path()), O_PATH | O_DIRECTORY));
  EXPECT_TRUE(IsStagingFile(dir.get(), ".out.tmp1111111111111111", "out"));
  EXPECT_FALSE(IsStagingFile(dir.get(), ".out.tmp2222222222222222", "out"));
  EXPECT_FALSE(IsStagingFile(dir.get(), ".out.tmp3333333333333333", "out"));
  EXPECT_FALSE(IsStagingFile(dir.get(), ".out.tmp4444444444444444", "out"));
  // No file of this name exists, which counts as one that has gone since it was listed. A true
  // result is therefore no promise that the file can be opened.
  EXPECT_TRUE(IsStagingFile(dir.get(), ".out.tmp5555555555555555", "out"));
  EXPECT_FALSE(IsStagingFile(dir.get(), ".tmp6666666666666666", "out"));
  // The name is right, but with an invalid descriptor the file cannot be examined. That failure
  // differs from a missing file and gives false.
  EXPECT_FALSE(IsStagingFile(-1, ".out.tmp1111111111111111", "out"));
}

// A staging file nobody holds is removed; one a write still holds, or one
// that is not a regular file, is not.
TEST(StagingFileTest, OnlyStaleStagingFilesAreRemoved) {
  TempDir tmp;
  const std::string held = ".out.tmp1111111111111111";
  const std::string stale = ".out.tmp2222222222222222";
  const std::string link = ".out.tmp3333333333333333";
  MakeFile(tmp / held, "h");
  MakeFile(tmp / stale, "s");
  MakeSymlink(stale, tmp / link);
  // An flock lock belongs to the open file and not to the process, so this one also conflicts with
  // a second open made by the same process. That lets the test play the part of a running write;
  // the lock lasts until holder is closed.
  const UniqueFd holder(open((tmp / held).c_str(), O_RDONLY));
  ASSERT_EQ(flock(holder.get(), LOCK_EX), 0);
  const UniqueFd dir = fstest::ValueOrDefault(
      OpenPath(FsPath(tmp.path()), O_PATH | O_DIRECTORY));
  EXPECT_FALSE(RemoveStaleStagingFile(dir.get(), held));
  // This runs while the link's target still exists and nobody holds it, so following the link
  // would find a file fit for removal.
  EXPECT_FALSE(RemoveStaleStagingFile(dir.get(), link));
  EXPECT_TRUE(RemoveStaleStagingFile(dir.get(), stale));
  // Nothing exists under this name. The result tells whether a file was removed, so a missing one
  // gives false.
  EXPECT_FALSE(RemoveStaleStagingFile(dir.get(), ".out.tmp4444444444444444"));
  EXPECT_THAT(DirectoryNames(tmp.path()), ElementsAre(held, link));
}

// The strings are arguments for the helper program and not texts for people, so they differ from
// those of PrintTo.
std::string StagingArgument(StagingFile staging) {
  return staging == StagingFile::kNamedOnly ? "named" : "unnamed";
}

bool HaveStrace() {
  return fstest::RunProgram({"strace", "-V"}).exit_code == 0;
}

TEST_P(WriteWholeFileTest, InjectedFailuresKeepTheOldFile) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not available";
  // expect_written tells whether the write succeeds in spite of the injected error, and
  // expect_injected whether the traced call is made at all. The linkat row needs both: the unnamed
  // way meets the error and recovers, while the named way never calls linkat.
  struct Row {
    const char* label;
    std::string injection;
    bool expect_written;
    bool expect_injected;
    const char* size = "100000";
    const char* pieces = "1";
  };
  const bool named = GetParam() == StagingFile::kNamedOnly;
  const std::vector<Row> rows = {
      {"write fails", "write:error=ENOSPC", false, true},
      {"fsync fails", "fsync:error=EIO", false, true},
      // The second of the syncs made on the way: the one in the commit
      // would succeed, having nothing left to report.
      {"sync on the way fails", "fsync:error=EIO:when=2", false, true,
       "3145728", "3"},
      {"rename fails", "rename,renameat,renameat2:error=EXDEV", false, true},
      // Without a link the unnamed file is given up for a named one.
      {"link fails", "linkat:error=EPERM", true, !named},
  };
  const std::string target = tmp_ / "target";
  // The log lies beside the temporary directory and not in it, so that it does not appear in the
  // listing checked below.
  const std::string log = tmp_.path() + ".strace";
  for (const Row& row : rows) {
    MakeFile(target, "old");
    // strace makes the chosen system calls of the helper fail with the given error. Its -f option
    // follows child processes and threads, and -E sets a variable in the helper's environment.
    const fstest::ChildResult child = fstest::RunProgram(
        {"strace", "-f", "-o", log, "-E", fstest::kNoLeakCheckUnderTrace, "-e",
         "inject=" + row.injection, FILES_TEST_HELPER, "write", target,
         row.size, "n", StagingArgument(GetParam()), row.pieces});
    // The log is read and removed before the first check, so it does not outlast a failed row.
    const std::string trace = FileContents(log);
    unlink(log.c_str());
    // strace marks the calls it tampered with by this word. Without this check a row could pass
    // because its call was never made and nothing had failed.
    EXPECT_EQ(trace.find("(INJECTED)") != std::string::npos,
              row.expect_injected)
        << row.label;
    EXPECT_EQ(child.exit_code, row.expect_written ? 0 : 1) << row.label;
    EXPECT_THAT(DirectoryNames(tmp_.path()), ElementsAre("target"))
        << row.label;
    if (!row.expect_written) {
      EXPECT_EQ(FileContents(target), "old") << row.label;
    } else {
      // The trace helper's output is not compared here; it is enough that the target is a regular
      // file after the fallback.
      EXPECT_EQ(ModeOf(target) & S_IFMT, static_cast<mode_t>(S_IFREG));
    }
  }
}

TEST_P(WriteWholeFileTest, FullFileSystemKeepsTheOldFile) {
  const std::string mount_point = tmp_ / "small";
  MakeDirectory(mount_point);
  if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs: " << strerror(errno);
  }
  const std::string target = mount_point + "/target";
  MakeFile(target, std::string(8192, 'o'), 0600);
  // 1 MiB cannot fit in 64 KiB, so the write runs out of space partway. The old 8 KiB must survive
  // with their mode, which shows that they were not truncated to make room.
  EXPECT_EQ(Write(target, PatternBytes(1 << 20)), -1);
  EXPECT_EQ(FileContents(target), std::string(8192, 'o'));
  EXPECT_EQ(ModeOf(target) & 07777, 0600u);
  EXPECT_THAT(DirectoryNames(mount_point), ElementsAre("target"));
  // Space is back once the staged file is gone.
  const std::string fits = PatternBytes(40 * 1024);
  EXPECT_EQ(Write(target, fits), static_cast<int64_t>(fits.size()));
  EXPECT_TRUE(FileContents(target) == fits);
  // The mount has to go before the fixture removes its directory. MNT_DETACH unhooks it at once
  // even if something still uses it.
  umount2(mount_point.c_str(), MNT_DETACH);
}

pid_t SpawnHelper(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    // A signal mask survives exec, so signals blocked in the test process would stay blocked in
    // the helper and could not stop it. The child clears the mask first.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> args;
#ifdef PAYLOAD_TEST_EMULATOR
    // With an emulator configured it becomes the program to run, and the helper's path turns into
    // its first argument.
    args.push_back(const_cast<char*>(PAYLOAD_TEST_EMULATOR));
#endif
    for (const std::string& arg : argv) {
      // These are pointers into the strings of argv, which stay alive in the child until execv
      // replaces it.
      args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached when execv fails. _exit skips the exit handlers and buffered output copied from the
    // test process, which would otherwise run or appear twice.
    _exit(127);
  }
  return pid;
}

TEST_P(WriteWholeFileTest, StoppedBySignalLeavesOldOrNewAndNoTemporary) {
  const std::string target = tmp_ / "target";
  // At 8 MiB the write lasts long enough for many of the random delays to fall inside it.
  const size_t size = 8 << 20;
  // The fixed seed repeats the same delays on each run, though scheduling still decides where in
  // the write a signal lands.
  std::mt19937 random(42);
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  int killed = 0;
  for (int round = 0; round < 24; ++round) {
    MakeFile(target, "old");
    const pid_t pid =
        SpawnHelper({FILES_TEST_HELPER, "write", target, std::to_string(size),
                     "n", StagingArgument(GetParam())});
    ASSERT_GT(pid, 0);
    // The delay is between 0 and 29999 microseconds, so signals can arrive during start-up, during
    // the write or after it.
    usleep(random() % 30000);
    // The 24 rounds send each of the three signals 8 times. The child has not been waited for yet,
    // so its number cannot have passed to another process even if it has already finished.
    kill(pid, signals[round % 3]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A helper that finished before the signal reports a normal exit and is not counted.
    if (WIFSIGNALED(status)) ++killed;
    EXPECT_THAT(DirectoryNames(tmp_.path()), ElementsAre("target"))
        << "round " << round;
    const std::string contents = FileContents(target);
    // A mixture or a shortened file fails here. The size in the message tells how far a partial
    // write got without printing megabytes.
    EXPECT_TRUE(contents == "old" || contents == std::string(size, 'n'))
        << "round " << round << ": " << contents.size() << " bytes";
  }
  RecordProperty("killed", killed);
  // Rounds that all ended before the signal would prove nothing.
  EXPECT_GT(killed, 0);
}

}  // namespace
}  // namespace payload

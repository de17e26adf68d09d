/*
 * Checks the opening and reading of regular files, and the traits of file systems, against real
 * files, links, FIFOs, pipes and mounts. Test files and mount points are made in a temporary
 * directory, and several tests run a table of rows through one loop that labels its expectations
 * by row. Work that could hang or that changes mounts runs in a child process, which reports
 * through its exit code, signal or output. Failures are compared by stored error code and, in
 * several tests, by the full message.
 */
#include "files/readable_file.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "files/file_system.h"
#include "gtest/gtest.h"
#include "testing/test_tree.h"

namespace payload {
namespace {

using fstest::MakeDirectory;
using fstest::MakeFile;
using fstest::MakeSymlink;
using fstest::PatternBytes;
using fstest::TempDir;

// A failing row's message is rebuilt from its path and OpenFailureText, which holds because these
// rows all fail in the open. A failed read would carry strerror's text instead, which differs for
// EINVAL.
TEST(ReadWholeFileTest, Cases) {
  TempDir tmp;
  // 204817 bytes: with reads of 65536 that is three full chunks and one of 8209, so the loop in
  // ReadWholeFile must append several times before the read of 0 ends it.
  const std::string large = PatternBytes(200 * 1024 + 17);
  MakeFile(tmp / "empty", "");
  MakeFile(tmp / "large", large);
  // A name of three dots counts as a parent step, whether it is the file itself or a directory on
  // the way, so both paths end in EPERM although the files exist.
  MakeFile(tmp / "...", "dots");
  MakeDirectory(tmp / "dots");
  MakeDirectory(tmp / "dots/...");
  MakeFile(tmp / "dots/.../inner", "inner");
  // A relative link target is resolved from the link's own directory, so this one reaches the
  // large file whatever the working directory is.
  MakeSymlink("large", tmp / "to_large");
  MakeSymlink("missing", tmp / "dangling");
  ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0644), 0);
  struct Row {
    const char* label;
    std::string path;
    bool expected;
    std::string contents;
    // The failure's code; its message is the path's and the code's text.
    int code = 0;
  };
  const std::vector<Row> rows = {
      {"empty file", tmp / "empty", true, ""},
      {"larger than one chunk", tmp / "large", true, large},
      {"link to file", tmp / "to_large", true, large},
      {"three dots refused", tmp / "...", false, "", EPERM},
      {"below three dots refused", tmp / "dots/.../inner", false, "", EPERM},
      {"parent step refused", tmp / "dots/../large", false, "", EPERM},
      {"dangling link", tmp / "dangling", false, "", ENOENT},
      {"missing", tmp / "missing", false, "", ENOENT},
      {"directory", tmp / "dots", false, "", EINVAL},
      {"device", "/dev/zero", false, "", EINVAL},
  };
  for (const Row& row : rows) {
    const Result<std::string> contents = ReadWholeFile(FsPath(row.path));
    EXPECT_EQ(contents.ok(), row.expected) << row.label;
    if (contents) {
      // Compared inside EXPECT_TRUE, so a mismatch prints the label and not 200 KiB of contents.
      EXPECT_TRUE(*contents == row.contents) << row.label;
    } else {
      EXPECT_EQ(contents.error().code, row.code) << row.label;
      EXPECT_EQ(contents.error().message,
                row.path + ": " + OpenFailureText(row.code))
          << row.label;
    }
  }
}

// Runs body in a child that the alarm ends, so that an operation that waits
// fails the test instead of hanging it.
fstest::ChildResult RunWithAlarm(const std::function<bool()>& body) {
  return fstest::RunInChild([&](int) {
    // SIGALRM's default action ends the process, so a body still waiting after ten seconds shows
    // as a signal in the result, apart from the exit code 1 of a body that gave false.
    alarm(10);
    return body() ? 0 : 1;
  });
}

// A blocking open of a FIFO for reading waits for a writer, and none ever comes here. The
// non-blocking open returns at once, and the status taken next refuses the file.
TEST(ReadWholeFileTest, FifoRefusedWithoutWaiting) {
  TempDir tmp;
  ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0644), 0);
  const fstest::ChildResult child = RunWithAlarm([&] {
    return !ReadWholeFile(FsPath(tmp / "fifo")).ok() &&
           !fstest::ValueOrNone(ReadableFile::Open(FsPath(tmp / "fifo")))
                .has_value();
  });
  // The signal tells a wait from a wrong answer: a FIFO that was accepted would leave signal 0 and
  // exit code 1.
  EXPECT_EQ(child.signal, 0) << "the read waited for a writer";
  EXPECT_EQ(child.exit_code, 0);
}

TEST(ReadableFileTest, ChunkedReadsGiveTheWholeFile) {
  TempDir tmp;
  // 196613 bytes, no multiple of the 4093-byte buffer: 48 full reads make 196464, and a short one
  // gives the last 149.
  const std::string bytes = PatternBytes(3 * 65536 + 5);
  MakeFile(tmp / "f", bytes);
  std::optional<ReadableFile> file =
      fstest::ValueOrNone(ReadableFile::Open(FsPath(tmp / "f")));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->size(), bytes.size());
  std::string read;
  char buffer[4093];
  Result<size_t> n = 0;
  // The loop ends on a failure as well as on a count of 0, so n must be checked afterwards to tell
  // the two apart.
  while ((n = file->Read(buffer, sizeof buffer)) && *n > 0) {
    read.append(buffer, *n);
  }
  ASSERT_TRUE(n.ok());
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
    // The count to expect, or -1 for a failure. Asking for 100 bytes at 9990 of 10000 gives 10,
    // while UINT64_MAX exceeds what off_t holds and is refused before pread is called.
    int64_t expected;
  };
  const std::vector<Row> rows = {
      {"start", 0, 100, 100},
      {"middle", 4096, 4096, 4096},
      {"across the end", 9990, 100, 10},
      {"at the end", 10000, 100, 0},
      {"past the end", 20000, 100, 0},
      {"beyond any offset", UINT64_MAX, 100, -1},
  };
  for (const Row& row : rows) {
    // As large as the largest size among the rows; a row that asks for more needs a larger buffer.
    char buffer[4096];
    const Result<size_t> read = file->ReadAt(buffer, row.size, row.offset);
    // A failure is the offset's, which no file reaches.
    if (!read) {
      EXPECT_EQ(read.error().code, EINVAL) << row.label;
    }
    const int64_t n = read ? static_cast<int64_t>(*read) : -1;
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
  // The first Read on this file, so it must start at byte 0 even after all the rows above.
  const Result<size_t> first_read = file->Read(first, sizeof first);
  ASSERT_TRUE(first_read.ok());
  ASSERT_EQ(*first_read, 4u);
  EXPECT_EQ(std::string(first, 4), bytes.substr(0, 4));
}

TEST(ReadableFileTest, OpenAtRelativeToDirectory) {
  TempDir tmp;
  MakeDirectory(tmp / "d");
  MakeFile(tmp / "d/f", "relative");
  const UniqueFd dir = fstest::ValueOrDefault(
      OpenPath(FsPath(tmp / "d"), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(dir.valid());
  std::optional<ReadableFile> file =
      fstest::ValueOrNone(ReadableFile::OpenAt(dir.get(), FsPath("f")));
  ASSERT_TRUE(file.has_value());
  char buffer[16];
  const Result<size_t> n = file->Read(buffer, sizeof buffer);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 8u);
  // This path leads back to the file just read, so only the parent step can make the open fail.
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
    // The write end closes with this scope. While it stayed open, a read of the drained pipe would
    // wait for more data instead of giving 0.
    const UniqueFd pipe_write(pipe_fds[1]);
    ASSERT_EQ(write(pipe_write.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
  const UniqueFd regular =
      fstest::ValueOrDefault(OpenPath(FsPath(tmp / "f"), O_RDONLY));
  ASSERT_TRUE(regular.valid());
  // A duplicate shares its position with the original, so without the seek to the start the
  // contents would lack their first three bytes.
  ASSERT_EQ(lseek(regular.get(), 3, SEEK_SET), 3);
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
    // True for the pipe as well: with its status counted as taken, a later TakeStatus returns at
    // once instead of refusing it as not regular.
    EXPECT_TRUE(file->has_status()) << c.label;
    EXPECT_EQ(file->size(), c.size) << c.label;
    std::string read;
    char buffer[4093];
    Result<size_t> n = 0;
    while ((n = file->Read(buffer, sizeof buffer)) && *n > 0) {
      read.append(buffer, *n);
    }
    ASSERT_TRUE(n.ok()) << c.label;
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
  const struct {
    const char* label;
    // Held as a function so that the open runs inside the loop, between the two resets of errno.
    std::function<Result<ReadableFile>()> open;
    // The same directory gives EINVAL through OpenNamed, whose open succeeds before the status
    // refuses it, but EISDIR through DuplicateInput, which tests for directories itself.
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
    // Cleared so that no code left by an earlier case can pass for this one's.
    errno = 0;
    const Result<ReadableFile> file = c.open();
    // Cleared again so that the expectations can be met only by the code stored in the error.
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
  // The path is at least PATH_MAX + 100 bytes long, which a single call would refuse with
  // ENAMETOOLONG; ENOENT shows that the pieces were really tried.
  const Result<UniqueFd> long_missing =
      OpenPathAt(AT_FDCWD, FsPath(deep), O_RDONLY);
  ASSERT_FALSE(long_missing.ok());
  EXPECT_EQ(long_missing.error().code, ENOENT);
}

// One flag stands for both traits, so a row suits a file system that gives both or neither. One
// with full reads but no listed inodes, such as vfat, would fail with either value.
struct TraitsCase {
  std::string path;
  bool native;
};

// The rows of cases whose traits are not those of a native file system (or
// of none) as the row says, by their number; "" when all are.
std::string WrongTraits(std::span<const TraitsCase> cases) {
  std::string wrong;
  for (size_t i = 0; i < cases.size(); ++i) {
    const UniqueFd fd(::open(cases[i].path.c_str(), O_PATH | O_CLOEXEC));
    const FileSystemTraits traits = FileSystemTraitsOf(fd.get());
    // Validity is checked too, since a path that cannot be opened has no traits and would
    // otherwise pass as a row that expects none.
    if (!fd.valid() || traits.full_reads != cases[i].native ||
        traits.listed_inodes != cases[i].native) {
      // Rows 0 and 2 being wrong gives "0 2 ".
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
  // The first row needs the temporary directory to lie on a file system with both traits, such as
  // ext4 or tmpfs; on an overlay it fails.
  const TraitsCase cases[] = {{tmp.path(), true},
                              {"/proc", false},
                              {"/proc/self", false},
                              {"/sys", false}};
  EXPECT_EQ(WrongTraits(cases), "") << "rows of cases[]";
  EXPECT_FALSE(FileSystemTraitsOf(-1).full_reads);
  EXPECT_FALSE(FileSystemTraitsOf(-1).listed_inodes);

  // The checks above need no privileges and have already run when this skips the rest.
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  const std::string layers = tmp / "layers";
  const std::string merged = tmp / "merged";
  MakeDirectory(layers);
  MakeDirectory(merged);
  // Only the paths are fixed here; they are opened in the child, once its mounts are in place.
  const TraitsCase overlay_cases[] = {
      {layers + "/lower/f", true}, {merged, false}, {merged + "/f", false}};
  const fstest::ChildResult child = fstest::RunInChild([&](int out) {
    // The order matters: the child gets its own mount namespace, then makes every mount in it
    // private, and only then mounts, so that nothing spreads to the rest of the system and the
    // mounts go away with the child.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", layers.c_str(), "tmpfs", 0, "size=1m") != 0) {
      return 5;
    }
    // An overlay needs its upper and work directories on one file system, which the tmpfs just
    // mounted provides.
    for (const char* name : {"/lower", "/upper", "/work"}) {
      MakeDirectory(layers + name);
    }
    // Written before the overlay is mounted, because changing a lower layer underneath a mounted
    // overlay has undefined results.
    MakeFile(layers + "/lower/f", "f");
    const std::string options = "lowerdir=" + layers +
                                "/lower,upperdir=" + layers +
                                "/upper,workdir=" + layers + "/work";
    if (mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) != 0) {
      return 5;
    }
    // The row numbers go back through the descriptor, as an expectation that failed in the child
    // would not count in the parent.
    fstest::WriteAllTo(out, WrongTraits(overlay_cases));
    return 0;
  });
  // Code 5 means the mounts could not be set up, so it must be sorted out before other nonzero
  // codes count as failures.
  if (child.exit_code == 5) GTEST_SKIP() << "cannot mount an overlay here";
  ASSERT_EQ(child.exit_code, 0);
  EXPECT_EQ(child.output, "") << "rows of overlay_cases[]";
}

}  // namespace
}  // namespace payload

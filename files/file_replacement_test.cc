/*
 * Checks that replacing a file either takes full effect or leaves the old file as it was, and that
 * no staging file stays behind either way. The parameterised tests run once for each way of
 * staging and mostly follow one pattern: put an old file in a fresh temporary directory, replace
 * it or make that fail, then compare contents, mode and the directory listing. The listing is what
 * exposes a forgotten staging file. Failures come from bad paths, dropped privileges, a tiny
 * tmpfs, system calls failed through strace, and signals sent to a helper process. The remaining
 * tests cover how staging files are recognised by name and type, and when a stale one may be
 * removed.
 */
#include "files/file_replacement.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "files/file_system.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/test_tree.h"

namespace payload {

// GoogleTest finds this by argument-dependent lookup, so it has to sit in the enum's own
// namespace, outside the unnamed one below. Without it a failure would show the parameter as raw
// bytes.
void PrintTo(StagingFile staging, std::ostream* out) {
  *out << (staging == StagingFile::kNamedOnly ? "named" : "unnamed first");
}

namespace {

using fstest::DirectoryNames;
using fstest::FileContents;
using fstest::MakeDirectory;
using fstest::MakeFile;
using fstest::MakeSymlink;
using fstest::ModeOf;
using fstest::PatternBytes;
using fstest::ScopedUmask;
using fstest::TempDir;
using ::testing::ElementsAre;

// Each test gets its own tmp_, so a listing of that directory holds only what the test and the
// write under test put there.
class WriteWholeFileTest : public ::testing::TestWithParam<StagingFile> {
 protected:
  // Hands back the Status unchecked, so that tests expecting a failure can look at its code and
  // message.
  Status Write(const std::string& path, std::string_view data) {
    return WriteWholeFileStaged(FsPath(path), data.data(), data.size(),
                                GetParam());
  }
  TempDir tmp_;
};

INSTANTIATE_TEST_SUITE_P(Staging, WriteWholeFileTest,
                         ::testing::Values(StagingFile::kUnnamedFirst,
                                           StagingFile::kNamedOnly),
                         [](const auto& info) {
                           // The returned text becomes the end of the test's name, where
                           // GoogleTest accepts only letters, digits and underscores; the PrintTo
                           // text "unnamed first" has a space and would not do.
                           return info.param == StagingFile::kNamedOnly
                                      ? std::string("Named")
                                      : std::string("Unnamed");
                         });

TEST_P(WriteWholeFileTest, NewFileModeIsUmaskedAndNothingElseIsLeft) {
  const std::string large = PatternBytes(1 << 20);
  for (const mode_t mask : {022, 077}) {
    // The umask has to be in force while the staging file is created, and goes back when the scope
    // ends. The file names carry the mask in decimal: 022 gives "new18" and 077 gives "new63".
    ScopedUmask scoped(mask);
    const std::string path = tmp_ / ("new" + std::to_string(mask));
    ASSERT_TRUE(Write(path, large).ok());
    // Masking with 07777 drops the file type bits. Umask 022 leaves 0666 & ~022 = 0644, and 077
    // leaves 0600.
    EXPECT_EQ(ModeOf(path) & 07777, 0666u & ~mask) << "umask " << mask;
    // Compared inside EXPECT_TRUE rather than with EXPECT_EQ, so that a mismatch does not print a
    // mebibyte of contents.
    EXPECT_TRUE(FileContents(path) == large) << "umask " << mask;
  }
  EXPECT_THAT(DirectoryNames(tmp_.path()), ElementsAre("new18", "new63"));
}

TEST_P(WriteWholeFileTest, ExistingFileKeepsPermissionBits) {
  for (const mode_t mode : {0640, 0755, 0400}) {
    const std::string path = tmp_ / "existing";
    // The old contents are longer than the new ones, so a write in place that forgot to truncate
    // would show as a leftover tail.
    MakeFile(path, "old contents", mode);
    ASSERT_TRUE(Write(path, "new").ok()) << std::oct << mode;
    EXPECT_EQ(ModeOf(path) & 07777, mode) << std::oct << mode;
    EXPECT_EQ(FileContents(path), "new") << std::oct << mode;
  }
  EXPECT_THAT(DirectoryNames(tmp_.path()), ElementsAre("existing"));
}

TEST_P(WriteWholeFileTest, ExistingOwnerKeptWhenPrivileged) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  const std::string path = tmp_ / "owned";
  MakeFile(path, "old", 0640);
  // An owner other than root is needed here: a staging file created by root belongs to root, so
  // ids of 65534 afterwards mean the owner was carried over.
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(Write(path, "new").ok());
  struct stat status;
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 65534u);
  EXPECT_EQ(status.st_gid, 65534u);
  // Checked along with the owner because changing the owner and setting the mode are separate
  // steps on the new file, and neither may undo the other.
  EXPECT_EQ(status.st_mode & 07777, 0640u);
}

TEST_P(WriteWholeFileTest, SymbolicLinkIsReplacedNotWrittenThrough) {
  MakeFile(tmp_ / "real", "target stays");
  // The link text is relative and resolves from the link's own directory, so it leads to the file
  // made just above.
  MakeSymlink("real", tmp_ / "link");
  ASSERT_TRUE(Write(tmp_ / "link", "replaced").ok());
  EXPECT_TRUE(S_ISREG(ModeOf(tmp_ / "link")));
  EXPECT_EQ(FileContents(tmp_ / "link"), "replaced");
  // If the write had gone through the link, both names would read "replaced"; different contents
  // show that the link itself gave way.
  EXPECT_EQ(FileContents(tmp_ / "real"), "target stays");
  EXPECT_THAT(DirectoryNames(tmp_.path()), ElementsAre("link", "real"));
}

TEST_P(WriteWholeFileTest, ZeroSizeCreatesOrEmpties) {
  EXPECT_TRUE(Write(tmp_ / "new", "").ok());
  MakeFile(tmp_ / "full", "something");
  EXPECT_TRUE(Write(tmp_ / "full", "").ok());
  EXPECT_EQ(FileContents(tmp_ / "new"), "");
  EXPECT_EQ(FileContents(tmp_ / "full"), "");
  // Empty contents say little about whether the file was created, so its type is checked too.
  EXPECT_TRUE(S_ISREG(ModeOf(tmp_ / "new")));
}

TEST_P(WriteWholeFileTest, PiecesAreWrittenAsIfJoined) {
  const std::string large = PatternBytes((1 << 20) + 3);
  struct Row {
    const char* label;
    std::vector<std::string_view> pieces;
  };
  // The string views in the last row point into large, which therefore has to outlive the table.
  // The first row passes no pieces, which must still empty the file rather than leave it alone.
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
    // Put back for each row, so that a write that did nothing cannot pass on the result of the row
    // before.
    MakeFile(path, "old contents");
    ASSERT_TRUE(
        WriteWholeFileAt(AT_FDCWD, FsPath(path), row.pieces, GetParam()).ok())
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
      // The inner scope matters: when commit is false, it is the destructor at its end that
      // abandons the replacement, and the checks below must run after that.
      FileReplacement replacement;
      ASSERT_TRUE(replacement.Begin(AT_FDCWD, FsPath(path), GetParam()).ok());
      EXPECT_TRUE(replacement.Append("<").ok());
      EXPECT_TRUE(replacement.Append(large).ok());
      EXPECT_TRUE(replacement.Append(">").ok());
      // All 1048583 bytes are staged by now, yet a reader of the path must still see the old file.
      EXPECT_EQ(FileContents(path), "old");
      if (commit) {
        EXPECT_TRUE(replacement.Commit().ok());
      }
    }
    EXPECT_TRUE(FileContents(path) == (commit ? "<" + large + ">" : "old"))
        << "commit " << commit;
    EXPECT_THAT(DirectoryNames(tmp_.path()), ElementsAre("target"))
        << "commit " << commit;
  }
  // A default-constructed object already holds a failure, so calls made without Begin return it
  // instead of touching a descriptor.
  FileReplacement never_begun;
  EXPECT_FALSE(never_begun.Append("x").ok());
  EXPECT_FALSE(never_begun.Commit().ok());
}

// A file's modification time as the file system gave it.
struct timespec ModifiedAt(const std::string& path) {
  // Zeroed first because the check below does not stop the test: if stat fails, the caller gets
  // time zero rather than stray memory.
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mtim;
}

// Strictly earlier; equal times give false both ways round. Seconds decide first, so 5 s 900 ns is
// before 6 s 100 ns although its nanoseconds are larger.
bool Before(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// With KeepTimeOfBegin the committed file has the time of Begin: no later
// than a file made right after it, and earlier than one made once the file
// system's clock moved on (waited for by making files until it has).
TEST_P(WriteWholeFileTest, KeptTimeIsThatOfBegin) {
  const std::string path = tmp_ / "target";
  const std::string after = tmp_ / "after";
  const std::string later = tmp_ / "later";
  MakeFile(path, "old");
  FileReplacement replacement;
  ASSERT_TRUE(replacement.Begin(AT_FDCWD, FsPath(path), GetParam()).ok());
  // Must come before the first Append, since writing to the staging file moves its modification
  // time on.
  ASSERT_TRUE(replacement.KeepTimeOfBegin().ok());
  MakeFile(after, "");
  // File system times advance in coarse steps, so files made in quick succession may share one.
  // Remaking the file until its time is strictly greater gives a point surely after Begin.
  do {
    MakeFile(later, "x");
  } while (!Before(ModifiedAt(after), ModifiedAt(later)));
  ASSERT_TRUE(replacement.Append("new").ok());
  ASSERT_TRUE(replacement.Commit().ok());
  EXPECT_EQ(FileContents(path), "new");
  const struct timespec kept = ModifiedAt(path);
  // Reads as kept <= after. Equality is allowed because both files may have been made within one
  // clock step.
  EXPECT_FALSE(Before(ModifiedAt(after), kept));
  // The bytes were appended only after this later file was made, so a time left to the file system
  // would not be earlier than it and would fail here.
  EXPECT_TRUE(Before(kept, ModifiedAt(later)));
  // Without it, the time is that of the commit.
  FileReplacement plain;
  ASSERT_TRUE(plain.Begin(AT_FDCWD, FsPath(path), GetParam()).ok());
  ASSERT_TRUE(plain.Append("newer").ok());
  ASSERT_TRUE(plain.Commit().ok());
  // The same path replaced without KeepTimeOfBegin has a time no earlier than the later file,
  // which shows that the result above came from the call.
  EXPECT_FALSE(Before(ModifiedAt(path), ModifiedAt(later)));
  FileReplacement never_begun;
  EXPECT_FALSE(never_begun.KeepTimeOfBegin().ok());
}

TEST_P(WriteWholeFileTest, FailuresLeaveEverythingAsItWas) {
  MakeDirectory(tmp_ / "dir");
  MakeFile(tmp_ / "dir/inside", "kept");
  MakeFile(tmp_ / "file", "kept");
  MakeDirectory(tmp_ / "locked");
  // Made before the directory loses its write permission. The file itself is writable by anyone,
  // so a refusal can only come from the directory.
  MakeFile(tmp_ / "locked/old", "kept", 0666);
  chmod((tmp_ / "locked").c_str(), 0555);
  // The failure's code is the errno behind it, which callers tell apart
  // (a shortage of descriptors, say); its message names the path.
  struct Row {
    const char* label;
    std::string path;
    int code;
  };
  // The errno depends on how the path is built, not just on what exists: "file/" names a regular
  // file but fails with EISDIR, as do "dir/." and the empty path, which have no final name to
  // replace.
  std::vector<Row> rows = {
      {"directory at the target", tmp_ / "dir", EISDIR},
      {"trailing separator", tmp_ / "file/", EISDIR},
      {"missing parent", tmp_ / "missing/file", ENOENT},
      {"file as parent", tmp_ / "file/sub", ENOTDIR},
      {"dot", tmp_ / "dir/.", EISDIR},
      {"empty path", "", EISDIR},
  };
  for (const Row& row : rows) {
    const Status written = Write(row.path, "data");
    // Stops the test here because the lines below read error(), which needs a failed Status.
    ASSERT_FALSE(written.ok()) << row.label;
    EXPECT_EQ(written.error().code, row.code) << row.label;
    EXPECT_EQ(written.error().message,
              row.path + ": " + std::strerror(row.code))
        << row.label;
  }
  EXPECT_THAT(DirectoryNames(tmp_.path()),
              ElementsAre("dir", "file", "locked"));
  // A staging file for "dir/." would land inside the directory, where the listing of the parent
  // would not show it.
  EXPECT_THAT(DirectoryNames(tmp_ / "dir"), ElementsAre("inside"));
  EXPECT_EQ(FileContents(tmp_ / "file"), "kept");

  // The new contents need a file beside the target, so a directory that the
  // caller may not write to refuses the write even for a writable target.
  if (geteuid() == 0 && !fstest::CanBecomeNobody()) return;
  // Runs in a child because dropping privileges cannot be undone in this process, and root would
  // pass the permission check. The outcome travels in the exit code: 0 for the expected refusal, 3
  // when privileges could not be dropped, 1 for any other result.
  const fstest::ChildResult child = fstest::RunInChild([&](int) {
    if (geteuid() == 0 && !fstest::BecomeNobody()) return 3;
    const Status written = Write(tmp_ / "locked/old", "data");
    return !written && written.error().code == EACCES ? 0 : 1;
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
  // The mode given at creation is subject to the umask, so it is set again here; otherwise the
  // directory could refuse the write and hide the check on the file.
  chmod((tmp_ / "open").c_str(), 0777);
  // Mode 0444 denies writing to the owner as well, so the case holds whether the child is the
  // file's owner or nobody.
  MakeFile(tmp_ / "open/old", "kept", 0444);
  const fstest::ChildResult child = fstest::RunInChild([&](int) {
    if (geteuid() == 0 && !fstest::BecomeNobody()) return 3;
    const Status written = Write(tmp_ / "open/old", "data");
    return !written && written.error().code == EACCES ? 0 : 1;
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
  // Opened with O_PATH, the descriptor only marks a place in the tree: it can serve as the base of
  // relative lookups but not be read or synced itself.
  const UniqueFd dir =
      fstest::ValueOrDefault(OpenPath(FsPath(tmp / "d"), O_PATH | O_DIRECTORY));
  ASSERT_TRUE(dir.valid());
  ASSERT_EQ(rename((tmp / "d").c_str(), (tmp / "moved").c_str()), 0);
  // A decoy under the old name. An implementation that looked the directory up again by name would
  // put the file here.
  MakeDirectory(tmp / "d");
  const std::string_view piece = "data";
  EXPECT_TRUE(
      WriteWholeFileAt(dir.get(), FsPath("out"), std::span(&piece, 1)).ok());
  EXPECT_EQ(FileContents(tmp / "moved/out"), "data");
  EXPECT_THAT(DirectoryNames(tmp / "d"), ::testing::IsEmpty());
}

TEST(StagingFileTest, NamesOfOurStagingFiles) {
  // The longest target whose staging name still fits, and one byte more.
  const std::string fits(NAME_MAX - 21, 'n');
  // The dot, ".tmp" and 16 digits take 1 + 4 + 16 = 21 bytes. With a NAME_MAX of 255, a target of
  // 234 bytes gives a name of exactly 255, and one of 235 would need 256.
  const std::string too_long = fits + "n";
  // Serves as the tail of the long form and, on its own, as the whole short form.
  const std::string digits = ".tmp0123456789abcdef";
  // Names are std::string rather than C strings so that the row with NUL bytes keeps its full
  // length. The short form appears with three targets: it is accepted only for the one whose long
  // form would not fit, so a user's file of that name beside a shorter target is not claimed.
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
  // Points at a real staging file, so a status call that followed links would wrongly accept it.
  MakeSymlink(".out.tmp1111111111111111", tmp / ".out.tmp2222222222222222");
  MakeDirectory(tmp / ".out.tmp3333333333333333");
  ASSERT_EQ(mkfifo((tmp / ".out.tmp4444444444444444").c_str(), 0600), 0);
  // A regular file in the short form, whose target "out" is short enough for the long form: it has
  // to be turned down by name, not by type.
  MakeFile(tmp / ".tmp6666666666666666", "user's");
  const UniqueFd dir = fstest::ValueOrDefault(
      OpenPath(FsPath(tmp.path()), O_PATH | O_DIRECTORY));
  EXPECT_TRUE(IsStagingFile(dir.get(), ".out.tmp1111111111111111", "out"));
  EXPECT_FALSE(IsStagingFile(dir.get(), ".out.tmp2222222222222222", "out"));
  EXPECT_FALSE(IsStagingFile(dir.get(), ".out.tmp3333333333333333", "out"));
  EXPECT_FALSE(IsStagingFile(dir.get(), ".out.tmp4444444444444444", "out"));
  // No such entry was made. It counts as possibly ours because a writer may rename or remove its
  // staging file between a listing and this check.
  EXPECT_TRUE(IsStagingFile(dir.get(), ".out.tmp5555555555555555", "out"));
  EXPECT_FALSE(IsStagingFile(dir.get(), ".tmp6666666666666666", "out"));
  // With an invalid directory descriptor the status call fails for a reason other than a missing
  // entry, so the answer is false.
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
  // Leads to the stale file, which nobody locks, so following the link would find something that
  // looks removable.
  MakeSymlink(stale, tmp / link);
  const UniqueFd holder(open((tmp / held).c_str(), O_RDONLY));
  // A flock belongs to the open file description, so this lock also conflicts with a separate open
  // of the file in the same process. That lets the test play the writer without a second process.
  ASSERT_EQ(flock(holder.get(), LOCK_EX), 0);
  const UniqueFd dir = fstest::ValueOrDefault(
      OpenPath(FsPath(tmp.path()), O_PATH | O_DIRECTORY));
  EXPECT_FALSE(RemoveStaleStagingFile(dir.get(), held));
  // Has to come before the stale file is removed, while the link still leads somewhere.
  EXPECT_FALSE(RemoveStaleStagingFile(dir.get(), link));
  EXPECT_TRUE(RemoveStaleStagingFile(dir.get(), stale));
  EXPECT_FALSE(RemoveStaleStagingFile(dir.get(), ".out.tmp4444444444444444"));
  EXPECT_THAT(DirectoryNames(tmp.path()), ElementsAre(held, link));
}

// The word the helper program takes on its command line, kept apart from the texts used for test
// names and messages.
std::string StagingArgument(StagingFile staging) {
  return staging == StagingFile::kNamedOnly ? "named" : "unnamed";
}

// Shows only that strace can be started; -V prints its version and traces nothing.
bool HaveStrace() {
  return fstest::RunProgram({"strace", "-V"}).exit_code == 0;
}

TEST_P(WriteWholeFileTest, InjectedFailuresKeepTheOldFile) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not available";
  // The two flags are independent: a row may expect the injected call to fail and the write to
  // succeed all the same. Size and pieces have defaults so that only the row that needs syncs on
  // the way sets them.
  struct Row {
    const char* label;
    std::string injection;
    bool expect_written;
    bool expect_injected;
    const char* size = "100000";
    const char* pieces = "1";
  };
  // Named staging never links a file in, so in the last row the injection is expected to strike
  // only when staging starts unnamed.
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
  // Beside the temporary directory, not in it, so that the log does not appear in the listing
  // checked below.
  const std::string log = tmp_.path() + ".strace";
  for (const Row& row : rows) {
    MakeFile(target, "old");
    // strace makes the chosen system calls of the helper fail with the given errno; "when=2"
    // limits that to the second such call. The rename row names three calls because which one the
    // C library uses varies by platform.
    const fstest::ChildResult child = fstest::RunProgram(
        {"strace", "-f", "-o", log, "-E", fstest::kNoLeakCheckUnderTrace, "-e",
         "inject=" + row.injection, FILES_TEST_HELPER, "write", target,
         row.size, "n", StagingArgument(GetParam()), row.pieces});
    const std::string trace = FileContents(log);
    unlink(log.c_str());
    // strace marks the calls it tampered with. Without this check a row could pass although the
    // call it means to fail was never made.
    EXPECT_EQ(trace.find("(INJECTED)") != std::string::npos,
              row.expect_injected)
        << row.label;
    EXPECT_EQ(child.exit_code, row.expect_written ? 0 : 1) << row.label;
    EXPECT_THAT(DirectoryNames(tmp_.path()), ElementsAre("target"))
        << row.label;
    if (!row.expect_written) {
      EXPECT_EQ(FileContents(target), "old") << row.label;
    } else {
      EXPECT_EQ(ModeOf(target) & S_IFMT, static_cast<mode_t>(S_IFREG));
    }
  }
}

TEST_P(WriteWholeFileTest, FullFileSystemKeepsTheOldFile) {
  const std::string mount_point = tmp_ / "small";
  MakeDirectory(mount_point);
  // Mounting needs privilege, so the test is skipped without it. The file system holds 64 KiB, far
  // less than the mebibyte written below.
  if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs: " << strerror(errno);
  }
  const std::string target = mount_point + "/target";
  MakeFile(target, std::string(8192, 'o'), 0600);
  const Status too_large = Write(target, PatternBytes(1 << 20));
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error().code, ENOSPC);
  // Streamed, the failed append's Error is what every later call gives, so
  // that a writer may look only at Commit's.
  {
    FileReplacement replacement;
    ASSERT_TRUE(replacement.Begin(AT_FDCWD, FsPath(target), GetParam()).ok());
    const Status failed = replacement.Append(PatternBytes(1 << 20));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().code, ENOSPC);
    EXPECT_EQ(failed.error().message, target + ": " + std::strerror(ENOSPC));
    // A braced list is evaluated left to right, so Append is called before Commit. Even one byte,
    // which might fit, must be refused with the first error.
    for (const Status& later :
         {replacement.Append("x"), replacement.Commit()}) {
      ASSERT_FALSE(later.ok());
      EXPECT_EQ(later.error().code, ENOSPC);
      EXPECT_EQ(later.error().message, failed.error().message);
    }
  }
  EXPECT_EQ(FileContents(target), std::string(8192, 'o'));
  EXPECT_EQ(ModeOf(target) & 07777, 0600u);
  EXPECT_THAT(DirectoryNames(mount_point), ElementsAre("target"));
  // Space is back once the staged file is gone.
  const std::string fits = PatternBytes(40 * 1024);
  // The old 8 KiB and the new 40 KiB exist side by side until the rename, 48 KiB of the 64. This
  // fits only if the failed attempts gave their space back.
  EXPECT_TRUE(Write(target, fits).ok());
  EXPECT_TRUE(FileContents(target) == fits);
  // Detached lazily so that a descriptor still open cannot keep it mounted; the directory can only
  // be removed once nothing is mounted on it.
  umount2(mount_point.c_str(), MNT_DETACH);
}

// Starts the program without waiting. The caller gets the child's pid, or -1 when fork failed, and
// has to reap the child with waitpid.
pid_t SpawnHelper(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    // A signal mask survives exec, so one inherited from the test runner could hold back the very
    // signals the test sends.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> args;
#ifdef PAYLOAD_TEST_EMULATOR
    // With an emulator configured, that is the program executed and the helper's path becomes its
    // first argument.
    args.push_back(const_cast<char*>(PAYLOAD_TEST_EMULATOR));
#endif
    for (const std::string& arg : argv) {
      // execv takes non-const pointers but does not change the strings, which stay alive in argv
      // until the exec.
      args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv failed. _exit skips the exit handlers and buffered output copied
    // from the test process, which would otherwise run or appear twice.
    _exit(127);
  }
  return pid;
}

TEST_P(WriteWholeFileTest, StoppedBySignalLeavesOldOrNewAndNoTemporary) {
  const std::string target = tmp_ / "target";
  const size_t size = 8 << 20;
  // The fixed seed repeats the same delays on each run; where the helper then stands still varies
  // with the machine.
  std::mt19937 random(42);
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  int killed = 0;
  for (int round = 0; round < 24; ++round) {
    MakeFile(target, "old");
    const pid_t pid =
        SpawnHelper({FILES_TEST_HELPER, "write", target, std::to_string(size),
                     "n", StagingArgument(GetParam())});
    ASSERT_GT(pid, 0);
    // Up to 30 ms, so that the signals fall at different stages: before the write, during it, or
    // after the helper has finished.
    usleep(random() % 30000);
    // Safe for a helper that already ended: it stays a zombie until waitpid, so its pid cannot
    // belong to another process. Over 24 rounds each signal is sent 8 times.
    kill(pid, signals[round % 3]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A helper that finished first exits normally and is not counted.
    if (WIFSIGNALED(status)) ++killed;
    EXPECT_THAT(DirectoryNames(tmp_.path()), ElementsAre("target"))
        << "round " << round;
    const std::string contents = FileContents(target);
    // Either all of the old contents or all 8 MiB of the new; any other length would be a partial
    // write made visible. Only the size is printed on failure.
    EXPECT_TRUE(contents == "old" || contents == std::string(size, 'n'))
        << "round " << round << ": " << contents.size() << " bytes";
  }
  RecordProperty("killed", killed);
  // Rounds that all ended before the signal would prove nothing.
  EXPECT_GT(killed, 0);
}

}  // namespace
}  // namespace payload

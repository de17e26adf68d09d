#ifndef PAYLOAD_FILES_FILE_IO_H_
#define PAYLOAD_FILES_FILE_IO_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"
#include "files/byte_source.h"
#include "files/fs_path.h"

namespace payload {

// Fills *out with the absolute path of the current directory. Returns false
// and leaves *out unchanged when it cannot be determined (for example when
// the directory has been removed) or needs more than 4096 bytes.
[[nodiscard]] bool QueryWorkingDirectory(FsPath* out);

// Makes sure dir exists as a directory (symbolic links followed), creating
// missing ancestors with mode 0700 less the umask. Returns false at the first
// path of the chain that is neither a directory nor creatable; directories
// made before that stay.
[[nodiscard]] bool EnsureDirectoryTree(const FsPath& dir);

// open(2) of path relative to dir_fd (AT_FDCWD for the current directory),
// retried on EINTR; a path too long for one call is opened in pieces shorter
// than PATH_MAX, following symbolic links as a single call would. On failure
// returns an Error with the open's errno as its code and "<path>: <strerror>"
// as its message.
Result<UniqueFd> OpenPathAt(int dir_fd, const FsPath& path, int flags,
                            mode_t mode = 0);

// OpenPathAt relative to the current directory.
Result<UniqueFd> OpenPath(const FsPath& path, int flags, mode_t mode = 0);

// Gives the calling thread a descriptor table of its own, a copy of the
// process's, so that its opens and closes contend with no other thread's.
// Descriptors it opens from then on exist for it alone and are closed when it
// ends. Returns false, the table staying shared, where the system refuses.
bool UsePrivateDescriptorTable();

// The descriptor table of the calling thread: 0 for the process's shared
// one, otherwise a number that no other thread's table ever has.
uint64_t DescriptorTableId();

// Why a ReadableFile could not be opened, from the errno its open left:
// "not a regular file" for one that is not (EINVAL), else strerror's text.
std::string OpenFailureText(int error);

// A regular file open for reading. Opening never waits (FIFOs, devices and
// other non-regular files are refused after a non-blocking open) and refuses
// paths with a parent step without opening them. A failed open gives an
// Error whose code is the errno behind it (EPERM for a parent step, EINVAL
// for a file that is not regular) and whose message is the path, ": " and
// OpenFailureText of the code; callers make their own lines from the code.
class ReadableFile final : public ByteSource {
 public:
  // Opens path, following symbolic links. Fails when the path has a parent
  // step, the open fails, or the file is not a regular file.
  static Result<ReadableFile> Open(const FsPath& path);

  // Open for a path relative to the directory open as dir_fd.
  static Result<ReadableFile> OpenAt(int dir_fd, const FsPath& path);

  // Open for a path a user named, which may have parent steps (never for
  // the names of a walk). Fails when the open fails or the file is not a
  // regular file.
  static Result<ReadableFile> OpenNamed(const FsPath& path);

  // A regular file already open as fd (standard input, say), through a
  // duplicate of the descriptor: no path is opened, so it needs no /proc.
  // The duplicate shares the file's position, which is moved to the start
  // so that Read begins there. Fails when fd is no regular file (EINVAL),
  // or dup or lseek fails; the message names "descriptor <fd>".
  static Result<ReadableFile> Duplicate(int fd);

  // Input already open as fd, read to its end through a duplicate: a
  // regular file as Duplicate gives it; anything else but a directory (a
  // pipe, a terminal, a socket, a device) as it comes, from where it
  // stands, with size() 0 so that reads go on until one gives no bytes and
  // no more than a read's buffer is ever held. Fails when fd is a
  // directory (EISDIR), or dup, fstat or lseek fails; the message names
  // "descriptor <fd>".
  static Result<ReadableFile> DuplicateInput(int fd);

  // Opens name, one component, in the directory open as dir_fd, for a file
  // that its listing typed a regular file on a file system with full reads
  // (FileSystemTraits): its status is not taken, so that a small file costs
  // no call for it. Until TakeStatus, size() is 0 and the file ends at a
  // read that gives no bytes. Fails when name is a parent step or the open
  // fails.
  static Result<ReadableFile> OpenListedAt(int dir_fd, const FsPath& name);

  // Takes the status of a file opened by OpenListedAt, which is then as one
  // opened by OpenAt with the size it has now; true at once for the others.
  // Returns false (errno EINVAL) when it is no regular file after all, or
  // when fstat fails.
  [[nodiscard]] bool TakeStatus() override;

  // False until the size of a file opened by OpenListedAt is known.
  bool has_status() const override { return has_status_; }

  ReadableFile(ReadableFile&&) = default;
  ReadableFile& operator=(ReadableFile&&) = default;

  // Reads up to size bytes at the current position, retrying on EINTR.
  // Returns the count read, 0 at the end of the file, -1 on error.
  [[nodiscard]] int64_t Read(void* buffer, size_t size) override;

  // Reads up to size bytes at offset without moving the position, retrying on
  // EINTR; several threads may call it at once. Returns the count read, 0 at
  // or past the end, -1 on error.
  [[nodiscard]] int64_t ReadAt(void* buffer, size_t size,
                               uint64_t offset) override;

  // The size the file had when it was opened.
  uint64_t size() const override { return size_; }

  // lseek to the start.
  [[nodiscard]] bool Rewind() override;

  // The descriptor, still owned by this object.
  int fd() const override { return fd_.get(); }

  // Hands the descriptor over to the caller; fd() is -1 from then on.
  UniqueFd TakeDescriptor() override { return std::move(fd_); }

 private:
  ReadableFile(UniqueFd fd, uint64_t size, bool has_status)
      : fd_(std::move(fd)), size_(size), has_status_(has_status) {}

  // Takes fd over, invalid after a failed open whose errno is still set;
  // shown names it in the message of a failure.
  static Result<ReadableFile> FromDescriptor(UniqueFd fd,
                                             std::string_view shown);
  // Clears O_NONBLOCK of a file known to be regular (a FIFO would then
  // block); false when it was not set, cannot be cleared, or the file is not
  // regular.
  bool MakeBlocking();

  UniqueFd fd_;
  uint64_t size_;
  bool has_status_;
};

// The file of a successful open as a ByteSource; the open's Error as it is.
Result<std::unique_ptr<ByteSource>> AsByteSource(Result<ReadableFile> file);

// What the file system of an open file promises of its files.
struct FileSystemTraits {
  // A read of a regular file gives every byte asked for up to the file's
  // end, so that a small file mostly comes whole in one read, the next
  // giving nothing; fewer only where it meets a failing block, whose error
  // the next read gives: file systems that hold the bytes themselves, on a
  // disk or in memory. Not those that make contents up as they are read or
  // fetch them from elsewhere (/proc, /sys, network and user-space ones),
  // nor overlay, whose files are its layers' and read as theirs are,
  // whatever they are.
  bool full_reads = false;
  // A listing gives each entry the inode number its status gives (not so
  // where numbers are made up as files are looked up, or differ per layer).
  bool listed_inodes = false;
};

// The traits of the file system of the open file fd; none when fstatfs
// fails.
FileSystemTraits FileSystemTraitsOf(int fd);

// Closes the descriptors handed to it a run of consecutive numbers at a time,
// one call per run, for a thread that opens and closes many files in turn
// (each new descriptor then mostly takes the next free number). It holds a
// few at most, and none numbered at or above half the open-file limit, so
// that the limit stays free for others; what it holds is closed when it is
// destroyed.
class DeferredCloser {
 public:
  DeferredCloser();
  ~DeferredCloser();
  DeferredCloser(const DeferredCloser&) = delete;
  DeferredCloser& operator=(const DeferredCloser&) = delete;

  // Takes fd over and closes it now or with the ones that follow it.
  // Returns how many descriptors this call closed, fd and those held.
  size_t Close(UniqueFd fd);

  // Closes every descriptor held. Returns how many that was.
  size_t Flush();

 private:
  struct Run {
    int first;
    int last;
  };
  static constexpr int kMaxHeld = 32;
  // Numbers other threads or this one hold split the runs.
  static constexpr size_t kMaxRuns = 4;
  int hold_below_;
  Run runs_[kMaxRuns];
  size_t run_count_ = 0;
  int held_ = 0;
};

// Replaces *contents with the whole contents of the regular file at path, read
// through ReadableFile. Returns false (contents then unspecified) when the file
// cannot be opened as a ReadableFile, a read fails, or it does not fit in
// memory.
[[nodiscard]] bool ReadWholeFile(const FsPath& path, std::string* contents);

// Replaces the file at path with the size bytes at data, atomically: the bytes
// go to a temporary file in the same directory, are synced, and the temporary
// is renamed over path. A new file gets mode 0666 less the umask; an existing
// regular file keeps its permission bits (and, where permitted, its owner); a
// symbolic link at path is replaced, not written through. Signals INT, TERM
// and HUP are held back while a named temporary exists, so that they leave
// the old or the new file and no temporary. Returns size, or -1 (and the
// file untouched) on any failure, including a directory at path.
[[nodiscard]] int64_t WriteWholeFile(const FsPath& path, const char* data,
                                     size_t size);

// How WriteWholeFile stages the new contents.
enum class StagingFile {
  // An unnamed O_TMPFILE file linked in at the end; a named temporary where
  // the file system cannot do that.
  kUnnamedFirst,
  // Always an exclusively created named temporary.
  kNamedOnly,
};

// WriteWholeFile with a choice of staging file; WriteWholeFile uses
// kUnnamedFirst. Returns size, or -1 on failure.
[[nodiscard]] int64_t WriteWholeFileStaged(const FsPath& path, const char* data,
                                           size_t size, StagingFile staging);

// WriteWholeFileStaged of the pieces one after another, as if joined,
// without joining them in memory, to path relative to the directory open as
// base_fd (AT_FDCWD for the current directory; an O_PATH descriptor will
// do). An existing regular file that we may not write is refused as an open
// for writing would refuse it. Returns the total size, or -1 on failure.
[[nodiscard]] int64_t WriteWholeFileAt(
    int base_fd, const FsPath& path, std::span<const std::string_view> pieces,
    StagingFile staging = StagingFile::kUnnamedFirst);

// The replacement of one file, as WriteWholeFileAt makes it, for contents
// that are produced bit by bit: they go to the staging file as they come and
// are never held whole. Abandoned (the staging file removed, the target
// untouched) unless Commit succeeds. Unlike WriteWholeFileAt, it holds no
// signal back while it streams: while a named staging file exists, SIGINT,
// SIGTERM and SIGHUP (unless ignored) remove it before they end the process
// (EndingSignalHook), for up to 16 such files at once; a process killed
// otherwise may leave one, which RemoveStaleStagingFile recognises.
class FileReplacement {
 public:
  FileReplacement() = default;
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Prepares to replace path relative to the directory open as base_fd,
  // refusing what WriteWholeFileAt refuses, and creates the staging file.
  // Returns false (errno set; nothing created) on failure.
  [[nodiscard]] bool Begin(int base_fd, const FsPath& path,
                           StagingFile staging = StagingFile::kUnnamedFirst);

  // Adds bytes to the staged contents, starting their write to the disk
  // every 256 KiB and syncing them from 1 MiB on, at steps of a quarter of
  // what is synced. Returns false, and ignores this and every later call,
  // once a write or sync has failed or Begin did not succeed.
  bool Append(std::string_view bytes);

  // Syncs the staged contents, renames them over the target and syncs the
  // directory, so that the new file survives a crash. Returns false when
  // this or anything before failed; the target is then untouched and no
  // staging file is left, except when only the directory sync failed, where
  // the new file is in place but may not outlast a crash.
  [[nodiscard]] bool Commit();

 private:
  bool BeginNamed();
  bool CommitUnnamed();
  bool CommitNamed();
  // Takes the named staging file back from the signals that remove it;
  // false (and temporary_ cleared) when one already took it.
  bool ReleaseStagedName();
  void Abandon();

  UniqueFd opened_dir_;
  int dir_ = -1;
  std::string target_;
  struct stat existing_ {};
  bool has_existing_ = false;
  UniqueFd fd_;
  // Named staging only: its name, and a duplicate of fd_ that holds the
  // staging lock until the rename is done.
  std::string temporary_;
  UniqueFd lock_holder_;
  // Its place among those that SIGINT, SIGTERM and SIGHUP remove, if any.
  int staged_place_ = -1;
  bool failed_ = true;
  // Bytes staged, those whose write-back has been started, and those
  // synced.
  static constexpr uint64_t kWriteBackStep = uint64_t{256} << 10;
  static constexpr uint64_t kSyncStep = uint64_t{1} << 20;
  uint64_t staged_ = 0;
  uint64_t written_back_ = 0;
  uint64_t synced_ = 0;
};

// True when name is exactly one that WriteWholeFile may give the temporary
// file it stages a new `target` (a final component) in: "." target ".tmp"
// and 16 lower-case hex digits, or ".tmp" and the digits alone only for a
// target whose name would not fit in that form.
bool IsStagingFileName(std::string_view name, std::string_view target);

// True when the entry `name` in the directory open as dir_fd may be a
// staging file of `target`: its name passes IsStagingFileName and it is a
// regular file, not followed if a link, or it is no longer there. False for
// anything else, which no write of ours made, and when its status cannot
// be taken.
bool IsStagingFile(int dir_fd, std::string_view name, std::string_view target);

// Removes the staging file `name` from the directory open as dir_fd when no
// write is using it (its writer was stopped before renaming it). Returns
// true when it was removed; false for a file in use, not a regular file, or
// not there.
bool RemoveStaleStagingFile(int dir_fd, std::string_view name);

}  // namespace payload

#endif  // PAYLOAD_FILES_FILE_IO_H_

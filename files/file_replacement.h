#ifndef PAYLOAD_FILES_FILE_REPLACEMENT_H_
#define PAYLOAD_FILES_FILE_REPLACEMENT_H_

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"
#include "files/fs_path.h"

namespace payload {

// How a replacement stages the new contents.
enum class StagingFile {
  // An unnamed O_TMPFILE file linked in at the end; a named temporary where
  // the file system cannot do that.
  kUnnamedFirst,
  // Always an exclusively created named temporary.
  kNamedOnly,
};

// Replaces the file at path with the size bytes at data, atomically: they go
// to a staging file in the same directory, are synced, and it is renamed over
// path. A new file gets mode 0666 less the umask; an existing regular file
// keeps its permission bits (and, where permitted, its owner); a symbolic
// link at path is replaced, not written through. SIGINT, SIGTERM and SIGHUP
// wait while a named staging file exists. Fails, the file untouched, as
// FileReplacement does (EISDIR for a directory at path).
Status WriteWholeFile(const FsPath& path, const char* data, size_t size);

// WriteWholeFile with a choice of staging file; WriteWholeFile uses
// kUnnamedFirst.
Status WriteWholeFileStaged(const FsPath& path, const char* data, size_t size,
                            StagingFile staging);

// WriteWholeFileStaged of the pieces one after another, as if joined, to path
// relative to the directory open as base_fd (AT_FDCWD for the current
// directory; an O_PATH descriptor will do). An existing regular file that we
// may not write is refused as an open for writing would refuse it.
Status WriteWholeFileAt(int base_fd, const FsPath& path,
                        std::span<const std::string_view> pieces,
                        StagingFile staging = StagingFile::kUnnamedFirst);

// The replacement of one file, as WriteWholeFileAt makes it, for contents
// produced bit by bit: they go to the staging file as they come. Abandoned
// (the staging file removed, the target untouched) unless Commit succeeds.
// No signal is held back while it streams: SIGINT, SIGTERM and SIGHUP
// (unless ignored) remove a named staging file before they end the process,
// for up to 16 such files at once; one left by a kill otherwise is found by
// RemoveStaleStagingFile. A failure's Error has the errno behind it as code
// and "<path>: <strerror>" as message; once one fails, every later call
// gives it again. One thread uses an object.
class FileReplacement {
 public:
  FileReplacement() = default;
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Prepares to replace path relative to the directory open as base_fd,
  // refusing what WriteWholeFileAt refuses, and creates the staging file.
  // Nothing is created when it fails.
  Status Begin(int base_fd, const FsPath& path,
               StagingFile staging = StagingFile::kUnnamedFirst);

  // Once Begin succeeded and before the first Append: the committed file is
  // to keep the modification time the file system gave the staging file as
  // Begin made it, in its own clock and granularity, so that any file
  // written after Begin has a time no earlier. Fails as Append does, when
  // the staging file's status cannot be taken.
  Status KeepTimeOfBegin();

  // Adds bytes to the staged contents, starting their write-back every
  // 256 KiB and syncing them from 1 MiB on, at steps of a quarter of what is
  // synced. Fails when a write or sync fails, or Begin did not succeed.
  Status Append(std::string_view bytes);

  // Syncs the staged contents, renames them over the target and syncs the
  // directory. Fails when this or anything before failed: the target is
  // then untouched and no staging file is left, except when only the
  // directory sync failed (the new file is in place but may not outlast a
  // crash).
  Status Commit();

 private:
  // Begin's work; false (errno set) on failure.
  bool Start(int base_fd, const FsPath& path, StagingFile staging);
  bool BeginNamed();
  bool CommitUnnamed();
  bool CommitNamed();
  // Gives the staging file the time KeepTimeOfBegin kept, if any; false
  // (errno set) on failure.
  bool StampKeptTime();
  // Takes the named staging file back from the signals that remove it;
  // false (and temporary_ cleared) when one already took it.
  bool ReleaseStagedName();
  void Abandon();
  // Gives up the replacement for the failure whose errno is set, which
  // every later call gives.
  Status Fail();

  UniqueFd opened_dir_;
  int dir_ = -1;
  std::string path_;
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
  // Ok only between a Begin that succeeded and the end of Commit.
  Status failure_ = Error{"no replacement begun", EBADF};
  // Bytes staged, those whose write-back has been started, and those
  // synced.
  static constexpr uint64_t kWriteBackStep = uint64_t{256} << 10;
  static constexpr uint64_t kSyncStep = uint64_t{1} << 20;
  uint64_t staged_ = 0;
  uint64_t written_back_ = 0;
  uint64_t synced_ = 0;
  // KeepTimeOfBegin's time.
  bool keep_time_ = false;
  struct timespec kept_time_ {};
};

// True when name is exactly one that a replacement may give the staging
// file of `target` (a final component): "." target ".tmp" and 16 lower-case
// hex digits, or ".tmp" and the digits alone only for a target whose name
// would not fit in that form.
bool IsStagingFileName(std::string_view name, std::string_view target);

// True when the entry `name` in the directory open as dir_fd may be a
// staging file of `target`: its name passes IsStagingFileName and it is a
// regular file, not followed if a link, or it is no longer there. False for
// anything else, which no write of ours made, and when its status cannot
// be taken.
bool IsStagingFile(int dir_fd, std::string_view name, std::string_view target);

// Removes the staging file `name` from the directory open as dir_fd when no
// write is using it (its writer was stopped before renaming it). True when
// it was removed; false for a file in use, not a regular file, or not there.
bool RemoveStaleStagingFile(int dir_fd, std::string_view name);

}  // namespace payload

#endif  // PAYLOAD_FILES_FILE_REPLACEMENT_H_

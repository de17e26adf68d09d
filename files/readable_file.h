#ifndef PAYLOAD_FILES_READABLE_FILE_H_
#define PAYLOAD_FILES_READABLE_FILE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"
#include "files/byte_source.h"
#include "files/fs_path.h"

namespace payload {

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
  // duplicate of the descriptor, its shared position moved to the start.
  // Fails when fd is no regular file (EINVAL), or dup or lseek fails; the
  // message names "descriptor <fd>".
  static Result<ReadableFile> Duplicate(int fd);

  // Input already open as fd, read to its end through a duplicate: a
  // regular file as Duplicate gives it; anything else but a directory (a
  // pipe, a terminal, a device) from where it stands, with size() 0, so
  // that reads go on until one gives no bytes. Fails when fd is a directory
  // (EISDIR), or dup, fstat or lseek fails; the message names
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
  // opened by OpenAt with the size it has now; ok at once for the others.
  // Fails with EINVAL when it is no regular file after all, or with fstat's
  // errno; the message is OpenFailureText of the code.
  Status TakeStatus() override;

  // False until the size of a file opened by OpenListedAt is known.
  bool has_status() const override { return has_status_; }

  ReadableFile(ReadableFile&&) = default;
  ReadableFile& operator=(ReadableFile&&) = default;

  // Reads up to size bytes at the current position, retrying on EINTR.
  // Gives the count read, 0 at the end of the file; fails with read's errno
  // and strerror's text.
  Result<size_t> Read(void* buffer, size_t size) override;

  // Reads up to size bytes at offset without moving the position, retrying
  // on EINTR; several threads may call it at once. Gives the count read, 0
  // at or past the end; fails with pread's errno (EINVAL for an offset past
  // any file's) and strerror's text.
  Result<size_t> ReadAt(void* buffer, size_t size, uint64_t offset) override;

  // The size the file had when it was opened.
  uint64_t size() const override { return size_; }

  // lseek to the start; fails with its errno and strerror's text.
  Status Rewind() override;

  // The descriptor, still owned by this object.
  int fd() const override { return fd_.get(); }

  // Hands the descriptor over to the caller; fd() is -1 from then on.
  UniqueFd TakeDescriptor() override { return std::move(fd_); }

 private:
  ReadableFile(UniqueFd fd, uint64_t size, bool has_status)
      : fd_(std::move(fd)), size_(size), has_status_(has_status) {}

  // Takes the open fd over once its status says it is a regular file;
  // shown names it in the message of a failure.
  static Result<ReadableFile> FromDescriptor(UniqueFd fd,
                                             std::string_view shown);
  // Clears O_NONBLOCK of a file known to be regular (a FIFO would then
  // block); false (errno set) when it was not set, cannot be cleared, or
  // the file is not regular.
  bool MakeBlocking();

  UniqueFd fd_;
  uint64_t size_;
  bool has_status_;
};

// The file of a successful open as a ByteSource; the open's Error as it is.
Result<std::unique_ptr<ByteSource>> AsByteSource(Result<ReadableFile> file);

// The whole contents of the regular file at path, read through ReadableFile.
// Fails with the open's Error, or with "<path>: <strerror>" and the errno of
// a read that failed (ENOMEM for contents that do not fit in memory).
Result<std::string> ReadWholeFile(const FsPath& path);

// What the file system of an open file promises of its files.
struct FileSystemTraits {
  // A read of a regular file gives every byte asked for up to the file's
  // end, fewer only where it meets a failing block, whose error the next
  // read gives: file systems that hold the bytes themselves, on a disk or in
  // memory. Not those that make contents up as they are read or fetch them
  // from elsewhere (/proc, /sys, network and user-space ones), nor overlay,
  // whose files read as its layers' do, whatever they are.
  bool full_reads = false;
  // A listing gives each entry the inode number its status gives (not so
  // where numbers are made up as files are looked up, or differ per layer).
  bool listed_inodes = false;
};

// The traits of the file system of the open file fd; none when fstatfs
// fails.
FileSystemTraits FileSystemTraitsOf(int fd);

}  // namespace payload

#endif  // PAYLOAD_FILES_READABLE_FILE_H_

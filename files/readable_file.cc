#include "files/readable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "files/file_system.h"
#include "files/retried_open.h"

namespace payload {
namespace {

constexpr size_t kReadChunkSize = 65536;
// Linux moves at most about 2 GiB per call; asking for less keeps ssize_t
// results exact on every target.
constexpr size_t kMaxTransferSize = size_t{1} << 30;
// O_NONBLOCK: opening a FIFO must not wait for a writer.
constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// A ReadableFile's failed open of shown, code its errno.
Error OpenError(std::string_view shown, int code) {
  std::string message(shown);
  message.append(": ").append(OpenFailureText(code));
  return Error{std::move(message), code};
}

// A failure of a file already open, which the message does not name.
Error FailureOfOpenFile(int code) { return Error{OpenFailureText(code), code}; }

// A read or seek that failed with code, which the message does not name.
[[gnu::cold]] Error CallFailure(int code) {
  return Error{std::strerror(code), code};
}

}  // namespace

std::string OpenFailureText(int error) {
  // ReadableFile reports a file that is not regular as EINVAL.
  if (error == EINVAL) return "not a regular file";
  return std::strerror(error);
}

Result<ReadableFile> ReadableFile::Open(const FsPath& path) {
  return OpenAt(AT_FDCWD, path);
}

Result<ReadableFile> ReadableFile::OpenAt(int dir_fd, const FsPath& path) {
  if (ContainsParentStep(path)) return OpenError(path.bytes(), EPERM);
  Result<UniqueFd> fd = OpenPathAt(dir_fd, path, kOpenFlags);
  if (!fd) return OpenError(path.bytes(), fd.error().code);
  return FromDescriptor(std::move(*fd), path.bytes());
}

Result<ReadableFile> ReadableFile::OpenNamed(const FsPath& path) {
  Result<UniqueFd> fd = OpenPathAt(AT_FDCWD, path, kOpenFlags);
  if (!fd) return OpenError(path.bytes(), fd.error().code);
  return FromDescriptor(std::move(*fd), path.bytes());
}

Result<ReadableFile> ReadableFile::Duplicate(int fd) {
  std::string shown = "descriptor ";
  shown.append(std::to_string(fd));
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) return OpenError(shown, errno);
  Result<ReadableFile> file = FromDescriptor(std::move(copy), shown);
  if (file && ::lseek(file->fd(), 0, SEEK_SET) != 0) {
    return OpenError(shown, errno);
  }
  return file;
}

Result<ReadableFile> ReadableFile::DuplicateInput(int fd) {
  struct stat status;
  if (::fstat(fd, &status) != 0 || S_ISREG(status.st_mode)) {
    return Duplicate(fd);
  }
  std::string shown = "descriptor ";
  shown.append(std::to_string(fd));
  if (S_ISDIR(status.st_mode)) return OpenError(shown, EISDIR);
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) return OpenError(shown, errno);
  // Its size of 0 tells nothing: reads go on to the end.
  return ReadableFile(std::move(copy), 0, /*has_status=*/true);
}

Result<ReadableFile> ReadableFile::OpenListedAt(int dir_fd,
                                                const FsPath& name) {
  if (IsParentStepName(name.bytes())) return OpenError(name.bytes(), EPERM);
  UniqueFd fd(RetryOpenAt(dir_fd, name.bytes().c_str(), kOpenFlags, 0));
  if (!fd.valid()) return OpenError(name.bytes(), errno);
  return ReadableFile(std::move(fd), 0, /*has_status=*/false);
}

Result<ReadableFile> ReadableFile::FromDescriptor(UniqueFd fd,
                                                  std::string_view shown) {
  ReadableFile file(std::move(fd), 0, /*has_status=*/false);
  const Status status = file.TakeStatus();
  if (!status) return OpenError(shown, status.error().code);
  return file;
}

Status ReadableFile::TakeStatus() {
  if (has_status_) return Status();
  struct stat status;
  if (::fstat(fd_.get(), &status) != 0) return FailureOfOpenFile(errno);
  // Devices and FIFOs may deliver data forever or never.
  if (!S_ISREG(status.st_mode)) return FailureOfOpenFile(EINVAL);
  // O_NONBLOCK stays set: regular files ignore it, and clearing it would
  // cost two calls per file. Read and ReadAt clear it if a file system ever
  // answers EAGAIN.
  size_ = static_cast<uint64_t>(status.st_size);
  has_status_ = true;
  return Status();
}

Result<size_t> ReadableFile::Read(void* buffer, size_t size) {
  size = std::min(size, kMaxTransferSize);
  ssize_t count;
  do {
    count = ::read(fd_.get(), buffer, size);
  } while (count < 0 &&
           (errno == EINTR || (errno == EAGAIN && MakeBlocking())));
  if (count < 0) return CallFailure(errno);
  return static_cast<size_t>(count);
}

Result<size_t> ReadableFile::ReadAt(void* buffer, size_t size,
                                    uint64_t offset) {
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    return CallFailure(EINVAL);
  }
  size = std::min(size, kMaxTransferSize);
  ssize_t count;
  do {
    count = ::pread(fd_.get(), buffer, size, static_cast<off_t>(offset));
  } while (count < 0 &&
           (errno == EINTR || (errno == EAGAIN && MakeBlocking())));
  if (count < 0) return CallFailure(errno);
  return static_cast<size_t>(count);
}

Status ReadableFile::Rewind() {
  if (::lseek(fd_.get(), 0, SEEK_SET) == 0) return Status();
  return CallFailure(errno);
}

bool ReadableFile::MakeBlocking() {
  // Listed as regular, it may have been replaced by a FIFO since.
  if (const Status status = TakeStatus(); !status) {
    errno = status.error().code;
    return false;
  }
  const int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags < 0 || (flags & O_NONBLOCK) == 0) return false;
  return ::fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK) == 0;
}

Result<std::unique_ptr<ByteSource>> AsByteSource(Result<ReadableFile> file) {
  if (!file) return file.error();
  return std::unique_ptr<ByteSource>(
      std::make_unique<ReadableFile>(std::move(*file)));
}

Result<std::string> ReadWholeFile(const FsPath& path) {
  Result<ReadableFile> file = ReadableFile::Open(path);
  if (!file) return file.error();
  const auto failure = [&](int code) {
    std::string message = path.bytes();
    message.append(": ").append(std::strerror(code));
    return Error{std::move(message), code};
  };
  // A file larger than memory is a read failure, not an exception.
  try {
    std::string contents;
    if (file->size() < contents.max_size()) {
      contents.reserve(static_cast<size_t>(file->size()));
    }
    std::unique_ptr<char[]> buffer(new char[kReadChunkSize]);
    for (;;) {
      const Result<size_t> count = file->Read(buffer.get(), kReadChunkSize);
      if (!count) return failure(count.error().code);
      if (*count == 0) return contents;
      contents.append(buffer.get(), *count);
    }
  } catch (const std::bad_alloc&) {
    return failure(ENOMEM);
  } catch (const std::length_error&) {
    return failure(ENOMEM);
  }
}

FileSystemTraits FileSystemTraitsOf(int fd) {
  struct statfs status;
  if (::fstatfs(fd, &status) != 0) return {};
  // 32 bits on every target; a signed word on some.
  switch (static_cast<uint32_t>(status.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0xF2F52010:  // f2fs
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
      return {true, true};
    case 0x794C7630:  // overlay: reads and inode numbers are its layers'
      return {};
    case 0x73717368:  // squashfs
    case 0xE0F5E1E2:  // erofs
    case 0x9660:      // iso9660
    case 0x15013346:  // udf
    case 0x4D44:      // vfat, msdos
    case 0x2011BAB0:  // exfat
    case 0x3153464A:  // jfs
    case 0x2FC12FC1:  // zfs
      return {true, false};
    default:
      return {};
  }
}

}  // namespace payload

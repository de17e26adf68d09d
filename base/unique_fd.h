#ifndef PAYLOAD_BASE_UNIQUE_FD_H_
#define PAYLOAD_BASE_UNIQUE_FD_H_

#include <dirent.h>
#include <errno.h>
#include <unistd.h>

#include <memory>

namespace payload {

// Sole owner of a file descriptor; closes it when destroyed or reset.
class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes over fd; a negative fd means none.
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  // The descriptor, -1 when there is none.
  int get() const { return fd_; }
  // True when a descriptor is owned.
  bool valid() const { return fd_ >= 0; }

  // Gives up ownership; returns the descriptor, -1 when there was none.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes the owned descriptor, if any, and takes over fd. Leaves errno as
  // it was, so that it can run between a failure and its report.
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      const int saved_errno = errno;
      ::close(fd_);
      errno = saved_errno;
    }
    fd_ = fd;
  }

  // Closes the owned descriptor. Returns false when close fails with an error
  // other than EINTR; Linux releases the descriptor even then, so an
  // interrupted close counts as done and is never repeated.
  [[nodiscard]] bool Close() {
    const int fd = release();
    if (fd < 0) return true;
    return ::close(fd) == 0 || errno == EINTR;
  }

 private:
  int fd_ = -1;
};

// Closes a directory stream, leaving errno as it was.
struct DirCloser {
  void operator()(DIR* dir) const {
    const int saved_errno = errno;
    ::closedir(dir);
    errno = saved_errno;
  }
};

// Sole owner of an open directory stream and the descriptor beneath it.
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

}  // namespace payload

#endif  // PAYLOAD_BASE_UNIQUE_FD_H_

#ifndef PAYLOAD_FILES_RETRIED_OPEN_H_
#define PAYLOAD_FILES_RETRIED_OPEN_H_

#include <errno.h>
#include <fcntl.h>
#include <sys/types.h>

namespace payload {

// For the files component's own sources: openat(2) retried on EINTR, as the
// system gives it (-1 and errno on failure). Others open through OpenPathAt
// or ReadableFile.
inline int RetryOpenAt(int dir_fd, const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dir_fd, path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace payload

#endif  // PAYLOAD_FILES_RETRIED_OPEN_H_

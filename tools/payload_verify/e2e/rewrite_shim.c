// Preloaded into payload-verify by verify_test.py to rewrite a file in place
// the moment it has been read to its end: the first read that returns 0 on a
// descriptor open on PAYLOAD_REWRITE_PATH (an absolute path) copies the
// contents of PAYLOAD_REWRITE_FROM over it, same inode, from offset 0. A
// program that reads the file again, under its name or through any
// descriptor, then sees the new bytes. With PAYLOAD_REWRITE_RENAME set, the
// file PAYLOAD_REWRITE_FROM is renamed over it instead: the name then holds
// another file, while the descriptor read keeps the old one.

// The plain entry point is defined here, so the headers must not rename it.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef ssize_t (*ReadFunction)(int, void*, size_t);

static atomic_int rewritten;

static int OpenOn(int fd, const char* target) {
  char link[64];
  char path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, path, sizeof path - 1);
  if (length < 0) return 0;
  path[length] = '\0';
  return strcmp(path, target) == 0;
}

static void Rewrite(const char* target, const char* from) {
  const int saved_errno = errno;
  const ReadFunction real_read = (ReadFunction)dlsym(RTLD_NEXT, "read");
  const int in = open(from, O_RDONLY | O_CLOEXEC);
  const int out = open(target, O_WRONLY | O_CLOEXEC);
  if (in >= 0 && out >= 0) {
    char buffer[65536];
    ssize_t n;
    while ((n = real_read(in, buffer, sizeof buffer)) > 0) {
      if (write(out, buffer, (size_t)n) != n) break;
    }
  }
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  errno = saved_errno;
}

ssize_t read(int fd, void* buffer, size_t size) {
  static ReadFunction real_read;
  if (real_read == NULL) real_read = (ReadFunction)dlsym(RTLD_NEXT, "read");
  const ssize_t n = real_read(fd, buffer, size);
  const char* target = getenv("PAYLOAD_REWRITE_PATH");
  const char* from = getenv("PAYLOAD_REWRITE_FROM");
  if (n == 0 && size > 0 && target != NULL && from != NULL &&
      atomic_load(&rewritten) == 0 && OpenOn(fd, target) &&
      atomic_exchange(&rewritten, 1) == 0) {
    if (getenv("PAYLOAD_REWRITE_RENAME") != NULL) {
      const int saved_errno = errno;
      (void)rename(from, target);
      errno = saved_errno;
    } else {
      Rewrite(target, from);
    }
  }
  return n;
}

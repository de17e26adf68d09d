// Preloaded into payload by fault_test.py to change the tree at the moment a
// file or directory is opened, after the walk has listed it, and to take away
// features the tool falls back from.
//
// PAYLOAD_FAULT_ACTION, with PAYLOAD_FAULT_PATH the path exactly as the tool
// opens it and PAYLOAD_FAULT_SIZE a byte count:
//   remove, directory, fifo, device, truncate, grow: just before the open,
//     the file is removed, replaced by an empty directory, a FIFO or a link
//     to /dev/zero, cut to SIZE bytes or extended by SIZE bytes;
//   move-away: just before the open, the file or directory is renamed to
//     its name with ".moved" appended;
//   remove-after-open, truncate-after-open, grow-after-open: the same, just
//     after the open succeeded;
//   no-tmpfile: every O_TMPFILE open fails with EOPNOTSUPP (PATH unused).
// Each change is made once, at the first matching open.

// Both the plain and the "64" entry points are defined here, so the headers
// must not rename one to the other.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

typedef int (*OpenAtFunction)(int, const char*, int, ...);

static atomic_int changed;

static const char* Setting(const char* name) {
  const char* value = getenv(name);
  return value != NULL ? value : "";
}

static int ActionIs(const char* action) {
  return strcmp(Setting("PAYLOAD_FAULT_ACTION"), action) == 0;
}

static int Matches(int dir_fd, const char* path) {
  const char* target = Setting("PAYLOAD_FAULT_PATH");
  return dir_fd == AT_FDCWD && *target != '\0' && strcmp(path, target) == 0;
}

static void Change(const char* path, const char* action) {
  const int saved_errno = errno;
  const off_t size = (off_t)strtoll(Setting("PAYLOAD_FAULT_SIZE"), NULL, 10);
  if (strcmp(action, "remove") == 0) {
    unlink(path);
  } else if (strcmp(action, "directory") == 0) {
    unlink(path);
    mkdir(path, 0755);
  } else if (strcmp(action, "fifo") == 0) {
    unlink(path);
    mkfifo(path, 0644);
  } else if (strcmp(action, "device") == 0) {
    unlink(path);
    symlink("/dev/zero", path);
  } else if (strcmp(action, "move-away") == 0) {
    char moved[4096];
    if ((size_t)snprintf(moved, sizeof moved, "%s.moved", path) <
        sizeof moved) {
      rename(path, moved);
    }
  } else if (strcmp(action, "truncate") == 0) {
    truncate(path, size);
  } else if (strcmp(action, "grow") == 0) {
    struct stat status;
    if (stat(path, &status) == 0) truncate(path, status.st_size + size);
  }
  errno = saved_errno;
}

static int Intercepted(OpenAtFunction real, int dir_fd, const char* path,
                       int flags, mode_t mode) {
  if ((flags & O_TMPFILE) == O_TMPFILE && ActionIs("no-tmpfile")) {
    errno = EOPNOTSUPP;
    return -1;
  }
  const char* action = Setting("PAYLOAD_FAULT_ACTION");
  const size_t length = strlen(action);
  static const char kAfter[] = "-after-open";
  const int after = length > sizeof kAfter - 1 &&
                    strcmp(action + length - (sizeof kAfter - 1), kAfter) == 0;
  const int matches = Matches(dir_fd, path);
  if (matches && !after && atomic_exchange(&changed, 1) == 0) {
    Change(path, action);
  }
  const int fd = real(dir_fd, path, flags, mode);
  if (matches && after && fd >= 0 && atomic_exchange(&changed, 1) == 0) {
    char base[32];
    const size_t base_length = length - (sizeof kAfter - 1);
    if (base_length < sizeof base) {
      memcpy(base, action, base_length);
      base[base_length] = '\0';
      Change(path, base);
    }
  }
  return fd;
}

static OpenAtFunction Next(const char* name) {
  return (OpenAtFunction)dlsym(RTLD_NEXT, name);
}

static mode_t ModeArgument(int flags, va_list arguments) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE
             ? (mode_t)va_arg(arguments, int)
             : 0;
}

// The four entry points the C library offers for open(2); with 64-bit file
// offsets a program calls the "64" ones.
#define DEFINE_OPENAT(name)                                \
  int name(int dir_fd, const char* path, int flags, ...) { \
    va_list arguments;                                     \
    va_start(arguments, flags);                            \
    const mode_t mode = ModeArgument(flags, arguments);    \
    va_end(arguments);                                     \
    static OpenAtFunction real;                            \
    if (real == NULL) real = Next(#name);                  \
    return Intercepted(real, dir_fd, path, flags, mode);   \
  }
#define DEFINE_OPEN(name, at_name)                         \
  int name(const char* path, int flags, ...) {             \
    va_list arguments;                                     \
    va_start(arguments, flags);                            \
    const mode_t mode = ModeArgument(flags, arguments);    \
    va_end(arguments);                                     \
    static OpenAtFunction real;                            \
    if (real == NULL) real = Next(#at_name);               \
    return Intercepted(real, AT_FDCWD, path, flags, mode); \
  }

DEFINE_OPENAT(openat)
DEFINE_OPENAT(openat64)
DEFINE_OPEN(open, openat)
DEFINE_OPEN(open64, openat64)

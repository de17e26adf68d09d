// Preloaded into payload by fault_test.py to change the tree at the moment a
// file or directory is opened, after the walk has listed it, and to take away
// features the tool falls back from.
//
// PAYLOAD_FAULT_ACTION, with PAYLOAD_FAULT_PATH the absolute path of what the
// tool opens (however it names it: relative to a directory descriptor, to
// the working directory or absolute; "/./" counts as "/") and
// PAYLOAD_FAULT_SIZE a byte count:
//   remove, directory, fifo, device, truncate, grow: just before the open,
//     the file is removed, replaced by an empty directory, a FIFO or a link
//     to /dev/zero, cut to SIZE bytes or extended by SIZE bytes;
//   move-away: just before the open, the file or directory is renamed to
//     its name with ".moved" appended;
//   truncate-after-read, grow-after-read: the same, just after the first
//     read of the matching file that gave bytes;
//   grow-after-close: the same as grow, just after the first close of the
//     matching file, once it was read; then waits until the clock has moved
//     past the time the file was given, so that what is written after it
//     has a later time;
//   remove-after-open, truncate-after-open, grow-after-open: the same, just
//     after the open succeeded;
//   replace-directory: just before the open, the directory
//     PAYLOAD_FAULT_DIRECTORY is renamed to its name with ".moved" appended
//     and a new one made in its place, holding the file "a" (contents
//     "impostor") and an empty directory "sub";
//   fail-open: every matching open fails with EIO;
//   list-twice: every directory listing names each entry twice, as one
//     that changes while it is read may; the file PAYLOAD_FAULT_MARK is
//     created once that happened (PATH unused);
//   untyped: every directory listing types each entry DT_UNKNOWN, as some
//     file systems list every entry; the file PAYLOAD_FAULT_MARK is created
//     once that happened (PATH unused);
//   no-tmpfile: every O_TMPFILE open fails with EOPNOTSUPP (PATH unused),
//     as it does with any action when PAYLOAD_FAULT_NO_TMPFILE is set;
//   hold-open: the matching open writes one byte to PAYLOAD_FAULT_MARK (a
//     FIFO the test reads) and then waits for good, so that the test can
//     signal the run at that point;
//   slow-open: the matching open waits SIZE milliseconds first, so that the
//     files after it are done before it;
//   slow-read: each positioned read of the matching file waits SIZE
//     milliseconds first, except on the thread that opened it by its name:
//     that one races ahead of the others;
//   fail-read-at: the matching file reads as one whose byte SIZE is on a
//     failing block: a read (positioned or not) that starts before it gives
//     no bytes from it on, and one that starts at or past it fails with EIO;
//   short-read: a read (positioned or not) of the matching file gives SIZE
//     bytes at most.
// Each change is made once, at the first matching open.

// Both the plain and the "64" entry points are defined here, so the headers
// must not rename one to the other.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

typedef int (*OpenAtFunction)(int, const char*, int, ...);

static atomic_int changed;
// The thread that made the first matching open.
static atomic_int opener;

static const char* Setting(const char* name) {
  const char* value = getenv(name);
  return value != NULL ? value : "";
}

static int ActionIs(const char* action) {
  return strcmp(Setting("PAYLOAD_FAULT_ACTION"), action) == 0;
}

// Writes to out the path with every "/./" written as "/" and a trailing
// "/." dropped.
static void Normalize(const char* path, char* out, size_t size) {
  size_t n = 0;
  for (const char* p = path; *p != '\0' && n + 1 < size; ++p) {
    if (p[0] == '/' && p[1] == '.' && (p[2] == '/' || p[2] == '\0')) {
      ++p;
      if (p[1] == '\0') break;
      continue;
    }
    out[n++] = *p;
  }
  out[n] = '\0';
}

// The absolute path that path names relative to dir_fd, in *out; false when
// it cannot be told.
static int Resolve(int dir_fd, const char* path, char* out, size_t size) {
  char base[4096];
  if (path[0] == '/') {
    base[0] = '\0';
  } else if (dir_fd == AT_FDCWD) {
    if (getcwd(base, sizeof base) == NULL) return 0;
  } else {
    char link[64];
    // The calling thread's table: a worker may have one of its own.
    snprintf(link, sizeof link, "/proc/thread-self/fd/%d", dir_fd);
    const ssize_t n = readlink(link, base, sizeof base - 1);
    if (n <= 0) return 0;
    base[n] = '\0';
  }
  char joined[8192];
  if ((size_t)snprintf(joined, sizeof joined, "%s%s%s", base,
                       base[0] != '\0' ? "/" : "", path) >= sizeof joined) {
    return 0;
  }
  Normalize(joined, out, size);
  return 1;
}

// True when the open names PAYLOAD_FAULT_PATH; its absolute path is then in
// resolved.
static int Matches(int dir_fd, const char* path, char* resolved, size_t size) {
  const char* setting = Setting("PAYLOAD_FAULT_PATH");
  if (*setting == '\0') return 0;
  char target[4096];
  Normalize(setting, target, sizeof target);
  return Resolve(dir_fd, path, resolved, size) && strcmp(resolved, target) == 0;
}

static void Wait(long milliseconds) {
  const struct timespec wait = {milliseconds / 1000,
                                (milliseconds % 1000) * 1000000L};
  nanosleep(&wait, NULL);
}

static void WriteFile(const char* path, const char* contents) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  if (write(fd, contents, strlen(contents)) < 0) {
  }
  close(fd);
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
  } else if (strcmp(action, "replace-directory") == 0) {
    const char* directory = Setting("PAYLOAD_FAULT_DIRECTORY");
    char moved[4096];
    char inside[4096];
    if ((size_t)snprintf(moved, sizeof moved, "%s.moved", directory) <
            sizeof moved &&
        rename(directory, moved) == 0 && mkdir(directory, 0755) == 0) {
      snprintf(inside, sizeof inside, "%s/a", directory);
      WriteFile(inside, "impostor");
      snprintf(inside, sizeof inside, "%s/sub", directory);
      mkdir(inside, 0755);
    }
  } else if (strcmp(action, "truncate") == 0) {
    truncate(path, size);
  } else if (strcmp(action, "grow") == 0) {
    struct stat status;
    if (stat(path, &status) == 0) truncate(path, status.st_size + size);
  }
  errno = saved_errno;
}

// Tells the test that the open is reached, then waits until a signal ends
// the process.
static void Hold(void) {
  const int fd = open(Setting("PAYLOAD_FAULT_MARK"), O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (write(fd, "h", 1) < 0) {
    }
    close(fd);
  }
  for (;;) pause();
}

static int Intercepted(OpenAtFunction real, int dir_fd, const char* path,
                       int flags, mode_t mode) {
  if ((flags & O_TMPFILE) == O_TMPFILE &&
      (ActionIs("no-tmpfile") ||
       *Setting("PAYLOAD_FAULT_NO_TMPFILE") != '\0')) {
    errno = EOPNOTSUPP;
    return -1;
  }
  const char* action = Setting("PAYLOAD_FAULT_ACTION");
  const size_t length = strlen(action);
  static const char kAfter[] = "-after-open";
  const int after = length > sizeof kAfter - 1 &&
                    strcmp(action + length - (sizeof kAfter - 1), kAfter) == 0;
  char resolved[4096];
  const int matches = Matches(dir_fd, path, resolved, sizeof resolved);
  if (matches && ActionIs("fail-open")) {
    errno = EIO;
    return -1;
  }
  if (matches) {
    int none = 0;
    atomic_compare_exchange_strong(&opener, &none, (int)gettid());
  }
  if (matches && ActionIs("slow-open")) {
    Wait(strtol(Setting("PAYLOAD_FAULT_SIZE"), NULL, 10));
  }
  if (matches && ActionIs("hold-open")) Hold();
  static const char kAfterRead[] = "-after-read";
  const int after_read =
      length > sizeof kAfterRead - 1 &&
      strcmp(action + length - (sizeof kAfterRead - 1), kAfterRead) == 0;
  if (matches && !after && !after_read && !ActionIs("grow-after-close") &&
      atomic_exchange(&changed, 1) == 0) {
    Change(resolved, action);
  }
  const int fd = real(dir_fd, path, flags, mode);
  if (matches && after && fd >= 0 && atomic_exchange(&changed, 1) == 0) {
    char base[32];
    const size_t base_length = length - (sizeof kAfter - 1);
    if (base_length < sizeof base) {
      memcpy(base, action, base_length);
      base[base_length] = '\0';
      Change(resolved, base);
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

static void Mark(void) {
  const char* mark = Setting("PAYLOAD_FAULT_MARK");
  if (*mark != '\0') close(open(mark, O_WRONLY | O_CREAT, 0644));
}

typedef ssize_t (*GetdentsFunction)(int, void*, size_t);

ssize_t getdents64(int fd, void* buffer, size_t size) {
  static GetdentsFunction real;
  if (real == NULL) real = (GetdentsFunction)dlsym(RTLD_NEXT, "getdents64");
  const ssize_t n = real(fd, buffer, size);
  if (n > 0 && ActionIs("untyped")) {
    for (ssize_t at = 0; at < n;) {
      struct dirent64* entry = (struct dirent64*)((char*)buffer + at);
      entry->d_type = DT_UNKNOWN;
      at += entry->d_reclen;
    }
    Mark();
  }
  if (n > 0 && ActionIs("list-twice") && (size_t)n * 2 <= size) {
    memcpy((char*)buffer + n, buffer, (size_t)n);
    Mark();
    return n * 2;
  }
  return n;
}

// readdir hands out each entry twice: the stream's buffer is reused only
// by the next call.
typedef void* (*ReaddirFunction)(DIR*);

static void* Twice(ReaddirFunction real, DIR* dir) {
  static __thread void* last;
  if (ActionIs("list-twice") && last != NULL) {
    void* again = last;
    last = NULL;
    Mark();
    return again;
  }
  last = real(dir);
  return last;
}

struct dirent* readdir(DIR* dir) {
  static ReaddirFunction real;
  if (real == NULL) real = (ReaddirFunction)dlsym(RTLD_NEXT, "readdir");
  struct dirent* entry = (struct dirent*)Twice(real, dir);
  if (entry != NULL && ActionIs("untyped")) {
    entry->d_type = DT_UNKNOWN;
    Mark();
  }
  return entry;
}

struct dirent64* readdir64(DIR* dir) {
  static ReaddirFunction real;
  if (real == NULL) real = (ReaddirFunction)dlsym(RTLD_NEXT, "readdir64");
  struct dirent64* entry = (struct dirent64*)Twice(real, dir);
  if (entry != NULL && ActionIs("untyped")) {
    entry->d_type = DT_UNKNOWN;
    Mark();
  }
  return entry;
}

typedef ssize_t (*PreadFunction)(int, void*, size_t, off_t);
typedef ssize_t (*Pread64Function)(int, void*, size_t, off64_t);

// True when fd, in the calling thread's table, is PAYLOAD_FAULT_PATH.
static int DescriptorMatches(int fd) {
  const char* setting = Setting("PAYLOAD_FAULT_PATH");
  if (*setting == '\0') return 0;
  char target[4096];
  Normalize(setting, target, sizeof target);
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/thread-self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  return strcmp(path, target) == 0;
}

// Waits first when the read is to be slow.
static void MaybeSlow(int fd) {
  if (ActionIs("slow-read") && atomic_load(&opener) != (int)gettid() &&
      DescriptorMatches(fd)) {
    const int saved_errno = errno;
    Wait(strtol(Setting("PAYLOAD_FAULT_SIZE"), NULL, 10));
    errno = saved_errno;
  }
}

// For fail-read-at and short-read: how many of size bytes a read at offset
// of fd may ask for; 0 when it must fail.
static size_t Readable(int fd, size_t size, off64_t offset) {
  if (ActionIs("short-read") && DescriptorMatches(fd)) {
    const size_t most =
        (size_t)strtoull(Setting("PAYLOAD_FAULT_SIZE"), NULL, 10);
    return size < most ? size : most;
  }
  if (!ActionIs("fail-read-at") || !DescriptorMatches(fd)) return size;
  const off64_t failing =
      (off64_t)strtoll(Setting("PAYLOAD_FAULT_SIZE"), NULL, 10);
  if (offset >= failing) return 0;
  return (off64_t)size < failing - offset ? size : (size_t)(failing - offset);
}

// For truncate-after-read and grow-after-read: makes the change once a
// read of fd gave count bytes, if fd is the matching file.
static void AfterRead(int fd, ssize_t count) {
  static const char kAfterRead[] = "-after-read";
  const char* action = Setting("PAYLOAD_FAULT_ACTION");
  const size_t length = strlen(action);
  if (count <= 0 || length <= sizeof kAfterRead - 1 ||
      strcmp(action + length - (sizeof kAfterRead - 1), kAfterRead) != 0 ||
      atomic_load(&changed) != 0 || !DescriptorMatches(fd) ||
      atomic_exchange(&changed, 1) != 0) {
    return;
  }
  char base[32];
  const size_t base_length = length - (sizeof kAfterRead - 1);
  if (base_length >= sizeof base) return;
  memcpy(base, action, base_length);
  base[base_length] = '\0';
  char target[4096];
  Normalize(Setting("PAYLOAD_FAULT_PATH"), target, sizeof target);
  const int saved_errno = errno;
  Change(target, base);
  errno = saved_errno;
}

typedef ssize_t (*ReadFunction)(int, void*, size_t);
typedef int (*CloseFunction)(int);

int close(int fd) {
  static CloseFunction real;
  if (real == NULL) real = (CloseFunction)dlsym(RTLD_NEXT, "close");
  const int saved_errno = errno;
  const int grow = ActionIs("grow-after-close") && atomic_load(&changed) == 0 &&
                   DescriptorMatches(fd) && atomic_exchange(&changed, 1) == 0;
  errno = saved_errno;
  const int result = real(fd);
  if (grow) {
    char target[4096];
    Normalize(Setting("PAYLOAD_FAULT_PATH"), target, sizeof target);
    const int close_errno = errno;
    Change(target, "grow");
    struct stat status;
    struct timespec now;
    if (stat(target, &status) == 0) {
      for (;;) {
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (now.tv_sec > status.st_mtim.tv_sec ||
            (now.tv_sec == status.st_mtim.tv_sec &&
             now.tv_nsec > status.st_mtim.tv_nsec)) {
          break;
        }
        Wait(1);
      }
    }
    errno = close_errno;
  }
  return result;
}

ssize_t read(int fd, void* buffer, size_t size) {
  static ReadFunction real;
  if (real == NULL) real = (ReadFunction)dlsym(RTLD_NEXT, "read");
  if (size > 0 && (ActionIs("fail-read-at") || ActionIs("short-read"))) {
    const int saved_errno = errno;
    const off64_t offset = lseek64(fd, 0, SEEK_CUR);
    const size_t allowed = offset < 0 ? size : Readable(fd, size, offset);
    errno = saved_errno;
    if (allowed == 0) {
      errno = EIO;
      return -1;
    }
    size = allowed;
  }
  const ssize_t count = real(fd, buffer, size);
  AfterRead(fd, count);
  return count;
}

ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
  static PreadFunction real;
  if (real == NULL) real = (PreadFunction)dlsym(RTLD_NEXT, "pread");
  MaybeSlow(fd);
  const size_t allowed = size > 0 ? Readable(fd, size, offset) : size;
  if (size > 0 && allowed == 0) {
    errno = EIO;
    return -1;
  }
  const ssize_t count = real(fd, buffer, allowed, offset);
  AfterRead(fd, count);
  return count;
}

ssize_t pread64(int fd, void* buffer, size_t size, off64_t offset) {
  static Pread64Function real;
  if (real == NULL) real = (Pread64Function)dlsym(RTLD_NEXT, "pread64");
  MaybeSlow(fd);
  const size_t allowed = size > 0 ? Readable(fd, size, offset) : size;
  if (size > 0 && allowed == 0) {
    errno = EIO;
    return -1;
  }
  const ssize_t count = real(fd, buffer, allowed, offset);
  AfterRead(fd, count);
  return count;
}

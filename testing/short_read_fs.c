/* A user-space file system for the tests: it serves the tree SOURCE at
 * MOUNTPOINT, every file opened for direct I/O and every read answered with
 * at most MAX_READ bytes, as a network or user-space file system may answer
 * them; writes, renames and removals pass through whole, so that a manifest
 * can be written into it. With FAILING_FROM and FAILING_TO, a read of any
 * file that would give one of the bytes from FAILING_FROM up to (not
 * including) FAILING_TO fails whole with EIO, as a disk fails a request
 * that meets a bad sector: a disk image served so stands for a failing disk.
 *
 *   short_read_fs SOURCE MOUNTPOINT MAX_READ [FAILING_FROM FAILING_TO]
 *
 * Runs in the foreground on one thread until the mount is unmounted, and
 * writes "mounted" and a newline to standard output once the kernel has
 * connected, so that a test waits for that line and nothing else. */
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

static int source_fd = -1;
static size_t max_read = 0;
static off_t failing_from = 0;
static off_t failing_to = 0;

/* The path below SOURCE of a path the kernel gives, "/" included. */
static const char *Relative(const char *path) {
  return path[1] == '\0' ? "." : path + 1;
}

static int Errno(int result) { return result < 0 ? -errno : result; }

static void *Init(struct fuse_conn_info *conn, struct fuse_config *config) {
  (void)conn;
  config->use_ino = 1;
  config->direct_io = 1;
  printf("mounted\n");
  fflush(stdout);
  return NULL;
}

static int GetAttr(const char *path, struct stat *status,
                   struct fuse_file_info *file) {
  if (file != NULL) return Errno(fstat((int)file->fh, status));
  return Errno(fstatat(source_fd, Relative(path), status, AT_SYMLINK_NOFOLLOW));
}

static int ReadLink(const char *path, char *buffer, size_t size) {
  const ssize_t n = readlinkat(source_fd, Relative(path), buffer, size - 1);
  if (n < 0) return -errno;
  buffer[n] = '\0';
  return 0;
}

static int ReadDirectory(const char *path, void *buffer, fuse_fill_dir_t fill,
                         off_t offset, struct fuse_file_info *file,
                         enum fuse_readdir_flags flags) {
  (void)offset;
  (void)file;
  (void)flags;
  const int fd =
      openat(source_fd, Relative(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR *dir = fdopendir(fd);
  if (dir == NULL) {
    const int error = errno;
    close(fd);
    return -error;
  }
  for (;;) {
    errno = 0;
    const struct dirent *entry = readdir(dir);
    if (entry == NULL) break;
    struct stat status;
    memset(&status, 0, sizeof status);
    status.st_ino = entry->d_ino;
    status.st_mode = (mode_t)DTTOIF(entry->d_type);
    if (fill(buffer, entry->d_name, &status, 0, 0) != 0) break;
  }
  const int error = errno;
  closedir(dir);
  return -error;
}

static int Open(const char *path, struct fuse_file_info *file) {
  const int fd = openat(source_fd, Relative(path),
                        (file->flags & ~O_NOFOLLOW) | O_CLOEXEC);
  if (fd < 0) return -errno;
  file->fh = (uint64_t)fd;
  file->direct_io = 1;
  return 0;
}

static int Create(const char *path, mode_t mode, struct fuse_file_info *file) {
  const int fd =
      openat(source_fd, Relative(path), file->flags | O_CLOEXEC, mode);
  if (fd < 0) return -errno;
  file->fh = (uint64_t)fd;
  file->direct_io = 1;
  return 0;
}

static int Read(const char *path, char *buffer, size_t size, off_t offset,
                struct fuse_file_info *file) {
  (void)path;
  if (size > max_read) size = max_read;
  if (offset < failing_to && offset + (off_t)size > failing_from) return -EIO;
  return Errno((int)pread((int)file->fh, buffer, size, offset));
}

static int Write(const char *path, const char *buffer, size_t size,
                 off_t offset, struct fuse_file_info *file) {
  (void)path;
  size_t done = 0;
  while (done < size) {
    const ssize_t n =
        pwrite((int)file->fh, buffer + done, size - done, offset + (off_t)done);
    if (n < 0) return -errno;
    done += (size_t)n;
  }
  return (int)done;
}

static int Release(const char *path, struct fuse_file_info *file) {
  (void)path;
  return Errno(close((int)file->fh));
}

static int Sync(const char *path, int data_only, struct fuse_file_info *file) {
  (void)path;
  return Errno(data_only ? fdatasync((int)file->fh) : fsync((int)file->fh));
}

static int Rename(const char *from, const char *to, unsigned int flags) {
  if (flags != 0) return -EINVAL;
  return Errno(renameat(source_fd, Relative(from), source_fd, Relative(to)));
}

static int Unlink(const char *path) {
  return Errno(unlinkat(source_fd, Relative(path), 0));
}

static int ChangeMode(const char *path, mode_t mode,
                      struct fuse_file_info *file) {
  if (file != NULL) return Errno(fchmod((int)file->fh, mode));
  return Errno(fchmodat(source_fd, Relative(path), mode, 0));
}

static int ChangeOwner(const char *path, uid_t user, gid_t group,
                       struct fuse_file_info *file) {
  if (file != NULL) return Errno(fchown((int)file->fh, user, group));
  return Errno(
      fchownat(source_fd, Relative(path), user, group, AT_SYMLINK_NOFOLLOW));
}

static int Truncate(const char *path, off_t size, struct fuse_file_info *file) {
  if (file != NULL) return Errno(ftruncate((int)file->fh, size));
  const int fd = openat(source_fd, Relative(path), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  const int result = Errno(ftruncate(fd, size));
  close(fd);
  return result;
}

static int SetTimes(const char *path, const struct timespec times[2],
                    struct fuse_file_info *file) {
  if (file != NULL) return Errno(futimens((int)file->fh, times));
  return Errno(
      utimensat(source_fd, Relative(path), times, AT_SYMLINK_NOFOLLOW));
}

static int StatFs(const char *path, struct statvfs *status) {
  (void)path;
  return Errno(fstatvfs(source_fd, status));
}

static const struct fuse_operations kOperations = {
    .init = Init,
    .getattr = GetAttr,
    .readlink = ReadLink,
    .readdir = ReadDirectory,
    .open = Open,
    .create = Create,
    .read = Read,
    .write = Write,
    .release = Release,
    .fsync = Sync,
    .rename = Rename,
    .unlink = Unlink,
    .chmod = ChangeMode,
    .chown = ChangeOwner,
    .truncate = Truncate,
    .utimens = SetTimes,
    .statfs = StatFs,
};

int main(int argc, char **argv) {
  if ((argc != 4 && argc != 6) || atoi(argv[3]) <= 0) {
    fprintf(stderr,
            "usage: %s SOURCE MOUNTPOINT MAX_READ [FAILING_FROM FAILING_TO]\n",
            argv[0]);
    return 2;
  }
  if (argc == 6) {
    failing_from = (off_t)strtoll(argv[4], NULL, 10);
    failing_to = (off_t)strtoll(argv[5], NULL, 10);
  }
  source_fd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (source_fd < 0) {
    perror(argv[1]);
    return 1;
  }
  max_read = (size_t)atoi(argv[3]);
  char *fuse_argv[] = {
      argv[0], "-f", "-s", "-o", "default_permissions,fsname=short-read",
      argv[2], NULL};
  return fuse_main(6, fuse_argv, &kOperations, NULL);
}

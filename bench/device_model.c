/* A model of a storage device as a user-space file system: it serves the
 * tree SOURCE at MOUNTPOINT as if SOURCE's files had been copied onto one
 * device of the chosen profile, and makes every read wait as that device
 * would. The files lie on the modelled device in the order a copy fills it
 * (a sorted walk, each directory before what it holds, 4 KiB blocks), and
 * their inode numbers rise in that order, as a fresh copy's do.
 *
 * Every read is direct (no page cache between the reader and the model)
 * and costs, in the device's order of service: positioning from where the
 * head is (a seek growing with the square root of the distance and half a
 * revolution, or passing over a short forward gap at the media rate),
 * a fixed command overhead, the transfer at the device's rate, and a
 * latency that overlaps with the other commands in flight (a network's
 * round trip). The device holds at most DEPTH commands and serves the one
 * it can reach soonest; with a depth of 1 it serves them as they come. It
 * has no cache of its own; bytes it has already served during this mount
 * are served again for free, as the host's page cache would, so that the
 * kernel's read-ahead (readahead(2), fadvise) costs device time once and
 * then helps, as it does on a real disk; a read of bytes another read has
 * asked for waits for those, as a read of pages being read does. The page
 * cache's own read-ahead,
 * which direct reads do not get from the kernel, is the model's: a
 * sequential reader's small reads (a read where served bytes end, as
 * the kernel tells a stream) reach the device as read-ahead windows
 * (--read-ahead), each queued when the device began the file's last one
 * (--stream-slack), one window ahead of the reader.
 *
 *   device_model [OPTION]... SOURCE MOUNTPOINT
 *   device_model --bound [OPTION]... SOURCE
 *
 *   --profile=NAME   sata (default), usb, sd, net or nvme
 *   --log=FILE       one line per read the device serves: device offset,
 *                    size, arrival, service start (earlier than arrival
 *                    where read-ahead would have asked, --stream-slack),
 *                    completion (seconds since mounting), reads in flight
 *                    at arrival, inode, file offset
 *   --readdir=ORDER  layout (default) or hash: directories list their
 *                    entries in the order of the layout or of a hash of
 *                    the name, as ext4's hashed directories do
 *   --rate=B/S --media-rate=B/S --depth=N --seek-min=S --seek-max=S
 *   --half-turn=S --overhead=S --latency=S --capacity=BYTES
 *                    override the profile's parameters
 *   --stream-slack=S how long after a file's last command completed a read
 *                    where served bytes end may come and still be taken
 *                    as asked for by read-ahead when the device began
 *                    that command (default 0.1; 0: never)
 *   --read-ahead=BYTES
 *                    the kernel's read-ahead window: a read from a file's
 *                    start or where served bytes end asks the device for
 *                    at least this much (default 131072, Linux's default;
 *                    0: none)
 *   --bound          print the least time one pass over every file in the
 *                    order of the layout takes on the device, and exit
 *
 * Runs in the foreground until unmounted, and writes "mounted" and a
 * newline to standard output once the kernel has connected. Files created
 * below MOUNTPOINT after mounting (a manifest) pass through to SOURCE and
 * are not modelled; the files of the layout cannot be written, renamed or
 * removed. */
#define FUSE_USE_VERSION 312

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <getopt.h>
#include <math.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

enum { kBlock = 4096 };
/* The largest read the kernel sends: libfuse3 offers 256 pages. */
static const uint64_t kMaxRequest = 1 << 20;
/* Inode numbers of files made after mounting are the source's, moved
 * clear of the layout's. */
static const uint64_t kForeignInode = (uint64_t)1 << 40;

struct Profile {
  const char *name;
  double rate;       /* bytes per second across the interface */
  double media_rate; /* bytes per second passing under the head */
  int depth;         /* commands the device holds and reorders */
  double seek_min;   /* seconds for the shortest seek; 0: no seeks */
  double seek_max;   /* seconds for a seek across the whole capacity */
  double half_turn;  /* seconds of half a revolution */
  double overhead;   /* seconds per command, the device busy */
  double latency;    /* seconds per command, overlapping others */
  double capacity;   /* bytes the seek curve spans */
};

static const struct Profile kProfiles[] = {
    /* 7200 rpm, 2 TB, NCQ: about 8.9 ms average seek. */
    {"sata", 180e6, 180e6, 32, 0.8e-3, 16e-3, 4.17e-3, 0, 0, 2e12},
    /* The same disk behind a USB 2 bridge: one command at a time. */
    {"usb", 35e6, 180e6, 1, 0.8e-3, 16e-3, 4.17e-3, 0.25e-3, 0, 2e12},
    /* SD card: no positioning, a cost per command that small reads feel. */
    {"sd", 20e6, 20e6, 1, 0, 0, 0, 0.5e-3, 0, 64e9},
    /* A network share: a round trip per read, many reads in flight. */
    {"net", 110e6, 110e6, 64, 0, 0, 0, 0, 1.5e-3, 1e12},
    /* NVMe: a deep queue, tens of microseconds, gigabytes per second. */
    {"nvme", 3e9, 3e9, 1024, 0, 0, 0, 0, 80e-6, 1e12},
};

struct Entry {
  char *path; /* as the kernel names it: "/", "/a", "/a/b" */
  mode_t type;
  uint64_t size;
  uint64_t device_offset;
  uint64_t inode;
  long first_child;
  long next_sibling;
  unsigned char *served; /* one bit per block served during this mount */
  unsigned char *asked;  /* one bit per block asked for and not yet served */
  double stream_start;   /* when the device began the file's last command */
  double stream_done;    /* when that command completed */
};

static struct Profile profile;
static int source_fd = -1;
static struct Entry *entries;
static long entry_count;
static long *by_path; /* entry indices sorted by path */
static FILE *log_file;
static int hash_order;
static double epoch;

static double Now(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + (double)now.tv_nsec * 1e-9;
}

static void SleepUntil(double when) {
  struct timespec until;
  until.tv_sec = (time_t)when;
  until.tv_nsec = (long)((when - (double)until.tv_sec) * 1e9);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL) ==
         EINTR) {
  }
}

/* --- The layout ---------------------------------------------------- */

static void *Allocate(size_t bytes) {
  void *p = calloc(1, bytes ? bytes : 1);
  if (p == NULL) {
    perror("device_model");
    exit(1);
  }
  return p;
}

static long AddEntry(const char *path, const struct stat *status) {
  static long capacity = 0;
  if (entry_count == capacity) {
    capacity = capacity ? capacity * 2 : 1024;
    entries = realloc(entries, (size_t)capacity * sizeof *entries);
    if (entries == NULL) {
      perror("device_model");
      exit(1);
    }
  }
  struct Entry *e = &entries[entry_count];
  memset(e, 0, sizeof *e);
  e->path = strdup(path);
  e->type = status->st_mode & S_IFMT;
  e->size = S_ISREG(status->st_mode) ? (uint64_t)status->st_size : 0;
  e->first_child = -1;
  e->next_sibling = -1;
  return entry_count++;
}

static int CompareNames(const void *a, const void *b) {
  return strcmp(*(char *const *)a, *(char *const *)b);
}

/* Walks the directory of entry INDEX (open as FD) in sorted order, adding
 * each entry and then, for a directory, what it holds. */
static void Walk(long index, int fd) {
  DIR *dir = fdopendir(fd);
  if (dir == NULL) {
    close(fd);
    return;
  }
  char **names = NULL;
  size_t count = 0, room = 0;
  for (const struct dirent *d; (d = readdir(dir)) != NULL;) {
    if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
    if (count == room) {
      room = room ? room * 2 : 64;
      names = realloc(names, room * sizeof *names);
    }
    names[count++] = strdup(d->d_name);
  }
  qsort(names, count, sizeof *names, CompareNames);
  long previous = -1;
  for (size_t i = 0; i < count; ++i) {
    struct stat status;
    if (fstatat(dirfd(dir), names[i], &status, AT_SYMLINK_NOFOLLOW) == 0) {
      const char *parent = entries[index].path;
      char *path = Allocate(strlen(parent) + strlen(names[i]) + 2);
      sprintf(path, "%s%s%s", strcmp(parent, "/") == 0 ? "" : parent, "/",
              names[i]);
      const long child = AddEntry(path, &status);
      free(path);
      if (previous < 0) {
        entries[index].first_child = child;
      } else {
        entries[previous].next_sibling = child;
      }
      previous = child;
      if (S_ISDIR(status.st_mode)) {
        const int sub =
            openat(dirfd(dir), names[i], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (sub >= 0) Walk(child, sub);
      }
    }
    free(names[i]);
  }
  free(names);
  closedir(dir);
}

static int ComparePaths(const void *a, const void *b) {
  return strcmp(entries[*(const long *)a].path, entries[*(const long *)b].path);
}

/* Lays the walked entries out in walk order: inode numbers from ext4's
 * first free one, every directory one block, every file its blocks. */
static void LayOut(void) {
  struct stat root;
  if (fstat(source_fd, &root) != 0) {
    perror("device_model");
    exit(1);
  }
  AddEntry("/", &root);
  Walk(0, dup(source_fd));
  uint64_t offset = 0;
  entries[0].inode = 2;
  for (long i = 1; i < entry_count; ++i) {
    struct Entry *e = &entries[i];
    e->inode = (uint64_t)(11 + i);
    e->device_offset = offset;
    const uint64_t blocks =
        S_ISDIR(e->type) ? 1 : (e->size + kBlock - 1) / kBlock;
    offset += blocks * kBlock;
    if (S_ISREG(e->type)) {
      e->served = Allocate((size_t)(blocks + 7) / 8);
      e->asked = Allocate((size_t)(blocks + 7) / 8);
    }
  }
  by_path = Allocate((size_t)entry_count * sizeof *by_path);
  for (long i = 0; i < entry_count; ++i) by_path[i] = i;
  qsort(by_path, (size_t)entry_count, sizeof *by_path, ComparePaths);
}

static struct Entry *Find(const char *path) {
  long low = 0, high = entry_count;
  while (low < high) {
    const long mid = (low + high) / 2;
    const int order = strcmp(entries[by_path[mid]].path, path);
    if (order == 0) return &entries[by_path[mid]];
    if (order < 0) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return NULL;
}

/* --- The device ---------------------------------------------------- */

struct Request {
  uint64_t offset; /* on the device */
  uint64_t size;
  double arrival, admitted, start, end;
  int in_flight;
  int scheduled;
  double queued; /* when read-ahead would have asked for it, or arrival */
  struct Request *next;
};

static pthread_mutex_t device_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t device_changed; /* on CLOCK_MONOTONIC */
static pthread_cond_t request_scheduled = PTHREAD_COND_INITIALIZER;
static pthread_cond_t blocks_served = PTHREAD_COND_INITIALIZER;
static struct Request *waiting_first, *waiting_last; /* not yet admitted */
static struct Request *queued;                       /* held by the device */
static int admitted;  /* commands the device holds, served or not */
static int in_flight; /* reads between arrival and completion */
static double busy_until;
static double stream_slack = 0.1;
static uint64_t read_ahead = 128 << 10;
static uint64_t head;

static double Seek(uint64_t distance) {
  if (profile.seek_min <= 0 && profile.half_turn <= 0) return 0;
  return profile.seek_min +
         (profile.seek_max - profile.seek_min) *
             sqrt((double)distance / profile.capacity) +
         profile.half_turn;
}

/* Seconds from the head at FROM to the start of a command at TO. */
static double Positioning(uint64_t from, uint64_t to) {
  if (from == to) return 0;
  const double seek = Seek(from < to ? to - from : from - to);
  if (to < from) return seek;
  const double pass = (double)(to - from) / profile.media_rate;
  return pass < seek ? pass : seek;
}

static double Service(const struct Request *r, uint64_t from) {
  return Positioning(from, r->offset) + profile.overhead +
         (double)r->size / profile.rate;
}

static void Admit(struct Request *r, double when) {
  r->admitted = when;
  r->next = queued;
  queued = r;
  ++admitted;
  pthread_cond_signal(&device_changed);
}

/* Serves the held commands one at a time, each when the device is free,
 * choosing the one it reaches soonest (the oldest among equals). */
static void *Device(void *unused) {
  (void)unused;
  pthread_mutex_lock(&device_mutex);
  for (;;) {
    if (queued == NULL) {
      pthread_cond_wait(&device_changed, &device_mutex);
      continue;
    }
    if (Now() < busy_until) {
      struct timespec until;
      until.tv_sec = (time_t)busy_until;
      until.tv_nsec = (long)((busy_until - (double)until.tv_sec) * 1e9);
      pthread_cond_timedwait(&device_changed, &device_mutex, &until);
      continue;
    }
    struct Request **best = NULL;
    double best_cost = 0;
    for (struct Request **r = &queued; *r != NULL; r = &(*r)->next) {
      const double cost = Positioning(head, (*r)->offset);
      if (best == NULL || cost < best_cost ||
          (cost == best_cost && (*r)->admitted < (*best)->admitted)) {
        best = r;
        best_cost = cost;
      }
    }
    struct Request *chosen = *best;
    *best = chosen->next;
    chosen->start =
        busy_until > chosen->admitted ? busy_until : chosen->admitted;
    busy_until = chosen->start + Service(chosen, head);
    chosen->end = busy_until + profile.latency;
    head = chosen->offset + chosen->size;
    chosen->scheduled = 1;
    pthread_cond_broadcast(&request_scheduled);
  }
  return NULL;
}

/* Makes the caller wait as the device would serve R, which arrived at
 * R->arrival. */
static void Wait(struct Request *r) {
  pthread_mutex_lock(&device_mutex);
  r->in_flight = ++in_flight;
  if (admitted < profile.depth) {
    Admit(r, r->queued);
  } else {
    r->next = NULL;
    if (waiting_last) {
      waiting_last->next = r;
    } else {
      waiting_first = r;
    }
    waiting_last = r;
  }
  while (!r->scheduled) pthread_cond_wait(&request_scheduled, &device_mutex);
  pthread_mutex_unlock(&device_mutex);
  SleepUntil(r->end);
  pthread_mutex_lock(&device_mutex);
  --in_flight;
  --admitted;
  struct Request *next = waiting_first;
  if (next != NULL) {
    waiting_first = next->next;
    if (waiting_first == NULL) waiting_last = NULL;
    Admit(next, r->end);
  }
  pthread_mutex_unlock(&device_mutex);
}

/* --- The file system ----------------------------------------------- */

struct Open {
  int fd;
  struct Entry *entry; /* NULL for a file made after mounting */
};

static const char *Relative(const char *path) {
  return path[1] == '\0' ? "." : path + 1;
}

static int Errno(int result) { return result < 0 ? -errno : result; }

static void *Init(struct fuse_conn_info *conn, struct fuse_config *config) {
  conn->max_background = 256;
  conn->congestion_threshold = 192;
  config->use_ino = 1;
  config->readdir_ino = 1;
  config->direct_io = 1;
  config->kernel_cache = 0;
  config->entry_timeout = 3600;
  config->attr_timeout = 3600;
  epoch = Now();
  printf("mounted\n");
  fflush(stdout);
  return NULL;
}

static void SetInode(const char *path, struct stat *status) {
  const struct Entry *e = Find(path);
  status->st_ino =
      e ? (ino_t)e->inode : (ino_t)(status->st_ino + kForeignInode);
}

static int GetAttr(const char *path, struct stat *status,
                   struct fuse_file_info *file) {
  int result;
  if (file != NULL) {
    result = Errno(fstat(((struct Open *)(uintptr_t)file->fh)->fd, status));
  } else {
    result =
        Errno(fstatat(source_fd, Relative(path), status, AT_SYMLINK_NOFOLLOW));
  }
  if (result == 0) SetInode(path, status);
  return result;
}

static int ReadLink(const char *path, char *buffer, size_t size) {
  const ssize_t n = readlinkat(source_fd, Relative(path), buffer, size - 1);
  if (n < 0) return -errno;
  buffer[n] = '\0';
  return 0;
}

static uint32_t NameHash(const char *name) {
  uint32_t h = 2166136261u;
  for (; *name; ++name) h = (h ^ (unsigned char)*name) * 16777619u;
  return h;
}

static int CompareByHash(const void *a, const void *b) {
  const char *x = strrchr(entries[*(const long *)a].path, '/') + 1;
  const char *y = strrchr(entries[*(const long *)b].path, '/') + 1;
  const uint32_t hx = NameHash(x), hy = NameHash(y);
  return hx < hy ? -1 : hx > hy ? 1 : strcmp(x, y);
}

static int Fill(void *buffer, fuse_fill_dir_t fill, const char *name,
                struct stat *status) {
  return fill(buffer, name, status, 0, 0);
}

static int ReadDirectory(const char *path, void *buffer, fuse_fill_dir_t fill,
                         off_t offset, struct fuse_file_info *file,
                         enum fuse_readdir_flags flags) {
  (void)offset;
  (void)file;
  (void)flags;
  const struct Entry *dir = Find(path);
  if (dir != NULL) {
    struct stat self;
    memset(&self, 0, sizeof self);
    self.st_ino = (ino_t)dir->inode;
    self.st_mode = S_IFDIR;
    if (Fill(buffer, fill, ".", &self) != 0 ||
        Fill(buffer, fill, "..", &self) != 0) {
      return 0;
    }
    long count = 0;
    for (long c = dir->first_child; c >= 0; c = entries[c].next_sibling) {
      ++count;
    }
    long *children = Allocate((size_t)count * sizeof *children);
    count = 0;
    for (long c = dir->first_child; c >= 0; c = entries[c].next_sibling) {
      children[count++] = c;
    }
    if (hash_order) {
      qsort(children, (size_t)count, sizeof *children, CompareByHash);
    }
    for (long i = 0; i < count; ++i) {
      const struct Entry *e = &entries[children[i]];
      struct stat status;
      memset(&status, 0, sizeof status);
      status.st_ino = (ino_t)e->inode;
      status.st_mode = e->type;
      if (Fill(buffer, fill, strrchr(e->path, '/') + 1, &status) != 0) break;
    }
    free(children);
  }
  /* Then what was made after mounting. */
  const int fd =
      openat(source_fd, Relative(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return dir != NULL ? 0 : -errno;
  DIR *d = fdopendir(fd);
  if (d == NULL) {
    close(fd);
    return 0;
  }
  const size_t length = strlen(path);
  for (const struct dirent *entry; (entry = readdir(d)) != NULL;) {
    if (dir != NULL &&
        (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)) {
      continue;
    }
    char *full = Allocate(length + strlen(entry->d_name) + 2);
    sprintf(full, "%s/%s", length == 1 ? "" : path, entry->d_name);
    const int known = Find(full) != NULL;
    free(full);
    if (known) continue;
    struct stat status;
    memset(&status, 0, sizeof status);
    status.st_ino = (ino_t)(entry->d_ino + kForeignInode);
    status.st_mode = (mode_t)DTTOIF(entry->d_type);
    if (Fill(buffer, fill, entry->d_name, &status) != 0) break;
  }
  closedir(d);
  return 0;
}

static int OpenAs(const char *path, struct fuse_file_info *file, int fd) {
  struct Open *o = Allocate(sizeof *o);
  o->fd = fd;
  o->entry = Find(path);
  file->fh = (uint64_t)(uintptr_t)o;
  file->direct_io = 1;
  file->keep_cache = 0;
  return 0;
}

static int OpenFile(const char *path, struct fuse_file_info *file) {
  if (Find(path) != NULL && (file->flags & O_ACCMODE) != O_RDONLY) {
    return -EROFS;
  }
  const int fd = openat(source_fd, Relative(path),
                        (file->flags & ~(O_NOFOLLOW | O_DIRECT)) | O_CLOEXEC);
  if (fd < 0) return -errno;
  return OpenAs(path, file, fd);
}

static int Create(const char *path, mode_t mode, struct fuse_file_info *file) {
  if (Find(path) != NULL) return -EROFS;
  const int fd =
      openat(source_fd, Relative(path), file->flags | O_CLOEXEC, mode);
  if (fd < 0) return -errno;
  return OpenAs(path, file, fd);
}

static int Served(const struct Entry *e, uint64_t block) {
  return (e->served[block / 8] >> (block % 8)) & 1;
}

static int Asked(const struct Entry *e, uint64_t block) {
  return (e->asked[block / 8] >> (block % 8)) & 1;
}

static void MarkServed(struct Entry *e, uint64_t first, uint64_t last) {
  for (uint64_t b = first; b <= last; ++b) {
    e->served[b / 8] |= (unsigned char)(1u << (b % 8));
    e->asked[b / 8] &= (unsigned char)~(1u << (b % 8));
  }
  pthread_cond_broadcast(&blocks_served);
}

static void MarkAsked(struct Entry *e, uint64_t first, uint64_t last) {
  for (uint64_t b = first; b <= last; ++b) {
    e->asked[b / 8] |= (unsigned char)(1u << (b % 8));
  }
}

/* Waits until blocks first to last are served, as a read of pages the
 * kernel is already reading waits for them. */
static void AwaitServed(const struct Entry *e, uint64_t first, uint64_t last) {
  for (uint64_t b = first; b <= last; ++b) {
    while (!Served(e, b)) pthread_cond_wait(&blocks_served, &device_mutex);
  }
}

static int Read(const char *path, char *buffer, size_t size, off_t offset,
                struct fuse_file_info *file) {
  (void)path;
  struct Open *o = (struct Open *)(uintptr_t)file->fh;
  /* The device starts on the read while the source is copied from. */
  const double arrival = Now();
  const ssize_t n = pread(o->fd, buffer, size, offset);
  if (n <= 0 || o->entry == NULL) return Errno((int)n);
  struct Entry *e = o->entry;
  const uint64_t from = (uint64_t)offset;
  pthread_mutex_lock(&device_mutex);
  /* A stream, as the kernel's read-ahead tells one: a read where the
   * cached bytes before it end, so that readers interleaved on one file
   * are streams each. */
  const int continues = from > 0 && (Served(e, (from - 1) / kBlock) ||
                                     Asked(e, (from - 1) / kBlock));
  const uint64_t wanted_first = from / kBlock;
  const uint64_t wanted_last = (from + (uint64_t)n - 1) / kBlock;
  uint64_t first = wanted_first;
  uint64_t last = wanted_last;
  /* Blocks another read asked for are waited for, not asked for again. */
  while (first <= last && (Served(e, first) || Asked(e, first))) ++first;
  if (first > last) {
    AwaitServed(e, wanted_first, wanted_last);
    pthread_mutex_unlock(&device_mutex);
    return (int)n;
  }
  /* The kernel's read-ahead, on a file read from its start or where
   * cached bytes end, asks for a window's worth from the first byte it
   * lacks. */
  if (from == 0 || continues) {
    uint64_t ahead = first * kBlock + read_ahead;
    if (ahead > e->size) ahead = e->size;
    if (ahead > 0 && (ahead - 1) / kBlock > last) last = (ahead - 1) / kBlock;
  }
  while (last > first && (Served(e, last) || Asked(e, last))) --last;
  MarkAsked(e, first, last);
  /* Read-ahead would have asked for a stream's next bytes when the device
   * began on the ones before, unless the reader left the stream idle. */
  double queued = arrival;
  if (continues && arrival - e->stream_done <= stream_slack &&
      e->stream_start < arrival) {
    queued = e->stream_start;
  }
  pthread_mutex_unlock(&device_mutex);
  /* The device reads whole blocks. */
  struct Request r;
  memset(&r, 0, sizeof r);
  r.offset = e->device_offset + first * kBlock;
  r.size = (last - first + 1) * kBlock;
  r.arrival = arrival;
  r.queued = queued;
  Wait(&r);
  pthread_mutex_lock(&device_mutex);
  MarkServed(e, first, last);
  AwaitServed(e, wanted_first, wanted_last);
  e->stream_start = r.start;
  e->stream_done = r.end;
  if (log_file != NULL) {
    fprintf(log_file, "%llu %llu %.6f %.6f %.6f %d %llu %lld\n",
            (unsigned long long)r.offset, (unsigned long long)r.size,
            r.arrival - epoch, r.start - epoch, r.end - epoch, r.in_flight,
            (unsigned long long)e->inode, (long long)offset);
  }
  pthread_mutex_unlock(&device_mutex);
  return (int)n;
}

static int Write(const char *path, const char *buffer, size_t size,
                 off_t offset, struct fuse_file_info *file) {
  (void)path;
  const int fd = ((struct Open *)(uintptr_t)file->fh)->fd;
  size_t done = 0;
  while (done < size) {
    const ssize_t n =
        pwrite(fd, buffer + done, size - done, offset + (off_t)done);
    if (n < 0) return -errno;
    done += (size_t)n;
  }
  return (int)done;
}

static int Release(const char *path, struct fuse_file_info *file) {
  (void)path;
  struct Open *o = (struct Open *)(uintptr_t)file->fh;
  const int result = Errno(close(o->fd));
  free(o);
  return result;
}

static int Sync(const char *path, int data_only, struct fuse_file_info *file) {
  (void)path;
  const int fd = ((struct Open *)(uintptr_t)file->fh)->fd;
  return Errno(data_only ? fdatasync(fd) : fsync(fd));
}

static int Rename(const char *from, const char *to, unsigned int flags) {
  if (flags != 0) return -EINVAL;
  if (Find(from) != NULL || Find(to) != NULL) return -EROFS;
  return Errno(renameat(source_fd, Relative(from), source_fd, Relative(to)));
}

static int Unlink(const char *path) {
  if (Find(path) != NULL) return -EROFS;
  return Errno(unlinkat(source_fd, Relative(path), 0));
}

static int Truncate(const char *path, off_t size, struct fuse_file_info *file) {
  if (file != NULL) {
    return Errno(ftruncate(((struct Open *)(uintptr_t)file->fh)->fd, size));
  }
  if (Find(path) != NULL) return -EROFS;
  const int fd = openat(source_fd, Relative(path), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  const int result = Errno(ftruncate(fd, size));
  close(fd);
  return result;
}

static int SetTimes(const char *path, const struct timespec times[2],
                    struct fuse_file_info *file) {
  if (file != NULL) {
    return Errno(futimens(((struct Open *)(uintptr_t)file->fh)->fd, times));
  }
  if (Find(path) != NULL) return -EROFS;
  return Errno(
      utimensat(source_fd, Relative(path), times, AT_SYMLINK_NOFOLLOW));
}

static int ChangeMode(const char *path, mode_t mode,
                      struct fuse_file_info *file) {
  if (file != NULL) {
    return Errno(fchmod(((struct Open *)(uintptr_t)file->fh)->fd, mode));
  }
  if (Find(path) != NULL) return -EROFS;
  return Errno(fchmodat(source_fd, Relative(path), mode, 0));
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
    .open = OpenFile,
    .create = Create,
    .read = Read,
    .write = Write,
    .release = Release,
    .fsync = Sync,
    .rename = Rename,
    .unlink = Unlink,
    .chmod = ChangeMode,
    .truncate = Truncate,
    .utimens = SetTimes,
    .statfs = StatFs,
};

/* --- The bound ----------------------------------------------------- */

/* The least time one pass over every file in layout order can take: every
 * byte at the rate, the positioning from each file to the next, and each
 * file's fewest commands, their overhead borne by the device and their
 * latency shared among DEPTH commands at a time. */
static void PrintBound(void) {
  double busy = 0, positioning = 0, slot_seconds = 0;
  uint64_t bytes = 0, commands = 0, at = 0;
  for (long i = 1; i < entry_count; ++i) {
    const struct Entry *e = &entries[i];
    if (!S_ISREG(e->type) || e->size == 0) continue;
    const uint64_t n = (e->size + kMaxRequest - 1) / kMaxRequest;
    const double move = Positioning(at, e->device_offset);
    const double file_busy =
        move + (double)n * profile.overhead + (double)e->size / profile.rate;
    positioning += move;
    busy += file_busy;
    slot_seconds += file_busy + (double)n * profile.latency;
    bytes += e->size;
    commands += n;
    at = e->device_offset + (e->size + kBlock - 1) / kBlock * kBlock;
  }
  const double queued = slot_seconds / profile.depth;
  double bound = busy > queued ? busy : queued;
  if (commands > 0 && bound < busy + profile.latency) {
    bound = busy + profile.latency;
  }
  printf("bound %.3f bytes %llu transfer %.3f positioning %.3f commands %llu\n",
         bound, (unsigned long long)bytes, (double)bytes / profile.rate,
         positioning, (unsigned long long)commands);
}

/* --- Arguments ----------------------------------------------------- */

static void Usage(const char *program) {
  fprintf(stderr,
          "usage: %s [--profile=sata|usb|sd|net|nvme] [--log=FILE] "
          "[--readdir=layout|hash] [--rate=B/S] [--media-rate=B/S] "
          "[--depth=N] [--seek-min=S] [--seek-max=S] [--half-turn=S] "
          "[--overhead=S] [--latency=S] [--capacity=BYTES] [--stream-slack=S] "
          "[--read-ahead=BYTES] "
          "SOURCE MOUNTPOINT\n"
          "   or: %s --bound [OPTION]... SOURCE\n",
          program, program);
  exit(2);
}

int main(int argc, char **argv) {
  enum {
    kLog = 256,
    kReaddir,
    kRate,
    kMediaRate,
    kDepth,
    kSeekMin,
    kSeekMax,
    kHalfTurn,
    kOverhead,
    kLatency,
    kCapacity,
    kStreamSlack,
    kReadAhead,
    kBound,
    kProfile
  };
  static const struct option kOptions[] = {
      {"profile", required_argument, NULL, kProfile},
      {"log", required_argument, NULL, kLog},
      {"readdir", required_argument, NULL, kReaddir},
      {"rate", required_argument, NULL, kRate},
      {"media-rate", required_argument, NULL, kMediaRate},
      {"depth", required_argument, NULL, kDepth},
      {"seek-min", required_argument, NULL, kSeekMin},
      {"seek-max", required_argument, NULL, kSeekMax},
      {"half-turn", required_argument, NULL, kHalfTurn},
      {"overhead", required_argument, NULL, kOverhead},
      {"latency", required_argument, NULL, kLatency},
      {"capacity", required_argument, NULL, kCapacity},
      {"stream-slack", required_argument, NULL, kStreamSlack},
      {"read-ahead", required_argument, NULL, kReadAhead},
      {"bound", no_argument, NULL, kBound},
      {NULL, 0, NULL, 0}};
  profile = kProfiles[0];
  /* Overrides apply after the profile, whatever their order. */
  double overrides[kReadAhead + 1];
  int overridden[kReadAhead + 1];
  memset(overridden, 0, sizeof overridden);
  const char *log_path = NULL;
  int bound = 0;
  for (int c; (c = getopt_long(argc, argv, "", kOptions, NULL)) != -1;) {
    switch (c) {
      case kProfile: {
        size_t i = 0;
        while (i < sizeof kProfiles / sizeof *kProfiles &&
               strcmp(kProfiles[i].name, optarg) != 0) {
          ++i;
        }
        if (i == sizeof kProfiles / sizeof *kProfiles) Usage(argv[0]);
        profile = kProfiles[i];
        break;
      }
      case kLog:
        log_path = optarg;
        break;
      case kReaddir:
        if (strcmp(optarg, "hash") == 0) {
          hash_order = 1;
        } else if (strcmp(optarg, "layout") != 0) {
          Usage(argv[0]);
        }
        break;
      case kBound:
        bound = 1;
        break;
      default:
        if (c < kRate || c > kReadAhead) Usage(argv[0]);
        char *end;
        overrides[c] = strtod(optarg, &end);
        if (*end != '\0' || overrides[c] < 0) Usage(argv[0]);
        overridden[c] = 1;
    }
  }
  if (overridden[kRate]) profile.rate = overrides[kRate];
  if (overridden[kMediaRate]) profile.media_rate = overrides[kMediaRate];
  if (overridden[kDepth]) profile.depth = (int)overrides[kDepth];
  if (overridden[kSeekMin]) profile.seek_min = overrides[kSeekMin];
  if (overridden[kSeekMax]) profile.seek_max = overrides[kSeekMax];
  if (overridden[kHalfTurn]) profile.half_turn = overrides[kHalfTurn];
  if (overridden[kOverhead]) profile.overhead = overrides[kOverhead];
  if (overridden[kLatency]) profile.latency = overrides[kLatency];
  if (overridden[kCapacity]) profile.capacity = overrides[kCapacity];
  if (overridden[kStreamSlack]) stream_slack = overrides[kStreamSlack];
  if (overridden[kReadAhead]) read_ahead = (uint64_t)overrides[kReadAhead];
  if (profile.rate <= 0 || profile.media_rate <= 0 || profile.depth < 1 ||
      profile.capacity <= 0) {
    Usage(argv[0]);
  }
  if (argc - optind != (bound ? 1 : 2)) Usage(argv[0]);

  source_fd = open(argv[optind], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (source_fd < 0) {
    perror(argv[optind]);
    return 1;
  }
  LayOut();
  if (bound) {
    PrintBound();
    return 0;
  }
  if (log_path != NULL) {
    log_file = fopen(log_path, "w");
    if (log_file == NULL) {
      perror(log_path);
      return 1;
    }
    fprintf(log_file,
            "# device_offset size arrival start end in_flight inode "
            "file_offset (%s)\n",
            profile.name);
  }
  /* Waits end when the device would be done, not 50 microseconds late. */
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  pthread_condattr_t clock;
  pthread_condattr_init(&clock);
  pthread_condattr_setclock(&clock, CLOCK_MONOTONIC);
  pthread_cond_init(&device_changed, &clock);
  pthread_t device;
  pthread_create(&device, NULL, Device, NULL);
  pthread_detach(device);

  /* Every reader's read reaches the device at once: threads enough. */
  char *fuse_argv[] = {argv[0], "-o", "default_permissions,fsname=device-model",
                       NULL};
  struct fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
  struct fuse *fuse = fuse_new(&args, &kOperations, sizeof kOperations, NULL);
  if (fuse == NULL || fuse_mount(fuse, argv[optind + 1]) != 0) return 1;
  fuse_set_signal_handlers(fuse_get_session(fuse));
  struct fuse_loop_config *loop = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(loop, 1024);
  fuse_loop_cfg_set_idle_threads(loop, 64);
  const int result = fuse_loop_mt(fuse, loop) == 0 ? 0 : 1;
  fuse_loop_cfg_destroy(loop);
  fuse_remove_signal_handlers(fuse_get_session(fuse));
  fuse_unmount(fuse);
  fuse_destroy(fuse);
  if (log_file != NULL) fclose(log_file);
  return result;
}

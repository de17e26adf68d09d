#include "files/file_io.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ending_signals.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace payload {
namespace {

constexpr size_t kReadChunkSize = 65536;
// Linux moves at most about 2 GiB per call; asking for less keeps ssize_t
// results exact on every target.
constexpr size_t kMaxTransferSize = size_t{1} << 30;
// O_NONBLOCK: opening a FIFO must not wait for a writer.
constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
constexpr int kTemporaryNameAttempts = 64;

int RetryOpenAt(int dir_fd, const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dir_fd, path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens path in pieces each shorter than PATH_MAX: every piece but the last
// component is a directory opened relative to the one before.
UniqueFd OpenInPieces(int dir_fd, const FsPath& path, int flags, mode_t mode) {
  const std::string_view whole = path.bytes();
  std::vector<std::string_view> components;
  for (size_t start = 0; start < whole.size();) {
    const size_t end = std::min(whole.find('/', start), whole.size());
    if (end > start) components.push_back(whole.substr(start, end - start));
    start = end + 1;
  }
  if (components.empty()) {
    errno = ENAMETOOLONG;
    return UniqueFd();
  }
  UniqueFd current;
  int base = dir_fd;
  std::string piece = IsRooted(path) ? "/" : "";
  const auto open_piece = [&]() {
    // O_PATH asks for search permission only, as a lookup of the whole path
    // would.
    UniqueFd next(
        RetryOpenAt(base, piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
    piece.clear();
    if (!next.valid()) return false;
    current = std::move(next);
    base = current.get();
    return true;
  };
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    const std::string_view c = components[i];
    if (!piece.empty() && piece.size() + 1 + c.size() >= PATH_MAX &&
        !open_piece()) {
      return UniqueFd();
    }
    if (!piece.empty() && piece.back() != '/') piece.push_back('/');
    piece.append(c);
  }
  if (!piece.empty() && !open_piece()) return UniqueFd();
  // "name/" only ever names a directory.
  const int final_flags = whole.back() == '/' ? flags | O_DIRECTORY : flags;
  return UniqueFd(RetryOpenAt(base, std::string(components.back()).c_str(),
                              final_flags, mode));
}

// open(2) as OpenPathAt makes it, an invalid UniqueFd and errno on failure.
UniqueFd OpenPathOrErrno(int dir_fd, const FsPath& path, int flags,
                         mode_t mode) {
  UniqueFd fd(RetryOpenAt(dir_fd, path.bytes().c_str(), flags, mode));
  if (fd.valid() || errno != ENAMETOOLONG) return fd;
  return OpenInPieces(dir_fd, path, flags, mode);
}

// A ReadableFile's failed open of shown, code its errno.
Error OpenError(std::string_view shown, int code) {
  std::string message(shown);
  message.append(": ").append(OpenFailureText(code));
  return Error{std::move(message), code};
}

bool IsDirectoryAt(const FsPath& path) {
  struct stat status;
  return ::stat(path.bytes().c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool WriteAll(int fd, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const size_t chunk = std::min(size - done, kMaxTransferSize);
    ssize_t written;
    do {
      written = ::write(fd, data + done, chunk);
    } while (written < 0 && errno == EINTR);
    if (written < 0) return false;
    if (written == 0) {
      errno = ENOSPC;
      return false;
    }
    done += static_cast<size_t>(written);
  }
  return true;
}

bool SyncFile(int fd) {
  int result;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  // EINVAL: the file system has nothing to sync to.
  return result == 0 || errno == EINVAL;
}

// Gives the staged file the permission bits, and where allowed the owner, of
// the regular file it replaces. Done before any data goes in, so the contents
// are never more exposed than the old file's.
bool AdoptExistingAttributes(int fd, const struct stat& existing) {
  struct stat own;
  if (::fstat(fd, &own) != 0) return false;
  if (own.st_uid != existing.st_uid || own.st_gid != existing.st_gid) {
    if (::fchown(fd, existing.st_uid, existing.st_gid) != 0 &&
        ::fchown(fd, static_cast<uid_t>(-1), existing.st_gid) != 0) {
      // Only a privileged caller may give the file away, and only a member
      // of the old group may hand it that group; otherwise it stays ours.
    }
  }
  return ::fchmod(fd, existing.st_mode & 0777) == 0;
}

constexpr std::string_view kStagingMark = ".tmp";
constexpr size_t kStagingDigits = 16;

std::string TemporaryName(const std::string& target) {
  static std::atomic<uint64_t> counter{0};
  uint64_t random;
  if (::getrandom(&random, sizeof random, GRND_NONBLOCK) !=
      static_cast<ssize_t>(sizeof random)) {
    random = (static_cast<uint64_t>(::getpid()) << 32) ^
             (counter.fetch_add(1) * 0x9E3779B97F4A7C15u);
  }
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, "%s%016" PRIx64, kStagingMark.data(),
                random);
  std::string name = "." + target + suffix;
  if (name.size() > NAME_MAX) name = suffix;
  return name;
}

// Holds back SIGINT, SIGTERM and SIGHUP for its lifetime; on release, pending
// ones act as soon as the previous mask is back.
class TerminationSignalsHeld {
 public:
  TerminationSignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGHUP);
    active_ = ::pthread_sigmask(SIG_BLOCK, &held, &previous_) == 0;
  }
  ~TerminationSignalsHeld() {
    if (active_) ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  TerminationSignalsHeld(const TerminationSignalsHeld&) = delete;
  TerminationSignalsHeld& operator=(const TerminationSignalsHeld&) = delete;

 private:
  sigset_t previous_;
  bool active_;
};

// The named staging files that SIGINT, SIGTERM or SIGHUP remove before
// they end the process: a table of fixed places, for a signal handler may
// neither allocate nor lock. A place is filled, then armed; whoever takes
// it from armed, the handler to remove the file or its writer to rename or
// remove it, is the only one to touch the name from then on.
enum StagedState { kFree, kFilling, kArmed, kRemoving };
struct StagedName {
  std::atomic<int> state{kFree};
  int dir_fd = -1;
  char name[NAME_MAX + 1] = {};
};
static_assert(std::atomic<int>::is_always_lock_free,
              "read by a signal handler");
constexpr int kStagedPlaces = 16;
constexpr int kNoStagedPlace = -1;
StagedName staged_names[kStagedPlaces];

Mutex staged_mutex;
int staged_armed GUARDED_BY(staged_mutex) = 0;
std::optional<EndingSignalHook> staged_hook GUARDED_BY(staged_mutex);

// Async-signal-safe: the hook's function.
void RemoveArmedStagedNames() {
  for (StagedName& place : staged_names) {
    int armed = kArmed;
    if (place.state.compare_exchange_strong(armed, kRemoving)) {
      ::unlinkat(place.dir_fd, place.name, 0);
    }
  }
}

// Arms a place for name in the directory open as dir_fd, which stays open
// until the place is released, with signals held back on this thread;
// kNoStagedPlace when every place is taken (a signal then leaves the file).
int ArmStagedName(int dir_fd, const std::string& name) EXCLUDES(staged_mutex) {
  if (name.size() >= sizeof(StagedName::name)) return kNoStagedPlace;
  for (int i = 0; i < kStagedPlaces; ++i) {
    StagedName& place = staged_names[i];
    int free = kFree;
    if (!place.state.compare_exchange_strong(free, kFilling)) continue;
    {
      MutexLock lock(&staged_mutex);
      if (staged_armed++ == 0) {
        staged_hook.emplace(std::initializer_list<int>{SIGINT, SIGTERM, SIGHUP},
                            RemoveArmedStagedNames);
      }
    }
    place.dir_fd = dir_fd;
    std::memcpy(place.name, name.c_str(), name.size() + 1);
    place.state.store(kArmed);
    return i;
  }
  return kNoStagedPlace;
}

// Takes the place back from armed. Returns false when a signal's handler
// took it first: the file is then the handler's to remove as the process
// ends.
bool ReleaseStagedPlace(int i) EXCLUDES(staged_mutex) {
  if (i == kNoStagedPlace) return true;
  int armed = kArmed;
  if (!staged_names[i].state.compare_exchange_strong(armed, kFree)) {
    return false;
  }
  MutexLock lock(&staged_mutex);
  if (--staged_armed == 0) staged_hook.reset();
  return true;
}

void RemoveTemporary(int dir_fd, const std::string& name) {
  const int saved_errno = errno;
  ::unlinkat(dir_fd, name.c_str(), 0);
  errno = saved_errno;
}

bool LinkUnnamed(int fd, int dir_fd, const std::string& name) {
  char proc_path[64];
  std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, proc_path, dir_fd, name.c_str(), AT_SYMLINK_FOLLOW) ==
      0) {
    return true;
  }
  if (errno == EEXIST) return false;
  // Without /proc; needs CAP_DAC_READ_SEARCH on older kernels.
  return ::linkat(fd, "", dir_fd, name.c_str(), AT_EMPTY_PATH) == 0;
}

// True when name in dir_fd is fd's file.
bool StillNamed(int dir_fd, const std::string& name, int fd) {
  struct stat named;
  struct stat own;
  return ::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(fd, &own) == 0 && named.st_dev == own.st_dev &&
         named.st_ino == own.st_ino;
}

// Takes the staging lock on a staging file just created as name. Returns
// false when a run removing stale files holds it or took the name; where
// the file system has no locks, no run removes the file either.
bool LockStaged(int dir_fd, const std::string& name, int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    return false;
  }
  return StillNamed(dir_fd, name, fd);
}

// Makes the directory's entries (a rename into it) survive a crash. A
// directory we may not open for reading cannot be synced by us, and is left
// as the file system keeps it.
bool SyncDirectory(int dir_fd) {
  const UniqueFd dir(
      RetryOpenAt(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!dir.valid()) return true;
  return SyncFile(dir.get());
}

// Appends the whole contents of from (read from its start) to to.
bool CopyContents(int from, int to) {
  const std::unique_ptr<char[]> buffer(new char[kReadChunkSize]);
  off_t offset = 0;
  for (;;) {
    ssize_t n;
    do {
      n = ::pread(from, buffer.get(), kReadChunkSize, offset);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    if (n == 0) return true;
    if (!WriteAll(to, buffer.get(), static_cast<size_t>(n))) return false;
    offset += n;
  }
}

thread_local uint64_t descriptor_table_id = 0;
std::atomic<uint64_t> private_tables_made{0};

}  // namespace

bool UsePrivateDescriptorTable() {
  if (descriptor_table_id != 0) return true;
  if (::unshare(CLONE_FILES) != 0) return false;
  descriptor_table_id = private_tables_made.fetch_add(1) + 1;
  return true;
}

uint64_t DescriptorTableId() { return descriptor_table_id; }

DeferredCloser::DeferredCloser() {
  struct rlimit limit;
  rlim_t half = static_cast<rlim_t>(std::numeric_limits<int>::max());
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur != RLIM_INFINITY) {
    half = std::min(half, limit.rlim_cur / 2);
  }
  hold_below_ = static_cast<int>(half);
}

DeferredCloser::~DeferredCloser() { (void)Flush(); }

size_t DeferredCloser::Close(UniqueFd fd) {
  if (!fd.valid()) return 0;
  const int n = fd.get();
  if (n >= hold_below_) return 1;  // closed now
  size_t closed = 0;
  if (held_ == kMaxHeld) closed += Flush();
  for (size_t i = 0; i < run_count_; ++i) {
    Run& run = runs_[i];
    if (n == run.last + 1 || n == run.first - 1) {
      (n > run.last ? run.last : run.first) = fd.release();
      ++held_;
      return closed;
    }
  }
  if (run_count_ == kMaxRuns) closed += Flush();
  runs_[run_count_++] = Run{n, n};
  ++held_;
  (void)fd.release();
  return closed;
}

size_t DeferredCloser::Flush() {
  for (size_t i = 0; i < run_count_; ++i) {
    const Run& run = runs_[i];
    // Every number of a run is held here, so its range closes nothing else.
    if (run.first == run.last ||
        ::close_range(static_cast<unsigned>(run.first),
                      static_cast<unsigned>(run.last), 0) != 0) {
      for (int fd = run.first; fd <= run.last; ++fd) ::close(fd);
    }
  }
  const size_t closed = static_cast<size_t>(held_);
  run_count_ = 0;
  held_ = 0;
  return closed;
}

bool QueryWorkingDirectory(FsPath* out) {
  // A fixed buffer: a longer name fails, and callers then work relative to
  // ".", which reaches any depth.
  std::string buffer(4096, '\0');
  if (::getcwd(buffer.data(), buffer.size()) == nullptr) return false;
  *out = FsPath(buffer.c_str());
  return true;
}

bool EnsureDirectoryTree(const FsPath& dir) {
  std::vector<FsPath> chain = {dir};
  for (FsPath parent = ParentPath(dir); parent != chain.back();
       parent = ParentPath(parent)) {
    chain.push_back(parent);
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (IsDirectoryAt(*it)) continue;
    if (::mkdir(it->bytes().c_str(), 0700) == 0) continue;
    // Someone else may have made it in the meantime.
    if (IsDirectoryAt(*it)) continue;
    return false;
  }
  return true;
}

Result<UniqueFd> OpenPathAt(int dir_fd, const FsPath& path, int flags,
                            mode_t mode) {
  UniqueFd fd = OpenPathOrErrno(dir_fd, path, flags, mode);
  if (fd.valid()) return fd;
  const int code = errno;
  std::string message = path.bytes();
  message.append(": ").append(std::strerror(code));
  return Error{std::move(message), code};
}

Result<UniqueFd> OpenPath(const FsPath& path, int flags, mode_t mode) {
  return OpenPathAt(AT_FDCWD, path, flags, mode);
}

Result<ReadableFile> ReadableFile::Open(const FsPath& path) {
  return OpenAt(AT_FDCWD, path);
}

Result<ReadableFile> ReadableFile::OpenAt(int dir_fd, const FsPath& path) {
  if (ContainsParentStep(path)) return OpenError(path.bytes(), EPERM);
  return FromDescriptor(OpenPathOrErrno(dir_fd, path, kOpenFlags, 0),
                        path.bytes());
}

Result<ReadableFile> ReadableFile::OpenNamed(const FsPath& path) {
  return FromDescriptor(OpenPathOrErrno(AT_FDCWD, path, kOpenFlags, 0),
                        path.bytes());
}

Result<ReadableFile> ReadableFile::Duplicate(int fd) {
  std::string shown = "descriptor ";
  shown.append(std::to_string(fd));
  Result<ReadableFile> file =
      FromDescriptor(UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), shown);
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
  if (!fd.valid()) return OpenError(shown, errno);
  ReadableFile file(std::move(fd), 0, /*has_status=*/false);
  if (!file.TakeStatus()) return OpenError(shown, errno);
  return file;
}

bool ReadableFile::TakeStatus() {
  if (has_status_) return true;
  struct stat status;
  if (::fstat(fd_.get(), &status) != 0) return false;
  // Devices and FIFOs may deliver data forever or never.
  if (!S_ISREG(status.st_mode)) {
    errno = EINVAL;
    return false;
  }
  // O_NONBLOCK stays set: regular files ignore it, and clearing it would
  // cost two calls per file. Read and ReadAt clear it if a file system ever
  // answers EAGAIN.
  size_ = static_cast<uint64_t>(status.st_size);
  has_status_ = true;
  return true;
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

int64_t ReadableFile::Read(void* buffer, size_t size) {
  size = std::min(size, kMaxTransferSize);
  ssize_t count;
  do {
    count = ::read(fd_.get(), buffer, size);
  } while (count < 0 &&
           (errno == EINTR || (errno == EAGAIN && MakeBlocking())));
  return count;
}

bool ReadableFile::Rewind() { return ::lseek(fd_.get(), 0, SEEK_SET) == 0; }

Result<std::unique_ptr<ByteSource>> AsByteSource(Result<ReadableFile> file) {
  if (!file) return file.error();
  return std::unique_ptr<ByteSource>(
      std::make_unique<ReadableFile>(std::move(*file)));
}

bool ReadableFile::MakeBlocking() {
  // Listed as regular, it may have been replaced by a FIFO since.
  if (!TakeStatus()) return false;
  const int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags < 0 || (flags & O_NONBLOCK) == 0) return false;
  return ::fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK) == 0;
}

int64_t ReadableFile::ReadAt(void* buffer, size_t size, uint64_t offset) {
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    errno = EINVAL;
    return -1;
  }
  size = std::min(size, kMaxTransferSize);
  ssize_t count;
  do {
    count = ::pread(fd_.get(), buffer, size, static_cast<off_t>(offset));
  } while (count < 0 &&
           (errno == EINTR || (errno == EAGAIN && MakeBlocking())));
  return count;
}

bool ReadWholeFile(const FsPath& path, std::string* contents) {
  contents->clear();
  Result<ReadableFile> file = ReadableFile::Open(path);
  if (!file) return false;
  // A file larger than memory is a read failure, not an exception.
  try {
    if (file->size() < contents->max_size()) {
      contents->reserve(static_cast<size_t>(file->size()));
    }
    std::unique_ptr<char[]> buffer(new char[kReadChunkSize]);
    for (;;) {
      const int64_t count = file->Read(buffer.get(), kReadChunkSize);
      if (count < 0) return false;
      if (count == 0) return true;
      contents->append(buffer.get(), static_cast<size_t>(count));
    }
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

int64_t WriteWholeFile(const FsPath& path, const char* data, size_t size) {
  return WriteWholeFileStaged(path, data, size, StagingFile::kUnnamedFirst);
}

int64_t WriteWholeFileStaged(const FsPath& path, const char* data, size_t size,
                             StagingFile staging) {
  const std::string_view piece(data, size);
  return WriteWholeFileAt(AT_FDCWD, path, std::span(&piece, 1), staging);
}

int64_t WriteWholeFileAt(int base_fd, const FsPath& path,
                         std::span<const std::string_view> pieces,
                         StagingFile staging) {
  uint64_t size = 0;
  for (const std::string_view piece : pieces) size += piece.size();
  if (size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return -1;
  }
  // One call is short: signals wait until it has left the old or the new
  // file and no staging file.
  const TerminationSignalsHeld held;
  FileReplacement replacement;
  if (!replacement.Begin(base_fd, path, staging)) return -1;
  for (const std::string_view piece : pieces) {
    if (!replacement.Append(piece)) return -1;
  }
  if (!replacement.Commit()) return -1;
  return static_cast<int64_t>(size);
}

FileReplacement::~FileReplacement() { Abandon(); }

bool FileReplacement::Begin(int base_fd, const FsPath& path,
                            StagingFile staging) {
  Abandon();
  failed_ = true;
  staged_ = 0;
  written_back_ = 0;
  synced_ = 0;
  target_ = FinalComponent(path).bytes();
  // "x/", ".", ".." and "/" name directories, never a file to replace.
  if (path.empty() || path.bytes().back() == '/' || target_ == "." ||
      target_ == ".." || target_.find('/') != std::string::npos) {
    errno = EISDIR;
    return false;
  }
  const FsPath parent = ParentPath(path);
  opened_dir_.reset();
  if (parent != FsPath(".") || base_fd == AT_FDCWD) {
    opened_dir_ =
        OpenPathOrErrno(base_fd, parent, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (!opened_dir_.valid()) return false;
  }
  dir_ = opened_dir_.valid() ? opened_dir_.get() : base_fd;
  has_existing_ = false;
  if (::fstatat(dir_, target_.c_str(), &existing_, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(existing_.st_mode)) {
      errno = EISDIR;
      return false;
    }
    if (S_ISREG(existing_.st_mode)) {
      // Replacing a file we may not write would get round its permissions;
      // decided as opening it for writing would decide.
      if (::faccessat(dir_, target_.c_str(), W_OK, AT_EACCESS) != 0) {
        return false;
      }
      has_existing_ = true;
    }
  } else if (errno != ENOENT) {
    return false;
  }
  const mode_t mode = has_existing_ ? 0600 : 0666;
  if (staging == StagingFile::kUnnamedFirst) {
    // Readable too, so that its contents can still go to a named file
    // where it cannot be linked in.
    fd_ =
        UniqueFd(RetryOpenAt(dir_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
  }
  if (fd_.valid()) {
    if (has_existing_ && !AdoptExistingAttributes(fd_.get(), existing_)) {
      Abandon();
      return false;
    }
  } else if (!BeginNamed()) {
    return false;
  }
  failed_ = false;
  return true;
}

bool FileReplacement::BeginNamed() {
  for (int attempt = 0; !fd_.valid(); ++attempt) {
    if (attempt == kTemporaryNameAttempts) return false;
    // Made and armed for the signals that remove it as one step.
    const TerminationSignalsHeld held;
    temporary_ = TemporaryName(target_);
    fd_ = UniqueFd(RetryOpenAt(dir_, temporary_.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                               has_existing_ ? 0600 : 0666));
    if (!fd_.valid()) {
      temporary_.clear();
      if (errno != EEXIST) return false;
      continue;
    }
    // Locked before anything is written, and still under its name: a run
    // removing stale files took neither the lock nor the name meanwhile.
    if (!LockStaged(dir_, temporary_, fd_.get())) {
      fd_.reset();
      temporary_.clear();
      continue;
    }
    staged_place_ = ArmStagedName(dir_, temporary_);
  }
  // A duplicate holds the lock after the checked close, until the rename.
  lock_holder_ = UniqueFd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!lock_holder_.valid() ||
      (has_existing_ && !AdoptExistingAttributes(fd_.get(), existing_))) {
    Abandon();
    return false;
  }
  return true;
}

bool FileReplacement::Append(std::string_view bytes) {
  if (failed_) return false;
  if (!WriteAll(fd_.get(), bytes.data(), bytes.size())) {
    // Given up at once, so that the space it took is free again.
    failed_ = true;
    Abandon();
    return false;
  }
  staged_ += bytes.size();
  if (staged_ - written_back_ >= kWriteBackStep) {
    // Started now, the write-back overlaps the rest of the run instead of
    // all of it waiting in Commit's sync; a failure here shows there.
    (void)::sync_file_range(fd_.get(), static_cast<off_t>(written_back_),
                            static_cast<off_t>(staged_ - written_back_),
                            SYNC_FILE_RANGE_WRITE);
    written_back_ = staged_;
  }
  if (staged_ - synced_ >= std::max(kSyncStep, synced_ / 4)) {
    // Made durable a part at a time while the run goes on, at steps that
    // grow with the file, so that Commit's sync finds little left to write.
    // A failure here is the write's: a later sync would not report it again.
    if (!SyncFile(fd_.get())) {
      failed_ = true;
      Abandon();
      return false;
    }
    synced_ = staged_;
  }
  return true;
}

bool FileReplacement::Commit() {
  if (failed_ || !SyncFile(fd_.get())) {
    failed_ = true;
    Abandon();
    return false;
  }
  failed_ = true;
  const bool committed = temporary_.empty() ? CommitUnnamed() : CommitNamed();
  Abandon();
  return committed;
}

bool FileReplacement::CommitUnnamed() {
  // The lock tells a later run that the named file is in use; a duplicate
  // holds it after the checked close, until the rename is done.
  // Where the file system has no locks, no run removes the file either.
  (void)::flock(fd_.get(), LOCK_EX | LOCK_NB);
  lock_holder_ = UniqueFd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!lock_holder_.valid()) return false;
  // Until linked, the file vanishes with the process; from then on a signal
  // must wait until it is renamed or removed.
  const TerminationSignalsHeld held;
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    std::string name = TemporaryName(target_);
    if (LinkUnnamed(fd_.get(), dir_, name)) {
      temporary_ = std::move(name);
      staged_place_ = ArmStagedName(dir_, temporary_);
      return CommitNamed();
    }
    if (errno != EEXIST) break;
  }
  // Where it cannot be linked in, its contents go to a named file.
  UniqueFd unnamed = std::move(fd_);
  lock_holder_.reset();
  if (!BeginNamed() || !CopyContents(unnamed.get(), fd_.get()) ||
      !SyncFile(fd_.get())) {
    return false;
  }
  return CommitNamed();
}

bool FileReplacement::CommitNamed() {
  // Signals wait until the name is renamed or removed. Taken back from the
  // signals first, it is never removed once renamed.
  const TerminationSignalsHeld held;
  if (!ReleaseStagedName()) return false;
  if (!fd_.Close() ||
      ::renameat(dir_, temporary_.c_str(), dir_, target_.c_str()) != 0) {
    RemoveTemporary(dir_, temporary_);
    temporary_.clear();
    return false;
  }
  // Renamed: nothing is left to remove.
  temporary_.clear();
  return SyncDirectory(dir_);
}

bool FileReplacement::ReleaseStagedName() {
  const bool ours = ReleaseStagedPlace(staged_place_);
  staged_place_ = kNoStagedPlace;
  // Otherwise a signal's handler removes it as the process ends.
  if (!ours) temporary_.clear();
  return ours;
}

void FileReplacement::Abandon() {
  fd_.reset();
  if (!temporary_.empty()) {
    const TerminationSignalsHeld held;
    if (ReleaseStagedName()) RemoveTemporary(dir_, temporary_);
    temporary_.clear();
  }
  lock_holder_.reset();
}

bool IsStagingFileName(std::string_view name, std::string_view target) {
  const size_t suffix = kStagingMark.size() + kStagingDigits;
  if (name.size() < suffix) return false;
  const std::string_view mark =
      name.substr(name.size() - suffix, kStagingMark.size());
  const std::string_view digits = name.substr(name.size() - kStagingDigits);
  if (mark != kStagingMark ||
      digits.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
    return false;
  }
  const std::string_view head = name.substr(0, name.size() - suffix);
  // TemporaryName drops the target's name only where it would not fit;
  // for any other target a bare suffix is some other program's file.
  if (1 + target.size() + suffix > NAME_MAX) return head.empty();
  return head.size() == target.size() + 1 && head[0] == '.' &&
         head.substr(1) == target;
}

bool IsStagingFile(int dir_fd, std::string_view name, std::string_view target) {
  if (!IsStagingFileName(name, target)) return false;
  const std::string own(name);
  struct stat status;
  if (::fstatat(dir_fd, own.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    // Gone since it was listed, as a write's staging file goes when it is
    // renamed; a status that cannot be taken proves nothing.
    return errno == ENOENT;
  }
  return S_ISREG(status.st_mode);
}

bool RemoveStaleStagingFile(int dir_fd, std::string_view name) {
  const std::string own(name);
  UniqueFd fd(RetryOpenAt(dir_fd, own.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
  if (!fd.valid()) return false;
  struct stat status;
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return false;
  }
  // A writer holds the lock from before it names the file until it renames
  // it; a file nobody holds was left by a run that was stopped.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 ||
      !StillNamed(dir_fd, own, fd.get())) {
    return false;
  }
  return ::unlinkat(dir_fd, own.c_str(), 0) == 0;
}

std::string OpenFailureText(int error) {
  // ReadableFile reports a file that is not regular as EINVAL.
  if (error == EINVAL) return "not a regular file";
  return std::strerror(error);
}

}  // namespace payload

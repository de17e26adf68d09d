#include "files/file_replacement.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/ending_signals.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "files/file_system.h"
#include "files/retried_open.h"

namespace payload {
namespace {

constexpr size_t kReadChunkSize = 65536;
// Linux moves at most about 2 GiB per call; asking for less keeps ssize_t
// results exact on every target.
constexpr size_t kMaxTransferSize = size_t{1} << 30;
constexpr int kTemporaryNameAttempts = 64;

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

}  // namespace

Status WriteWholeFile(const FsPath& path, const char* data, size_t size) {
  return WriteWholeFileStaged(path, data, size, StagingFile::kUnnamedFirst);
}

Status WriteWholeFileStaged(const FsPath& path, const char* data, size_t size,
                            StagingFile staging) {
  const std::string_view piece(data, size);
  return WriteWholeFileAt(AT_FDCWD, path, std::span(&piece, 1), staging);
}

Status WriteWholeFileAt(int base_fd, const FsPath& path,
                        std::span<const std::string_view> pieces,
                        StagingFile staging) {
  uint64_t size = 0;
  for (const std::string_view piece : pieces) size += piece.size();
  if (size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    std::string message = path.bytes();
    message.append(": ").append(std::strerror(EFBIG));
    return Error{std::move(message), EFBIG};
  }
  // One call is short: signals wait until it has left the old or the new
  // file and no staging file.
  const TerminationSignalsHeld held;
  FileReplacement replacement;
  if (Status begun = replacement.Begin(base_fd, path, staging); !begun) {
    return begun;
  }
  for (const std::string_view piece : pieces) {
    if (Status appended = replacement.Append(piece); !appended) {
      return appended;
    }
  }
  return replacement.Commit();
}

FileReplacement::~FileReplacement() { Abandon(); }

Status FileReplacement::Begin(int base_fd, const FsPath& path,
                              StagingFile staging) {
  path_ = path.bytes();
  if (!Start(base_fd, path, staging)) return Fail();
  failure_ = Status();
  return Status();
}

bool FileReplacement::Start(int base_fd, const FsPath& path,
                            StagingFile staging) {
  Abandon();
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
    Result<UniqueFd> opened =
        OpenPathAt(base_fd, parent, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (!opened) {
      errno = opened.error().code;
      return false;
    }
    opened_dir_ = std::move(*opened);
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

Status FileReplacement::Append(std::string_view bytes) {
  if (!failure_) return failure_;
  // Given up at once, so that the space it took is free again.
  if (!WriteAll(fd_.get(), bytes.data(), bytes.size())) return Fail();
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
    if (!SyncFile(fd_.get())) return Fail();
    synced_ = staged_;
  }
  return Status();
}

Status FileReplacement::KeepTimeOfBegin() {
  if (!failure_) return failure_;
  struct stat status;
  if (::fstat(fd_.get(), &status) != 0) return Fail();
  kept_time_ = status.st_mtim;
  keep_time_ = true;
  return Status();
}

bool FileReplacement::StampKeptTime() {
  if (!keep_time_) return true;
  // The access time is left as it is; the change time moves, as it must.
  const struct timespec times[2] = {{0, UTIME_OMIT}, kept_time_};
  return ::futimens(fd_.get(), times) == 0;
}

Status FileReplacement::Commit() {
  if (!failure_) {
    Abandon();
    return failure_;
  }
  // Stamped before the sync, which then makes the time last too.
  if (!StampKeptTime() || !SyncFile(fd_.get())) return Fail();
  const bool committed = temporary_.empty() ? CommitUnnamed() : CommitNamed();
  if (!committed) return Fail();
  Abandon();
  failure_ = Error{path_ + ": replaced already", EBADF};
  return Status();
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
      !StampKeptTime() || !SyncFile(fd_.get())) {
    return false;
  }
  return CommitNamed();
}

bool FileReplacement::CommitNamed() {
  // Signals wait until the name is renamed or removed. Taken back from the
  // signals first, it is never removed once renamed.
  const TerminationSignalsHeld held;
  if (!ReleaseStagedName()) {
    // A signal that ends the process took it.
    errno = EINTR;
    return false;
  }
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

Status FileReplacement::Fail() {
  const int code = errno;
  Abandon();
  std::string message = path_;
  message.append(": ").append(std::strerror(code));
  failure_ = Error{std::move(message), code};
  return failure_;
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

}  // namespace payload

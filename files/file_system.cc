#include "files/file_system.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files/retried_open.h"

namespace payload {
namespace {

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

bool IsDirectoryAt(const FsPath& path) {
  struct stat status;
  return ::stat(path.bytes().c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

Error ErrnoError(std::string_view shown, int code) {
  std::string message(shown);
  message.append(": ").append(std::strerror(code));
  return Error{std::move(message), code};
}

}  // namespace

Result<UniqueFd> OpenPathAt(int dir_fd, const FsPath& path, int flags,
                            mode_t mode) {
  UniqueFd fd(RetryOpenAt(dir_fd, path.bytes().c_str(), flags, mode));
  if (!fd.valid() && errno == ENAMETOOLONG) {
    fd = OpenInPieces(dir_fd, path, flags, mode);
  }
  if (fd.valid()) return fd;
  return ErrnoError(path.bytes(), errno);
}

Result<UniqueFd> OpenPath(const FsPath& path, int flags, mode_t mode) {
  return OpenPathAt(AT_FDCWD, path, flags, mode);
}

Result<FsPath> QueryWorkingDirectory() {
  // A fixed buffer: a longer name fails, and callers then work relative to
  // ".", which reaches any depth.
  std::string buffer(4096, '\0');
  if (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    return ErrnoError("working directory", errno);
  }
  return FsPath(buffer.c_str());
}

Status EnsureDirectoryTree(const FsPath& dir) {
  std::vector<FsPath> chain = {dir};
  for (FsPath parent = ParentPath(dir); parent != chain.back();
       parent = ParentPath(parent)) {
    chain.push_back(parent);
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (IsDirectoryAt(*it)) continue;
    if (::mkdir(it->bytes().c_str(), 0700) == 0) continue;
    const int code = errno;
    // Someone else may have made it in the meantime.
    if (IsDirectoryAt(*it)) continue;
    return ErrnoError(it->bytes(), code);
  }
  return Status();
}

}  // namespace payload

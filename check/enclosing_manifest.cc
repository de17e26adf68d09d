#include "check/enclosing_manifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "files/tree_walk.h"
#include "manifest/manifest_format.h"

namespace payload {
namespace {

// "<what>: <strerror>" of the errno a call just left, with it as the code.
Error ErrnoError(const std::string& what) {
  const int code = errno;
  return Error{what + ": " + std::strerror(code), code};
}

// The name of the directory of identity child in the directory open as
// parent_fd; the Error when the listing fails or holds no such name.
Result<std::string> NameIn(int parent_fd, const FileIdentity& child) {
  UniqueFd copy(::fcntl(parent_fd, F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) return ErrnoError("cannot list it");
  UniqueDir listing(::fdopendir(copy.get()));
  if (listing == nullptr) return ErrnoError("cannot list it");
  // The stream closes it now.
  (void)copy.release();
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return ErrnoError("cannot list it");
      return Error{"its child is not listed in it"};
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
    // The listed number may not be the status's (overlayfs): the status
    // decides. A mount point's status is that of the root mounted there.
    struct stat status;
    if (::fstatat(parent_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) ==
            0 &&
        S_ISDIR(status.st_mode) && IdentityOf(status) == child) {
      return std::string(name);
    }
  }
}

// dir named `levels` directories up, as a user would write it; nullopt
// when that name is not the directory of identity ancestor.
std::optional<FsPath> LexicalAncestor(const FsPath& dir, size_t levels,
                                      const FileIdentity& ancestor) {
  std::vector<std::string> components;
  for (std::string& component : SplitComponents(dir)) {
    if (component != ".") components.push_back(std::move(component));
  }
  const bool rooted = IsRooted(dir);
  for (size_t i = 0; i < levels; ++i) {
    if (components.size() > (rooted ? 1u : 0u) && components.back() != "..") {
      components.pop_back();
    } else {
      components.emplace_back("..");
    }
  }
  std::string text;
  for (const std::string& component : components) {
    if (!text.empty() && text.back() != '/') text += '/';
    text += component;
  }
  const FsPath name(text.empty() ? std::string(".") : text);
  struct stat status;
  if (::stat(name.bytes().c_str(), &status) != 0 ||
      !(IdentityOf(status) == ancestor)) {
    return std::nullopt;
  }
  return name;
}

}  // namespace

Result<EnclosingManifest> FindEnclosingManifest(const FsPath& dir, int dir_fd) {
  // The directory where the search stopped, "/.." steps from dir.
  const auto where = [&dir](size_t levels) {
    FsPath up = dir;
    for (size_t i = 0; i < levels; ++i) up = AppendComponent(up, "..");
    return MessageText(up);
  };
  struct stat status;
  if (::fstat(dir_fd, &status) != 0) return ErrnoError(where(0));
  FileIdentity current = IdentityOf(status);
  UniqueFd held;
  int current_fd = dir_fd;
  const std::string manifest_name(kManifestName);
  // The names from the checked directory up.
  std::vector<std::string> names;
  for (;;) {
    UniqueFd parent(
        ::openat(current_fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid() || ::fstat(parent.get(), &status) != 0) {
      return ErrnoError(where(names.size() + 1));
    }
    const FileIdentity above = IdentityOf(status);
    // The root is its own parent.
    if (above == current) {
      return Error{"no " + manifest_name + " above " + MessageText(dir)};
    }
    Result<std::string> name = NameIn(parent.get(), current);
    if (!name) {
      return Error{where(names.size() + 1) + ": " + name.error().message,
                   name.error().code};
    }
    names.push_back(std::move(*name));
    if (::fstatat(parent.get(), manifest_name.c_str(), &status, 0) == 0 &&
        S_ISREG(status.st_mode)) {
      EnclosingManifest found;
      std::optional<FsPath> lexical = LexicalAncestor(dir, names.size(), above);
      if (lexical) {
        found.directory = std::move(*lexical);
      } else {
        found.directory = dir;
        for (size_t i = 0; i < names.size(); ++i) {
          found.directory = AppendComponent(found.directory, "..");
        }
      }
      for (auto it = names.rbegin(); it != names.rend(); ++it) {
        found.below = found.below.empty() ? FsPath(*it)
                                          : AppendComponent(found.below, *it);
      }
      return found;
    }
    held = std::move(parent);
    current_fd = held.get();
    current = above;
  }
}

}  // namespace payload

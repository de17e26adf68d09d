#include "check/manifest_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "crypto/manifest_signature.h"
#include "files/file_system.h"
#include "files/worker_budget.h"
#include "manifest/manifest_format.h"

namespace payload {

Status ManifestSource::OpenNamed() {
  from_stdin_ =
      location_.manifest.has_value() && *location_.manifest == FsPath("-");
  if (from_stdin_) {
    shown_.assign(1, '-');
    struct stat status;
    if (::fstat(STDIN_FILENO, &status) == 0) {
      regular_stdin_ = S_ISREG(status.st_mode);
      if (regular_stdin_) {
        identities_.push_back(IdentityOf(status));
      } else {
        stream_identity_ = IdentityOf(status);
      }
    }
    return {};
  }
  if (!location_.manifest) return {};
  shown_ = MessageText(*location_.manifest);
  // Told by its status, not by an open: a FIFO's writer would take any
  // open for its reader, and might be gone by the next.
  struct stat status;
  if (::stat(location_.manifest->bytes().c_str(), &status) == 0 &&
      (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode))) {
    return OpenNamedStream(S_ISFIFO(status.st_mode));
  }
  Result<ReadableFile> file = ReadableFile::OpenNamed(*location_.manifest);
  if (!file) {
    manifest_.reset();
    const int error = file.error().code;
    return Error{shown_ + ": cannot open: " + OpenFailureText(error), error};
  }
  manifest_ = std::move(*file);
  return {};
}

Status ManifestSource::OpenNamedStream(bool fifo) {
  const auto refused = [&](int error) {
    std::string message = shown_;
    message += ": cannot open: ";
    message += OpenFailureText(error);
    return Error{std::move(message), error};
  };
  // Its signature cannot lie beside it under its name with .sig added.
  if (!location_.keys.empty() && !location_.signature) {
    std::string message = shown_;
    message +=
        ": a manifest read from a pipe or device needs --signature "
        "with --key";
    return Error{std::move(message), EINVAL};
  }
  // A FIFO's open waits for its writer, as any reader's does; a device's
  // does not wait, and its reads do.
  Result<UniqueFd> opened = OpenPath(
      *location_.manifest, O_RDONLY | O_CLOEXEC | (fifo ? 0 : O_NONBLOCK));
  if (!opened) return refused(opened.error().code);
  struct stat status;
  if (::fstat(opened->get(), &status) != 0) return refused(errno);
  if (!S_ISFIFO(status.st_mode) && !S_ISCHR(status.st_mode)) {
    return refused(EINVAL);
  }
  const int flags = ::fcntl(opened->get(), F_GETFL);
  if (flags < 0 || ::fcntl(opened->get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return refused(errno);
  }
  stream_ = std::move(*opened);
  identities_.push_back(IdentityOf(status));
  stream_identity_ = IdentityOf(status);
  return {};
}

int ManifestSource::stream_fd() const {
  return stream_.valid() ? stream_.get() : STDIN_FILENO;
}

Status ManifestSource::OpenInDirectory(int dir_fd) {
  if (!location_.manifest) {
    shown_ = MessageText(AppendComponent(location_.dir, kManifestName));
    // Relative: the directories above dir are no business of the check.
    Result<ReadableFile> file =
        ReadableFile::OpenAt(dir_fd, FsPath(kManifestName));
    if (!file) {
      manifest_.reset();
      const int error = file.error().code;
      none_in_directory_ = error == ENOENT;
      return Error{shown_ + ": cannot open: " + OpenFailureText(error), error};
    }
    manifest_ = std::move(*file);
  }
  return Opened();
}

Status ManifestSource::Opened() {
  struct stat status;
  if (manifest_ && ::fstat(manifest_->fd(), &status) == 0) {
    identities_.push_back(IdentityOf(status));
    modified_ = status.st_mtim;
  }
  if (!location_.keys.empty()) return ReadSigned();
  // Duplicated now, so that reading it opens nothing while a walk may want
  // every descriptor there is.
  if (Status duplicated = DuplicateRegularStdin(); !duplicated.ok()) {
    return duplicated;
  }
  // Unchecked, the signature a check with keys would read is still made
  // after the manifest: no entry can hold its hash. Its identity alone is
  // taken, without reading it; none there is no error.
  if (from_stdin_) return {};
  const FsPath signature = SignaturePath();
  Result<UniqueFd> opened = OpenPath(signature, O_PATH | O_CLOEXEC);
  bool found = opened && ::fstat(opened->get(), &status) == 0;
  if (!opened && IsDescriptorShortage(opened.error().code)) {
    // Short of descriptors, its status is taken by name. One that may be
    // there all the same would be taken for a file of the tree: the check
    // cannot go on.
    found = ::stat(signature.bytes().c_str(), &status) == 0;
    if (!found && errno != ENOENT && errno != ENOTDIR) {
      const int error = opened.error().code;
      return Error{
          MessageText(signature) + ": cannot open: " + OpenFailureText(error),
          error};
    }
  }
  if (found && S_ISREG(status.st_mode)) {
    signature_index_ = static_cast<uint32_t>(identities_.size());
    identities_.push_back(IdentityOf(status));
  }
  return {};
}

FsPath ManifestSource::SignaturePath() const {
  if (location_.signature) return *location_.signature;
  // Named as the user gave them: from outside dir.
  return FsPath((location_.manifest
                     ? *location_.manifest
                     : AppendComponent(location_.dir, kManifestName))
                    .bytes() +
                ".sig");
}

Status ManifestSource::ReadSigned() {
  // A file refused by its size is not read at all.
  if (manifest_ && manifest_->size() > kMaxManifestBytes) {
    return Error{shown_ + ": larger than " + std::to_string(kMaxManifestBytes) +
                 " bytes (1 GiB), the most a manifest may hold"};
  }
  // Read once: the signature is checked over the bytes in memory, and the
  // entries are parsed from those same bytes as they were read, so that no
  // file swapped in after the check can be what is parsed.
  std::string text;
  ManifestEntries entries;
  if (Status read = ReadManifestStream(
          manifest_ ? manifest_->fd() : stream_fd(), &text, &entries);
      !read.ok()) {
    return Error{shown_ + ": " + read.error().message, read.error().code};
  }
  manifest_.reset();
  stream_.reset();
  const FsPath signature = SignaturePath();
  std::string matched;
  struct stat status;
  if (Status checked = CheckManifestSignature(text, signature, location_.keys,
                                              &matched, &status);
      !checked.ok()) {
    return checked.error();
  }
  signing_key_.emplace();
  for (const FsPath& key : location_.keys) {
    if (MessageText(key) == matched) {
      *signing_key_ = key;
      break;
    }
  }
  // The signature, made after the manifest, is no file of the tree it
  // describes: the file whose bytes were checked, whatever its name holds
  // by now.
  signature_index_ = static_cast<uint32_t>(identities_.size());
  identities_.push_back(IdentityOf(status));
  signed_entries_ = std::move(entries);
  return {};
}

Status ManifestSource::Read(ManifestEntryStore* entries) {
  if (signed_entries_) {
    entries->Take(std::move(*signed_entries_));
    signed_entries_.reset();
    return {};
  }
  if (Status duplicated = DuplicateRegularStdin(); !duplicated.ok()) {
    return duplicated;
  }
  const Status read = manifest_
                          ? ReadManifest(*manifest_, entries)
                          : ReadManifestStream(stream_fd(), nullptr, entries);
  return Done(read);
}

Status ManifestSource::DuplicateRegularStdin() {
  if (!regular_stdin_ || manifest_) return {};
  // Read as a file named, from its start; anything else but a regular
  // file is read as it comes, once.
  Result<ReadableFile> file = ReadableFile::Duplicate(STDIN_FILENO);
  if (!file) {
    manifest_.reset();
    const int error = file.error().code;
    return Error{"-: cannot read: " + OpenFailureText(error), error};
  }
  manifest_ = std::move(*file);
  return {};
}

Status ManifestSource::Done(const Status& status) {
  manifest_.reset();
  stream_.reset();
  if (!status.ok()) return Error{shown_ + ": " + status.error().message};
  return {};
}

}  // namespace payload

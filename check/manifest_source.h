#ifndef PAYLOAD_CHECK_MANIFEST_SOURCE_H_
#define PAYLOAD_CHECK_MANIFEST_SOURCE_H_

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "check/check_flags.h"
#include "files/fs_path.h"
#include "files/readable_file.h"
#include "files/tree_walk.h"
#include "manifest/manifest_reader.h"

namespace payload {

// The manifest a check reads: a file named, standard input, or the one in
// the tree's directory; a FIFO or character device named (/dev/stdin, a
// shell's <(...)) is read as it comes, as standard input is. With keys, it
// is read once and its signature checked over the bytes read before
// anything else. Each step returns ok, or the Error with the line to show.
// Used by one thread.
class ManifestSource {
 public:
  explicit ManifestSource(ManifestLocation location)
      : location_(std::move(location)) {}

  // Opens a manifest named by the user, from where it was named, before
  // the tree's directory is entered; a FIFO's open waits for its writer.
  // A stream named with keys needs a signature named.
  Status OpenNamed();
  // Opens the directory's own manifest when none was named (relative to
  // dir_fd); then, with keys, reads the manifest and checks its signature.
  Status OpenInDirectory(int dir_fd);
  // For a use that reads no tree, once OpenNamed succeeded: what
  // OpenInDirectory does for a manifest named (its identity taken; with
  // keys, it is read and its signature checked).
  Status Opened();
  // Once OpenNamed succeeded, for a manifest read as it comes (standard
  // input that is no regular file, a FIFO or device named): the identity
  // of what it is read from, which a second reader would find drained.
  const std::optional<FileIdentity>& stream_identity() const {
    return stream_identity_;
  }
  // True once OpenInDirectory found that the directory has no manifest of
  // its own, as before payload ever ran there.
  bool none_in_directory() const { return none_in_directory_; }

  // The identities of the manifest and of its signature (with keys, the
  // file whose bytes were checked; without, the one a check with keys
  // would read, when it is a regular file), to know them under any name in
  // the tree; once opened.
  const std::vector<FileIdentity>& identities() const { return identities_; }
  // The signature's index in identities(), when it has one.
  std::optional<uint32_t> signature_index() const { return signature_index_; }
  // The modification time of the manifest, once opened, when it is a file
  // named or the directory's own: unset for standard input, a FIFO or a
  // device, which have no time of their own.
  const std::optional<struct timespec>& modified() const { return modified_; }
  // The key the signature matched, with keys.
  const std::optional<FsPath>& signing_key() const { return signing_key_; }

  // True while the manifest is held open to be read: Read closes it, and
  // opens nothing.
  bool holds_descriptor() const {
    return manifest_.has_value() || stream_.valid();
  }

  // The entries, into entries: read now (standard input as it comes), or
  // those read with the signature. Called once, after OpenInDirectory or
  // Opened.
  Status Read(ManifestEntryStore* entries);

 private:
  Status ReadSigned();
  // With a regular file on standard input, a descriptor of it to read from
  // its start, once.
  Status DuplicateRegularStdin();
  // Closes what was read and names the manifest in error's message.
  Status Done(const Status& status);
  // The signature's name as the user gave it: --signature's, else the
  // manifest's with ".sig" added.
  FsPath SignaturePath() const;
  // OpenNamed for a FIFO (fifo) or device: opened as a stream, once;
  // refused when it turns out to be something else by then.
  Status OpenNamedStream(bool fifo);
  // The descriptor a manifest read as it comes is read from.
  int stream_fd() const;

  const ManifestLocation location_;
  std::optional<ReadableFile> manifest_;
  // A FIFO or device named, once opened.
  UniqueFd stream_;
  // How messages name the manifest.
  std::string shown_;
  bool from_stdin_ = false;
  bool regular_stdin_ = false;
  bool none_in_directory_ = false;
  std::vector<FileIdentity> identities_;
  std::optional<FileIdentity> stream_identity_;
  std::optional<struct timespec> modified_;
  std::optional<uint32_t> signature_index_;
  std::optional<FsPath> signing_key_;
  std::optional<ManifestEntries> signed_entries_;
};

}  // namespace payload

#endif  // PAYLOAD_CHECK_MANIFEST_SOURCE_H_

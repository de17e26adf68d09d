#ifndef PAYLOAD_TOOLS_PAYLOAD_VERIFY_MANIFEST_SOURCE_H_
#define PAYLOAD_TOOLS_PAYLOAD_VERIFY_MANIFEST_SOURCE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "files/file_io.h"
#include "files/fs_path.h"
#include "files/tree_walk.h"
#include "manifest/manifest_reader.h"

namespace payload {

struct VerifyOptions;

// The manifest a check reads: a file named, standard input, or the one in
// the tree's directory; with keys, read once and its signature checked
// over the bytes read before anything else. Each step returns nullopt, or
// the Error with the line to show. Used by one thread.
class ManifestSource {
 public:
  // options must outlive the source.
  explicit ManifestSource(const VerifyOptions& options) : options_(options) {}

  // Opens a manifest named by the user, from where it was named, before
  // the tree's directory is entered.
  std::optional<Error> OpenNamed();
  // Opens the directory's own manifest when none was named (relative to
  // dir_fd); then, with keys, reads the manifest and checks its signature.
  std::optional<Error> OpenInDirectory(int dir_fd);
  // Opens the manifest named by the user and then, with keys, reads it and
  // checks its signature: OpenNamed and OpenInDirectory in one, for a use
  // that reads no tree.
  std::optional<Error> OpenNamedAlone();
  // True once OpenInDirectory found that the directory has no manifest of
  // its own, as before payload ever ran there.
  bool none_in_directory() const { return none_in_directory_; }

  // The identities of the manifest and, with keys, of the signature as it
  // was read, to know them under any name in the tree; once opened.
  const std::vector<FileIdentity>& identities() const { return identities_; }
  // The signature's index in identities(), with keys.
  std::optional<uint32_t> signature_index() const { return signature_index_; }
  // The key the signature matched, with keys.
  const std::optional<FsPath>& signing_key() const { return signing_key_; }

  // The entries: read now (standard input as it comes), or those read with
  // the signature. Called once, after OpenInDirectory or OpenNamedAlone.
  std::optional<Error> Read(ManifestEntries* entries);

 private:
  // Once the manifest is open: its identity and, with keys, ReadSigned.
  std::optional<Error> Opened();
  std::optional<Error> ReadSigned();

  const VerifyOptions& options_;
  std::optional<ReadableFile> manifest_;
  // How messages name the manifest.
  std::string shown_;
  bool from_stdin_ = false;
  bool regular_stdin_ = false;
  bool none_in_directory_ = false;
  std::vector<FileIdentity> identities_;
  std::optional<uint32_t> signature_index_;
  std::optional<FsPath> signing_key_;
  std::optional<ManifestEntries> signed_entries_;
};

}  // namespace payload

#endif  // PAYLOAD_TOOLS_PAYLOAD_VERIFY_MANIFEST_SOURCE_H_

#ifndef PAYLOAD_CHECK_CHECK_FLAGS_H_
#define PAYLOAD_CHECK_CHECK_FLAGS_H_

#include <optional>
#include <vector>

#include "files/exclusions.h"
#include "files/fs_path.h"
#include "pipeline/path_selection.h"

namespace payload {

// Where a check's manifest is, and the keys its signature must match.
struct ManifestLocation {
  // The tree's directory: its payload.json is the manifest when none is
  // named.
  FsPath dir{"."};
  // The manifest instead of dir/payload.json; "-" for standard input.
  std::optional<FsPath> manifest;
  // The signature; by default the manifest's name with ".sig" added.
  std::optional<FsPath> signature;
  // Ed25519 public keys (PEM files): when given, the manifest's signature
  // must match one of them before anything else is done.
  std::vector<FsPath> keys;
};

// What a check of a tree, or of one manifest against another, reports and
// how: the command line fills it, and both checks take it as it is.
struct CheckFlags {
  // Paths below the root, "/"-separated without "." components: only
  // entries and files at or below one of them are checked. Empty: all.
  std::vector<FsPath> paths;
  // Entries and files these rules match are neither read, checked nor
  // reported, only counted; a directory they match is not entered.
  Exclusions exclude;
  // Only the listed files of this part are read and checked.
  Subset subset;
  // No summary (but in JSON), and without strict no UNLISTED, SKIPPED or
  // OK line.
  bool quiet = false;
  bool status_only = false;  // nothing on out
  bool strict = false;       // unlisted and skipped files are problems
  // Listed files that are gone are neither reported nor counted.
  bool ignore_missing = false;
  bool json = false;  // JSON Lines
  // An OK line for each listed file checked that matches.
  bool verbose = false;
};

}  // namespace payload

#endif  // PAYLOAD_CHECK_CHECK_FLAGS_H_

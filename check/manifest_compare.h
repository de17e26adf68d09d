#ifndef PAYLOAD_CHECK_MANIFEST_COMPARE_H_
#define PAYLOAD_CHECK_MANIFEST_COMPARE_H_

#include <optional>
#include <vector>

#include "base/error.h"
#include "check/check_flags.h"
#include "check/report.h"
#include "files/exclusions.h"
#include "files/fs_path.h"
#include "manifest/manifest_entries.h"

namespace payload {

// OLD's and NEW's entries, read to be compared. Used by one thread.
class ManifestsToCompare {
 public:
  ManifestsToCompare() = default;
  ManifestsToCompare(const ManifestsToCompare&) = delete;
  ManifestsToCompare& operator=(const ManifestsToCompare&) = delete;

  // Opens both manifests, then reads them (with keys, each signature
  // checked first) in the order payload-verify(1) gives. Returns ok, or the
  // Error with the line to show, OLD's before NEW's (named_twice() for one
  // stream named as both). Throws std::bad_alloc when memory runs out.
  // Called once.
  Status Read(const ManifestLocation& old_manifest,
              const ManifestLocation& new_manifest);
  // True when Read refused one stream named as both, as the command line
  // refuses "- -".
  bool named_twice() const { return named_twice_; }

  // Once Read succeeded.
  const ManifestEntries& old_entries() const { return old_entries_; }
  const NewEntries& new_entries() const { return *new_entries_; }
  // The keys the signatures matched, OLD's first, one both matched once.
  const std::vector<FsPath>& signing_keys() const { return signing_keys_; }

 private:
  ManifestEntries old_entries_;
  // Made once OLD's entries are read.
  std::optional<NewEntries> new_entries_;
  std::vector<FsPath> signing_keys_;
  bool named_twice_ = false;
};

// Two manifests' entries to compare, NEW's standing for a tree.
struct EntriesToCompare {
  const ManifestEntries& old_entries;
  const NewEntries& new_entries;
  // Only entries at or below one of these paths are compared; empty: all.
  std::vector<FsPath> paths;
  // As ReconcileOptions::ignore_missing: entries only in OLD are neither
  // told nor counted.
  bool ignore_missing = false;
  // Entries of either manifest these rules match, as files or by a
  // directory above them, are left out and counted as excluded, once for
  // a path in both.
  Exclusions exclude = {};
  // As ReconcileOptions::ok_lines.
  bool ok_lines = false;
};

// What CompareEntries found.
struct ComparedEntries {
  VerifyCounts counts;
  // As Reconciler::CheckedNothing: PATHs, exclusions or ignore_missing
  // left no entry of OLD to compare.
  bool checked_nothing = false;
};

// Tells sink the lines, in their order, of a check of OLD's entries against
// a tree holding exactly NEW's entries as its files; either manifest may be
// in any order. Returns the summary's counts and whether nothing was
// compared. Single-threaded: no locks, no I/O.
ComparedEntries CompareEntries(const EntriesToCompare& entries,
                               ReportSink* sink);

// The paths, of those given, that are at or above no entry of either
// manifest: mistyped names, not a clean result.
std::vector<FsPath> PathsInNeither(const EntriesToCompare& entries);

}  // namespace payload

#endif  // PAYLOAD_CHECK_MANIFEST_COMPARE_H_

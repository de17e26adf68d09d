#ifndef PAYLOAD_CHECK_MANIFEST_COMPARE_H_
#define PAYLOAD_CHECK_MANIFEST_COMPARE_H_

#include <optional>
#include <vector>

#include "check/report.h"
#include "files/fs_path.h"
#include "manifest/manifest_reader.h"

namespace payload {

// NEW's entries, read after OLD's: one with the path and root hash of an
// entry of OLD is held as that entry's index, so that two manifests that
// differ little take little more room than one. In byte order of paths, as
// payload writes them, every such entry is found; in another order, fewer
// are, with the same results. Used by one thread.
class NewEntries final : public ManifestEntryStore {
 public:
  // old_entries must outlive this and stay as they are.
  explicit NewEntries(const ManifestEntries& old_entries);

  size_t size() const override { return where_.size(); }
  std::string_view path(size_t index) const override;
  // The root hash that entry index (below size()) records.
  const RootHash& root_hash(size_t index) const;
  // How many entries are held as OLD's.
  size_t shared() const { return shared_; }

  void Add(std::string_view path, const RootHash& root_hash) override;
  void Clear() override;
  void ShrinkToFit() override { own_.ShrinkToFit(); }

 private:
  // Marks an index of where_ as one of OLD's entries.
  static constexpr uint32_t kInOld = uint32_t{1} << 31;

  const ManifestEntries& old_;
  // OLD's entries in path order (PathOrder), and the next one of them that
  // an entry may be.
  const std::vector<uint32_t> old_order_;
  size_t cursor_ = 0;
  // The entries that are not OLD's.
  ManifestEntries own_;
  // Per entry: its index in own_, or kInOld and its index in OLD.
  std::vector<uint32_t> where_;
  size_t shared_ = 0;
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
};

// What CompareEntries found.
struct ComparedEntries {
  VerifyCounts counts;
  // As Reconciler::CheckedNothing: PATHs or ignore_missing left no entry
  // of OLD to compare.
  bool checked_nothing = false;
};

// Tells sink the lines of a check of OLD's entries against a tree that
// holds exactly NEW's entries as its files, with their root hashes: FAILED
// for contents that differ, MISSING for an entry only in OLD, MOVED for
// one only in OLD whose contents are in exactly one entry only in NEW (and
// no other such entry of OLD), UNLISTED for the other entries only in NEW,
// in the order a tree check tells them. Either manifest may be in any
// order. Returns the summary's counts and whether nothing was compared.
// Single-threaded: no locks, no I/O.
ComparedEntries CompareEntries(const EntriesToCompare& entries,
                               ReportSink* sink);

// The paths, of those given, that are at or above no entry of either
// manifest: mistyped names, not a clean result.
std::vector<FsPath> PathsInNeither(const EntriesToCompare& entries);

}  // namespace payload

#endif  // PAYLOAD_CHECK_MANIFEST_COMPARE_H_

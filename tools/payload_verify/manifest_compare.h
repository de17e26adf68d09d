#ifndef PAYLOAD_TOOLS_PAYLOAD_VERIFY_MANIFEST_COMPARE_H_
#define PAYLOAD_TOOLS_PAYLOAD_VERIFY_MANIFEST_COMPARE_H_

#include <cstdio>
#include <optional>
#include <vector>

#include "files/fs_path.h"
#include "manifest/manifest_reader.h"
#include "tools/payload_verify/report_writer.h"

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

// What CompareManifests is to do.
struct CompareOptions {
  // The manifests; "-" (for one of them at most) is standard input.
  FsPath old_manifest;
  FsPath new_manifest;
  // Ed25519 public keys (PEM files): when given, each manifest's signature
  // must match one of them before anything is compared.
  std::vector<FsPath> keys;
  // The signatures; by default each manifest's name with ".sig" added.
  std::optional<FsPath> old_signature;
  std::optional<FsPath> new_signature;
  // As VerifyOptions::paths.
  std::vector<FsPath> paths;
  bool quiet = false;           // no summary
  bool status_only = false;     // nothing on out
  bool strict = false;          // unlisted entries are problems
  bool ignore_missing = false;  // entries only in OLD are not told
  bool json = false;            // JSON Lines
};

// Compares manifest OLD with manifest NEW, reading no tree, and writes to
// out the report a check of a tree holding NEW's files against OLD writes
// (text or JSON Lines, then the summary, which names the key OLD's
// signature matched and, when NEW's matched another, that one too). A PATH
// at or above no entry of either gets the line "PATH: not in either
// manifest" on err, and PATHs that leave nothing of OLD to compare the line
// "no listed file was checked". Returns kVerifyExitClean when nothing listed
// in OLD differs, is missing or moved (and, with strict, nothing is only in
// NEW), every PATH names something and something was compared,
// kVerifyExitProblems otherwise, and
// kVerifyExitUnusable after one line "payload-verify: ..." on err when a
// manifest cannot be read or used, with keys a signature is missing,
// unreadable or matches none of them, out cannot be written (no line when
// out is a pipe nobody reads), or memory runs out. Nothing is written to
// out before both manifests are read and found good. Both are opened
// before either is read: one pipe or device named as both (standard input
// as "-" and "/dev/stdin", say) gets the refusal "- -" gets on the command
// line, with its second line. OLD is read first and held whole, then NEW
// beside it (as NewEntries); with OLD on standard input, NEW is read
// first, whole, so that a refused file never waits for the end of the
// input.
int CompareManifests(const CompareOptions& options, std::FILE* out,
                     std::FILE* err);

}  // namespace payload

#endif  // PAYLOAD_TOOLS_PAYLOAD_VERIFY_MANIFEST_COMPARE_H_

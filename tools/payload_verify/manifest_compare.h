#ifndef PAYLOAD_TOOLS_PAYLOAD_VERIFY_MANIFEST_COMPARE_H_
#define PAYLOAD_TOOLS_PAYLOAD_VERIFY_MANIFEST_COMPARE_H_

#include <cstdio>
#include <optional>
#include <vector>

#include "files/fs_path.h"
#include "manifest/manifest_reader.h"
#include "tools/payload_verify/report_writer.h"

namespace payload {

// Two manifests' entries to compare, NEW's standing for a tree.
struct EntriesToCompare {
  const ManifestEntries& old_entries;
  const ManifestEntries& new_entries;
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
// out before both manifests are read and found good. Two files are read
// side by side (RunSideBySide); one on standard input after the other.
int CompareManifests(const CompareOptions& options, std::FILE* out,
                     std::FILE* err);

}  // namespace payload

#endif  // PAYLOAD_TOOLS_PAYLOAD_VERIFY_MANIFEST_COMPARE_H_

#ifndef PAYLOAD_TOOLS_PAYLOAD_VERIFY_VERIFIER_H_
#define PAYLOAD_TOOLS_PAYLOAD_VERIFY_VERIFIER_H_

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/fs_path.h"
#include "treehash/hash_engine.h"
#include "manifest/manifest_reader.h"

namespace payload {

// The name of the manifest in the directory it describes.
inline constexpr std::string_view kManifestName = "payload.json";

// Exit statuses of payload-verify.
inline constexpr int kVerifyExitClean = 0;
inline constexpr int kVerifyExitProblems = 1;
inline constexpr int kVerifyExitUnusable = 2;

// Why a listed file does not check out.
enum class EntryProblem {
  kFailed,   // its root hash differs from the recorded one
  kMissing,  // the walk did not find it, or it could not be read
};

// One listed file that does not check out.
struct EntryFinding {
  size_t index;  // into the manifest's entries
  EntryProblem problem;
};

// What checking a tree against its manifest found.
struct VerifyReport {
  // In the manifest's order.
  std::vector<EntryFinding> findings;
  // Paths below the root, in byte order, of the files the walk found that
  // no entry lists; the manifest itself is never among them.
  std::vector<FsPath> unlisted;
};

// Every file below a root as payload's walk finds it, with its root hash.
struct TreeHashes {
  // Full paths as the walk names them, in byte order.
  std::vector<FsPath> files;
  // Element i for files[i]: nullopt when it could not be read, was not
  // reached before a stop, or is the manifest, which is never hashed.
  std::vector<std::optional<RootHash>> hashes;
};

// Walks below walk_root as payload does (links followed, link cycles not
// entered) and hashes every file found on `workers` threads. What is read
// depends on the tree alone, never on a manifest: files are opened only
// under the names the walk gave them. Once *stop (when given) becomes true,
// no further file is started.
TreeHashes HashTree(const FsPath& walk_root, unsigned workers,
                    const std::atomic<bool>* stop);

// HashTree of the directory open as root_fd, its files named below
// walk_root.
TreeHashes HashTree(int root_fd, const FsPath& walk_root, unsigned workers,
                    const std::atomic<bool>* stop);

// Checks the entries against the files of tree, found below walk_root, on
// up to `workers` threads. A manifest path only selects among the files
// found, so nothing a manifest names is ever opened. An entry the walk did not
// find, or whose file could not be read, is missing; an entry for the manifest
// itself fails.
VerifyReport CompareTree(const FsPath& walk_root, const TreeHashes& tree,
                         const std::vector<ManifestEntry>& entries,
                         unsigned workers);

// CompareTree of HashTree(walk_root, workers) and the entries.
VerifyReport VerifyTree(const FsPath& walk_root,
                        const std::vector<ManifestEntry>& entries,
                        unsigned workers);

// The report as payload-verify prints it, one "\n"-terminated line each:
// "FAILED " or "MISSING " and the path of each finding, "UNLISTED " and the
// path of each unlisted file (paths as MessageText), then
// "N files checked: F failed, M missing, U unlisted" with N the number of
// entries.
std::string ReportText(const std::vector<ManifestEntry>& entries,
                       const VerifyReport& report);

// Makes dir the current directory and checks the tree below it against its
// payload.json on every usable processor, as payload started there would
// walk it; writes ReportText to out. Returns kVerifyExitClean when no
// listed file failed or is missing, kVerifyExitProblems when one did, and
// kVerifyExitUnusable, after one line "payload-verify: ..." on err, when dir
// cannot be entered, the manifest cannot be read or used, or out cannot be
// written. The tree is hashed while the manifest is read; a refused
// manifest stops that early.
int VerifyDirectory(const FsPath& dir, std::FILE* out, std::FILE* err);

}  // namespace payload

#endif  // PAYLOAD_TOOLS_PAYLOAD_VERIFY_VERIFIER_H_

#ifndef PAYLOAD_TOOLS_PAYLOAD_VERIFY_VERIFIER_H_
#define PAYLOAD_TOOLS_PAYLOAD_VERIFY_VERIFIER_H_

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "files/fs_path.h"
#include "tools/payload_verify/manifest_reader.h"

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

// The root payload walks when started in dir: dir made absolute against the
// current directory ("." becomes the current directory followed by "/."),
// or dir unchanged when it is rooted or the current directory is unknown,
// not rooted or "/".
FsPath WalkRootOf(const FsPath& dir);

// Walks below walk_root as payload does (links followed, link cycles not
// entered) and re-hashes on `workers` threads every file the walk found
// that an entry lists. Files are opened only under the names the walk gave
// them: a manifest path selects among the files found and is never opened
// itself, so a manifest cannot make this read anything that payload would
// not read in the same tree. An entry the walk did not find, or whose file
// cannot be read, is missing.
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
// written. Nothing below
// dir is walked or read before the manifest has been accepted.
int VerifyDirectory(const FsPath& dir, std::FILE* out, std::FILE* err);

}  // namespace payload

#endif  // PAYLOAD_TOOLS_PAYLOAD_VERIFY_VERIFIER_H_

#ifndef PAYLOAD_TOOLS_PAYLOAD_VERIFY_VERIFIER_H_
#define PAYLOAD_TOOLS_PAYLOAD_VERIFY_VERIFIER_H_

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/file_io.h"
#include "files/fs_path.h"
#include "files/tree_walk.h"
#include "files/worker_budget.h"
#include "manifest/manifest_format.h"
#include "treehash/hash_engine.h"

namespace payload {

// Exit statuses of payload-verify.
inline constexpr int kVerifyExitClean = 0;
inline constexpr int kVerifyExitProblems = 1;
inline constexpr int kVerifyExitUnusable = 2;

// Hears what a hashing run over a tree finds: first from the thread that
// walks, then from the workers that hash, several at once.
class TreeHashListener {
 public:
  virtual ~TreeHashListener() = default;
  // Once the walk is over and before any file is read: what it found, to
  // keep as long as needed (files in the byte order of their paths below
  // the root). Returns how many files to hash.
  virtual size_t Walked(std::shared_ptr<const WalkedTree> tree) = 0;
  // The file (an index into the tree's files) to hash next; called once for
  // each of the count Walked returned.
  virtual size_t Claim() = 0;
  // File f was opened as file, or could not be (file null, errno in
  // error); the listener may take its status. Returns false to leave an
  // opened file unread.
  virtual bool Opened(size_t f, ReadableFile* file, int error) = 0;
  // The root hash of file f, or nullopt when it was not opened, not read
  // completely or left unread; told once for every claimed file, unless
  // the run was stopped.
  virtual void Hashed(size_t f, const std::optional<RootHash>& hash) = 0;
  // Where the hashing run counts what it reads, or null; asked once the
  // walk is over, from the thread that walked.
  virtual HashRunProgress* run_progress() { return nullptr; }
};

// Walks the tree of the directory open as root_fd (an O_PATH descriptor
// will do) as payload does (links followed, link cycles not entered) and
// hashes on budget.workers threads (and budget.waiting_workers more once
// files are seen to come from the device) the files listener claims, telling it
// of each. What is read depends on the tree alone: every directory and file is
// opened relative to root_fd, under the names the walk gave it. Files with
// one of the identities in marked are noted in the walked tree
// (WalkedTree::file_may_be_marked). Once *stop (when given) becomes true, no
// further directory is read and no further file started. Throws
// std::bad_alloc, once every worker has stopped, when memory runs out.
void HashTree(int root_fd, const WorkerBudget& budget,
              const std::atomic<bool>* stop, TreeHashListener* listener,
              std::vector<FileIdentity> marked = {});

// What VerifyDirectory is to do.
struct VerifyOptions {
  FsPath dir{"."};
  // The manifest instead of dir/payload.json; "-" for standard input.
  std::optional<FsPath> manifest;
  // Ed25519 public keys (PEM files): when given, the manifest's signature
  // must match one of them before anything else is done.
  std::vector<FsPath> keys;
  // The signature; by default the manifest's name with ".sig" added.
  std::optional<FsPath> signature;
  // Paths below dir, "/"-separated without "." components: only entries
  // and files at or below one of them are checked. Empty: all.
  std::vector<FsPath> paths;
  bool quiet = false;        // no summary
  bool status_only = false;  // nothing on out
  bool strict = false;       // unlisted and skipped files are problems
  bool json = false;         // JSON Lines
  bool progress = false;     // a progress line on err
  // The threads that walk and hash.
  WorkerBudget budget;
  // The most files hashed before the manifest's entries are given, whose
  // hashes are kept until they are: hashing overlaps the reading within a
  // bound on memory; further files wait for the entries.
  size_t max_early_hashes = size_t{1} << 16;
  // When given, told from a worker (one at a time) each time a file is
  // hashed before the entries are given, with how many have been so far.
  std::function<void(size_t early_hashes)> early_hashed;
};

// What one line of the report is about.
enum class LineKind { kFailed, kMissing, kMoved, kUnlisted, kSkipped };

// The counts of the summary line.
struct VerifyCounts {
  size_t checked = 0, failed = 0, missing = 0, moved = 0, unlisted = 0,
         skipped = 0;
};

// One report line, "\n"-terminated: "KIND PATH" with the path as
// MessageText, for kMoved "MOVED PATH\tTO" (a tab, which MessageText always
// escapes, separates the two). In JSON mode one object with "kind",
// "path", for kMoved "to", for kSkipped "reason"; a name that is not UTF-8
// is written with U+FFFD in "path" (or "to") and exactly in
// "path_base64" (or "to_base64"), standard Base64 of its bytes.
std::string ReportLine(LineKind kind, const FsPath& path, const FsPath& to,
                       std::string_view reason, bool json);

// The summary line, "\n"-terminated: "N files checked: F failed, M missing,
// V moved, U unlisted, S skipped" ("1 file checked"), with "; signature
// matches the key in KEY" when the manifest's signature matched the key in
// signing_key; or a JSON object of kind "summary" with those counts and
// "signature_key" (and "signature_key_base64" for a name that is not
// UTF-8, as for paths).
std::string SummaryLine(const VerifyCounts& counts,
                        const std::optional<FsPath>& signing_key, bool json);

// Checks the tree below options.dir against its manifest, as payload
// started there would walk it, writing the report to out as each line is
// known (FAILED, MISSING and MOVED in the manifest's order, each written
// once it and every line before it are decided; then UNLISTED and SKIPPED
// in byte order; then the summary). Returns kVerifyExitClean when nothing
// listed failed, is missing or moved (and, with strict, nothing is unlisted
// or skipped), kVerifyExitProblems otherwise, and kVerifyExitUnusable
// after a line "payload-verify: ..." on err when dir cannot be entered, the
// manifest cannot be read or used, its signature is missing, unreadable or
// matches none of options.keys, a key cannot be used, out cannot be
// written (no line when out is a pipe nobody reads), or memory runs out
// ("out of memory", on any thread). Without keys, the tree
// is walked and hashed while the manifest is read, and a refused manifest
// stops both. With keys, the manifest is read once into memory, its
// signature checked over those bytes and the same bytes parsed, all before
// the tree is walked; a file of the tree that is the signature is treated
// as the manifest is, never reported as unlisted.
int VerifyDirectory(const VerifyOptions& options, std::FILE* out,
                    std::FILE* err);

// Prints "HASH  NAME" for each file, in order, as sha256sum lays lines out
// (a name holding "\\", "\n" or "\r" escaped and the line prefixed with
// "\\"), HASH the root hash's text in the manifest ("-" reads standard
// input). Returns kVerifyExitClean when every file was hashed,
// kVerifyExitProblems when one could not be read (with a line on err),
// kVerifyExitUnusable when out cannot be written or, after the line
// "payload-verify: out of memory" on err, when memory runs out.
int PrintRootHashes(const std::vector<FsPath>& files, unsigned workers,
                    bool status_only, std::FILE* out, std::FILE* err);

}  // namespace payload

#endif  // PAYLOAD_TOOLS_PAYLOAD_VERIFY_VERIFIER_H_

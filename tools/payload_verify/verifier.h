#ifndef PAYLOAD_TOOLS_PAYLOAD_VERIFY_VERIFIER_H_
#define PAYLOAD_TOOLS_PAYLOAD_VERIFY_VERIFIER_H_

#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check/check_flags.h"
#include "check/manifest_source.h"
#include "check/report_writer.h"
#include "files/fs_path.h"
#include "files/worker_budget.h"
#include "tools/payload_verify/exit_status.h"

namespace payload {

// What VerifyDirectory is to do.
struct VerifyOptions {
  // The tree (location.dir), its manifest and the keys.
  ManifestLocation location;
  CheckFlags flags;
  bool progress = false;  // a progress line on err
  // The threads that walk and hash.
  WorkerBudget budget;
};

// What tests tune and watch of a VerifyDirectory run.
struct VerifyHooks {
  // The most files started before the manifest's entries are given, whose
  // results wait until they are: hashing overlaps the reading within a
  // bound on memory; further files wait for the entries.
  size_t max_early_hashes = size_t{1} << 16;
  // When given, told from a worker (one at a time) each time a file is
  // hashed before the entries are given, with how many have been so far.
  std::function<void(size_t early_hashes)> early_hashed;
};

// Checks the tree below options.location.dir against its manifest, as payload
// started there would walk it, writing the report to out as each line is
// known (FAILED, MISSING and MOVED in the manifest's order, each written
// once it and every line before it are decided; then UNLISTED and SKIPPED
// in byte order; then the summary). Everything in the tree is reached from
// dir's descriptor, never by a change of the working directory. Returns
// kVerifyExitClean when nothing listed failed, is missing or moved (and, with
// strict, nothing is unlisted or skipped), kVerifyExitProblems otherwise, and
// kVerifyExitUnusable after a line "payload-verify: ..." on err when dir cannot
// be entered, the manifest cannot be read or used, its signature is missing,
// unreadable or matches none of options.location.keys, a key cannot be used,
// out cannot be written (no line when out is a pipe nobody reads), or memory
// runs out
// ("out of memory", on any thread). A line of advice follows when dir is a
// regular file (name it with -m) or holds no manifest (the check against
// one in a directory above it, else how to make one). Without keys, the tree
// is walked and hashed while the manifest is read, and a refused manifest
// stops both. With keys, the manifest is read once into memory, its
// signature checked over those bytes and the same bytes parsed, all before
// the tree is walked. The signature (the file checked with keys; without,
// the one a check with keys would read) is, like the manifest, never
// reported as unlisted, and an entry for it passes. When paths or
// ignore_missing leave no listed file to check, a line says so on err and
// the status is kVerifyExitProblems.
int VerifyDirectory(const VerifyOptions& options, std::FILE* out,
                    std::FILE* err, const VerifyHooks& hooks = VerifyHooks());

// Prints "HASH  NAME" for each file, in order, as sha256sum lays lines out
// (a name holding "\\", "\n" or "\r" escaped and the line prefixed with
// "\\"; format characters that are not drawn are escaped as MessageText
// escapes them, the line prefixed too), HASH the root hash's text in the
// manifest ("-" reads standard input, a regular file from its start, anything
// else streamed to its end; named more than once, it is read once per name, in
// turn). Returns kVerifyExitClean when every file was hashed,
// kVerifyExitProblems when one could not be read (with a line on err),
// kVerifyExitUnusable when out cannot be written or, after the line
// "payload-verify: out of memory" on err, when memory runs out.
int PrintRootHashes(const std::vector<FsPath>& files, unsigned workers,
                    bool status_only, std::FILE* out, std::FILE* err);

}  // namespace payload

#endif  // PAYLOAD_TOOLS_PAYLOAD_VERIFY_VERIFIER_H_

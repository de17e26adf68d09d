#ifndef PAYLOAD_TOOLS_PAYLOAD_VERIFY_COMPARE_COMMAND_H_
#define PAYLOAD_TOOLS_PAYLOAD_VERIFY_COMPARE_COMMAND_H_

#include <cstdio>
#include <optional>
#include <vector>

#include "check/check_flags.h"
#include "files/fs_path.h"

namespace payload {

// What CompareManifests is to do.
struct CompareOptions {
  // The manifests (each location's manifest, always given; "-", for one of
  // them at most, is standard input), their signatures by default each
  // manifest's name with ".sig" added, and the keys: when given, each
  // signature must match one of them before anything is compared. The
  // locations' dir is not used.
  ManifestLocation old_manifest;
  ManifestLocation new_manifest;
  CheckFlags flags;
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

#endif  // PAYLOAD_TOOLS_PAYLOAD_VERIFY_COMPARE_COMMAND_H_

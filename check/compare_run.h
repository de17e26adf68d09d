#ifndef PAYLOAD_CHECK_COMPARE_RUN_H_
#define PAYLOAD_CHECK_COMPARE_RUN_H_

#include <cstdio>

#include "check/check_flags.h"
#include "check/report.h"

namespace payload {

// What CompareManifests is to do.
struct CompareOptions {
  // The manifests (each location's manifest, always given; "-", for one of
  // them at most, is standard input), their signatures and the keys; the
  // locations' dir is not used.
  ManifestLocation old_manifest;
  ManifestLocation new_manifest;
  CheckFlags flags;
};

// Compares manifest OLD with manifest NEW, reading no tree, and writes to
// out the report a check of a tree holding NEW's files against OLD would
// write, nothing before both are read and found good; problems go to err as
// "payload-verify: ..." lines. Returns kClean, kProblems, kUnusable when a
// manifest cannot be read or used or out cannot be written, or kUsageError
// when one stream is named as both; throws std::bad_alloc when memory runs
// out. Used by one thread.
CheckOutcome CompareManifests(const CompareOptions& options, std::FILE* out,
                              std::FILE* err);

}  // namespace payload

#endif  // PAYLOAD_CHECK_COMPARE_RUN_H_

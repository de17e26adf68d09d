#ifndef PAYLOAD_CHECK_ROOT_HASHES_H_
#define PAYLOAD_CHECK_ROOT_HASHES_H_

#include <cstdio>
#include <vector>

#include "check/report.h"
#include "files/fs_path.h"

namespace payload {

// Prints "HASH  NAME" for each file, in order, in sha256sum's layout (a name
// escaped as sha256sum escapes it, or holding a format character that is not
// drawn, prefixed with "\\"), HASH the root hash's text in the manifest; "-"
// is standard input. Returns kClean, kProblems when a file could not be read
// (a line on err), or kUnusable when out cannot be written or descriptors run
// out; throws std::bad_alloc when memory runs out. Hashes on up to workers
// threads, the caller's among them.
CheckOutcome PrintRootHashes(const std::vector<FsPath>& files, unsigned workers,
                             bool status_only, std::FILE* out, std::FILE* err);

}  // namespace payload

#endif  // PAYLOAD_CHECK_ROOT_HASHES_H_

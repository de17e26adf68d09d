#ifndef PAYLOAD_TREEHASH_HASH_ENGINE_H_
#define PAYLOAD_TREEHASH_HASH_ENGINE_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "files/fs_path.h"

namespace payload {

using RootHash = std::array<uint8_t, 32>;

// The number of processors this process may run on (at least 1).
unsigned UsableProcessorCount();

// UsableProcessorCount, lowered so that every worker of the walk and the
// hashing finds the descriptors it needs within the open-file limit (at
// least 1).
unsigned UsableWorkerCount();

// Computes the root hash of every file on `workers` threads, large files
// split across threads by block groups. Element i is the root hash of
// *files[i], or nullopt when that file could not be read completely. Once
// *stop (when given) becomes true, no further file or block group is
// started and the files not finished by then are nullopt.
std::vector<std::optional<RootHash>> HashFiles(
    const std::vector<const FsPath*>& files, unsigned workers,
    const std::atomic<bool>* stop = nullptr);

// HashFiles of the files whose element of `selected` is true, element i for
// files[i]; nullopt for the others, as for files that could not be read.
std::vector<std::optional<RootHash>> HashSelectedFiles(
    const std::vector<FsPath>& files, const std::vector<bool>& selected,
    unsigned workers, const std::atomic<bool>* stop = nullptr);

// Runs body(begin, end) over consecutive runs of at most run_size indices
// covering [0, count), on up to `workers` threads, the calling thread among
// them; returns when all runs are done. Run k starts at k * run_size.
void ParallelForRuns(size_t count, size_t run_size, unsigned workers,
                     const std::function<void(size_t, size_t)>& body);

}  // namespace payload

#endif  // PAYLOAD_TREEHASH_HASH_ENGINE_H_

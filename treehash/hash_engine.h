#ifndef PAYLOAD_TREEHASH_HASH_ENGINE_H_
#define PAYLOAD_TREEHASH_HASH_ENGINE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "files/byte_source.h"
#include "files/fs_path.h"
#include "files/readable_file.h"
#include "files/worker_budget.h"
#include "treehash/root_hash.h"

namespace payload {

// Opens file `index` of a hashing run for reading, on the calling worker
// (`worker` in [0, workers)): a ReadableFile (AsByteSource) or any other
// ByteSource; an Error with the open's errno when it cannot be opened as a
// regular file. Called from several threads at once; again
// for one index only after an open refused for want of a descriptor
// (IsDescriptorShortage).
using FileOpener = std::function<Result<std::unique_ptr<ByteSource>>(
    size_t index, unsigned worker)>;

// Told the outcome of file `index` as soon as it is known, in no particular
// order, from the worker that finished it: its root hash, or nullopt. Files
// not started before a stop are not told.
using HashResultSink =
    std::function<void(size_t index, const std::optional<RootHash>& hash)>;

// Which descriptor tables the workers of a hashing run use.
enum class WorkerDescriptors {
  // The process's one table, for every worker.
  kShared,
  // A table of its own for every worker but the calling thread, where the
  // system allows: opens and closes on many threads then contend for no
  // lock. What open and on_result open on such a worker exists for it
  // alone and is closed when the run ends; they must not hand descriptors
  // to other threads or keep them past the run.
  kPerWorker,
};

// What a hashing run has done so far, added to by its workers as they go,
// each figure with relaxed atomic adds and nothing else: they are exact
// once the run is over, and read together before that only for show.
struct HashRunProgress {
  // Bytes read from the files, added once per read call.
  std::atomic<uint64_t> bytes_read{0};
  // Files whose size the run knows, and the sum of those sizes: the size
  // at open once the file is read on past a first read, else what that
  // read gave; a file that could not be opened or read counts with 0.
  std::atomic<uint64_t> files_sized{0};
  std::atomic<uint64_t> bytes_sized{0};
};

// How a hashing run goes about its files.
struct HashRunOptions {
  // Threads to hash on: budget.workers from the start, budget.waiting_workers
  // more once many small files are seen to take long, as files do that come
  // from the device.
  WorkerBudget budget;
  // Once *stop becomes true, no further file or block group is started.
  const std::atomic<bool>* stop = nullptr;
  WorkerDescriptors descriptors = WorkerDescriptors::kShared;
  // When given, where the run counts what it reads, from its workers.
  HashRunProgress* progress = nullptr;
  // When given, told from the worker that finished a file, as each is done
  // (before its result is told), in no particular order.
  std::function<void()> file_done = nullptr;
  // Where an open refused for want of a descriptor waits for one of the
  // run's to be closed (the run's own when null); when none can come, the
  // run fails (DescriptorWaits::failure) and ends as for a stop.
  DescriptorWaits* waits = nullptr;
  // When given, told on each worker's own thread once it has no file left
  // to open, so that what open keeps for that worker can be let go.
  std::function<void(unsigned worker)> worker_idle = nullptr;
};

// Computes the root hash of files 0 to count - 1, opened through open, on
// up to options.budget.total() threads, the calling thread among them, with
// the same results on fewer. A file is read until a read gives nothing, and
// never past a size at open above 0; a source without a descriptor is read by
// one worker (README, "Speed", for the rest).
// Element i is file i's root hash, or nullopt when it could not be opened or
// read, or was not finished before a stop or a shortage of descriptors.
// Throws std::bad_alloc on the calling thread, once every worker stopped,
// when memory runs out on a worker that took files (open may throw it too)
// or no worker could start.
std::vector<std::optional<RootHash>> HashOpenedFiles(
    size_t count, const FileOpener& open, const HashRunOptions& options);

// As HashOpenedFiles, but tells on_result of each file whose open was
// tried, as it is done, instead of keeping the results; after a stop or a
// failure, files not started are not told. on_result may throw
// std::bad_alloc as open may.
void HashOpenedFilesTo(size_t count, const FileOpener& open,
                       const HashRunOptions& options,
                       const HashResultSink& on_result);

// Runs body(begin, end) over consecutive runs of at most run_size indices
// covering [0, count), on up to `workers` threads, the calling thread among
// them (those the system lets start); returns when all runs are done. Run k
// starts at k * run_size. When body throws std::bad_alloc, no further run
// starts and std::bad_alloc is thrown on the calling thread once all are
// over.
void ParallelForRuns(size_t count, size_t run_size, unsigned workers,
                     const std::function<void(size_t, size_t)>& body);

}  // namespace payload

#endif  // PAYLOAD_TREEHASH_HASH_ENGINE_H_

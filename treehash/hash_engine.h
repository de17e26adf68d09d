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
#include "treehash/read_width.h"
#include "treehash/root_hash.h"

namespace payload {

// Opens file `index` of a hashing run on worker `worker` (in [0, workers)):
// any ByteSource, or an Error with the open's errno. Called from several
// threads at once; again for one index only after a refusal for want of a
// descriptor (IsDescriptorShortage).
using FileOpener = std::function<Result<std::unique_ptr<ByteSource>>(
    size_t index, unsigned worker)>;

// Told the outcome of file `index` (its root hash, or nullopt) once known,
// in no particular order, from the worker that finished it.
using HashResultSink =
    std::function<void(size_t index, const std::optional<RootHash>& hash)>;

// Which descriptor tables the workers of a hashing run use.
enum class WorkerDescriptors {
  // The process's one table, for every worker.
  kShared,
  // A table of its own for every worker but the calling thread, where the
  // system allows, so that opens and closes contend for no lock. What open
  // and on_result open there exists for that worker alone and is closed
  // when the run ends: never hand it to another thread or keep it.
  kPerWorker,
};

// What a hashing run has done so far, added to by its workers with relaxed
// atomic adds: exact once the run is over, for show before that.
struct HashRunProgress {
  // Bytes read, added once per read call.
  std::atomic<uint64_t> bytes_read{0};
  // Files whose size is known, and their sizes: the size at open, or what
  // a first and only read gave; 0 for a file that could not be read.
  std::atomic<uint64_t> files_sized{0};
  std::atomic<uint64_t> bytes_sized{0};
};

// How a hashing run goes about its files.
struct HashRunOptions {
  // Threads: budget.workers from the start, budget.waiting_workers more once
  // small files are seen to come slowly from the device.
  WorkerBudget budget;
  // Once *stop is true, no further file or block group is started.
  const std::atomic<bool>* stop = nullptr;
  WorkerDescriptors descriptors = WorkerDescriptors::kShared;
  // When given, counted into from the workers.
  HashRunProgress* progress = nullptr;
  // When given, told from a file's worker as it is done, before its result.
  std::function<void()> file_done = nullptr;
  // Where an open short of descriptors waits for one of the run's to close
  // (the run's own when null); when none can come, the run fails
  // (DescriptorWaits::failure) and ends as for a stop.
  DescriptorWaits* waits = nullptr;
  // When given, told on a worker's own thread once it has no file left to
  // open, so that what open keeps for it can be let go.
  std::function<void(unsigned worker)> worker_idle = nullptr;
  // When given, the device file `index` lies on (any key, the same for the
  // files of one device), from any worker: each device seen to be slow gets
  // as many reads in flight as it serves best. Without it, every file is
  // taken to lie on one device.
  std::function<uint64_t(size_t index)> device_of = nullptr;
  // When given, every device's reads are paced from the start, at the
  // widths these let its tuner choose, as for a device known to be slow.
  std::optional<ReadWidthOptions> pace = std::nullopt;
  // Never paced, whatever the devices: every read asks for one size, as
  // runs whose outcome depends on how many reads a file took need.
  bool never_pace = false;
};

// The root hash of files 0 to count - 1, opened through open: element i, or
// nullopt when file i could not be opened or read, or was not finished
// before a stop or a shortage of descriptors. A file is read until a read
// gives nothing, never past a size at open above 0. Runs on up to
// options.budget.total() threads, the caller among them, with the same
// results on fewer; a large file's groups are read side by side (ReadAt)
// by several (README, "Speed"). Throws std::bad_alloc on the caller, once
// every worker stopped, when memory runs out (open may throw it too).
std::vector<std::optional<RootHash>> HashOpenedFiles(
    size_t count, const FileOpener& open, const HashRunOptions& options);

// As HashOpenedFiles, but tells on_result of each file whose open was tried
// instead of keeping the results; files not started before a stop or a
// failure are not told. on_result may throw std::bad_alloc.
void HashOpenedFilesTo(size_t count, const FileOpener& open,
                       const HashRunOptions& options,
                       const HashResultSink& on_result);

// Runs body(begin, end) over runs of at most run_size indices covering
// [0, count), run k starting at k * run_size, on up to `workers` threads,
// the caller among them; returns when all are done. A std::bad_alloc from
// body starts no further run and is thrown on the caller once all are over.
void ParallelForRuns(size_t count, size_t run_size, unsigned workers,
                     const std::function<void(size_t, size_t)>& body);

}  // namespace payload

#endif  // PAYLOAD_TREEHASH_HASH_ENGINE_H_

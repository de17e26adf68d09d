#ifndef PAYLOAD_FILES_WORKER_BUDGET_H_
#define PAYLOAD_FILES_WORKER_BUDGET_H_

#include <sys/resource.h>

#include <optional>

namespace payload {

// Descriptors the process keeps besides its workers' (standard streams, the
// root, a manifest), and those each worker of the walk or the hashing holds
// at once (a directory or file, two on a lookup in pieces or a shared file);
// more workers would turn the open-file limit into unreadable files.
inline constexpr rlim_t kReservedDescriptors = 8;
inline constexpr rlim_t kDescriptorsPerWorker = 3;

// How many threads walk and hash a tree.
struct WorkerBudget {
  // Walk the tree and hash its files.
  unsigned workers = 1;
  // Join the hashing once files are seen to come from the device, so that
  // more reads are in flight than there are processors.
  unsigned waiting_workers = 0;

  // Every worker that may hash at once.
  unsigned total() const { return workers + waiting_workers; }
};

// The budget of a run: with jobs (a -j value), that many workers and no
// waiting ones; without, one worker per usable processor and three waiting
// workers for each. Either is lowered so that every worker finds its
// descriptors within the open-file limit; there is always one worker.
WorkerBudget ChooseWorkerBudget(std::optional<unsigned> jobs);

// The number of processors this process may run on (at least 1).
unsigned UsableProcessorCount();

}  // namespace payload

#endif  // PAYLOAD_FILES_WORKER_BUDGET_H_

#ifndef PAYLOAD_FILES_DESCRIPTOR_TABLE_H_
#define PAYLOAD_FILES_DESCRIPTOR_TABLE_H_

#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "base/unique_fd.h"

namespace payload {

// Gives the calling thread a descriptor table of its own, a copy of the
// process's, so that its opens and closes contend with no other thread's;
// descriptors it opens from then on are its alone and close when it ends.
// Fails, with unshare's errno, where the system refuses; the thread then
// works on in the shared table.
Status UsePrivateDescriptorTable();

// The descriptor table of the calling thread: 0 for the process's shared
// one, otherwise a number that no other thread's table ever has.
uint64_t DescriptorTableId();

// Closes the descriptors handed to it a run of consecutive numbers at a
// time, one call per run, for a thread that opens and closes many files in
// turn. It holds a few at most, none numbered at or above half the open-file
// limit, and closes what it holds when destroyed. One thread uses it.
class DeferredCloser {
 public:
  DeferredCloser();
  ~DeferredCloser();
  DeferredCloser(const DeferredCloser&) = delete;
  DeferredCloser& operator=(const DeferredCloser&) = delete;

  // Takes fd over and closes it now or with the ones that follow it.
  // Returns how many descriptors this call closed, fd and those held.
  size_t Close(UniqueFd fd);

  // Closes every descriptor held. Returns how many that was.
  size_t Flush();

 private:
  struct Run {
    int first;
    int last;
  };
  static constexpr int kMaxHeld = 32;
  // Numbers other threads or this one hold split the runs.
  static constexpr size_t kMaxRuns = 4;
  int hold_below_;
  Run runs_[kMaxRuns];
  size_t run_count_ = 0;
  int held_ = 0;
};

}  // namespace payload

#endif  // PAYLOAD_FILES_DESCRIPTOR_TABLE_H_

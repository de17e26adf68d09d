#ifndef PAYLOAD_TESTING_THREAD_LIMIT_H_
#define PAYLOAD_TESTING_THREAD_LIMIT_H_

#include <atomic>

namespace payload::fstest {

// A thread limit (ulimit -u, a pids cgroup) for the test binary that links
// this library, without touching the rest of the system: it replaces
// pthread_create for the whole process. While at 0 or above, the number of
// threads the process may still start; -1 for no limit.
extern std::atomic<int> thread_starts_left;
// The starts refused so far; the test resets it.
extern std::atomic<int> thread_starts_refused;

}  // namespace payload::fstest

#endif  // PAYLOAD_TESTING_THREAD_LIMIT_H_

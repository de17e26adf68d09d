#ifndef PAYLOAD_PIPELINE_SIDE_BY_SIDE_H_
#define PAYLOAD_PIPELINE_SIDE_BY_SIDE_H_

#include <functional>

namespace payload {

// Runs first on a thread of its own while second runs on the calling
// thread, and returns once both are done; where no thread can be started,
// runs second and then first on the calling thread. The two must share
// nothing that is not safe to touch from two threads. Neither may let an
// exception escape but std::bad_alloc, which is thrown here once both are
// done (the other one has run to its end).
void RunSideBySide(const std::function<void()>& first,
                   const std::function<void()>& second);

}  // namespace payload

#endif  // PAYLOAD_PIPELINE_SIDE_BY_SIDE_H_

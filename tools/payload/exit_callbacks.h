#ifndef PAYLOAD_TOOLS_PAYLOAD_EXIT_CALLBACKS_H_
#define PAYLOAD_TOOLS_PAYLOAD_EXIT_CALLBACKS_H_

#include <functional>
#include <vector>

#include "base/mutex.h"

namespace payload {

// Process-wide stack of callbacks to run at shutdown. Creating a registry
// makes it the current one; destroying it runs its callbacks newest first
// and makes the previous registry current again.
class ExitCallbackRegistry {
 public:
  ExitCallbackRegistry();
  ~ExitCallbackRegistry();
  ExitCallbackRegistry(const ExitCallbackRegistry&) = delete;
  ExitCallbackRegistry& operator=(const ExitCallbackRegistry&) = delete;

  // Adds a callback to run when this registry is destroyed.
  void Register(std::function<void()> callback) EXCLUDES(mutex_);

  // The registry created last and not yet destroyed, or nullptr.
  static ExitCallbackRegistry* Current();

 private:
  Mutex mutex_;
  std::vector<std::function<void()>> callbacks_ GUARDED_BY(mutex_);
  ExitCallbackRegistry* previous_;
};

}  // namespace payload

#endif  // PAYLOAD_TOOLS_PAYLOAD_EXIT_CALLBACKS_H_

/*
 * Keeps the live registries as a stack linked through previous_, with an atomic pointer to the
 * newest; registries must therefore be destroyed in the reverse order of their creation.
 */
#include "tools/payload/exit_callbacks.h"

#include <atomic>
#include <utility>

namespace payload {
namespace {

std::atomic<ExitCallbackRegistry*> current_registry{nullptr};

}  // namespace

ExitCallbackRegistry::ExitCallbackRegistry()
    : previous_(current_registry.exchange(this)) {}

ExitCallbackRegistry::~ExitCallbackRegistry() {
  std::vector<std::function<void()>> callbacks;
  {
    // The list is emptied under the lock, but the callbacks run after it is released, so none runs
    // with mutex_ held.
    MutexLock lock(&mutex_);
    callbacks.swap(callbacks_);
  }
  for (auto it = callbacks.rbegin(); it != callbacks.rend(); ++it) (*it)();
  current_registry.store(previous_);
}

void ExitCallbackRegistry::Register(std::function<void()> callback) {
  MutexLock lock(&mutex_);
  callbacks_.push_back(std::move(callback));
}

ExitCallbackRegistry* ExitCallbackRegistry::Current() {
  return current_registry.load();
}

}  // namespace payload

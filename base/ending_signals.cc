#include "base/ending_signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace payload {
namespace {

constexpr int kMaxHooks = 8;
// Standard signals only: their bits fit a word that is lock-free everywhere.
constexpr int kSignalLimit = 32;

struct HookSlot {
  std::atomic<void (*)()> function{nullptr};
  // The signals this hook's function runs for.
  std::atomic<uint32_t> signals{0};
};
static_assert(std::atomic<void (*)()>::is_always_lock_free,
              "read by a signal handler");
static_assert(std::atomic<uint32_t>::is_always_lock_free,
              "read by a signal handler");

HookSlot hook_slots[kMaxHooks];
// Set by the first handler to run, so that the hooks run once.
std::atomic<bool> ending{false};

// How a signal was handled before the first hook took it.
struct HeldSignal {
  int hooks = 0;
  bool taken = false;
  struct sigaction saved = {};
};

Mutex registry_mutex;
bool slot_used[kMaxHooks] GUARDED_BY(registry_mutex) = {};
HeldSignal held_signals[kSignalLimit] GUARDED_BY(registry_mutex);

uint32_t Bit(int signal_number) { return uint32_t{1} << (signal_number - 1); }

// Async-signal-safe; every signal is blocked while it runs, so that no other
// handler interrupts it on this thread.
void RunHooksAndEnd(int signal_number) {
  if (ending.exchange(true)) {
    // Another thread runs the hooks; the end it leads to ends this one too.
    for (;;) ::pause();
  }
  const uint32_t bit = Bit(signal_number);
  for (HookSlot& slot : hook_slots) {
    void (*const function)() = slot.function.load();
    if (function != nullptr && (slot.signals.load() & bit) != 0) function();
  }
  ::signal(signal_number, SIG_DFL);
  // Delivered once the handler returns, the signal being blocked in it.
  ::raise(signal_number);
}

}  // namespace

EndingSignalHook::EndingSignalHook(std::initializer_list<int> signals,
                                   void (*function)()) {
  MutexLock lock(&registry_mutex);
  for (int i = 0; i < kMaxHooks && slot_ < 0; ++i) {
    if (!slot_used[i]) slot_ = i;
  }
  if (slot_ < 0) return;
  slot_used[slot_] = true;
  struct sigaction action = {};
  action.sa_handler = RunHooksAndEnd;
  sigfillset(&action.sa_mask);
  uint32_t taken = 0;
  for (const int signal_number : signals) {
    if (signal_number <= 0 || signal_number >= kSignalLimit ||
        (signals_ & Bit(signal_number)) != 0) {
      continue;
    }
    signals_ |= Bit(signal_number);
    HeldSignal& held = held_signals[signal_number];
    if (held.hooks++ == 0) {
      // A signal ignored (a job started in the background) stays ignored.
      held.taken = ::sigaction(signal_number, nullptr, &held.saved) == 0 &&
                   held.saved.sa_handler != SIG_IGN &&
                   ::sigaction(signal_number, &action, nullptr) == 0;
    }
    if (held.taken) taken |= Bit(signal_number);
  }
  hook_slots[slot_].signals.store(taken);
  hook_slots[slot_].function.store(function);
}

EndingSignalHook::~EndingSignalHook() {
  if (slot_ < 0) return;
  MutexLock lock(&registry_mutex);
  hook_slots[slot_].function.store(nullptr);
  hook_slots[slot_].signals.store(0);
  for (int signal_number = 1; signal_number < kSignalLimit; ++signal_number) {
    if ((signals_ & Bit(signal_number)) == 0) continue;
    HeldSignal& held = held_signals[signal_number];
    if (--held.hooks == 0 && held.taken) {
      (void)::sigaction(signal_number, &held.saved, nullptr);
    }
  }
  slot_used[slot_] = false;
}

}  // namespace payload

#ifndef PAYLOAD_BASE_ENDING_SIGNALS_H_
#define PAYLOAD_BASE_ENDING_SIGNALS_H_

#include <cstdint>
#include <initializer_list>

namespace payload {

// Work to do when a signal is about to end the process. While a hook lives,
// each of its signals (standard ones whose default action ends the process:
// SIGINT, SIGTERM, SIGHUP) runs the function of every live hook that names
// it, on whichever thread takes the signal, and then ends the process by
// that signal with its default action, so that its status says so. A signal
// ignored when the first hook takes it stays ignored; any other action is
// replaced while hooks hold the signal and given back after the last one.
// Hooks may be made and destroyed on any thread.
class EndingSignalHook {
 public:
  // function may only make async-signal-safe calls and read lock-free
  // atomics. The hooks run on one thread, one after another; a signal taken
  // meanwhile by another thread waits there for the end. With 8 hooks alive,
  // a ninth does nothing.
  EndingSignalHook(std::initializer_list<int> signals, void (*function)());
  ~EndingSignalHook();
  EndingSignalHook(const EndingSignalHook&) = delete;
  EndingSignalHook& operator=(const EndingSignalHook&) = delete;

 private:
  int slot_ = -1;
  // The signals asked for, bit n - 1 for signal n.
  uint32_t signals_ = 0;
};

}  // namespace payload

#endif  // PAYLOAD_BASE_ENDING_SIGNALS_H_

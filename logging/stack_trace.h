#ifndef PAYLOAD_LOGGING_STACK_TRACE_H_
#define PAYLOAD_LOGGING_STACK_TRACE_H_

#include <array>
#include <cstddef>
#include <ostream>

namespace payload {

// Return addresses of the current thread's calls, innermost first.
struct CapturedStack {
  static constexpr int kMaxFrames = 62;
  std::array<void*, kMaxFrames> addresses{};
  int count = 0;
};

// The current thread's call stack; count is 0 when nothing can be captured.
CapturedStack CaptureStack();

// Appends one line "#<i> 0x<address, at least 12 hex digits> <symbol>" per
// frame of `stack`, with "<unknown>" for a symbol that cannot be resolved.
void WriteStackLines(const CapturedStack& stack, std::ostream& out);

// Writes into `buffer` (NUL-terminated, at most `size` bytes) the name of the
// symbol covering `address` in the ELF object mapped there, demangled when
// that fits; when the object's file is mapped "r-x" but cannot be opened,
// "(<path>+0x<offset from the object's load base>)"; a file that the kernel
// lists as deleted counts as one that cannot be opened. Returns false when
// neither applies or `size` is 0. A name longer than the buffer is cut.
[[nodiscard]] bool ResolveSymbolName(const void* address, char* buffer,
                                     size_t size);

}  // namespace payload

#endif  // PAYLOAD_LOGGING_STACK_TRACE_H_

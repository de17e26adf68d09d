#include "logging/stack_trace.h"

#include <execinfo.h>
#include <inttypes.h>

#include <cstdint>
#include <cstdio>

namespace payload {

CapturedStack CaptureStack() {
  CapturedStack stack;
  stack.count = backtrace(stack.addresses.data(), CapturedStack::kMaxFrames);
  if (stack.count < 0) stack.count = 0;
  return stack;
}

void WriteStackLines(const CapturedStack& stack, std::ostream& out) {
  char symbol[1024];
  char line[1200];
  for (int i = 0; i < stack.count; ++i) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(stack.addresses[i]);
    // A return address follows its call; one byte back lies in the caller.
    const bool resolved = ResolveSymbolName(
        reinterpret_cast<const void*>(address - 1), symbol, sizeof(symbol));
    const int length =
        snprintf(line, sizeof(line), "#%d 0x%012" PRIxPTR " %s\n", i, address,
                 resolved ? symbol : "<unknown>");
    if (length > 0) out.write(line, length);
  }
}

bool ResolveSymbolName(const void* address, char* buffer, size_t size) {
  (void)address;
  (void)buffer;
  (void)size;
  return false;
}

}  // namespace payload

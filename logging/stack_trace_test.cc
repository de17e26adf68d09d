/*
 * Checks name lookup against functions of this program and of two loadable modules, then the text
 * of stack lines and the order and cap of a captured stack. Expected names are spelled out in
 * full, so renaming a function here or changing its parameters changes the expectations too. The
 * modules are loaded through owning handles that must outlive the addresses taken from them.
 * Removing a module's file while it stays mapped exercises the path-and-offset form.
 */
#include "logging/stack_trace.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iomanip>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace payload {
namespace {

#define PAYLOAD_REPEAT7(x) x##x##x##x##x##x##x
// Two steps are needed because # does not expand its argument; a single one would yield the text
// "PAYLOAD_LONG_NAME".
#define PAYLOAD_STRINGIFY2(x) #x
#define PAYLOAD_STRINGIFY(x) PAYLOAD_STRINGIFY2(x)
// An identifier of 252 characters, whose demangled name exceeds 256 bytes.
#define PAYLOAD_LONG_NAME PAYLOAD_REPEAT7(Abcdefghijklmnopqrstuvwxyz0123456789)

// Distinct bodies keep the compiler from folding these into one symbol.
[[gnu::noipa]] int ResolvableFunction(int x) { return x * 3 + 1; }
// Demangled, this comes to 289 characters: 32 for the enclosing scopes, 252 for the identifier and
// 5 for "(int)".
[[gnu::noipa]] int PAYLOAD_LONG_NAME(int x) { return x * 5 + 2; }

const void* CodeAddress(int (*function)(int)) {
  return reinterpret_cast<const void*>(function);
}

std::string Hex(uintptr_t value, int width) {
  std::ostringstream out;
  // The width is a minimum: longer values are printed whole, and a width of 0 adds no padding.
  out << std::hex << std::setfill('0') << std::setw(width) << value;
  return out.str();
}

std::optional<std::string> Resolve(const void* address, size_t size) {
  // A non-zero filler makes a missing terminator visible, since stray filler bytes would then show
  // up in the result.
  std::string buffer(size, '\x7f');
  if (!ResolveSymbolName(address, buffer.data(), size)) return std::nullopt;
  return std::string(buffer.c_str());
}

TEST(ResolveSymbolNameTest, Forms) {
  Dl_info executable;
  // Supplies the address at which the executable is loaded. Its ELF header lies there, which is
  // mapped memory that no symbol with a size is expected to cover.
  ASSERT_NE(dladdr(CodeAddress(&ResolvableFunction), &executable), 0);
  const std::string long_name = PAYLOAD_STRINGIFY(PAYLOAD_LONG_NAME);
  // The sizes pick the form. The first function's demangled name has 55 characters and its mangled
  // name 47, so 49 bytes hold only the latter, and 8 bytes leave seven characters and the NUL.
  const struct {
    const char* label;
    const void* address;
    size_t size;
    std::optional<std::string> expected;
  } rows[] = {
      {"own function, demangled", CodeAddress(&ResolvableFunction), 1024,
       "payload::(anonymous namespace)::ResolvableFunction(int)"},
      {"demangled name does not fit", CodeAddress(&ResolvableFunction), 49,
       "_ZN7payload12_GLOBAL__N_118ResolvableFunctionEi"},
      {"buffer shorter than any form", CodeAddress(&ResolvableFunction), 8,
       "_ZN7pay"},
      {"demangled name over 256 bytes", CodeAddress(&PAYLOAD_LONG_NAME), 1024,
       "_ZN7payload12_GLOBAL__N_1252" + long_name + "Ei"},
      {"empty buffer", CodeAddress(&ResolvableFunction), 0, std::nullopt},
      {"no symbol covers the ELF header", executable.dli_fbase, 1024,
       std::nullopt},
      {"unmapped", reinterpret_cast<const void*>(uintptr_t{0x11}), 1024,
       std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(Resolve(row.address, row.size), row.expected) << row.label;
  }
}

struct ModuleCloser {
  // unique_ptr does not call this for a null handle, so a failed load needs no special case.
  void operator()(void* handle) const { dlclose(handle); }
};
using ModuleHandle = std::unique_ptr<void, ModuleCloser>;

ModuleHandle LoadModule(const std::string& path) {
  // RTLD_LOCAL keeps the symbols of modules that define the same names from being used to bind one
  // another.
  return ModuleHandle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
}

// dlsym finds only symbols in the dynamic table, so the address of the local function is obtained
// by calling an exported one. Returns null if that export is missing, which the caller asserts
// against.
const void* LocalHelperAddress(void* module) {
  const auto local_helper = reinterpret_cast<const void* (*)()>(
      dlsym(module, "payload_stack_trace_local_helper"));
  return local_helper != nullptr ? local_helper() : nullptr;
}

TEST(ResolveSymbolNameTest, SharedObjectSymbolTables) {
  // The handles are declared before the rows and so stay open while the addresses are resolved;
  // unloading would unmap them.
  const ModuleHandle full = LoadModule(PAYLOAD_TEST_MODULE);
  const ModuleHandle stripped = LoadModule(PAYLOAD_TEST_STRIPPED_MODULE);
  ASSERT_NE(full, nullptr) << dlerror();
  ASSERT_NE(stripped, nullptr) << dlerror();
  const struct {
    const char* label;
    const void* address;
    std::optional<std::string> expected;
  } rows[] = {
      {"full table, exported", dlsym(full.get(), "payload_stack_trace_probe"),
       "payload_stack_trace_probe"},
      {"full table, local", LocalHelperAddress(full.get()),
       "(anonymous namespace)::LocalHelper(int)"},
      {"dynamic table only, exported",
       dlsym(stripped.get(), "payload_stack_trace_probe"),
       "payload_stack_trace_probe"},
      {"dynamic table only, local", LocalHelperAddress(stripped.get()),
       std::nullopt},
  };
  for (const auto& row : rows) {
    ASSERT_NE(row.address, nullptr) << row.label;
    EXPECT_EQ(Resolve(row.address, 1024), row.expected) << row.label;
  }
}

TEST(ResolveSymbolNameTest, RemovedSharedObjectShowsPathAndOffset) {
  std::string directory = testing::TempDir() + "stack_trace_test.XXXXXX";
  // mkdtemp replaces the X characters in place, so `directory` holds the real name from here on.
  ASSERT_NE(mkdtemp(directory.data()), nullptr);
  const std::string copy = directory + "/probe.so";
  // Works on a copy because the file is deleted below, while the other test needs the original
  // module.
  std::filesystem::copy_file(PAYLOAD_TEST_MODULE, copy);
  const ModuleHandle module = LoadModule(copy);
  ASSERT_NE(module, nullptr) << dlerror();
  const void* probe = dlsym(module.get(), "payload_stack_trace_probe");
  ASSERT_NE(probe, nullptr);
  Dl_info object;
  ASSERT_NE(dladdr(probe, &object), 0);

  // Shows that the name can be found while the file exists, so the different answer below comes
  // from the removal alone.
  EXPECT_EQ(Resolve(probe, 1024), "payload_stack_trace_probe");
  // The module stays mapped after its file is gone. The directory can be removed only once it is
  // empty, so this comes first.
  ASSERT_EQ(unlink(copy.c_str()), 0);
  ASSERT_EQ(rmdir(directory.c_str()), 0);
  // The expected offset counts from the object's load base, not from the start of the mapping that
  // holds the code.
  const uintptr_t offset = reinterpret_cast<uintptr_t>(probe) -
                           reinterpret_cast<uintptr_t>(object.dli_fbase);
  EXPECT_EQ(Resolve(probe, 1024), "(" + copy + "+0x" + Hex(offset, 0) + ")");
}

TEST(WriteStackLinesTest, OneLinePerFrame) {
  const uintptr_t function =
      reinterpret_cast<uintptr_t>(CodeAddress(&ResolvableFunction));
  CapturedStack stack;
  // Return addresses: each is looked up one byte back.
  stack.addresses[0] = reinterpret_cast<void*>(function + 1);
  // Lies in no mapping, so it gives "<unknown>", and is short enough to show the padding to twelve
  // digits.
  stack.addresses[1] = reinterpret_cast<void*>(uintptr_t{0x11});
  stack.count = 2;
  std::ostringstream out;
  WriteStackLines(stack, out);
  EXPECT_EQ(out.str(),
            "#0 0x" + Hex(function + 1, 12) +
                " payload::(anonymous namespace)::ResolvableFunction(int)\n"
                "#1 0x000000000011 <unknown>\n");

  std::ostringstream empty;
  WriteStackLines(CapturedStack{}, empty);
  EXPECT_EQ(empty.str(), "");
}

// A depth of n puts n + 1 frames of this function on the stack, so 100 goes well past the cap of
// 62.
[[gnu::noipa]] int CaptureAtDepth(int depth, CapturedStack* stack) {
  if (depth == 0) {
    *stack = CaptureStack();
    return stack->count;
  }
  const int count = CaptureAtDepth(depth - 1, stack);
  // Keeps the recursive call from becoming a jump.
  asm volatile("" ::: "memory");
  return count;
}

TEST(CaptureStackTest, InnermostFirstAndCapped) {
  const struct {
    const char* label;
    int depth;
  } rows[] = {{"shallow", 0}, {"deeper than the cap", 100}};
  for (const auto& row : rows) {
    CapturedStack stack;
    CaptureAtDepth(row.depth, &stack);
    // Two frames are the least the checks below need: the capture and its caller.
    ASSERT_GE(stack.count, 2) << row.label;
    EXPECT_LE(stack.count, CapturedStack::kMaxFrames) << row.label;
    if (row.depth > CapturedStack::kMaxFrames) {
      EXPECT_EQ(stack.count, CapturedStack::kMaxFrames) << row.label;
    }
    std::vector<std::string> names;
    for (int i = 0; i < stack.count; ++i) {
      // Steps back one byte as WriteStackLines does, so that the lookup falls inside the call and
      // not after it.
      names.push_back(
          Resolve(static_cast<const char*>(stack.addresses[i]) - 1, 1024)
              .value_or("<unknown>"));
    }
    // Innermost first: the capture itself (behind at most a sanitizer's
    // wrapper), then its caller.
    const auto capture =
        std::find(names.begin(), names.end(), "payload::CaptureStack()");
    // Also makes sure that an entry follows the capture, which the next expectation reads.
    ASSERT_TRUE(capture - names.begin() <= 1 && capture + 1 < names.end())
        << row.label;
    EXPECT_EQ(capture[1],
              "payload::(anonymous namespace)::CaptureAtDepth(int, "
              "payload::CapturedStack*)")
        << row.label;
  }
}

}  // namespace
}  // namespace payload

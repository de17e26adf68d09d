// A shared object whose symbols live outside the test executable: one
// exported, one only in the full symbol table.
namespace {
[[gnu::noipa]] int LocalHelper(int x) { return x * 7 + 3; }
}  // namespace

extern "C" int payload_stack_trace_probe(int x) { return LocalHelper(x) + 1; }

extern "C" const void* payload_stack_trace_local_helper() {
  return reinterpret_cast<const void*>(&LocalHelper);
}

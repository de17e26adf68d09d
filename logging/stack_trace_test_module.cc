// A shared object whose symbols live outside the test executable.
extern "C" int payload_stack_trace_probe(int x) { return x * 7 + 3; }

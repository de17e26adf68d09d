/*
 * Counts down a shared budget in front of the C library's pthread_create, and answers EAGAIN once
 * it reaches 0.
 */
#include "testing/thread_limit.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>

namespace payload::fstest {

std::atomic<int> thread_starts_left{-1};
std::atomic<int> thread_starts_refused{0};

}  // namespace payload::fstest

// Every thread of a binary that links this starts here.
extern "C" int pthread_create(pthread_t* __restrict thread,
                              const pthread_attr_t* __restrict attr,
                              void* (*start)(void*),
                              void* __restrict arg) noexcept {
  using payload::fstest::thread_starts_left;
  using Create =
      int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  // RTLD_NEXT finds the definition after this one; a plain call by name would recurse here.
  static const Create real =
      reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  int left = thread_starts_left.load();
  while (left >= 0) {
    if (left == 0) {
      ++payload::fstest::thread_starts_refused;
      return EAGAIN;
    }
    // On failure left is reloaded, so a racing start is checked against the limit again.
    if (thread_starts_left.compare_exchange_weak(left, left - 1)) break;
  }
  return real(thread, attr, start, arg);
}

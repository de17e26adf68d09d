/*
 * Each macro passes one clang attribute through PAYLOAD_THREAD_ANNOTATION, which expands to
 * nothing under other compilers, so the annotations cost nothing at run time.
 */
#ifndef PAYLOAD_BASE_THREAD_ANNOTATIONS_H_
#define PAYLOAD_BASE_THREAD_ANNOTATIONS_H_

// What each mutex guards and which functions need it held, for clang's
// -Wthread-safety to check; other compilers ignore them.
#if defined(__clang__)
#define PAYLOAD_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PAYLOAD_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) PAYLOAD_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY PAYLOAD_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) PAYLOAD_THREAD_ANNOTATION(guarded_by(x))
// Guards what the pointer points to; GUARDED_BY guards the variable itself.
#define PT_GUARDED_BY(x) PAYLOAD_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) \
  PAYLOAD_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) PAYLOAD_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) PAYLOAD_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// For functions that lock the mutex themselves: a caller already holding it would deadlock.
#define EXCLUDES(...) PAYLOAD_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) PAYLOAD_THREAD_ANNOTATION(assert_capability(x))
// Leaves only the function's own body unchecked.
#define NO_THREAD_SAFETY_ANALYSIS \
  PAYLOAD_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // PAYLOAD_BASE_THREAD_ANNOTATIONS_H_

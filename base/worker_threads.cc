#include "base/worker_threads.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

namespace payload {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PAYLOAD_WIDE_STACK_FRAMES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PAYLOAD_WIDE_STACK_FRAMES 1
#endif
#endif

#ifdef PAYLOAD_WIDE_STACK_FRAMES
// A sanitizer's frames are several times wider, and it limits no address
// space.
constexpr size_t kStackBytes = size_t{4} << 20;
#else
// Eight times a stack on which every end-to-end test of both tools passes
// (32 KiB, the preloaded fault shims aside); the workers keep their larger
// buffers on the heap.
constexpr size_t kStackBytes = size_t{256} << 10;
#endif
// What a worker allocates for itself once started: a 64 KiB read or listing
// buffer, a hash state, names of a directory.
constexpr size_t kBufferBytes = size_t{256} << 10;
// Left free for the calling thread, whose needs grow with the tree.
constexpr size_t kMinimumReserve = size_t{8} << 20;
// The address space glibc reserves for each malloc arena after the first
// (twice the largest threshold below which it serves from an arena).
constexpr uint64_t kArenaReserve =
    sizeof(long) >= 8 ? uint64_t{64} << 20 : uint64_t{1} << 20;

// The address space to keep free after a thread's stack and buffers, or 0
// when no limit applies. The first call, made before any pool's threads,
// caps the arenas so that they take at most an eighth of the limit.
size_t AddressSpaceReserve() {
  static const size_t reserve = [] {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_AS, &limit) != 0 ||
        limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur / 2 > static_cast<rlim_t>(SIZE_MAX / 2)) {
      return size_t{0};
    }
    const uint64_t bytes = static_cast<uint64_t>(limit.rlim_cur);
#ifdef M_ARENA_MAX
    (void)::mallopt(M_ARENA_MAX, static_cast<int>(std::clamp<uint64_t>(
                                     bytes / (8 * kArenaReserve), 1, 64)));
#endif
    return std::max(kMinimumReserve, static_cast<size_t>(bytes / 4));
  }();
  return reserve;
}

// True when `bytes` of address space can be had now; nothing is kept.
bool AddressSpaceFree(size_t bytes) {
  void* const probe =
      ::mmap(nullptr, bytes, PROT_NONE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (probe == MAP_FAILED) return false;
  (void)::munmap(probe, bytes);
  return true;
}

}  // namespace

// Each thread has a small stack, for the workers need little and a
// thread's stack is address space the calling thread may need. Under
// RLIMIT_AS a thread starts only while, after its stack and its buffers, a
// quarter of the limit (at least 8 MiB) is still free, and the first pool
// caps the allocator's per-thread arenas, each of which would reserve tens of
// MiB.
WorkerThreads::WorkerThreads(unsigned wanted,
                             std::function<void(unsigned)> work)
    : work_(std::move(work)) {
  if (wanted < 2) return;
  const size_t reserve = AddressSpaceReserve();
  try {
    starts_ = std::make_unique<Start[]>(wanted - 1);
    threads_.reserve(wanted - 1);
  } catch (const std::bad_alloc&) {
    // The calling thread does it all.
    return;
  }
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return;
  (void)::pthread_attr_setstacksize(&attributes, kStackBytes);
  for (unsigned i = 1; i < wanted; ++i) {
    // The threads started do the work of those refused.
    if (reserve != 0 &&
        !AddressSpaceFree(reserve + kStackBytes + kBufferBytes)) {
      break;
    }
    starts_[i - 1] = {&work_, i};
    pthread_t thread;
    if (::pthread_create(&thread, &attributes, &WorkerThreads::Run,
                         &starts_[i - 1]) != 0) {
      break;
    }
    threads_.push_back(thread);
  }
  (void)::pthread_attr_destroy(&attributes);
}

WorkerThreads::~WorkerThreads() {
  for (const pthread_t thread : threads_) (void)::pthread_join(thread, nullptr);
}

void* WorkerThreads::Run(void* start) {
  const Start& s = *static_cast<const Start*>(start);
  (*s.work)(s.index);
  return nullptr;
}

WorkerRun::WorkerRun(std::function<void(unsigned)> body,
                     std::function<void()> stop)
    : body_(std::move(body)), stop_(std::move(stop)) {}

void WorkerRun::Run(unsigned workers) {
  {
    WorkerThreads threads(workers, [this](unsigned i) { RunGuarded(i); });
    RunGuarded(0);
  }
  // Those that workers started, which may start more until joined.
  for (;;) {
    std::vector<std::unique_ptr<WorkerThreads>> more;
    {
      MutexLock lock(&mutex_);
      more.swap(more_);
    }
    if (more.empty()) break;
  }
  if (out_of_memory_.load()) throw std::bad_alloc();
}

unsigned WorkerRun::StartMore(unsigned first, unsigned count) {
  if (count == 0) return 0;
  MutexLock lock(&mutex_);
  try {
    // Room is made first: threads once started are never joined here, by
    // a worker the others may be waiting for.
    more_.emplace_back();
    more_.back() = std::make_unique<WorkerThreads>(
        count + 1, [this, first](unsigned i) { RunGuarded(first + i - 1); });
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return more_.back()->started();
}

void WorkerRun::RunGuarded(unsigned worker) noexcept {
  try {
    body_(worker);
  } catch (const std::bad_alloc&) {
    out_of_memory_.store(true);
    if (stop_) stop_();
  }
}

}  // namespace payload

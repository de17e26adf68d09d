#include "treehash/hash_engine.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "crypto/secure_hash.h"
#include "files/file_io.h"
#include "logging/log.h"
#include "treehash/content_hash.h"

namespace payload {
namespace {

// Files with more complete block groups than this are shared between
// workers; smaller ones are read start to end by one worker.
constexpr uint64_t kSharedFileGroups = 8;
// Group digests a shared file may have computed ahead of the one it needs
// next, bounding its memory whatever its size. A digest is small, so the
// window is wide enough that a preempted worker seldom stalls the others.
constexpr uint64_t kGroupWindowPerWorker = 256;
// Small enough that the bytes are still in the core's cache when hashed.
constexpr size_t kReadBufferSize = 64 * 1024;
static_assert(kBlockGroupBytes % kReadBufferSize == 0);
static_assert(kReadBufferSize % kContentBlockSize == 0);

// Reads exactly size bytes at offset; false on an error or early end.
bool ReadFully(ReadableFile& file, char* buffer, size_t size, uint64_t offset) {
  while (size > 0) {
    const int64_t n = file.ReadAt(buffer, size, offset);
    if (n <= 0) return false;
    buffer += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

RootHash ToRootHash(const std::string& bytes) {
  CHECK_EQ(bytes.size(), sizeof(RootHash));
  RootHash hash;
  std::memcpy(hash.data(), bytes.data(), hash.size());
  return hash;
}

// A large file whose complete block groups are hashed by any worker; the
// group digests are fed to the tree in order, and the worker that feeds the
// last one adds the incomplete tail and finishes the file.
struct SharedFile {
  SharedFile(size_t index, ReadableFile file, uint64_t window)
      : index(index),
        file(std::move(file)),
        groups(this->file.size() / kBlockGroupBytes),
        window(window) {}

  const size_t index;
  ReadableFile file;
  const uint64_t groups;
  const uint64_t window;

  std::mutex mutex;
  uint64_t next_group = 0;
  uint64_t drained = 0;
  std::map<uint64_t, RootHash> ahead;
  bool failed = false;
  TreeHasher tree;
};

class Engine {
 public:
  Engine(size_t count, const FileOpener& open, unsigned workers,
         const std::atomic<bool>* stop, const HashResultSink* on_result)
      : count_(count),
        open_(open),
        workers_(workers),
        stop_(stop),
        on_result_(on_result),
        results_(count) {}

  std::vector<std::optional<RootHash>> Run() {
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < workers_; ++i)
      threads.emplace_back([this, i] { Work(i); });
    Work(0);
    for (std::thread& t : threads) t.join();
    return std::move(results_);
  }

 private:
  struct Worker {
    std::unique_ptr<SecureHash> hash = SecureHash::Create();
    TreeHasher tree;
    std::string buffer = std::string(kReadBufferSize, '\0');
    unsigned index = 0;
  };

  void Work(unsigned worker_index) {
    Worker worker;
    worker.index = worker_index;
    CHECK(worker.hash != nullptr);
    for (;;) {
      if (HelpSharedFile(worker)) continue;
      const size_t index = Stopped() ? count_ : next_file_.fetch_add(1);
      if (index >= count_) {
        if (WaitForSharedWork()) continue;
        return;
      }
      HashOneFile(index, worker);
    }
  }

  void HashOneFile(size_t index, Worker& worker) {
    std::optional<ReadableFile> file = open_(index, worker.index);
    if (!file) {
      Done(index);
      return;
    }
    if (file->size() / kBlockGroupBytes > kSharedFileGroups) {
      Share(std::make_shared<SharedFile>(index, std::move(*file),
                                         kGroupWindowPerWorker * workers_));
      return;
    }
    TreeHasher& tree = worker.tree;
    uint64_t total = 0;
    for (;;) {
      const int64_t n = file->Read(worker.buffer.data(), worker.buffer.size());
      if (n < 0) {
        (void)tree.Finish();  // starts over for the next file
        Done(index);
        return;
      }
      if (n == 0) break;
      tree.AddContent(worker.buffer.data(), static_cast<size_t>(n));
      total += static_cast<uint64_t>(n);
      // A short read that reaches the size seen at open is the end; this
      // saves one read call per small file.
      if (static_cast<size_t>(n) < worker.buffer.size() &&
          total >= file->size()) {
        break;
      }
    }
    results_[index] = ToRootHash(tree.Finish());
    Done(index);
  }

  // Passes the final outcome of file index on.
  void Done(size_t index) {
    if (on_result_ != nullptr) (*on_result_)(index, results_[index]);
  }

  void Share(std::shared_ptr<SharedFile> shared) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      shared_.push_back(std::move(shared));
    }
    shared_changed_.notify_all();
  }

  bool Stopped() const {
    return stop_ != nullptr && stop_->load(std::memory_order_relaxed);
  }

  // Hashes one group of the oldest shared file that has one to give; once
  // stopped, gives that file up instead. Returns false when no shared file
  // has work ready.
  bool HelpSharedFile(Worker& worker) {
    std::shared_ptr<SharedFile> file;
    uint64_t group = 0;
    if (Stopped()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (shared_.empty()) return false;
        file = shared_.front();
      }
      {
        std::lock_guard<std::mutex> file_lock(file->mutex);
        file->failed = true;
      }
      Retire(*file);
      return true;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& candidate : shared_) {
        std::lock_guard<std::mutex> file_lock(candidate->mutex);
        if (!candidate->failed && candidate->next_group < candidate->groups &&
            candidate->next_group < candidate->drained + candidate->window) {
          file = candidate;
          group = candidate->next_group++;
          break;
        }
      }
    }
    if (!file) return false;
    HashGroup(*file, group, worker);
    return true;
  }

  // The group's digest: SHA-256 of its 128 block digests, read piecewise.
  static bool HashCompleteGroup(ReadableFile& file, uint64_t group,
                                Worker& worker, RootHash* digest) {
    uint8_t block_digests[kHashBranchFactor * SecureHash::kDigestSize];
    uint8_t* next = block_digests;
    const uint64_t start = group * kBlockGroupBytes;
    for (size_t done = 0; done < kBlockGroupBytes; done += kReadBufferSize) {
      if (!ReadFully(file, worker.buffer.data(), kReadBufferSize,
                     start + done)) {
        return false;
      }
      for (size_t block = 0; block < kReadBufferSize;
           block += kContentBlockSize) {
        worker.hash->AddBytes(worker.buffer.data() + block, kContentBlockSize);
        worker.hash->FinishInto(next);
        next += SecureHash::kDigestSize;
      }
    }
    worker.hash->AddBytes(block_digests, sizeof(block_digests));
    worker.hash->FinishInto(digest->data());
    return true;
  }

  void HashGroup(SharedFile& file, uint64_t group, Worker& worker) {
    RootHash digest{};
    const bool read = HashCompleteGroup(file.file, group, worker, &digest);
    std::unique_lock<std::mutex> lock(file.mutex);
    if (!read) file.failed = true;
    if (file.failed) {
      lock.unlock();
      Retire(file);
      return;
    }
    file.ahead.emplace(group, digest);
    for (auto it = file.ahead.begin();
         it != file.ahead.end() && it->first == file.drained;
         it = file.ahead.erase(it)) {
      file.tree.AddGroupDigest(it->second.data());
      ++file.drained;
    }
    if (file.drained < file.groups) {
      lock.unlock();
      // Draining may have opened the window for waiting workers.
      shared_changed_.notify_all();
      return;
    }
    lock.unlock();
    FinishSharedFile(file, worker);
  }

  // Adds the tail after the last complete group and records the root hash.
  void FinishSharedFile(SharedFile& file, Worker& worker) {
    uint64_t offset = file.groups * kBlockGroupBytes;
    bool read = true;
    while (read && offset < file.file.size()) {
      const size_t n = static_cast<size_t>(
          std::min<uint64_t>(kReadBufferSize, file.file.size() - offset));
      read = ReadFully(file.file, worker.buffer.data(), n, offset);
      if (read) file.tree.AddContent(worker.buffer.data(), n);
      offset += n;
    }
    if (read) {
      results_[file.index] = ToRootHash(file.tree.Finish());
    } else {
      std::lock_guard<std::mutex> file_lock(file.mutex);
      file.failed = true;
    }
    Retire(file);
    if (read) Done(file.index);
  }

  // Takes the file off the shared list; a failed file is reported as done
  // by the call that takes it off.
  void Retire(SharedFile& file) {
    size_t removed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      removed = std::erase_if(shared_,
                              [&](const auto& s) { return s.get() == &file; });
    }
    shared_changed_.notify_all();
    bool failed;
    {
      std::lock_guard<std::mutex> file_lock(file.mutex);
      failed = file.failed;
    }
    if (removed > 0 && failed) Done(file.index);
  }

  // Once no unstarted file is left, waits until a shared file offers work
  // or every shared file is done. Returns true when there may be work.
  bool WaitForSharedWork() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (shared_.empty()) return false;
    shared_changed_.wait_for(lock, std::chrono::milliseconds(2));
    return true;
  }

  const size_t count_;
  const FileOpener& open_;
  const unsigned workers_;
  const std::atomic<bool>* const stop_;
  const HashResultSink* const on_result_;
  std::vector<std::optional<RootHash>> results_;
  std::atomic<size_t> next_file_{0};

  std::mutex mutex_;
  std::condition_variable shared_changed_;
  std::deque<std::shared_ptr<SharedFile>> shared_;
};

}  // namespace

unsigned UsableProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::vector<std::optional<RootHash>> HashSelectedFiles(
    const std::vector<FsPath>& files, const std::vector<bool>& selected,
    unsigned workers, const std::atomic<bool>* stop) {
  CHECK_EQ(files.size(), selected.size());
  std::vector<const FsPath*> to_hash;
  for (size_t i = 0; i < files.size(); ++i) {
    if (selected[i]) to_hash.push_back(&files[i]);
  }
  std::vector<std::optional<RootHash>> hashed =
      HashFiles(to_hash, workers, stop);
  std::vector<std::optional<RootHash>> hashes(files.size());
  for (size_t i = 0, k = 0; i < files.size(); ++i) {
    if (selected[i]) hashes[i] = std::move(hashed[k++]);
  }
  return hashes;
}

unsigned UsableWorkerCount() {
  // Each worker holds up to three descriptors at once (a directory or file,
  // a lookup chain, a shared file), besides a few the process keeps for
  // itself; more workers would turn the limit into unreadable files.
  constexpr rlim_t kReserved = 8;
  constexpr rlim_t kPerWorker = 3;
  const unsigned wanted = UsableProcessorCount();
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
      limit.rlim_cur == RLIM_INFINITY) {
    return wanted;
  }
  const rlim_t allowed = limit.rlim_cur > kReserved
                             ? (limit.rlim_cur - kReserved) / kPerWorker
                             : 0;
  return static_cast<unsigned>(std::clamp<rlim_t>(allowed, 1, wanted));
}

std::vector<std::optional<RootHash>> HashOpenedFiles(
    size_t count, const FileOpener& open, unsigned workers,
    const std::atomic<bool>* stop, const HashResultSink* on_result) {
  workers = std::max(1u, workers);
  return Engine(count, open, workers, stop, on_result).Run();
}

std::vector<std::optional<RootHash>> HashFiles(
    const std::vector<const FsPath*>& files, unsigned workers,
    const std::atomic<bool>* stop) {
  const FileOpener open = [&](size_t index, unsigned) {
    return ReadableFile::Open(*files[index]);
  };
  return HashOpenedFiles(files.size(), open, workers, stop);
}

void ParallelForRuns(size_t count, size_t run_size, unsigned workers,
                     const std::function<void(size_t, size_t)>& body) {
  run_size = std::max<size_t>(run_size, 1);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t begin = next.fetch_add(run_size); begin < count;
         begin = next.fetch_add(run_size)) {
      body(begin, std::min(count, begin + run_size));
    }
  };
  const size_t runs = (count + run_size - 1) / run_size;
  const unsigned threads_wanted =
      static_cast<unsigned>(std::min<size_t>(std::max(1u, workers), runs));
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < threads_wanted; ++i) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
}

}  // namespace payload

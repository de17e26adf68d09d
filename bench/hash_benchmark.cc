// Throughput of the content hashing paths over one in-memory buffer, as a
// ratio to a single SHA-256 stream over the same bytes in the same run.
//
//   hash_benchmark [MIB [REPETITIONS]]     (defaults: 512 MiB, 5)
//
// Or the engine over many small files (0 to 2 KiB, one in 16 exactly 64 KiB)
// in a fresh directory below /tmp, warm, as a ratio to the floor measured in
// the same run: open, fstat, one read and close of each file on as many
// threads, no hashing.
//
//   hash_benchmark files [COUNT [WORKERS [REPETITIONS]]]
//                                          (defaults: 50000, all cores, 5)
//
// The methods are interleaved within each repetition and the best time of
// each is kept, so drifting clock speeds hit all of them alike. Every 4096
// bytes (64 compressions in the plain stream) cost a tree hash one padding
// compression more, plus half of one for the block's digest in its parent,
// so about 64 / 65.5 = 0.977 is the limit.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "crypto/secure_hash.h"
#include "files/readable_file.h"
#include "files/worker_budget.h"
#include "treehash/content_hash.h"
#include "treehash/hash_engine.h"

namespace payload {
namespace {

using Clock = std::chrono::steady_clock;

struct Method {
  const char* name;
  std::string (*run)(std::string_view contents);
  double best_seconds = 0;
  std::string result;
};

std::string PlainStream(std::string_view contents) {
  std::unique_ptr<SecureHash> hash = std::move(*SecureHash::Create());
  hash->AddBytes(contents.data(), contents.size());
  std::string digest(SecureHash::kDigestSize, '\0');
  hash->FinishInto(reinterpret_cast<uint8_t*>(digest.data()));
  return digest;
}

std::string BlocksThenReduce(std::string_view contents) {
  HashList hashes;
  HashContentBlocks(contents, kContentBlockSize, &hashes);
  return ReduceToRootHash(hashes, kHashBranchFactor);
}

// Fed in pieces the size of a typical read.
std::string Streaming(std::string_view contents) {
  constexpr size_t kChunk = 1 << 20;
  TreeHasher hasher;
  for (size_t offset = 0; offset < contents.size(); offset += kChunk) {
    const size_t n = std::min(kChunk, contents.size() - offset);
    hasher.AddContent(contents.data() + offset, n);
  }
  return hasher.Finish();
}

std::string GroupDigests(std::string_view contents) {
  std::unique_ptr<SecureHash> hash = std::move(*SecureHash::Create());
  TreeHasher hasher;
  size_t offset = 0;
  for (; contents.size() - offset >= kBlockGroupBytes;
       offset += kBlockGroupBytes) {
    uint8_t digest[SecureHash::kDigestSize];
    HashBlockGroup(contents.substr(offset, kBlockGroupBytes), hash.get(),
                   digest);
    hasher.AddGroupDigest(digest);
  }
  hasher.AddContent(contents.data() + offset, contents.size() - offset);
  return hasher.Finish();
}

// Open, fstat, one read and close of files 0 to count - 1 of dir on
// `workers` threads; the count of bytes read.
uint64_t ReadFloor(int dir, size_t count, unsigned workers) {
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> bytes{0};
  auto work = [&] {
    std::vector<char> buffer(64 * 1024);
    uint64_t mine = 0;
    for (size_t i = next++; i < count; i = next++) {
      const std::string name = std::to_string(i);
      UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC));
      struct stat status;
      if (!fd.valid() || ::fstat(fd.get(), &status) != 0) std::abort();
      const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n < 0) std::abort();
      mine += static_cast<uint64_t>(n);
    }
    bytes += mine;
  };
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < workers; ++i) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
  return bytes;
}

int RunFiles(int argc, char** argv) {
  const size_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 50000;
  const unsigned workers = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3]))
                                    : UsableProcessorCount();
  const int repetitions = argc > 4 ? std::atoi(argv[4]) : 5;
  if (count == 0 || workers == 0 || repetitions <= 0) {
    std::fprintf(stderr, "usage: %s files [COUNT [WORKERS [REPETITIONS]]]\n",
                 argv[0]);
    return 2;
  }
  char dir_name[] = "/tmp/hash_benchmark.XXXXXX";
  if (::mkdtemp(dir_name) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const UniqueFd dir(::open(dir_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string bytes(64 * 1024, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  for (size_t i = 0; i < count; ++i) {
    const size_t size = i % 16 == 15 ? bytes.size() : (i * 131) % 2049;
    const std::string name = std::to_string(i);
    UniqueFd fd(::openat(dir.get(), name.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid() ||
        ::write(fd.get(), bytes.data(), size) != static_cast<ssize_t>(size)) {
      std::perror("writing the files");
      return 1;
    }
  }
  const FileOpener open = [&](size_t index, unsigned) {
    return AsByteSource(
        ReadableFile::OpenAt(dir.get(), FsPath(std::to_string(index))));
  };
  double floor_best = 0;
  double engine_best = 0;
  size_t hashed = 0;
  ReadFloor(dir.get(), count, workers);  // warms the cache
  for (int r = 0; r < repetitions; ++r) {
    Clock::time_point start = Clock::now();
    ReadFloor(dir.get(), count, workers);
    const double floor_seconds =
        std::chrono::duration<double>(Clock::now() - start).count();
    start = Clock::now();
    const std::vector<std::optional<RootHash>> roots =
        HashOpenedFiles(count, open, {.budget = {.workers = workers}});
    const double engine_seconds =
        std::chrono::duration<double>(Clock::now() - start).count();
    hashed = static_cast<size_t>(
        std::count_if(roots.begin(), roots.end(),
                      [](const auto& root) { return root.has_value(); }));
    if (r == 0 || floor_seconds < floor_best) floor_best = floor_seconds;
    if (r == 0 || engine_seconds < engine_best) engine_best = engine_seconds;
  }
  for (size_t i = 0; i < count; ++i) {
    (void)::unlinkat(dir.get(), std::to_string(i).c_str(), 0);
  }
  (void)::rmdir(dir_name);
  if (hashed != count) {
    std::fprintf(stderr, "only %zu of %zu files hashed\n", hashed, count);
    return 1;
  }
  std::printf("%zu small files, %u workers, best of %d\n", count, workers,
              repetitions);
  std::printf("%-40s %8.1f ms\n", "open, fstat, read, close (floor)",
              floor_best * 1e3);
  std::printf("%-40s %8.1f ms  ratio to the floor %.2f\n", "HashOpenedFiles",
              engine_best * 1e3, engine_best / floor_best);
  return 0;
}

int Run(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "files") == 0) {
    return RunFiles(argc, argv);
  }
  const size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  const int repetitions = argc > 2 ? std::atoi(argv[2]) : 5;
  if (mib == 0 || repetitions <= 0) {
    std::fprintf(stderr, "usage: %s [MIB [REPETITIONS]]\n", argv[0]);
    return 2;
  }
  if (!SecureHash::Create().ok()) {
    std::fprintf(stderr, "libcrypto offers no SHA-256\n");
    return 1;
  }

  std::string buffer(mib << 20, '\0');
  uint64_t state = 0x9e3779b97f4a7c15u;
  for (char& c : buffer) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = static_cast<char>(state);
  }

  Method methods[] = {
      {"one SHA-256 stream", PlainStream, 0, {}},
      {"HashContentBlocks + ReduceToRootHash", BlocksThenReduce, 0, {}},
      {"TreeHasher, 1 MiB pieces", Streaming, 0, {}},
      {"HashBlockGroup + AddGroupDigest", GroupDigests, 0, {}},
  };
  for (int r = 0; r < repetitions; ++r) {
    for (Method& m : methods) {
      const Clock::time_point start = Clock::now();
      m.result = m.run(buffer);
      const double seconds =
          std::chrono::duration<double>(Clock::now() - start).count();
      if (r == 0 || seconds < m.best_seconds) m.best_seconds = seconds;
    }
  }

  std::printf("%zu MiB, best of %d\n", mib, repetitions);
  const double baseline = methods[0].best_seconds;
  for (const Method& m : methods) {
    std::printf("%-40s %8.1f MiB/s  ratio %.3f\n", m.name,
                static_cast<double>(mib) / m.best_seconds,
                baseline / m.best_seconds);
  }
  for (const Method& m : methods) {
    if (&m != &methods[0] && m.result != methods[1].result) {
      std::fprintf(stderr, "%s gave a different root hash\n", m.name);
      return 1;
    }
  }
  return 0;
}

}  // namespace
}  // namespace payload

int main(int argc, char** argv) { return payload::Run(argc, argv); }

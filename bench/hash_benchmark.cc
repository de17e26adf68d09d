// Throughput of the content hashing paths over one in-memory buffer, as a
// ratio to a single SHA-256 stream over the same bytes in the same run.
//
//   hash_benchmark [MIB [REPETITIONS]]     (defaults: 512 MiB, 5)
//
// The methods are interleaved within each repetition and the best time of
// each is kept, so drifting clock speeds hit all of them alike. Every 4096
// bytes (64 compressions in the plain stream) cost a tree hash one padding
// compression more, plus half of one for the block's digest in its parent,
// so about 64 / 65.5 = 0.977 is the limit.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "crypto/secure_hash.h"
#include "treehash/content_hash.h"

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
  std::unique_ptr<SecureHash> hash = SecureHash::Create();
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
  std::unique_ptr<SecureHash> hash = SecureHash::Create();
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

int Run(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  const int repetitions = argc > 2 ? std::atoi(argv[2]) : 5;
  if (mib == 0 || repetitions <= 0) {
    std::fprintf(stderr, "usage: %s [MIB [REPETITIONS]]\n", argv[0]);
    return 2;
  }
  if (SecureHash::Create() == nullptr) {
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

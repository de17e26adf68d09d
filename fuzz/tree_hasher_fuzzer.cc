// TreeHasher fed contents in arbitrary pieces, with complete block groups
// given as digests where that is allowed, against a naive one-shot tree hash
// and against HashContentBlocks + ReduceToRootHash. One hasher serves several
// contents in turn, so Finish must start over cleanly; every group digest is
// also checked against HashBlockGroup.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/secure_hash.h"
#include "fuzz/tree_reference.h"
#include "treehash/content_hash.h"

namespace {

using payload::kBlockGroupBytes;
using payload::kContentBlockSize;
using payload::kHashBranchFactor;

// The longest contents are five whole groups followed by two blocks, so a partial group can follow
// several complete ones.
constexpr size_t kMaxLength = 5 * kBlockGroupBytes + 2 * kContentBlockSize;

// Bytes that differ from block to block; contents start anywhere in the
// first 251 bytes.
const std::string& Pool() {
  static const std::string pool = [] {
    // The extra 251 bytes leave room for the largest start, 250, plus kMaxLength, so substr is
    // never cut short and contents always has the chosen length.
    std::string bytes(kMaxLength + 251, '\0');
    // The state must not be zero, since the shifts and XORs would then yield zero forever. The
    // fixed seed gives the same pool in every run, so a saved input reproduces its failure.
    uint32_t state = 2463534242u;
    for (char& c : bytes) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      c = static_cast<char>(state);
    }
    return bytes;
  }();
  return pool;
}

// Mostly lengths at or next to the edges of blocks and groups.
size_t ConsumeLength(FuzzedDataProvider& input) {
  const int kind = input.ConsumeIntegralInRange<int>(0, 3);
  if (kind == 0) {
    return input.ConsumeIntegralInRange<size_t>(0, 3 * kContentBlockSize);
  }
  if (kind == 3) return input.ConsumeIntegralInRange<size_t>(0, kMaxLength);
  // Kind 1 stays within two bytes of a group edge; kind 2 also moves up to three blocks either
  // way.
  const int64_t groups = input.ConsumeIntegralInRange<int64_t>(0, 5);
  const int64_t blocks =
      kind == 2 ? input.ConsumeIntegralInRange<int64_t>(-3, 3) : 0;
  const int64_t bytes = input.ConsumeIntegralInRange<int64_t>(-2, 2);
  const int64_t length = groups * static_cast<int64_t>(kBlockGroupBytes) +
                         blocks * static_cast<int64_t>(kContentBlockSize) +
                         bytes;
  // The sum is signed because it can fall below zero: no groups, -3 blocks and -2 bytes clamp to
  // 0. Five groups and three blocks exceed kMaxLength and clamp down to it.
  return static_cast<size_t>(
      std::clamp<int64_t>(length, 0, static_cast<int64_t>(kMaxLength)));
}

size_t ConsumePiece(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return input.ConsumeIntegralInRange<size_t>(0, 17);
    case 1:
      return input.ConsumeIntegralInRange<size_t>(kContentBlockSize - 2,
                                                  kContentBlockSize + 2);
    case 2:
      return input.ConsumeIntegralInRange<size_t>(65536 - 2, 65536 + 2);
    default:
      return input.ConsumeIntegralInRange<size_t>(
          0, kBlockGroupBytes + kContentBlockSize);
  }
}

[[noreturn]] void Fail(const char* what, size_t length) {
  std::fprintf(stderr, "%s: contents of %zu bytes\n", what, length);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  payload::TreeHasher hasher;
  payload::Result<std::unique_ptr<payload::SecureHash>> created =
      payload::SecureHash::Create();
  if (!created.ok()) std::abort();
  // This hash object serves every HashBlockGroup call, so each call must also work after the
  // previous ones.
  std::unique_ptr<payload::SecureHash> hash = std::move(*created);
  const int rounds = input.ConsumeIntegralInRange<int>(1, 3);
  for (int round = 0; round < rounds; ++round) {
    const size_t length = ConsumeLength(input);
    const size_t start = input.ConsumeIntegralInRange<size_t>(0, 250);
    const std::string_view contents =
        std::string_view(Pool()).substr(start, length);

    // For empty contents the loop does not run, and Finish must still give the digest of zero
    // bytes, as the reference does.
    for (size_t offset = 0; offset < length;) {
      // A digest may stand in for content only at a group boundary with a whole group left;
      // otherwise the bytes go in as content.
      const bool at_group =
          offset % kBlockGroupBytes == 0 && length - offset >= kBlockGroupBytes;
      if (at_group && input.ConsumeBool()) {
        const std::string_view run = contents.substr(offset, kBlockGroupBytes);
        // The expected group digest is the SHA-256 of its blocks' digests joined in order.
        std::string joined;
        for (const std::string& digest :
             payload::reference::BlockDigests(run, kContentBlockSize)) {
          joined += digest;
        }
        const std::string group = payload::reference::Sha256(joined);
        uint8_t ours[payload::SecureHash::kDigestSize];
        payload::HashBlockGroup(run, hash.get(), ours);
        if (group !=
            std::string_view(reinterpret_cast<char*>(ours), sizeof ours)) {
          Fail("HashBlockGroup differs", length);
        }
        hasher.AddGroupDigest(reinterpret_cast<const uint8_t*>(group.data()));
        offset += kBlockGroupBytes;
        continue;
      }
      size_t piece = ConsumePiece(input);
      // Once the input is used up, ConsumePiece returns 0 each time and offset would never
      // advance, so the rest goes in as one piece. Before that, a zero-length piece is harmless to
      // progress because choosing it consumes input.
      if (input.remaining_bytes() == 0) piece = length - offset;
      piece = std::min(piece, length - offset);
      hasher.AddContent(contents.data() + offset, piece);
      offset += piece;
    }

    const std::string expected = payload::reference::Root(
        payload::reference::BlockDigests(contents, kContentBlockSize),
        kHashBranchFactor);
    // The next round uses the same hasher, so any state that Finish left behind would show up as a
    // wrong root there.
    if (hasher.Finish() != expected) Fail("TreeHasher differs", length);
    payload::HashList blocks;
    payload::HashContentBlocks(contents, kContentBlockSize, &blocks);
    // Checks the path that holds all block digests in a list against the same expected root, so a
    // failure here points away from TreeHasher.
    if (payload::ReduceToRootHash(blocks, kHashBranchFactor) != expected) {
      Fail("HashContentBlocks + ReduceToRootHash differ", length);
    }
  }
  return 0;
}

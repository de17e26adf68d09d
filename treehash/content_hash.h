#ifndef PAYLOAD_TREEHASH_CONTENT_HASH_H_
#define PAYLOAD_TREEHASH_CONTENT_HASH_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/secure_hash.h"

namespace payload {

// Digests as 32-byte byte strings, in block or group order.
using HashList = std::vector<std::string>;

// The block size and branch factor that the manifest records.
inline constexpr size_t kContentBlockSize = 4096;
inline constexpr int32_t kHashBranchFactor = 128;
// Contents covered by one complete group of the first tree level.
inline constexpr size_t kBlockGroupBytes =
    kContentBlockSize * kHashBranchFactor;

// Appends to *hashes the SHA-256 digest of each consecutive block_size bytes of
// contents (the last block may be shorter). Empty contents, or block_size 0,
// give exactly one digest, that of zero bytes.
void HashContentBlocks(std::string_view contents, size_t block_size,
                       HashList* hashes);

// Hashes groups of up to branch_factor consecutive entries into parents, level
// by level, until one entry is left, and returns it. A one-entry list is
// returned as it is. Returns an empty string when branch_factor is below 2 or
// hashes is empty.
std::string ReduceToRootHash(const HashList& hashes, int32_t branch_factor);

// Writes to digests the SHA-256 of each kContentBlockSize-byte block of
// blocks (the last may be shorter; empty blocks count as one empty block),
// SecureHash::kDigestSize bytes apiece, and returns how many it wrote. hash
// must be in a fresh state, and is again afterwards.
size_t HashBlocksInto(std::string_view blocks, SecureHash* hash,
                      uint8_t* digests);

// Writes to group_digest the SHA-256 of count (at most kHashBranchFactor)
// consecutive block digests: their parent in the tree. hash must be in a
// fresh state, and is again afterwards.
void HashBlockDigests(const uint8_t* digests, size_t count, SecureHash* hash,
                      uint8_t* group_digest);

// HashBlocksInto and HashBlockDigests of run: writes to group_digest the
// SHA-256 of the concatenated block digests of run, which holds at most
// kBlockGroupBytes bytes starting at a multiple of kBlockGroupBytes of a file;
// an empty run counts as one empty block. hash must be in a fresh state, and is
// again afterwards.
void HashBlockGroup(std::string_view run, SecureHash* hash,
                    uint8_t* group_digest);

// Computes the root hash of contents of any length fed in pieces, equal to
// ReduceToRootHash(HashContentBlocks(contents, 4096), 128), keeping only the
// unfinished group of each tree level. Not thread-safe.
class TreeHasher {
 public:
  // Throws std::bad_alloc when libcrypto cannot supply a SHA-256 state.
  TreeHasher();
  ~TreeHasher();
  TreeHasher(const TreeHasher&) = delete;
  TreeHasher& operator=(const TreeHasher&) = delete;

  // Feeds the next size bytes of the contents.
  void AddContent(const void* data, size_t size);

  // Stands for the next kHashBranchFactor complete blocks, given the digest
  // HashBlockGroup computed for them. Only valid when the contents fed so far
  // are a multiple of kBlockGroupBytes long; checked.
  void AddGroupDigest(const uint8_t* digest);

  // Returns the 32-byte root hash of everything fed since construction or the
  // last Finish, and starts over for new contents.
  std::string Finish();

 private:
  // The unfinished group of one tree level.
  struct Level {
    uint8_t digests[kHashBranchFactor * SecureHash::kDigestSize];
    size_t pending = 0;
    // Entries this level has had in all, including those already grouped.
    uint64_t total = 0;
  };

  // Room for the digest of the next entry of level index.
  uint8_t* NextSlot(size_t index);
  // Counts the entry just written to NextSlot(index), hashing the level's
  // group into the level above once it is full.
  void CommitSlot(size_t index);
  void FinishBlock();

  std::unique_ptr<SecureHash> hash_;
  std::vector<Level> levels_;
  size_t block_fill_ = 0;
};

}  // namespace payload

#endif  // PAYLOAD_TREEHASH_CONTENT_HASH_H_

#include "treehash/content_hash.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "logging/log.h"

namespace payload {
namespace {

constexpr size_t kDigestSize = SecureHash::kDigestSize;

// SHA-256 comes from a library context of our own that reads no
// configuration, so libcrypto supplies none only when its allocations fail.
std::unique_ptr<SecureHash> CreateHash() {
  Result<std::unique_ptr<SecureHash>> hash = SecureHash::Create();
  if (!hash.ok()) throw std::bad_alloc();
  return std::move(*hash);
}

void FinishIntoEntry(SecureHash& hash, HashList* list) {
  std::string& entry = list->emplace_back(kDigestSize, '\0');
  hash.FinishInto(reinterpret_cast<uint8_t*>(entry.data()));
}

}  // namespace

void HashContentBlocks(std::string_view contents, size_t block_size,
                       HashList* hashes) {
  const size_t length = contents.size();
  const size_t blocks =
      block_size == 0 || length == 0 ? 1 : (length - 1) / block_size + 1;
  hashes->reserve(hashes->size() + blocks);
  // Every block starts fresh: FinishInto resets the object.
  std::unique_ptr<SecureHash> hash = CreateHash();
  size_t offset = 0;
  while (true) {
    const size_t n = std::min(block_size, length - offset);
    hash->AddBytes(contents.data() + offset, n);
    FinishIntoEntry(*hash, hashes);
    if (n == 0) break;
    offset += n;
    if (offset >= length) break;
  }
}

std::string ReduceToRootHash(const HashList& hashes, int32_t branch_factor) {
  if (branch_factor < 2) return std::string();
  if (hashes.empty()) return std::string();
  if (hashes.size() == 1) return hashes.front();

  const size_t group_size = static_cast<size_t>(branch_factor);
  std::unique_ptr<SecureHash> hash = CreateHash();
  const HashList* current = &hashes;
  HashList level;
  do {
    HashList next;
    next.reserve((current->size() - 1) / group_size + 1);
    for (size_t start = 0; start < current->size();) {
      const size_t end = start + std::min(group_size, current->size() - start);
      for (; start < end; ++start) {
        const std::string& child = (*current)[start];
        hash->AddBytes(child.data(), child.size());
      }
      FinishIntoEntry(*hash, &next);
    }
    // Releases the level below; the caller's list is never touched.
    level = std::move(next);
    current = &level;
  } while (level.size() > 1);
  return level.front();
}

size_t HashBlocksInto(std::string_view blocks, SecureHash* hash,
                      uint8_t* digests) {
  size_t count = 0;
  size_t offset = 0;
  do {
    const size_t n = std::min(kContentBlockSize, blocks.size() - offset);
    hash->AddBytes(blocks.data() + offset, n);
    hash->FinishInto(digests + count * kDigestSize);
    ++count;
    offset += n;
  } while (offset < blocks.size());
  return count;
}

void HashBlockDigests(const uint8_t* digests, size_t count, SecureHash* hash,
                      uint8_t* group_digest) {
  CHECK_LE(count, static_cast<size_t>(kHashBranchFactor));
  hash->AddBytes(digests, count * kDigestSize);
  hash->FinishInto(group_digest);
}

void HashBlockGroup(std::string_view run, SecureHash* hash,
                    uint8_t* group_digest) {
  CHECK_LE(run.size(), kBlockGroupBytes);
  uint8_t digests[kHashBranchFactor * kDigestSize];
  const size_t count = HashBlocksInto(run, hash, digests);
  HashBlockDigests(digests, count, hash, group_digest);
}

TreeHasher::TreeHasher() : hash_(CreateHash()) { levels_.emplace_back(); }

TreeHasher::~TreeHasher() = default;

void TreeHasher::AddContent(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const size_t take = std::min(size, kContentBlockSize - block_fill_);
    hash_->AddBytes(bytes, take);
    bytes += take;
    size -= take;
    block_fill_ += take;
    if (block_fill_ == kContentBlockSize) FinishBlock();
  }
}

void TreeHasher::AddGroupDigest(const uint8_t* digest) {
  // Only at a group boundary of the first level is a group digest the same
  // as feeding its blocks: the state afterwards is identical.
  CHECK_EQ(block_fill_, 0u);
  CHECK_EQ(levels_[0].pending, 0u);
  levels_[0].total += kHashBranchFactor;
  std::memcpy(NextSlot(1), digest, kDigestSize);
  CommitSlot(1);
}

std::string TreeHasher::Finish() {
  // A partial last block, or the one empty block of empty contents. A block
  // that just filled up was finished already, so none is empty otherwise.
  if (block_fill_ > 0 || levels_[0].total == 0) FinishBlock();

  // Closes each level's last, partial group, bottom up, until a level has
  // had a single entry: that entry is the root, not hashed again.
  size_t index = 0;
  while (levels_[index].total > 1) {
    Level& level = levels_[index];
    if (level.pending > 0) {
      hash_->AddBytes(level.digests, level.pending * kDigestSize);
      level.pending = 0;
      hash_->FinishInto(NextSlot(index + 1));
      CommitSlot(index + 1);
    }
    ++index;
  }
  CHECK_EQ(levels_[index].pending, 1u);
  std::string root(reinterpret_cast<const char*>(levels_[index].digests),
                   kDigestSize);

  levels_.resize(1);
  levels_[0].pending = 0;
  levels_[0].total = 0;
  block_fill_ = 0;
  return root;
}

uint8_t* TreeHasher::NextSlot(size_t index) {
  if (index == levels_.size()) levels_.emplace_back();
  Level& level = levels_[index];
  return level.digests + level.pending * kDigestSize;
}

void TreeHasher::CommitSlot(size_t index) {
  Level& level = levels_[index];
  ++level.total;
  if (++level.pending < static_cast<size_t>(kHashBranchFactor)) return;
  level.pending = 0;
  // NextSlot may grow levels_, so the full level is looked up afterwards.
  uint8_t* parent = NextSlot(index + 1);
  const Level& full = levels_[index];
  hash_->AddBytes(full.digests, sizeof full.digests);
  hash_->FinishInto(parent);
  CommitSlot(index + 1);
}

void TreeHasher::FinishBlock() {
  hash_->FinishInto(NextSlot(0));
  block_fill_ = 0;
  CommitSlot(0);
}

}  // namespace payload

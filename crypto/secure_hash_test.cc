#include "crypto/secure_hash.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace payload {
namespace {

// Allocation hooks for libcrypto. While tracking is on, every block that
// libcrypto allocates is remembered; when a remembered block is freed, the
// hook notes whether its bytes were all zero at that moment.
struct alignas(std::max_align_t) BlockHeader {
  size_t size;
};

struct TrackedBlock {
  const unsigned char* data;
  size_t size;
};

bool hooks_installed = false;
bool tracking = false;
std::vector<TrackedBlock>* tracked = nullptr;
int allocated = 0;
int freed_zero = 0;
int freed_nonzero = 0;

BlockHeader* HeaderOf(void* data) {
  return static_cast<BlockHeader*>(data) - 1;
}

bool AllZero(const unsigned char* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (data[i] != 0) return false;
  }
  return true;
}

void Forget(const void* data, bool check_contents) {
  if (tracked == nullptr) return;
  for (auto it = tracked->begin(); it != tracked->end(); ++it) {
    if (it->data != data) continue;
    if (check_contents)
      ++(AllZero(it->data, it->size) ? freed_zero : freed_nonzero);
    tracked->erase(it);
    return;
  }
}

void* HookMalloc(size_t size, const char*, int) {
  auto* header =
      static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
  if (header == nullptr) return nullptr;
  header->size = size;
  void* data = header + 1;
  if (tracking) {
    tracked->push_back({static_cast<unsigned char*>(data), size});
    ++allocated;
  }
  return data;
}

void HookFree(void* data, const char*, int) {
  if (data == nullptr) return;
  Forget(data, /*check_contents=*/true);
  std::free(HeaderOf(data));
}

void* HookRealloc(void* data, size_t size, const char* file, int line) {
  if (data == nullptr) return HookMalloc(size, file, line);
  if (size == 0) {
    HookFree(data, file, line);
    return nullptr;
  }
  // The old bytes move to the new block, so the old block is not checked.
  void* moved = HookMalloc(size, file, line);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, data, std::min(size, HeaderOf(data)->size));
  Forget(data, /*check_contents=*/false);
  std::free(HeaderOf(data));
  return moved;
}

struct Vector {
  const char* label;
  std::string message;
  const char* digest_hex;
};

std::string Hex(const uint8_t* bytes, size_t size) {
  std::string hex;
  for (size_t i = 0; i < size; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    hex += pair;
  }
  return hex;
}

std::string DigestHex(SecureHash& hash) {
  uint8_t digest[SecureHash::kDigestSize];
  hash.FinishInto(digest);
  return Hex(digest, sizeof digest);
}

// FIPS 180-4 example messages and the one-million-"a" vector of its test
// suite, cross-checked with: printf '%s' MESSAGE | sha256sum
const std::vector<Vector>& KnownAnswers() {
  static const std::vector<Vector> vectors = {
      {"empty", "",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  return vectors;
}

TEST(SecureHashTest, KnownAnswersWholeAndInPieces) {
  const size_t piece_sizes[] = {1, 3, 63, 64, 65, 4096};
  for (const Vector& v : KnownAnswers()) {
    Result<std::unique_ptr<SecureHash>> created_hash = SecureHash::Create();
    ASSERT_TRUE(created_hash.ok()) << created_hash.error().message;
    std::unique_ptr<SecureHash> hash = std::move(*created_hash);
    hash->AddBytes(v.message.data(), v.message.size());
    EXPECT_EQ(DigestHex(*hash), v.digest_hex) << v.label << ", whole";

    for (size_t piece : piece_sizes) {
      Result<std::unique_ptr<SecureHash>> created_pieces = SecureHash::Create();
      ASSERT_TRUE(created_pieces.ok()) << created_pieces.error().message;
      std::unique_ptr<SecureHash> pieces = std::move(*created_pieces);
      for (size_t offset = 0; offset < v.message.size(); offset += piece) {
        pieces->AddBytes(v.message.data() + offset,
                         std::min(piece, v.message.size() - offset));
        pieces->AddBytes(nullptr, 0);
      }
      EXPECT_EQ(DigestHex(*pieces), v.digest_hex)
          << v.label << ", pieces of " << piece;
    }
  }
}

TEST(SecureHashTest, EachMessageAfterFinishStartsFresh) {
  Result<std::unique_ptr<SecureHash>> created_hash = SecureHash::Create();
  ASSERT_TRUE(created_hash.ok()) << created_hash.error().message;
  std::unique_ptr<SecureHash> hash = std::move(*created_hash);
  // Repeating the list makes the first message follow the last one.
  for (int round = 0; round < 2; ++round) {
    for (const Vector& v : KnownAnswers()) {
      hash->AddBytes(v.message.data(), v.message.size());
      EXPECT_EQ(DigestHex(*hash), v.digest_hex)
          << v.label << ", round " << round;
    }
  }
}

// Leaves the object in one of the states that destruction must wipe.
struct WipeCase {
  const char* label;
  void (*prepare)(SecureHash& hash);
};

TEST(SecureHashTest, DestructionLeavesNoTraceOfState) {
  ASSERT_TRUE(hooks_installed)
      << "libcrypto allocated before the test's hooks could be installed";
  // The digest is fetched once per process; do it before tracking starts.
  ASSERT_TRUE(SecureHash::Create().ok());

  static const char kSecret[] = "a secret that must not outlive the hash";
  const WipeCase cases[] = {
      {"fresh", [](SecureHash&) {}},
      {"mid message",
       [](SecureHash& h) { h.AddBytes(kSecret, sizeof kSecret); }},
      {"after finish",
       [](SecureHash& h) {
         uint8_t digest[SecureHash::kDigestSize];
         h.AddBytes(kSecret, sizeof kSecret);
         h.FinishInto(digest);
       }},
      {"reused mid message",
       [](SecureHash& h) {
         uint8_t digest[SecureHash::kDigestSize];
         h.AddBytes(kSecret, sizeof kSecret);
         h.FinishInto(digest);
         std::string many(1000, 's');
         h.AddBytes(many.data(), many.size());
       }},
  };
  for (const WipeCase& c : cases) {
    // Tracks the object's whole life: libcrypto 3.0 replaces the digest state
    // block on every restart, and the replaced block must be clean too.
    std::vector<TrackedBlock> blocks;
    tracked = &blocks;
    allocated = freed_zero = freed_nonzero = 0;
    tracking = true;
    Result<std::unique_ptr<SecureHash>> created = SecureHash::Create();
    std::unique_ptr<SecureHash> hash;
    if (created.ok()) hash = std::move(*created);
    if (hash != nullptr) c.prepare(*hash);
    tracking = false;
    ASSERT_NE(hash, nullptr) << c.label;

    // The live state is in the tracked blocks; without this the check below
    // could pass on blocks that never held it.
    bool live_state_seen = false;
    for (const TrackedBlock& b : blocks) {
      live_state_seen = live_state_seen || !AllZero(b.data, b.size);
    }
    EXPECT_TRUE(live_state_seen) << c.label;

    hash.reset();
    tracked = nullptr;
    EXPECT_TRUE(blocks.empty()) << c.label << ": blocks not released";
    EXPECT_EQ(freed_zero, allocated) << c.label;
    EXPECT_EQ(freed_nonzero, 0) << c.label;
  }
}

// Guards the method: a block freed with its bytes intact must be caught.
TEST(SecureHashTest, NoTraceCheckNoticesUnclearedBlock) {
  ASSERT_TRUE(hooks_installed);
  std::vector<TrackedBlock> blocks;
  tracked = &blocks;
  freed_zero = freed_nonzero = 0;
  tracking = true;
  void* block = OPENSSL_malloc(64);
  tracking = false;
  ASSERT_NE(block, nullptr);
  std::memset(block, 0x5a, 64);
  OPENSSL_free(block);
  void* cleared = nullptr;
  tracking = true;
  cleared = OPENSSL_malloc(64);
  tracking = false;
  ASSERT_NE(cleared, nullptr);
  std::memset(cleared, 0x5a, 64);
  OPENSSL_clear_free(cleared, 64);
  tracked = nullptr;
  EXPECT_EQ(freed_nonzero, 1);
  EXPECT_EQ(freed_zero, 1);
}

}  // namespace
}  // namespace payload

int main(int argc, char** argv) {
  payload::hooks_installed =
      CRYPTO_set_mem_functions(payload::HookMalloc, payload::HookRealloc,
                               payload::HookFree) == 1;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

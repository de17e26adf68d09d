/*
 * Checks the block hashing, the reduction of a digest list to its root and the incremental
 * TreeHasher against fixed reference digests. One table of sizes and expected roots, kTreeCases,
 * drives three tests: the list-based path, the hasher fed in pieces, and the hasher fed a mix of
 * contents and group digests, so all three must reach the same roots. Inputs are prefixes of one
 * shared pattern from Contents, and digests are compared as hex so that a mismatch prints
 * readably. The death tests at the end cover the preconditions that abort the process.
 */
#include "treehash/content_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace payload {
namespace {

constexpr size_t kBlock = kContentBlockSize;

std::string Hex(std::string_view bytes) {
  std::string hex;
  for (char c : bytes) {
    // Two hex digits and the terminating NUL that snprintf writes.
    char pair[3];
    // Without the cast, a byte such as 0xff could be a negative char, and "%02x" would see it
    // widened to ffffffff instead of ff.
    std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(c));
    hex += pair;
  }
  return hex;
}

// Inverse of Hex for well-formed input. The bound i + 1 < size means an odd last digit is dropped,
// and std::stoi throws when a pair does not start with a hex digit.
std::string FromHex(std::string_view hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(
        std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

// Byte i of every test file is i % 251, so no two nearby blocks are equal.
std::string_view Contents(size_t size) {
  // Built once, on first use, and kept until the program ends, so the views handed out stay valid.
  // Its length is one block more than 128 * 128 blocks, enough for the largest case, which needs
  // only one byte of that extra block.
  static const std::string pattern = [] {
    std::string bytes(128 * 128 * kBlock + kBlock, '\0');
    // 4096 % 251 is 80, so blocks 0, 1, 2, 3 and 4 begin with the bytes 0, 80, 160, 240 and 69. As
    // 251 is prime, a full block recurs only 251 blocks later, so swapped or repeated neighbours
    // change the root.
    for (size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<char>(i % 251);
    return bytes;
  }();
  // substr cuts a size beyond the pattern down to its length without an error, so a larger case
  // needs a longer pattern.
  return std::string_view(pattern).substr(0, size);
}

// One input size with the number of block digests it must give, the digest of its last block and
// its root. With a single block the last two are equal, since a one-entry list is its own root.
struct TreeCase {
  const char* label;
  size_t size;
  size_t blocks;
  const char* last_block_hex;
  const char* root_hex;
};

// From Python's hashlib, independently of this code:
//   d = (bytes(range(251)) * (n // 251 + 1))[:n]
//   l = [sha256(d[i:i + 4096]).digest() for i in range(0, max(n, 1), 4096)]
//   last = l[-1]
//   while len(l) > 1:
//     l = [sha256(b''.join(l[i:i + 128])).digest()
//          for i in range(0, len(l), 128)]
//   root = l[0]
const TreeCase kTreeCases[] = {
    {"empty", 0, 1,
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"one byte", 1, 1,
     "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d",
     "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
    {"one full block", kBlock, 1,
     "d67c656e01756650d77717b0839985a056ec28ffe174601d690fc407a2ceffca",
     "d67c656e01756650d77717b0839985a056ec28ffe174601d690fc407a2ceffca"},
    {"one block and a byte", kBlock + 1, 2,
     "5c62e091b8c0565f1bafad0dad5934276143ae2ccef7a5381e8ada5b1a8d26d2",
     "128baa53a2f93a7134128dfb8dc43f96b1dfec0d36b04eca09e8bd6474b6c0b9"},
    {"two full blocks", 2 * kBlock, 2,
     "416317ed11e1666ed2a36373377df576bd327eb944640bf119b242d6f941bb5a",
     "7db02e28e6806099171f75e293ac2d971d14c4687cf6c232ee7ca888ce2db0b7"},
    {"127 blocks and a byte", 127 * kBlock + 1, 128,
     "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881",
     "db79b017cb2e292f72c76afd00598d50f4d7cd0dd8bf114be554ace72c03abb8"},
    {"128 full blocks", 128 * kBlock, 128,
     "6b49e2dd731d19506417f4e903839699abc0eab1a883047d50b1725268250a2c",
     "16bf19cdcf03688f4c8b71ca58b73047f9cdbbc083ee15089b2b556d5980b7ee"},
    {"128 blocks and a byte", 128 * kBlock + 1, 129,
     "7c5bd2d144fdde498406edcb9fe60ce65b0dfa5f2dd7a7617f505e3d46d68bdb",
     "e3b5abd54a23b534163ae85652b89a102fc75479c7efe969845bcd102f206b6f"},
    {"129 full blocks", 129 * kBlock, 129,
     "11bf0d05badab18e8ad6d8273766441c6fde922a5f516affad1406dafc961a0d",
     "60656a4f357288ff1cdd919b335bc12a2ca96d8c573c7b5ccbe7dc8c5ec09a3a"},
    {"16383 blocks and a byte", (128 * 128 - 1) * kBlock + 1, 128 * 128,
     "9e8e8c37a53bac77a653d590b783b2508e8ed2fed040a278bf4f4703bbd5d82d",
     "a3b0c8ed97f93685e928ba9370afea1efda5f9f5c2551c76b991d45ce0b18e12"},
    {"16384 full blocks", 128 * 128 * kBlock, 128 * 128,
     "e93baa7da5f51778a1233af0c95f6f3d9c587875fca00b718c6080c0eb059ce3",
     "6c01942d73c9d3a19fae71c49861d2d985bed189eef0c78652859ed911d526ad"},
    // Three levels: 129 parents, then 2, then the root.
    {"16384 blocks and a byte", 128 * 128 * kBlock + 1, 128 * 128 + 1,
     "d52022534fa2dba3bb8a45809c425f42a5dd8786ef8d206fcff19c1fd66725b4",
     "dc2cd21cbb0096945e54b751679fcb0708d672976475ce2c9a064a536339dc6c"},
};

TEST(ContentHashTest, BlocksAndRootMatchReference) {
  for (const TreeCase& c : kTreeCases) {
    HashList hashes;
    HashContentBlocks(Contents(c.size), kBlock, &hashes);
    // ASSERT rather than EXPECT: hashes.back() below needs a list that is not empty.
    ASSERT_EQ(hashes.size(), c.blocks) << c.label;
    for (const std::string& digest : hashes) {
      ASSERT_EQ(digest.size(), SecureHash::kDigestSize) << c.label;
    }
    // Pins the short tail block by itself; an error in an earlier block shows up in the root.
    EXPECT_EQ(Hex(hashes.back()), c.last_block_hex) << c.label;
    EXPECT_EQ(Hex(ReduceToRootHash(hashes, kHashBranchFactor)), c.root_hex)
        << c.label;
  }
}

TEST(ContentHashTest, BlockSizeZeroGivesOneEmptyDigest) {
  const char* kEmptyDigest =
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  // With block size 0 each step takes min(0, remaining) = 0 bytes, so the loop has to stop after
  // its first digest whatever the length, or it would never advance.
  for (size_t size : {size_t{0}, size_t{3}, 2 * kBlock + 5}) {
    HashList hashes;
    HashContentBlocks(Contents(size), 0, &hashes);
    ASSERT_EQ(hashes.size(), 1u) << size << " bytes";
    EXPECT_EQ(Hex(hashes[0]), kEmptyDigest) << size << " bytes";
  }
}

TEST(ContentHashTest, BlocksAreAppendedAfterExistingEntries) {
  // The three-byte entry shows that what is already in the list is neither checked nor rewritten.
  HashList hashes = {"old", std::string(32, 'x')};
  HashContentBlocks(Contents(kBlock + 1), kBlock, &hashes);
  // Two old entries plus (4097 - 1) / 4096 + 1 = 2 new ones.
  ASSERT_EQ(hashes.size(), 4u);
  EXPECT_EQ(hashes[0], "old");
  EXPECT_EQ(hashes[1], std::string(32, 'x'));
  // sha256 of bytes 4096 up to 4097 (one byte, 4096 % 251 = 80).
  EXPECT_EQ(Hex(hashes[3]),
            "5c62e091b8c0565f1bafad0dad5934276143ae2ccef7a5381e8ada5b1a8d26d2");
}

TEST(ContentHashTest, ReduceToRootHash) {
  const std::string a(32, 'a'), b(32, 'b'), c(32, 'c'), d(32, 'd'), e(32, 'e');
  // expected holds raw bytes, not hex, because a one-entry list comes back unchanged and may have
  // any length, even zero.
  struct Case {
    const char* label;
    HashList hashes;
    int32_t branch_factor;
    std::string expected;
  };
  // Hex values from Python's hashlib, with s = sha256(...).digest() and
  // a..e = b'a' * 32 and so on.
  const Case cases[] = {
      // s(s(a + b) + s(c)): the lone last child is hashed, not carried up.
      {"three entries, branch 2",
       {a, b, c},
       2,
       FromHex("fb5de625811a0c6dba651d8c541ae9cb41"
               "2f40b3e21d34db8f18456d31d5150f")},
      // s(s(s(a + b) + s(c + d)) + s(s(e)))
      {"five entries, branch 2",
       {a, b, c, d, e},
       2,
       FromHex("2df108976c898577a735f2f7310e744e82"
               "df6dce04a658e3d0a62b1fb7c5caf8")},
      // s(a + b + c)
      {"three entries, branch 3",
       {a, b, c},
       3,
       FromHex("a0072c38c4ca385fcfada6fbb8d31e72ff"
               "b8cd037662b0c6ac7e05b44f8738d1")},
      // Entries are fed whole whatever their length: s(b'abcdefgh').
      {"entries not 32 bytes",
       {"abc", "defgh"},
       128,
       FromHex("9c56cc51b374c3ba189210d5b6d4bf5779"
               "0d351c96c47c02190ecf1e430635ab")},
      {"one entry", {a}, 2, a},
      {"one entry not 32 bytes", {"abc"}, 128, "abc"},
      {"one empty entry", {""}, 128, ""},
      {"branch 1", {a, b, c}, 1, ""},
      {"branch 0", {a, b, c}, 0, ""},
      {"branch -1", {a, b, c}, -1, ""},
      {"branch 1, one entry", {a}, 1, ""},
      {"most negative branch", {a, b}, INT32_MIN, ""},
      {"empty list", {}, 128, ""},
  };
  for (const Case& c : cases) {
    // The reduction reads the caller's list directly for its first level, so a copy is kept to
    // show that the list is left alone.
    const HashList before = c.hashes;
    EXPECT_EQ(Hex(ReduceToRootHash(c.hashes, c.branch_factor)), Hex(c.expected))
        << c.label;
    EXPECT_EQ(c.hashes, before) << c.label << ": input changed";
  }
}

// A group digest is always a hash over block digests, even for a single block. That is why the
// cases of up to one block differ from the roots in kTreeCases, while those from two blocks to 128
// equal them.
TEST(ContentHashTest, HashBlockGroup) {
  struct Case {
    const char* label;
    size_t size;
    const char* group_hex;
  };
  // Python: sha256(b''.join(sha256(d[i:i + 4096]).digest()
  //                         for i in range(0, max(n, 1), 4096)))
  const Case cases[] = {
      {"empty", 0,
       "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456"},
      {"one byte", 1,
       "1406e05881e299367766d313e26c05564ec91bf721d31726bd6e46e60689539a"},
      {"one full block", kBlock,
       "848eb1ae67312dbe55f4751dfd0da669e0a532ee704ddbee62ce3e1025295888"},
      {"one block and a byte", kBlock + 1,
       "128baa53a2f93a7134128dfb8dc43f96b1dfec0d36b04eca09e8bd6474b6c0b9"},
      {"127 blocks and a byte", 127 * kBlock + 1,
       "db79b017cb2e292f72c76afd00598d50f4d7cd0dd8bf114be554ace72c03abb8"},
      {"128 full blocks", 128 * kBlock,
       "16bf19cdcf03688f4c8b71ca58b73047f9cdbbc083ee15089b2b556d5980b7ee"},
  };
  Result<std::unique_ptr<SecureHash>> created_hash = SecureHash::Create();
  ASSERT_TRUE(created_hash.ok()) << created_hash.error().message;
  // One hash object serves all cases in turn, so a call that left it in a state other than fresh
  // would spoil the next case.
  std::unique_ptr<SecureHash> hash = std::move(*created_hash);
  for (const Case& c : cases) {
    uint8_t digest[SecureHash::kDigestSize];
    HashBlockGroup(Contents(c.size), hash.get(), digest);
    EXPECT_EQ(
        Hex(std::string_view(reinterpret_cast<char*>(digest), sizeof digest)),
        c.group_hex)
        << c.label;
  }
}

// One hasher per chunk size serves every case in turn, so Finish must also
// start over cleanly. Tiny pieces stop at 129 blocks to keep the test quick;
// the larger cases differ only in the levels above.
TEST(TreeHasherTest, MatchesReferenceInAnyChunking) {
  // piece is the number of bytes per AddContent call; cases larger than max_size are skipped.
  struct Chunking {
    size_t piece;
    size_t max_size;
  };
  constexpr size_t kAll = SIZE_MAX;
  const Chunking chunkings[] = {
      {1, 129 * kBlock},
      {7, 129 * kBlock},
      {kBlock - 1, kAll},
      {kBlock, kAll},
      {kBlock + 1, kAll},
      {65536 + 7, kAll},
      {kBlockGroupBytes + 3, kAll},
  };
  for (const Chunking& chunking : chunkings) {
    TreeHasher hasher;
    for (const TreeCase& c : kTreeCases) {
      // The limit is inclusive, so the case of exactly 129 full blocks still runs with the tiny
      // pieces.
      if (c.size > chunking.max_size) continue;
      const std::string_view contents = Contents(c.size);
      // For the empty case the body never runs, so Finish is called with nothing fed and must
      // supply the one empty block itself.
      for (size_t offset = 0; offset < contents.size();
           offset += chunking.piece) {
        const size_t n = std::min(chunking.piece, contents.size() - offset);
        hasher.AddContent(contents.data() + offset, n);
        // An empty piece must change nothing, including right after a block or group has just been
        // completed.
        hasher.AddContent(contents.data(), 0);
      }
      EXPECT_EQ(Hex(hasher.Finish()), c.root_hex)
          << c.label << ", pieces of " << chunking.piece;
    }
  }
}

// Even groups go in as digests, odd ones as contents, and the rest as
// contents: both paths must leave the same state behind.
TEST(TreeHasherTest, GroupDigestsStandForTheirBlocks) {
  Result<std::unique_ptr<SecureHash>> created_hash = SecureHash::Create();
  ASSERT_TRUE(created_hash.ok()) << created_hash.error().message;
  std::unique_ptr<SecureHash> hash = std::move(*created_hash);
  for (const TreeCase& c : kTreeCases) {
    // Smaller cases hold no complete group, so no digest could stand in for one.
    if (c.size < kBlockGroupBytes) continue;
    for (bool digests_first : {true, false}) {
      const std::string_view contents = Contents(c.size);
      TreeHasher hasher;
      size_t offset = 0;
      // offset advances only when a whole group remained, so the unsigned subtraction cannot wrap.
      // For 128 blocks and a byte the loop runs once and leaves one byte.
      for (size_t group = 0; contents.size() - offset >= kBlockGroupBytes;
           ++group, offset += kBlockGroupBytes) {
        const std::string_view run = contents.substr(offset, kBlockGroupBytes);
        // With digests_first, groups 0, 2, 4 and so on go in as digests; otherwise groups 1, 3, 5
        // do. Each group is thus tried both ways across the two passes.
        if ((group % 2 == 0) == digests_first) {
          uint8_t digest[SecureHash::kDigestSize];
          HashBlockGroup(run, hash.get(), digest);
          hasher.AddGroupDigest(digest);
        } else {
          hasher.AddContent(run.data(), run.size());
        }
      }
      // Adds zero bytes when the size is an exact multiple of the group size.
      hasher.AddContent(contents.data() + offset, contents.size() - offset);
      EXPECT_EQ(Hex(hasher.Finish()), c.root_hex)
          << c.label << (digests_first ? ", digest first" : ", blocks first");
    }
  }
}

TEST(TreeHasherDeathTest, GroupDigestOffAGroupBoundaryIsRejected) {
  const uint8_t digest[SecureHash::kDigestSize] = {};
  // Sizes 1 and kBlockGroupBytes - 1 leave a partly filled block (1 and 4095 bytes). The other two
  // end on a block boundary but leave one digest pending in the first level, so both checks in
  // AddGroupDigest are exercised.
  const size_t sizes[] = {1, kBlock, kBlockGroupBytes + kBlock,
                          kBlockGroupBytes - 1};
  for (size_t size : sizes) {
    // The statement runs in a child process, so the abort does not end the test; the hasher is
    // built inside it to start empty for each size.
    EXPECT_DEATH(
        {
          TreeHasher hasher;
          const std::string contents(size, 'x');
          hasher.AddContent(contents.data(), contents.size());
          hasher.AddGroupDigest(digest);
        },
        "Check failed")
        << size << " bytes before";
  }
}

TEST(ContentHashDeathTest, OversizedGroupRunIsRejected) {
  Result<std::unique_ptr<SecureHash>> created_hash = SecureHash::Create();
  ASSERT_TRUE(created_hash.ok()) << created_hash.error().message;
  std::unique_ptr<SecureHash> hash = std::move(*created_hash);
  uint8_t digest[SecureHash::kDigestSize];
  // One byte too many would make a 129th block, whose digest has no room in HashBlockGroup's array
  // of 128, so the size must be refused before any hashing.
  const std::string run(kBlockGroupBytes + 1, 'x');
  EXPECT_DEATH(HashBlockGroup(run, hash.get(), digest), "Check failed");
}

}  // namespace
}  // namespace payload

#ifndef PAYLOAD_FUZZ_TREE_REFERENCE_H_
#define PAYLOAD_FUZZ_TREE_REFERENCE_H_

// A naive tree hash for the fuzzers to compare with: one-shot SHA-256 calls
// and whole levels held as lists, nothing shared with the code under test.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace payload::reference {

inline std::string Sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(),
                 nullptr) != 1) {
    std::abort();
  }
  return std::string(reinterpret_cast<char*>(digest), length);
}

// The digests of the block_size-byte blocks of contents; one digest, of zero
// bytes, for empty contents.
inline std::vector<std::string> BlockDigests(std::string_view contents,
                                             size_t block_size) {
  std::vector<std::string> digests;
  size_t offset = 0;
  do {
    digests.push_back(Sha256(contents.substr(offset, block_size)));
    offset += block_size;
  } while (offset < contents.size());
  return digests;
}

// Hashes groups of branch_factor entries into parents until one is left;
// empty for a branch factor below 2 or no entries.
inline std::string Root(std::vector<std::string> level, int32_t branch_factor) {
  if (branch_factor < 2 || level.empty()) return std::string();
  const size_t group = static_cast<size_t>(branch_factor);
  while (level.size() > 1) {
    std::vector<std::string> parents;
    for (size_t start = 0; start < level.size(); start += group) {
      std::string joined;
      for (size_t i = start; i < level.size() && i < start + group; ++i) {
        joined += level[i];
      }
      parents.push_back(Sha256(joined));
    }
    level = std::move(parents);
  }
  return level.front();
}

}  // namespace payload::reference

#endif  // PAYLOAD_FUZZ_TREE_REFERENCE_H_

#ifndef PAYLOAD_TREEHASH_ROOT_HASH_H_
#define PAYLOAD_TREEHASH_ROOT_HASH_H_

#include <array>
#include <cstdint>

namespace payload {

// The root hash of a file's contents, as a tree hash gives it.
using RootHash = std::array<uint8_t, 32>;

}  // namespace payload

#endif  // PAYLOAD_TREEHASH_ROOT_HASH_H_

#ifndef PAYLOAD_TESTING_ROOT_HASHES_H_
#define PAYLOAD_TESTING_ROOT_HASHES_H_

#include <cstdint>

#include "treehash/root_hash.h"

namespace payload::fstest {

// A root hash told apart from others by its first byte, id, which orders
// them: for tests that need distinct hashes, not real ones.
inline RootHash NumberedHash(int id) {
  RootHash hash{};
  hash[0] = static_cast<uint8_t>(id);
  return hash;
}

}  // namespace payload::fstest

#endif  // PAYLOAD_TESTING_ROOT_HASHES_H_

#ifndef PAYLOAD_CHECK_MOVE_FINDER_H_
#define PAYLOAD_CHECK_MOVE_FINDER_H_

#include <cstdint>
#include <utility>
#include <vector>

#include "treehash/root_hash.h"

namespace payload {

// An entry gone from its path, or a file the manifest does not list, by
// its root hash.
struct HashedItem {
  uint32_t id;
  RootHash hash;
};

// Pairs each gone entry with the one unlisted file that holds its
// contents: only where exactly one gone entry and exactly one unlisted file
// have that root hash, for anything else would be a guess. Returns (entry
// id, file id) pairs in the order of the entry ids.
std::vector<std::pair<uint32_t, uint32_t>> FindMoves(
    std::vector<HashedItem> gone, std::vector<HashedItem> unlisted);

}  // namespace payload

#endif  // PAYLOAD_CHECK_MOVE_FINDER_H_

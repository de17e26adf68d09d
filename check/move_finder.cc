#include "check/move_finder.h"

#include <algorithm>

namespace payload {
namespace {

// Sorts items by hash and keeps those whose hash no other item has.
void KeepUniqueHashes(std::vector<HashedItem>* items) {
  std::sort(
      items->begin(), items->end(),
      [](const HashedItem& a, const HashedItem& b) { return a.hash < b.hash; });
  size_t kept = 0;
  for (size_t i = 0; i < items->size();) {
    size_t end = i + 1;
    while (end < items->size() && (*items)[end].hash == (*items)[i].hash) {
      ++end;
    }
    if (end == i + 1) (*items)[kept++] = (*items)[i];
    i = end;
  }
  items->resize(kept);
}

}  // namespace

std::vector<std::pair<uint32_t, uint32_t>> FindMoves(
    std::vector<HashedItem> gone, std::vector<HashedItem> unlisted) {
  std::vector<std::pair<uint32_t, uint32_t>> moves;
  if (gone.empty() || unlisted.empty()) return moves;
  KeepUniqueHashes(&gone);
  KeepUniqueHashes(&unlisted);
  // Both sorted by hash: one pass pairs the equal ones.
  for (size_t g = 0, u = 0; g < gone.size() && u < unlisted.size();) {
    if (gone[g].hash < unlisted[u].hash) {
      ++g;
    } else if (unlisted[u].hash < gone[g].hash) {
      ++u;
    } else {
      moves.emplace_back(gone[g].id, unlisted[u].id);
      ++g;
      ++u;
    }
  }
  std::sort(moves.begin(), moves.end());
  return moves;
}

}  // namespace payload

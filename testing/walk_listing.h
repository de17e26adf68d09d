#ifndef PAYLOAD_TESTING_WALK_LISTING_H_
#define PAYLOAD_TESTING_WALK_LISTING_H_

#include <cstdint>
#include <string>

#include "files/tree_walk.h"

namespace payload::fstest {

// The walked tree as its tests compare it: the path of every file in the
// walk's order, each ended by a NUL, then a NUL, then each directory not
// read fully ("." for the root), each ended by a NUL.
inline std::string WalkListing(const WalkedTree& tree) {
  std::string text;
  for (size_t i = 0; i < tree.file_count(); ++i) {
    tree.AppendFilePath(i, &text);
    text.push_back('\0');
  }
  text.push_back('\0');
  for (const uint32_t d : tree.incomplete_directories()) {
    const size_t start = text.size();
    tree.AppendDirectoryPath(d, &text);
    if (text.size() == start) text.push_back('.');
    text.push_back('\0');
  }
  return text;
}

}  // namespace payload::fstest

#endif  // PAYLOAD_TESTING_WALK_LISTING_H_

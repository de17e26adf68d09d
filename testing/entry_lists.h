#ifndef PAYLOAD_TESTING_ENTRY_LISTS_H_
#define PAYLOAD_TESTING_ENTRY_LISTS_H_

#include <string>
#include <utility>
#include <vector>

#include "manifest/manifest_entries.h"
#include "testing/root_hashes.h"

namespace payload::fstest {

// Entries as a test writes them: each path with the id of its NumberedHash.
using EntryList = std::vector<std::pair<std::string, int>>;

inline ManifestEntries Entries(const EntryList& list) {
  ManifestEntries entries;
  for (const auto& [path, hash] : list) entries.Add(path, NumberedHash(hash));
  return entries;
}

// A newer manifest's entries, held beside old_entries.
inline NewEntries NewBeside(const ManifestEntries& old_entries,
                            const EntryList& list) {
  NewEntries entries(old_entries);
  for (const auto& [path, hash] : list) entries.Add(path, NumberedHash(hash));
  return entries;
}

}  // namespace payload::fstest

#endif  // PAYLOAD_TESTING_ENTRY_LISTS_H_

// ReduceToRootHash over arbitrary lists and branch factors against a naive
// level-by-level reduction with one-shot SHA-256 calls.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/tree_reference.h"
#include "treehash/content_hash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const int32_t branch_factor =
      input.ConsumeBool() ? input.ConsumeIntegralInRange<int32_t>(-3, 260)
                          : input.ConsumeIntegral<int32_t>();
  // Long lists come from a short input: entry i is the entry pattern with
  // its index mixed in, so that equal entries are rare but possible.
  // Mostly short lists, which run fast; sometimes enough for three levels
  // at the branch factor the manifest uses.
  const size_t count = input.ConsumeBool()
                           ? input.ConsumeIntegralInRange<size_t>(0, 20000)
                           : input.ConsumeIntegralInRange<size_t>(0, 300);
  const bool repeat = input.ConsumeBool();
  std::vector<std::string> entries;
  while (input.remaining_bytes() > 0 && entries.size() < count / 4) {
    entries.push_back(input.ConsumeRandomLengthString(80));
  }
  std::string pattern = entries.empty() ? std::string(32, '\x5a') : entries[0];
  for (size_t i = entries.size(); i < count; ++i) {
    std::string entry = pattern;
    if (!repeat) entry.append(reinterpret_cast<const char*>(&i), sizeof i);
    entries.push_back(std::move(entry));
  }

  const payload::HashList list(entries.begin(), entries.end());
  const std::string got = payload::ReduceToRootHash(list, branch_factor);
  if (got != payload::reference::Root(entries, branch_factor)) {
    std::fprintf(stderr, "root differs: %zu entries, branch factor %d\n",
                 entries.size(), branch_factor);
    std::abort();
  }
  if (list != payload::HashList(entries.begin(), entries.end())) {
    std::fprintf(stderr, "the list was changed\n");
    std::abort();
  }
  return 0;
}

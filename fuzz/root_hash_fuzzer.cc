// ReduceToRootHash over arbitrary lists and branch factors against a naive
// level-by-level reduction with one-shot SHA-256 calls.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "treehash/content_hash.h"

namespace {

std::string Sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(),
                 nullptr) != 1) {
    std::abort();
  }
  return std::string(reinterpret_cast<char*>(digest), length);
}

std::string NaiveRoot(std::vector<std::string> level, int32_t branch_factor) {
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
    level.swap(parents);
  }
  return level.front();
}

}  // namespace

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
  if (got != NaiveRoot(entries, branch_factor)) {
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

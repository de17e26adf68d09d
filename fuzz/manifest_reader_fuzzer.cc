// Any bytes as a manifest: the reader either refuses them with one line, or
// every entry it accepts is a safe relative path, listed once, with a
// root hash whose text has the right shape, and the ManifestEntry form
// agrees. Whether it reads the text directly or not, it gives what the
// JSON parser alone gives.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/manifest_reader.h"
#include "manifest/manifest_writer.h"

namespace {

bool SafeRelativePath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  size_t start = 0;
  for (;;) {
    const size_t end = path.find('/', start);
    const std::string_view component = path.substr(start, end - start);
    if (component.empty() || component == "." || component == "..")
      return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool RootHashShape(std::string_view text) {
  if (text.size() != 43) return false;
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                    (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  payload::ManifestEntries entries;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const payload::Status error = payload::ParseManifest(text, &entries);
  payload::ManifestEntries parsed;
  const payload::Status parsed_error =
      payload::ParseManifestByJsonParser(text, &parsed);
  if (parsed_error.ok() != error.ok()) __builtin_trap();
  if (!error.ok()) {
    if (error.error().message.empty() ||
        error.error().message.find('\n') != std::string::npos ||
        error.error().message != parsed_error.error().message ||
        error.error().code != 0 || parsed_error.error().code != 0)
      __builtin_trap();
    return 0;
  }
  if (parsed.size() != entries.size()) __builtin_trap();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (parsed.path(i) != entries.path(i) ||
        parsed.root_hash(i) != entries.root_hash(i))
      __builtin_trap();
  }
  // The form with one value per entry holds the same entries.
  std::vector<payload::ManifestEntry> values;
  if (!payload::ParseManifest(text, &values).ok() ||
      values.size() != entries.size())
    __builtin_trap();
  std::set<std::string_view> seen;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string_view path = entries.path(i);
    const payload::RootHash& hash = entries.root_hash(i);
    const std::string hash_text = payload::EncodeRootHash(std::string_view(
        reinterpret_cast<const char*>(hash.data()), hash.size()));
    if (path.find('\0') != std::string_view::npos || !SafeRelativePath(path) ||
        !RootHashShape(hash_text) || !seen.insert(path).second ||
        values[i].path.bytes() != path || values[i].root_hash != hash_text)
      __builtin_trap();
  }
  return 0;
}

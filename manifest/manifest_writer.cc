#include "manifest/manifest_writer.h"

#include <cstdint>
#include <utility>

#include "base/utf8.h"
#include "crypto/secure_hash.h"
#include "json/json_renderer.h"
#include "logging/log.h"
#include "manifest/manifest_format.h"
#include "treehash/content_hash.h"

namespace payload {

// The manifest records the parameters the tree hash is computed with.
static_assert(static_cast<size_t>(kManifestBlockSize) == kContentBlockSize);
static_assert(kRootHashBytes == SecureHash::kDigestSize);
static_assert(kManifestBranchFactor == kHashBranchFactor);

namespace {

constexpr char kStandardAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafeAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Appends to *text the Base64 of bytes in the 64-character alphabet: four
// characters for every three bytes, two or three for a last group of one or
// two, then "=" up to four when padded.
void AppendBase64(std::string_view bytes, const char* alphabet, bool padded,
                  std::string* text) {
  const auto byte = [&](size_t i) -> uint32_t {
    return static_cast<unsigned char>(bytes[i]);
  };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    const char quad[4] = {alphabet[group >> 18], alphabet[(group >> 12) & 0x3F],
                          alphabet[(group >> 6) & 0x3F],
                          alphabet[group & 0x3F]};
    text->append(quad, 4);
  }
  const size_t rest = bytes.size() - i;
  if (rest == 0) return;
  const uint32_t group = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
  text->push_back(alphabet[group >> 18]);
  text->push_back(alphabet[(group >> 12) & 0x3F]);
  if (rest == 2) text->push_back(alphabet[(group >> 6) & 0x3F]);
  if (padded) text->append(3 - rest, '=');
}

std::string Base64(std::string_view bytes, const char* alphabet, bool padded) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  AppendBase64(bytes, alphabet, padded, &text);
  return text;
}

}  // namespace

std::string ToBase64Text(std::string_view bytes) {
  return Base64(bytes, kStandardAlphabet, true);
}

std::string EncodeRootHash(std::string_view root_hash) {
  return Base64(root_hash, kUrlSafeAlphabet, false);
}

std::unique_ptr<JsonDictionary> MakeFileEntry(const FsPath& relative_path,
                                              std::string_view root_hash) {
  auto entry = std::make_unique<JsonDictionary>();
  entry->PutString(kPathMember,
                   Utf8Text(NormalizeSeparators(relative_path, '/')));
  entry->PutString(kRootHashMember, EncodeRootHash(root_hash));
  return entry;
}

void AddFileEntry(JsonList* files, const FsPath& relative_path,
                  std::string_view root_hash) {
  files->AppendOwned(MakeFileEntry(relative_path, root_hash));
}

void AppendFileEntryText(std::string_view relative_path,
                         std::string_view root_hash, std::string* out) {
  // As MakeFileEntry rendered, without building it: members in key order, a
  // path cut at a NUL byte as a path value is, and one that is not valid
  // UTF-8 as the empty string.
  static_assert(kPathMember < kRootHashMember);
  relative_path = relative_path.substr(0, relative_path.find('\0'));
  out->push_back('{');
  AppendEscapedString(kPathMember, out);
  out->push_back(':');
  AppendEscapedString(
      IsValidUtf8(relative_path) ? relative_path : std::string_view(), out);
  out->push_back(',');
  AppendEscapedString(kRootHashMember, out);
  out->append(":\"");
  AppendBase64(root_hash, kUrlSafeAlphabet, false, out);
  out->append("\"}");
}

void ManifestTextAroundEntries(std::string* head, std::string* tail) {
  const std::string empty = RenderManifestText(std::make_unique<JsonList>());
  std::string empty_files = "\"";
  empty_files.append(kFilesMember).append("\":[]");
  const size_t at = empty.find(empty_files);
  CHECK_NE(at, std::string::npos);
  const size_t split = at + empty_files.size() - 1;
  head->assign(empty, 0, split);
  tail->assign(empty, split, std::string::npos);
}

std::string RenderManifestText(std::unique_ptr<JsonList> files) {
  JsonDictionary manifest;
  manifest.PutInteger(kBlockSizeMember, kManifestBlockSize);
  manifest.PutInteger(kHashBlockSizeMember, kManifestHashBlockSize);
  manifest.PutString(kFormatMember, kManifestFormat);
  manifest.PutMember(kFilesMember, std::move(files));
  std::string text;
  JsonRenderer::Render(manifest, &text);
  return text;
}

}  // namespace payload

#include "manifest/manifest_writer.h"

#include <cstdint>
#include <utility>

#include "json/json_renderer.h"
#include "manifest/text_codec.h"
#include "logging/log.h"

namespace payload {
namespace {

// The hashing parameters that every root hash of the manifest was made with.
constexpr int32_t kBlockSize = 4096;
constexpr int32_t kHashBlockSize = 4096;
constexpr std::string_view kFormat = "treehash";

}  // namespace

std::string EncodeRootHash(std::string_view root_hash) {
  std::string text = ToBase64Text(root_hash);
  text = ReplaceAnyOf(text, "=", "");
  text = ReplaceAnyOf(text, "/", "_");
  return ReplaceAnyOf(text, "+", "-");
}

std::unique_ptr<JsonDictionary> MakeFileEntry(const FsPath& relative_path,
                                              std::string_view root_hash) {
  auto entry = std::make_unique<JsonDictionary>();
  entry->PutString("path", Utf8Text(NormalizeSeparators(relative_path, '/')));
  entry->PutString("root_hash", EncodeRootHash(root_hash));
  return entry;
}

void AddFileEntry(JsonList* files, const FsPath& relative_path,
                  std::string_view root_hash) {
  files->AppendOwned(MakeFileEntry(relative_path, root_hash));
}

void AppendFileEntryText(const FsPath& relative_path,
                         std::string_view root_hash, std::string* out) {
  std::string text;
  JsonRenderer::Render(*MakeFileEntry(relative_path, root_hash), &text);
  out->append(text);
}

void ManifestTextAroundEntries(std::string* head, std::string* tail) {
  const std::string empty = RenderManifestText(std::make_unique<JsonList>());
  constexpr std::string_view kEmptyFiles = "\"files\":[]";
  const size_t at = empty.find(kEmptyFiles);
  CHECK_NE(at, std::string::npos);
  const size_t split = at + kEmptyFiles.size() - 1;
  head->assign(empty, 0, split);
  tail->assign(empty, split, std::string::npos);
}

std::string RenderManifestText(std::unique_ptr<JsonList> files) {
  JsonDictionary manifest;
  manifest.PutInteger("block_size", kBlockSize);
  manifest.PutInteger("hash_block_size", kHashBlockSize);
  manifest.PutString("format", kFormat);
  manifest.PutMember("files", std::move(files));
  std::string text;
  JsonRenderer::Render(manifest, &text);
  return text;
}

}  // namespace payload

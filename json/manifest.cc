#include "json/manifest.h"

#include <cstdint>
#include <utility>

#include "json/json_renderer.h"
#include "json/text_codec.h"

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

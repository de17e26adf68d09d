#ifndef PAYLOAD_MANIFEST_MANIFEST_FORMAT_H_
#define PAYLOAD_MANIFEST_MANIFEST_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace payload {

// The name of the manifest in the directory it describes.
inline constexpr std::string_view kManifestName = "payload.json";

// The hashing parameters that every root hash of a manifest is made with:
// content blocks and hash blocks of 4096 bytes, and the value of "format".
inline constexpr int32_t kManifestBlockSize = 4096;
inline constexpr int32_t kManifestHashBlockSize = 4096;
inline constexpr std::string_view kManifestFormat = "treehash";

// A root hash is one SHA-256 digest.
inline constexpr size_t kRootHashBytes = 32;
// Digests hashed together at each level of the tree: as many as one hash
// block holds.
inline constexpr int32_t kManifestBranchFactor =
    kManifestHashBlockSize / static_cast<int32_t>(kRootHashBytes);
// The text of a root hash: URL-safe Base64 of its bytes, without padding.
inline constexpr size_t kRootHashTextLength = (kRootHashBytes * 4 + 2) / 3;
static_assert(kManifestBranchFactor == 128 && kRootHashTextLength == 43);

// The members of the top-level object, in the order the text gives them.
inline constexpr std::string_view kBlockSizeMember = "block_size";
inline constexpr std::string_view kFilesMember = "files";
inline constexpr std::string_view kFormatMember = "format";
inline constexpr std::string_view kHashBlockSizeMember = "hash_block_size";
// The members of a file entry, in the order the text gives them.
inline constexpr std::string_view kPathMember = "path";
inline constexpr std::string_view kRootHashMember = "root_hash";

}  // namespace payload

#endif  // PAYLOAD_MANIFEST_MANIFEST_FORMAT_H_

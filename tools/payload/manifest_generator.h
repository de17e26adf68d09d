#ifndef PAYLOAD_TOOLS_PAYLOAD_MANIFEST_GENERATOR_H_
#define PAYLOAD_TOOLS_PAYLOAD_MANIFEST_GENERATOR_H_

#include "files/fs_path.h"

namespace payload {

// Walks every file below root, hashes each one and writes the manifest to
// output_path. Files that cannot be read or recorded are reported and left
// out. Returns true only when the manifest was written completely; when
// memory runs out, says so in one line and leaves output_path as it was.
[[nodiscard]] bool BuildManifest(const FsPath& output_path, const FsPath& root);

}  // namespace payload

#endif  // PAYLOAD_TOOLS_PAYLOAD_MANIFEST_GENERATOR_H_

#ifndef PAYLOAD_TOOLS_PAYLOAD_MANIFEST_GENERATOR_H_
#define PAYLOAD_TOOLS_PAYLOAD_MANIFEST_GENERATOR_H_

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "files/fs_path.h"
#include "json/json_value.h"

namespace payload {

// Walks every file below root, hashes each one and writes the manifest to
// output_path. Files that cannot be read or recorded are reported and left
// out. Returns true only when the manifest was written completely.
[[nodiscard]] bool BuildManifest(const FsPath& output_path, const FsPath& root);

// Renders the manifest around the files list (taken over) and writes it to
// output_path. Returns false, after an ERROR message, when the text was not
// written completely.
[[nodiscard]] bool WriteManifest(std::unique_ptr<JsonList> files,
                                 const FsPath& output_path);

// Writes the manifest text to output_path. Returns false, after an ERROR
// message, when it was not written completely.
[[nodiscard]] bool WriteManifestText(const std::string& text,
                                     const FsPath& output_path);

// WriteManifestText of the pieces written one after another, as if joined,
// to output_path relative to the directory open as base_fd (AT_FDCWD for the
// current directory). Returns false, after an ERROR message, when they were
// not all written.
[[nodiscard]] bool WriteManifestPieces(std::span<const std::string_view> pieces,
                                       int base_fd, const FsPath& output_path);

}  // namespace payload

#endif  // PAYLOAD_TOOLS_PAYLOAD_MANIFEST_GENERATOR_H_

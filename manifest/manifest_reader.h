#ifndef PAYLOAD_MANIFEST_MANIFEST_READER_H_
#define PAYLOAD_MANIFEST_MANIFEST_READER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "files/file_io.h"
#include "files/fs_path.h"

namespace payload {

// One file the manifest lists.
struct ManifestEntry {
  // Relative, "/"-separated, never empty, absolute, or holding a NUL, an
  // empty, "." or ".." component.
  FsPath path;
  // 43 characters from A-Z, a-z, 0-9, "-" and "_".
  std::string root_hash;
};

// The largest manifest ReadManifest accepts, in bytes: room for millions of
// entries, yet a bound on what a hostile file can make the reader hold. It
// is the only bound on strings, as payload records paths of any length.
inline constexpr uint64_t kMaxManifestBytes = uint64_t{1} << 30;
// The longest number ReadManifest hands to the parser.
inline constexpr uint64_t kMaxManifestTokenBytes = 4096;

// Parses manifest text as it goes, checking every member and stopping at
// the first problem, so that neither garbage nor deep nesting is read
// further than needed. Fills *entries in the manifest's order. Returns
// false with a one-line reason in *error (entries then unspecified) when the
// text is not valid JSON, a member is missing, unknown, repeated or has
// another value than the format allows, or a path is unsafe or listed twice.
// The parser takes a NUL byte for the end of the text; ReadManifest refuses
// a file holding one.
[[nodiscard]] bool ParseManifest(std::string_view text,
                                 std::vector<ManifestEntry>* entries,
                                 std::string* error);

// ParseManifest of the contents of file, read in pieces and refused unread
// when larger than kMaxManifestBytes; reading stops at a number longer than
// kMaxManifestTokenBytes or a NUL byte. Returns false with a one-line reason
// in *error, also when a read fails.
[[nodiscard]] bool ReadManifest(ReadableFile& file,
                                std::vector<ManifestEntry>* entries,
                                std::string* error);

}  // namespace payload

#endif  // PAYLOAD_MANIFEST_MANIFEST_READER_H_

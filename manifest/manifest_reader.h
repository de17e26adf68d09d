#ifndef PAYLOAD_MANIFEST_MANIFEST_READER_H_
#define PAYLOAD_MANIFEST_MANIFEST_READER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "files/fs_path.h"
#include "files/readable_file.h"
#include "manifest/manifest_entries.h"
#include "treehash/root_hash.h"

namespace payload {

// One file the manifest lists, as a value of its own: for callers of the
// ManifestEntry forms of ParseManifest and ReadManifest.
struct ManifestEntry {
  // Relative, "/"-separated, never empty, absolute, or holding a NUL, an
  // empty, "." or ".." component.
  FsPath path;
  // EncodeRootHash of the recorded root hash: 43 characters from A-Z, a-z,
  // 0-9, "-" and "_".
  std::string root_hash;
};

// The largest manifest ReadManifest accepts, in bytes: room for millions of
// entries, yet a bound on what a hostile file can make the reader hold. It
// is the only bound on strings, as payload records paths of any length.
inline constexpr uint64_t kMaxManifestBytes = uint64_t{1} << 30;
// The longest number ReadManifest hands to the parser.
inline constexpr uint64_t kMaxManifestTokenBytes = 4096;
// The most whitespace ReadManifest hands to the parser between two strings
// or numbers, which the parser holds until the next one: far more than any
// layout puts there.
inline constexpr uint64_t kMaxManifestBlankBytes = uint64_t{1} << 20;

// Parses manifest text as it goes, checking every member and stopping at
// the first problem, so that neither garbage nor deep nesting is read
// further than needed. Fills *entries in the manifest's order. Returns
// ok, or an Error with a one-line reason and code 0 (entries then
// unspecified) when the text is not valid JSON, a member is missing,
// unknown, repeated or has another value than the format allows, a root
// hash is not the text EncodeRootHash gives for 32 bytes, a path is unsafe
// or listed twice, or the entries do not fit in memory. The parser takes a
// NUL byte for the end of the text; ReadManifest refuses a file holding one.
[[nodiscard]] Status ParseManifest(std::string_view text,
                                   ManifestEntries* entries);

// ParseManifest by the general JSON parser alone. ParseManifest reads a
// text laid out exactly as payload writes it more directly, with the same
// result: this is what that must agree with.
[[nodiscard]] Status ParseManifestByJsonParser(std::string_view text,
                                               ManifestEntries* entries);

// ParseManifest of the contents of file, read in pieces and refused unread
// when larger than kMaxManifestBytes; reading stops at a number longer than
// kMaxManifestTokenBytes, more whitespace in a row than
// kMaxManifestBlankBytes, or a NUL byte. A path, however long, is held
// about once while it is read (twice at most as it is added), the text of
// one no more than a piece at a time. Returns ok, or an Error with a
// one-line reason: as ParseManifest's, or, when a read fails, "read error:
// <strerror>" with the read's errno as its code.
[[nodiscard]] Status ReadManifest(ReadableFile& file,
                                  ManifestEntryStore* entries);

// ParseManifest of what descriptor fd gives up to its end (a pipe, say),
// read once from its current position with the bounds of ReadManifest.
// The text is checked as it arrives, so that bytes no manifest can begin
// or go on with end the reading; of a text in payload's own layout, all
// that is read is held until it is parsed (up to a path longer than a
// mebibyte), else only the entries are.
// When text is not null, it is replaced with every byte read. Returns
// ok, or an Error as ReadManifest's.
[[nodiscard]] Status ReadManifestStream(int fd, std::string* text,
                                        ManifestEntryStore* entries);

// ParseManifest and ReadManifest with one ManifestEntry value per entry,
// which costs more memory per entry than ManifestEntries; the same results.
[[nodiscard]] Status ParseManifest(std::string_view text,
                                   std::vector<ManifestEntry>* entries);
[[nodiscard]] Status ReadManifest(ReadableFile& file,
                                  std::vector<ManifestEntry>* entries);

}  // namespace payload

#endif  // PAYLOAD_MANIFEST_MANIFEST_READER_H_

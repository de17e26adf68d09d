#ifndef PAYLOAD_MANIFEST_MANIFEST_READER_H_
#define PAYLOAD_MANIFEST_MANIFEST_READER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_buffer.h"
#include "base/error.h"
#include "files/file_io.h"
#include "files/fs_path.h"
#include "treehash/root_hash.h"

namespace payload {

// The files a manifest lists, in its order, held compactly: per run of
// entries, the bytes of their paths side by side in one buffer and, per
// entry, where its path ends and its root hash as raw bytes. Runs are
// filled one after another, so growing never copies what is held, and a
// run's buffer grows as ByteBuffer does, so that a path of any length costs
// little more than its length.
class ManifestEntries {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The path of entry index (below size()). As ReadManifest gives it:
  // relative, "/"-separated, never empty, absolute, or holding a NUL, an
  // empty, "." or ".." component.
  std::string_view path(size_t index) const {
    const Run& run = runs_[index / kRunEntries];
    const size_t k = index % kRunEntries;
    const uint32_t begin = k == 0 ? 0 : run.slots[k - 1].path_end;
    return run.paths.view().substr(begin, run.slots[k].path_end - begin);
  }
  // The root hash that entry index (below size()) records.
  const RootHash& root_hash(size_t index) const {
    return runs_[index / kRunEntries].slots[index % kRunEntries].root_hash;
  }

  // Appends an entry; throws std::bad_alloc when memory runs out and
  // std::length_error when its run cannot hold the path.
  void Add(std::string_view path, const RootHash& root_hash);
  // Removes every entry.
  void Clear();
  // Gives back the room that growing left unused.
  void ShrinkToFit();

 private:
  static constexpr size_t kRunEntries = 4096;
  struct Slot {
    uint32_t path_end;
    RootHash root_hash;
  };
  struct Run {
    std::unique_ptr<Slot[]> slots;
    ByteBuffer paths;
  };
  std::vector<Run> runs_;
  size_t size_ = 0;
};

// Somewhere else than ManifestEntries for a manifest's entries, for a
// caller that holds them its own way: the reader adds them in the
// manifest's order and reads the paths back to find one listed twice.
class ManifestEntryStore {
 public:
  virtual ~ManifestEntryStore() = default;
  // The entries added since the last Clear.
  virtual size_t size() const = 0;
  // The path of entry index (below size()), as added.
  virtual std::string_view path(size_t index) const = 0;
  // Appends an entry; throws std::bad_alloc when memory runs out.
  virtual void Add(std::string_view path, const RootHash& root_hash) = 0;
  // Removes every entry.
  virtual void Clear() = 0;
  // Gives back the room that growing left unused.
  virtual void ShrinkToFit() = 0;
};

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
// nullopt, or an Error with a one-line reason and code 0 (entries then
// unspecified) when the text is not valid JSON, a member is missing,
// unknown, repeated or has another value than the format allows, a root
// hash is not the text EncodeRootHash gives for 32 bytes, a path is unsafe
// or listed twice, or the entries do not fit in memory. The parser takes a
// NUL byte for the end of the text; ReadManifest refuses a file holding one.
[[nodiscard]] std::optional<Error> ParseManifest(std::string_view text,
                                                 ManifestEntries* entries);

// ParseManifest by the general JSON parser alone. ParseManifest reads a
// text laid out exactly as payload writes it more directly, with the same
// result: this is what that must agree with.
[[nodiscard]] std::optional<Error> ParseManifestByJsonParser(
    std::string_view text, ManifestEntries* entries);

// ParseManifest of the contents of file, read in pieces and refused unread
// when larger than kMaxManifestBytes; reading stops at a number longer than
// kMaxManifestTokenBytes, more whitespace in a row than
// kMaxManifestBlankBytes, or a NUL byte. A path, however long, is held
// about once while it is read (twice at most as it is added), the text of
// one no more than a piece at a time. Returns nullopt, or an Error with a
// one-line reason: as ParseManifest's, or, when a read fails, "read error:
// <strerror>" with the read's errno as its code.
[[nodiscard]] std::optional<Error> ReadManifest(ReadableFile& file,
                                                ManifestEntries* entries);

// ParseManifest of what descriptor fd gives up to its end (a pipe, say),
// read once from its current position with the bounds of ReadManifest.
// The text is checked as it arrives, so that bytes no manifest can begin
// or go on with end the reading; of a text in payload's own layout, all
// that is read is held until it is parsed (up to a path longer than a
// mebibyte), else only the entries are.
// When text is not null, it is replaced with every byte read. Returns
// nullopt, or an Error as ReadManifest's.
[[nodiscard]] std::optional<Error> ReadManifestStream(int fd, std::string* text,
                                                      ManifestEntries* entries);

// ReadManifest into a store of the caller's; the same results.
[[nodiscard]] std::optional<Error> ReadManifest(ReadableFile& file,
                                                ManifestEntryStore* entries);

// ParseManifest and ReadManifest with one ManifestEntry value per entry,
// which costs more memory per entry than ManifestEntries; the same results.
[[nodiscard]] std::optional<Error> ParseManifest(
    std::string_view text, std::vector<ManifestEntry>* entries);
[[nodiscard]] std::optional<Error> ReadManifest(
    ReadableFile& file, std::vector<ManifestEntry>* entries);

}  // namespace payload

#endif  // PAYLOAD_MANIFEST_MANIFEST_READER_H_

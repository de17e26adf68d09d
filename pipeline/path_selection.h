#ifndef PAYLOAD_PIPELINE_PATH_SELECTION_H_
#define PAYLOAD_PIPELINE_PATH_SELECTION_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/secure_hash.h"
#include "files/fs_path.h"

namespace payload {

// Part `part` (1 to parts) of a tree's paths, for a check spread over
// several runs: a path's part depends on its bytes alone (SubsetPartOf),
// so that each path is in exactly one part and keeps it as others come
// and go. parts 0: no subset asked for; 0 or 1: the whole tree.
struct Subset {
  uint32_t part = 0;
  uint32_t parts = 0;
  bool whole() const { return parts <= 1; }
};

// The part (1 to parts, parts > 0) of path: 1 plus the first 8 bytes of
// the SHA-256 digest of its bytes, read as a big-endian number, modulo
// parts; the same on every machine and in every version. hash must be in a
// fresh state, and is again afterwards.
uint32_t SubsetPartOf(std::string_view path, uint32_t parts, SecureHash* hash);

// Tells which paths a Subset holds. Used by one thread.
class SubsetCursor {
 public:
  // Aborts when libcrypto cannot supply SHA-256, which hashing the files
  // needs as well.
  explicit SubsetCursor(const Subset& subset);
  // True when path is in the part (always for the whole tree).
  bool Holds(std::string_view path);

 private:
  const Subset subset_;
  std::unique_ptr<SecureHash> hash_;
};

// For each of count paths, 1 when it lies in subset's part, 0 when not:
// path(k) gives path k, and is called for each k once, from up to workers
// threads at once, each taking runs of consecutive k in turn. Throws
// std::bad_alloc when memory runs out.
std::vector<uint8_t> SubsetMembers(
    const Subset& subset, size_t count, unsigned workers,
    const std::function<std::string_view(size_t)>& path);

// The PATHs a check is limited to ("/"-separated, below the root; "."
// holds every path), sorted once into the stretches of byte order they
// select, so that paths taken in byte order meet all of them in one merge:
// the cost grows with their number plus the paths'. A path is selected
// when it is at or below one of them: the PATH itself, or a path that
// begins with it and "/". Not changed once made; each cursor and finder
// is used by one thread.
class PathSelection {
 public:
  // Every path is selected when paths is empty.
  explicit PathSelection(std::vector<FsPath> paths);
  PathSelection(const PathSelection&) = delete;
  PathSelection& operator=(const PathSelection&) = delete;

  // True when one of the PATHs is at or below path (every one when path is
  // "."): a directory of that path may hold what it selects.
  bool HasAtOrBelow(std::string_view path) const;

  // Tells which paths are selected.
  class Cursor {
   public:
    explicit Cursor(const PathSelection& selection) : selection_(selection) {}
    // True when path is selected. Asked in byte order, a call costs the
    // stretches passed since the last; asked out of order, a binary
    // search.
    bool Selects(std::string_view path);

   private:
    const PathSelection& selection_;
    // The first stretch not wholly before the last path asked.
    size_t next_ = 0;
  };

  // Tells which PATHs name something: those at or above a path it is
  // shown, list by list, each list in byte order.
  class Finder {
   public:
    explicit Finder(const PathSelection& selection);
    // The next path of the list, not before the one shown last.
    void See(std::string_view path);
    // Starts another list.
    void Restart() { next_ = 0; }
    // Counts as met the PATHs at or below path, as HasAtOrBelow tells them.
    void SeeAbove(std::string_view path);
    // True when every PATH is met.
    bool AllMet() const { return met_count_ == met_.size(); }
    // The PATHs not met, in the order given, each as often as given.
    std::vector<FsPath> Unmet() const;

   private:
    void Meet(uint32_t index);

    const PathSelection& selection_;
    std::vector<bool> met_;
    size_t met_count_ = 0;
    // The next of selection_.bounds_ that no path shown reached.
    size_t next_ = 0;
  };

 private:
  // The paths in [begin, end) of byte order.
  struct Stretch {
    std::string begin;
    std::string end;
  };
  // A stretch that one PATH selects, by its index in paths_.
  struct Bound {
    Stretch stretch;
    uint32_t index;
  };

  // The first of order_ not before bound.
  size_t FirstNotBefore(std::string_view bound) const;
  // The PATHs at or below path (not "."), as two ranges of order_: path
  // itself, and those below it.
  std::array<std::pair<size_t, size_t>, 2> AtOrBelow(
      std::string_view path) const;

  const std::vector<FsPath> paths_;
  // True when every path is selected: no PATHs, or ".".
  bool selects_all_ = false;
  // The indices of the PATHs "." and of the others in byte order.
  std::vector<uint32_t> whole_;
  std::vector<uint32_t> order_;
  // Two per PATH but ".", by their begin.
  std::vector<Bound> bounds_;
  // Their union: disjoint, in byte order.
  std::vector<Stretch> stretches_;
};

}  // namespace payload

#endif  // PAYLOAD_PIPELINE_PATH_SELECTION_H_

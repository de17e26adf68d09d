/*
 * Decides which paths a run covers, by hash part or by a list of PATHs. A subset hashes a path and
 * compares its part number. A PathSelection turns each PATH into half-open ranges of byte order
 * once, in its constructor; cursors and finders then walk those sorted ranges beside paths that
 * arrive in the same order. The merged ranges answer whether a path is selected, while the
 * unmerged ones still know which PATH they came from.
 */
#include "pipeline/path_selection.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "logging/log.h"
#include "treehash/hash_engine.h"

namespace payload {

uint32_t SubsetPartOf(std::string_view path, uint32_t parts, SecureHash* hash) {
  uint8_t digest[SecureHash::kDigestSize];
  hash->AddBytes(path.data(), path.size());
  hash->FinishInto(digest);
  uint64_t value = 0;
  // The first digest byte ends up highest. The remainder lies in 0 to parts - 1, hence the 1 added
  // below; parts of 0 would divide by zero.
  for (size_t i = 0; i < 8; ++i) value = value << 8 | digest[i];
  return static_cast<uint32_t>(value % parts) + 1;
}

// For the whole tree hash_ stays null, so Holds must test whole() before using it.
SubsetCursor::SubsetCursor(const Subset& subset) : subset_(subset) {
  if (subset_.whole()) return;
  Result<std::unique_ptr<SecureHash>> hash = SecureHash::Create();
  CHECK(hash.ok()) << "no SHA-256 to tell the parts apart: "
                   << hash.error().message;
  hash_ = std::move(*hash);
}

bool SubsetCursor::Holds(std::string_view path) {
  if (subset_.whole()) return true;
  return SubsetPartOf(path, subset_.parts, hash_.get()) == subset_.part;
}

std::vector<uint8_t> SubsetMembers(
    const Subset& subset, size_t count, unsigned workers,
    const std::function<std::string_view(size_t)>& path) {
  // Bytes rather than vector<bool>, whose packed bits could not be written from several threads at
  // once. For the whole tree the ones stand and path is not called.
  std::vector<uint8_t> members(count, 1);
  if (subset.whole()) return members;
  // Each run has a hash of its own.
  ParallelForRuns(count, 4096, workers, [&](size_t begin, size_t end) {
    SubsetCursor in_part(subset);
    for (size_t k = begin; k < end; ++k) {
      members[k] = in_part.Holds(path(k)) ? 1 : 0;
    }
  });
  return members;
}

// selects_all_ reads the member paths_, which is declared, and so initialized, before it.
PathSelection::PathSelection(std::vector<FsPath> paths)
    : paths_(std::move(paths)), selects_all_(paths_.empty()) {
  for (uint32_t i = 0; i < paths_.size(); ++i) {
    const std::string& top = paths_[i].bytes();
    if (top == ".") {
      selects_all_ = true;
      whole_.push_back(i);
      continue;
    }
    order_.push_back(i);
    // top alone is [top, top + "\0"); what begins with top + "/" is
    // [top + "/", top + "0"), "0" following "/". Between the two lie
    // names such as top + "-x" and top + ".x", which top does not select.
    bounds_.push_back({{top, top + '\0'}, i});
    bounds_.push_back({{top + '/', top + '0'}, i});
  }
  std::sort(order_.begin(), order_.end(), [&](uint32_t a, uint32_t b) {
    return paths_[a].bytes() < paths_[b].bytes();
  });
  std::sort(bounds_.begin(), bounds_.end(), [](const Bound& a, const Bound& b) {
    return a.stretch.begin < b.stretch.begin;
  });
  // Joins stretches that overlap or touch. For "a" and "a/b" the ranges of "a/b" fall inside
  // ["a/", "a0"), and the max keeps the end at "a0" instead of pulling it back. Begins and ends
  // then both ascend, which the binary search in Selects needs.
  for (const Bound& bound : bounds_) {
    if (!stretches_.empty() && bound.stretch.begin <= stretches_.back().end) {
      stretches_.back().end =
          std::max(stretches_.back().end, bound.stretch.end);
    } else {
      stretches_.push_back(bound.stretch);
    }
  }
}

size_t PathSelection::FirstNotBefore(std::string_view bound) const {
  return static_cast<size_t>(std::partition_point(order_.begin(), order_.end(),
                                                  [&](uint32_t i) {
                                                    return paths_[i].bytes() <
                                                           bound;
                                                  }) -
                             order_.begin());
}

// With "a", "a-b", "a/b" in order_, path "a" gives [0, 1) and [2, 3), passing over "a-b". Repeated
// PATHs sit side by side, so a range takes in each copy.
std::array<std::pair<size_t, size_t>, 2> PathSelection::AtOrBelow(
    std::string_view path) const {
  const std::string top(path);
  // As for the bounds: top itself, and what begins with top + "/".
  return {{{FirstNotBefore(top), FirstNotBefore(top + '\0')},
           {FirstNotBefore(top + '/'), FirstNotBefore(top + '0')}}};
}

bool PathSelection::HasAtOrBelow(std::string_view path) const {
  // Needs its own case, as no PATH is stored with a "./" prefix.
  if (path == ".") return !paths_.empty();
  for (const auto& [begin, end] : AtOrBelow(path)) {
    if (begin < end) return true;
  }
  return false;
}

bool PathSelection::Cursor::Selects(std::string_view path) {
  if (selection_.selects_all_) return true;
  const std::vector<Stretch>& stretches = selection_.stretches_;
  // Every stretch before next_ ended at or before the last path asked.
  if (next_ > 0 && path < stretches[next_ - 1].end) {
    next_ = static_cast<size_t>(
        std::partition_point(
            stretches.begin(), stretches.end(),
            [&](const Stretch& stretch) { return stretch.end <= path; }) -
        stretches.begin());
  }
  while (next_ < stretches.size() && stretches[next_].end <= path) ++next_;
  // A path in a gap fails here: after "a" alone, "a-b" moves next_ to ["a/", "a0"), which begins
  // later.
  return next_ < stretches.size() && stretches[next_].begin <= path;
}

PathSelection::Finder::Finder(const PathSelection& selection)
    : selection_(selection), met_(selection.paths_.size(), false) {}

void PathSelection::Finder::Meet(uint32_t index) {
  // Counting each index once keeps met_count_ equal to the flags set, which AllMet relies on.
  if (met_[index]) return;
  met_[index] = true;
  ++met_count_;
}

// Walks bounds_, not the merged stretches_, since overlapping PATHs must each be met. A bound is
// passed for good even if path is beyond its end, which is right only while paths ascend; Restart
// rewinds next_ but keeps what was met.
void PathSelection::Finder::See(std::string_view path) {
  for (const uint32_t index : selection_.whole_) Meet(index);
  const std::vector<Bound>& bounds = selection_.bounds_;
  // A stretch is met when the first path shown at or after its begin lies
  // before its end.
  for (; next_ < bounds.size() && bounds[next_].stretch.begin <= path;
       ++next_) {
    if (path < bounds[next_].stretch.end) Meet(bounds[next_].index);
  }
}

// Leaves next_ alone, so it can come between calls of See. A PATH "." is met here only by path
// ".", being absent from order_.
void PathSelection::Finder::SeeAbove(std::string_view path) {
  if (path == ".") {
    for (uint32_t i = 0; i < met_.size(); ++i) Meet(i);
    return;
  }
  for (const auto& [begin, end] : selection_.AtOrBelow(path)) {
    for (size_t k = begin; k < end; ++k) Meet(selection_.order_[k]);
  }
}

std::vector<FsPath> PathSelection::Finder::Unmet() const {
  std::vector<FsPath> unmet;
  for (size_t i = 0; i < met_.size(); ++i) {
    if (!met_[i]) unmet.push_back(selection_.paths_[i]);
  }
  return unmet;
}

}  // namespace payload

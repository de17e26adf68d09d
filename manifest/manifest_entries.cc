/*
 * Fills the two entry stores and looks up what they hold. ManifestEntries appends each path to the
 * last run's buffer and records in a slot where it ends. NewEntries merges what is added against
 * OLD in path order: a cursor moves only forward until Clear, and where_ tells, per entry, which
 * store answers for it.
 */
#include "manifest/manifest_entries.h"

#include <memory>
#include <stdexcept>

#include "logging/log.h"

namespace payload {

void ManifestEntries::Add(std::string_view path, const RootHash& root_hash) {
  const size_t k = size_ % kRunEntries;
  if (k == 0) {
    // A full run keeps its paths in exactly the room they take.
    if (!runs_.empty()) runs_.back().paths.ShrinkToFit();
    runs_.push_back({std::make_unique_for_overwrite<Slot[]>(kRunEntries), {}});
  }
  Run& run = runs_.back();
  // Subtracting, rather than adding the two sizes, keeps the test from wrapping; it also keeps
  // every path_end within 32 bits.
  if (path.size() > UINT32_MAX - run.paths.size()) {
    throw std::length_error("manifest path run");
  }
  run.paths.Append(path);
  // This end is also the next path's start: "a" then "b/c" record 1 and 4, so entry 1 is the 3
  // bytes from offset 1.
  run.slots[k] = {static_cast<uint32_t>(run.paths.size()), root_hash};
  ++size_;
}

void ManifestEntries::Clear() {
  runs_.clear();
  size_ = 0;
}

void ManifestEntries::ShrinkToFit() {
  if (!runs_.empty()) runs_.back().paths.ShrinkToFit();
  runs_.shrink_to_fit();
}

NewEntries::NewEntries(const ManifestEntries& old_entries)
    : old_(old_entries), old_order_(PathOrder(old_entries)) {}

std::string_view NewEntries::path(size_t index) const {
  const uint32_t where = where_[index];
  return where & kInOld ? old_.path(where & ~kInOld) : own_.path(where);
}

const RootHash& NewEntries::root_hash(size_t index) const {
  const uint32_t where = where_[index];
  return where & kInOld ? old_.root_hash(where & ~kInOld)
                        : own_.root_hash(where);
}

void NewEntries::Add(std::string_view path, const RootHash& root_hash) {
  const size_t n = old_.size();
  const auto old_at = [&](size_t k) -> size_t {
    return old_order_.empty() ? k : old_order_[k];
  };
  while (cursor_ < n && old_.path(old_at(cursor_)) < path) ++cursor_;
  if (cursor_ < n) {
    const size_t old_index = old_at(cursor_);
    // An index of 2^31 or more would run into the mark bit, so such an entry is copied into own_
    // instead.
    if (old_index < kInOld && old_.path(old_index) == path &&
        old_.root_hash(old_index) == root_hash) {
      where_.push_back(kInOld | static_cast<uint32_t>(old_index));
      ++cursor_;
      ++shared_;
      return;
    }
  }
  CHECK_LT(own_.size(), size_t{kInOld});
  own_.Add(path, root_hash);
  where_.push_back(static_cast<uint32_t>(own_.size() - 1));
}

void NewEntries::Clear() {
  cursor_ = 0;
  own_.Clear();
  where_.clear();
  shared_ = 0;
}

void NewEntries::Take(ManifestEntries&& entries) {
  Clear();
  for (size_t i = 0; i < entries.size(); ++i) {
    Add(entries.path(i), entries.root_hash(i));
  }
  // Add reads views into entries, so they are emptied only after the loop.
  entries.Clear();
}

}  // namespace payload

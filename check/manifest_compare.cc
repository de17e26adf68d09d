#include "check/manifest_compare.h"

#include <functional>
#include <string>
#include <utility>

#include "check/reconciler.h"
#include "logging/log.h"
#include "pipeline/path_selection.h"
#include "pipeline/tree_pipeline.h"

namespace payload {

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

ComparedEntries CompareEntries(const EntriesToCompare& entries,
                               ReportSink* sink) {
  const NewEntries& files = entries.new_entries;
  ReconcileOptions reconcile;
  reconcile.paths = entries.paths;
  reconcile.ignore_missing = entries.ignore_missing;
  Reconciler reconciler(entries.old_entries, std::move(reconcile), sink);
  // NEW's entries are the tree's files, told in path order as a walk
  // tells them.
  const std::vector<uint32_t> order = PathOrder(files);
  const PathSelection selection(entries.paths);
  PathSelection::Cursor selected(selection);
  TreeFileResult result;
  for (size_t k = 0; k < files.size(); ++k) {
    const uint32_t file = order.empty() ? static_cast<uint32_t>(k) : order[k];
    result.file = file;
    result.path = files.path(file);
    result.outcome = selected.Selects(result.path) ? FileOutcome::kHashed
                                                   : FileOutcome::kOutside;
    result.hash = files.root_hash(file);
    reconciler.Take(result);
  }
  const std::function<std::string(uint32_t)> path_of = [&](uint32_t file) {
    return std::string(files.path(file));
  };
  reconciler.Finish(path_of);
  return {reconciler.counts(), reconciler.CheckedNothing()};
}

std::vector<FsPath> PathsInNeither(const EntriesToCompare& entries) {
  const PathSelection selection(entries.paths);
  PathSelection::Finder finder(selection);
  ShowEntries(entries.old_entries, &finder);
  ShowEntries(entries.new_entries, &finder);
  return finder.Unmet();
}

}  // namespace payload

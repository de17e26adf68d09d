#include "check/manifest_compare.h"

#include <functional>
#include <string>
#include <utility>

#include "check/reconciler.h"
#include "pipeline/path_selection.h"
#include "pipeline/tree_pipeline.h"

namespace payload {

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

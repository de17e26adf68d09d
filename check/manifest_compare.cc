#include "check/manifest_compare.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <utility>

#include "check/manifest_source.h"
#include "check/reconciler.h"
#include "pipeline/path_selection.h"
#include "pipeline/tree_pipeline.h"

namespace payload {
namespace {

// The manifest of one side, opened (and with keys, read and checked)
// before anything is compared.
struct Side {
  std::optional<ManifestSource> source;
  Status status;

  // Opens the manifest by its name, or keeps why not.
  void Open() { status = source->OpenNamed(); }
  // Once opened: reads its entries into *entries, or keeps why not.
  void Load(ManifestEntryStore* entries) {
    if (status.ok()) status = source->Opened();
    if (status.ok()) status = source->Read(entries);
  }
};

// The identity of the stream a manifest's name names, by its status alone:
// opening a FIFO a second time would wait for a writer that may be gone.
// None for a regular file, or when the name gives no status.
std::optional<FileIdentity> StreamNamed(const FsPath& manifest) {
  struct stat status;
  const int result = manifest == FsPath("-")
                         ? ::fstat(STDIN_FILENO, &status)
                         : ::stat(manifest.bytes().c_str(), &status);
  if (result != 0 || S_ISREG(status.st_mode)) return std::nullopt;
  return IdentityOf(status);
}

// The line for a stream that OLD and NEW both name, which the first reader
// would drain (standard input named "-" and "/dev/stdin", say); empty when
// they do not.
std::string OneStreamTwice(const std::optional<FileIdentity>& stream,
                           const std::optional<FileIdentity>& other) {
  if (!stream || stream != other) return {};
  struct stat status;
  if (::fstat(STDIN_FILENO, &status) == 0 && IdentityOf(status) == *stream) {
    return "--compare reads at most one manifest from standard input";
  }
  return "--compare reads at most one manifest from one pipe or device";
}

}  // namespace

Status ManifestsToCompare::Read(const ManifestLocation& old_manifest,
                                const ManifestLocation& new_manifest) {
  Side old_side, new_side;
  old_side.source.emplace(old_manifest);
  new_side.source.emplace(new_manifest);
  // One stream named twice is known by its names' status before it is
  // opened, and else by the identities of what was opened, before either
  // is read: a FIFO would wait for a second writer, a pipe be drained.
  std::string twice = OneStreamTwice(StreamNamed(*old_manifest.manifest),
                                     StreamNamed(*new_manifest.manifest));
  if (twice.empty()) {
    old_side.Open();
    if (old_side.status.ok()) new_side.Open();
    if (old_side.status.ok() && new_side.status.ok()) {
      twice = OneStreamTwice(old_side.source->stream_identity(),
                             new_side.source->stream_identity());
    }
  }
  if (!twice.empty()) {
    named_twice_ = true;
    return Error{std::move(twice), EINVAL};
  }
  if (*old_manifest.manifest == FsPath("-")) {
    // Standard input is read after the file: a refused file must not wait
    // for its end.
    ManifestEntries whole;
    new_side.Load(&whole);
    if (new_side.status.ok()) old_side.Load(&old_entries_);
    if (old_side.status.ok() && new_side.status.ok()) {
      new_entries_.emplace(old_entries_);
      new_entries_->Take(std::move(whole));
    }
  } else {
    old_side.Load(&old_entries_);
    if (old_side.status.ok() && new_side.status.ok()) {
      new_entries_.emplace(old_entries_);
      new_side.Load(&*new_entries_);
    }
  }
  // OLD's problem is told first, NEW's when OLD has none.
  for (const Side* side : {&old_side, &new_side}) {
    if (!side->status.ok()) return side->status;
  }
  // A key both matched is named once.
  for (const Side* side : {&old_side, &new_side}) {
    const std::optional<FsPath>& key = side->source->signing_key();
    if (key && (signing_keys_.empty() || signing_keys_.front() != *key)) {
      signing_keys_.push_back(*key);
    }
  }
  return {};
}

ComparedEntries CompareEntries(const EntriesToCompare& entries,
                               ReportSink* sink) {
  const NewEntries& files = entries.new_entries;
  ReconcileOptions reconcile;
  reconcile.paths = entries.paths;
  reconcile.ignore_missing = entries.ignore_missing;
  reconcile.exclude = entries.exclude;
  reconcile.ok_lines = entries.ok_lines;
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
    if (entries.exclude.ExcludesFileOrAbove(result.path)) {
      reconciler.CountExcluded(result.path, /*is_directory=*/false);
      continue;
    }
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

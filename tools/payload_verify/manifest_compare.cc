#include "tools/payload_verify/manifest_compare.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <utility>

#include "base/error.h"
#include "logging/log.h"
#include "pipeline/path_selection.h"
#include "pipeline/tree_pipeline.h"
#include "tools/payload_verify/command_line.h"
#include "tools/payload_verify/manifest_source.h"
#include "tools/payload_verify/reconciler.h"
#include "tools/payload_verify/verifier.h"

namespace payload {
namespace {

// Each line written as soon as it is told, as a tree check writes them;
// nothing more once a write failed.
class WritingSink final : public ReportSink {
 public:
  explicit WritingSink(ReportWriter* out) : out_(out) {}

  void Line(LineKind kind, std::string_view path, std::string_view to,
            std::string_view reason) override {
    if (!ok_) return;
    out_->Line(kind, path, to, reason);
    ok_ = out_->Flush();
  }

 private:
  ReportWriter* const out_;
  bool ok_ = true;
};

// The manifest of one side, opened (and with keys, read and checked)
// before anything is compared.
struct Side {
  VerifyOptions options;
  std::optional<ManifestSource> source;
  std::optional<Error> error;

  // Opens the manifest by its name, or keeps why not.
  void Open() { error = source->OpenNamed(); }
  // Once opened: reads its entries into *entries, or keeps why not.
  template <typename Store>
  void Load(Store* entries) {
    if (!error) error = source->Opened();
    if (!error) error = source->Read(entries);
  }
};

void SetUp(const FsPath& manifest, const std::optional<FsPath>& signature,
           const std::vector<FsPath>& keys, Side* side) {
  side->options.manifest = manifest;
  side->options.signature = signature;
  side->options.keys = keys;
  side->source.emplace(side->options);
}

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

// CompareManifests' work; throws std::bad_alloc when memory runs out.
int Compare(const CompareOptions& options, std::FILE* out, std::FILE* err) {
  Side old_side, new_side;
  SetUp(options.old_manifest, options.old_signature, options.keys, &old_side);
  SetUp(options.new_manifest, options.new_signature, options.keys, &new_side);
  // One stream named twice is known by its names' status before it is
  // opened, and else by the identities of what was opened, before either
  // is read: a FIFO would wait for a second writer, a pipe be drained.
  std::string twice = OneStreamTwice(StreamNamed(options.old_manifest),
                                     StreamNamed(options.new_manifest));
  if (twice.empty()) {
    old_side.Open();
    if (!old_side.error) new_side.Open();
    if (!old_side.error && !new_side.error) {
      twice = OneStreamTwice(old_side.source->stream_identity(),
                             new_side.source->stream_identity());
    }
  }
  if (!twice.empty()) {
    WriteError(err, twice);
    std::fputs(kTryHelp, err);
    std::fflush(err);
    return kVerifyExitUnusable;
  }
  ManifestEntries old_entries;
  // Made once OLD's entries are read.
  std::optional<NewEntries> new_entries;
  if (options.old_manifest == FsPath("-")) {
    // Standard input is read after the file: a refused file must not wait
    // for its end.
    ManifestEntries whole;
    new_side.Load(&whole);
    if (!new_side.error) old_side.Load(&old_entries);
    if (!old_side.error && !new_side.error) {
      new_entries.emplace(old_entries);
      for (size_t i = 0; i < whole.size(); ++i) {
        new_entries->Add(whole.path(i), whole.root_hash(i));
      }
    }
  } else {
    old_side.Load(&old_entries);
    if (!old_side.error && !new_side.error) {
      new_entries.emplace(old_entries);
      new_side.Load(&*new_entries);
    }
  }
  // OLD's problem is told first, NEW's when OLD has none.
  for (const Side* side : {&old_side, &new_side}) {
    if (side->error) {
      WriteError(err, side->error->message);
      return kVerifyExitUnusable;
    }
  }

  EntriesToCompare entries{old_entries, *new_entries, options.paths,
                           options.ignore_missing};
  const std::vector<FsPath> unknown = PathsInNeither(entries);
  for (const FsPath& path : unknown) {
    WriteError(err, MessageText(path) + ": not in either manifest");
  }
  ReportWriter report(out, options.status_only, options.json);
  report.set_problems_only(options.quiet && !options.strict);
  WritingSink sink(&report);
  const ComparedEntries compared = CompareEntries(entries, &sink);
  const VerifyCounts& counts = compared.counts;
  if (!options.quiet) {
    // A key both matched is named once.
    std::vector<FsPath> signing_keys;
    for (const Side* side : {&old_side, &new_side}) {
      const std::optional<FsPath>& key = side->source->signing_key();
      if (key && (signing_keys.empty() || signing_keys.front() != *key)) {
        signing_keys.push_back(*key);
      }
    }
    report.Summary(counts, signing_keys);
  }
  if (!report.Flush()) return WriteFailed(err, report.error());
  if (compared.checked_nothing) {
    WriteError(err, "no listed file was checked");
  }
  return IsClean(counts, options.strict) && unknown.empty() &&
                 !compared.checked_nothing
             ? kVerifyExitClean
             : kVerifyExitProblems;
}

}  // namespace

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

int CompareManifests(const CompareOptions& options, std::FILE* out,
                     std::FILE* err) {
  try {
    return Compare(options, out, err);
  } catch (const std::bad_alloc&) {
    WriteError(err, "out of memory");
    return kVerifyExitUnusable;
  }
}

}  // namespace payload

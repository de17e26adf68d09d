#include "tools/payload_verify/manifest_compare.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <utility>

#include "base/error.h"
#include "pipeline/side_by_side.h"
#include "pipeline/tree_pipeline.h"
#include "tools/payload_verify/manifest_source.h"
#include "tools/payload_verify/reconciler.h"
#include "tools/payload_verify/verifier.h"

namespace payload {
namespace {

void WriteError(std::FILE* err, const std::string& message) {
  std::fprintf(err, "payload-verify: %s\n", message.c_str());
  std::fflush(err);
}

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
  ManifestEntries entries;
  std::optional<Error> error;

  // Opens the manifest and reads its entries, or keeps why not.
  void Load() {
    error = source->OpenNamedAlone();
    if (!error) error = source->Read(&entries);
  }
};

void SetUp(const FsPath& manifest, const std::optional<FsPath>& signature,
           const std::vector<FsPath>& keys, Side* side) {
  side->options.manifest = manifest;
  side->options.signature = signature;
  side->options.keys = keys;
  side->source.emplace(side->options);
}

// CompareManifests' work; throws std::bad_alloc when memory runs out.
int Compare(const CompareOptions& options, std::FILE* out, std::FILE* err) {
  Side old_side, new_side;
  SetUp(options.old_manifest, options.old_signature, options.keys, &old_side);
  SetUp(options.new_manifest, options.new_signature, options.keys, &new_side);
  // Two files are read at the same time. Standard input is read alone,
  // after the file: a refused file must not wait for its end.
  const FsPath stdin_name("-");
  if (options.old_manifest == stdin_name ||
      options.new_manifest == stdin_name) {
    Side& file = options.old_manifest == stdin_name ? new_side : old_side;
    Side& stdin_side = &file == &old_side ? new_side : old_side;
    file.Load();
    if (!file.error) stdin_side.Load();
  } else {
    RunSideBySide([&] { new_side.Load(); }, [&] { old_side.Load(); });
  }
  // OLD's problem is told first, NEW's when OLD has none.
  for (const Side* side : {&old_side, &new_side}) {
    if (side->error) {
      WriteError(err, side->error->message);
      return kVerifyExitUnusable;
    }
  }

  EntriesToCompare entries{old_side.entries, new_side.entries, options.paths,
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
  if (!report.Flush()) {
    // A reader that went away needs no message.
    if (report.error() == EPIPE) return kVerifyExitUnusable;
    WriteError(err,
               std::string("write error: ") + std::strerror(report.error()));
    return kVerifyExitUnusable;
  }
  if (compared.checked_nothing) {
    WriteError(err, "no listed file was checked");
  }
  return IsClean(counts, options.strict) && unknown.empty() &&
                 !compared.checked_nothing
             ? kVerifyExitClean
             : kVerifyExitProblems;
}

}  // namespace

ComparedEntries CompareEntries(const EntriesToCompare& entries,
                               ReportSink* sink) {
  const ManifestEntries& files = entries.new_entries;
  ReconcileOptions reconcile;
  reconcile.paths = entries.paths;
  reconcile.ignore_missing = entries.ignore_missing;
  Reconciler reconciler(entries.old_entries, std::move(reconcile), sink);
  // NEW's entries are the tree's files, told in path order as a walk
  // tells them.
  const std::vector<uint32_t> order = PathOrder(files);
  TreeFileResult result;
  for (size_t k = 0; k < files.size(); ++k) {
    const uint32_t file = order.empty() ? static_cast<uint32_t>(k) : order[k];
    result.file = file;
    result.path = files.path(file);
    result.outcome = InPaths(result.path, entries.paths)
                         ? FileOutcome::kHashed
                         : FileOutcome::kOutside;
    result.hash = files.root_hash(file);
    reconciler.Take(result);
  }
  const std::function<std::string(uint32_t)> path_of = [&](uint32_t file) {
    return std::string(files.path(file));
  };
  reconciler.Finish(path_of, {});
  return {reconciler.counts(), reconciler.CheckedNothing()};
}

std::vector<FsPath> PathsInNeither(const EntriesToCompare& entries) {
  std::vector<FsPath> unknown;
  for (const FsPath& top : entries.paths) {
    bool known = false;
    for (const ManifestEntries* side :
         {&entries.old_entries, &entries.new_entries}) {
      for (size_t i = 0; i < side->size() && !known; ++i) {
        known = IsAtOrBelow(side->path(i), top.bytes());
      }
    }
    if (!known) unknown.push_back(top);
  }
  return unknown;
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

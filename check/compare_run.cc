/*
 * Carries a comparison of two manifests from reading them to the outcome returned.
 * CompareManifests reads both sides, names the given paths found in neither, then has
 * CompareEntries tell its lines to a WritingSink, which passes each to the ReportWriter and
 * flushes it. The summary and a last flush follow, and the outcome is drawn from the counts, the
 * flags and the unknown paths.
 */
#include "check/compare_run.h"

#include <string>
#include <utility>

#include "base/error.h"
#include "check/error_lines.h"
#include "check/manifest_compare.h"
#include "check/report_writer.h"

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
    // Line returns nothing, so CompareEntries cannot be stopped: it runs to its end while later
    // lines are dropped here.
    ok_ = out_->Flush().ok();
  }
  void Detailed(LineKind kind, std::string_view path,
                const LineFacts& facts) override {
    if (!ok_) return;
    out_->Detailed(kind, path, facts);
    ok_ = out_->Flush().ok();
  }

 private:
  ReportWriter* const out_;
  bool ok_ = true;
};

}  // namespace

CheckOutcome CompareManifests(const CompareOptions& options, std::FILE* out,
                              std::FILE* err) {
  ManifestsToCompare manifests;
  if (const Status read =
          manifests.Read(options.old_manifest, options.new_manifest);
      !read.ok()) {
    WriteError(err, read.error().message);
    // One stream named as both is a mistake in the command line, though Read returns it as an
    // Error like the others.
    return manifests.named_twice() ? CheckOutcome::kUsageError
                                   : CheckOutcome::kUnusable;
  }

  EntriesToCompare entries{
      manifests.old_entries(), manifests.new_entries(),
      options.flags.paths,     options.flags.ignore_missing,
      options.flags.exclude,   options.flags.verbose};
  const std::vector<FsPath> unknown = PathsInNeither(entries);
  // The comparison still runs after these lines, but one unknown path is enough for kProblems at
  // the end, however good the counts.
  for (const FsPath& path : unknown) {
    WriteError(err, MessageText(path) + ": not in either manifest");
  }
  ReportWriter report(out, options.flags.status_only, options.flags.json);
  report.set_problems_only(options.flags.quiet && !options.flags.strict);
  WritingSink sink(&report);
  const ComparedEntries compared = CompareEntries(entries, &sink);
  const VerifyCounts& counts = compared.counts;
  // A script parsing JSON gets its summary object even when quiet.
  if (!options.flags.quiet || options.flags.json) {
    report.Summary(counts, manifests.signing_keys());
  }
  // Looked at before the outcome is chosen, so that a report which could not be written never ends
  // as kClean.
  if (const Status flushed = report.Flush(); !flushed.ok()) {
    WriteFailed(err, flushed.error());
    return CheckOutcome::kUnusable;
  }
  if (compared.checked_nothing) {
    WriteError(err, "no listed file was checked");
  }
  return IsClean(counts, compared.checked_nothing, options.flags.strict) &&
                 unknown.empty()
             ? CheckOutcome::kClean
             : CheckOutcome::kProblems;
}

}  // namespace payload

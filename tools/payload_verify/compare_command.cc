#include "tools/payload_verify/compare_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>
#include <utility>

#include "base/error.h"
#include "check/manifest_compare.h"
#include "check/manifest_source.h"
#include "check/report_writer.h"
#include "tools/payload_verify/command_line.h"
#include "tools/payload_verify/exit_status.h"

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
  std::optional<ManifestSource> source;
  std::optional<Error> error;

  // Opens the manifest by its name, or keeps why not.
  void Open() { error = source->OpenNamed(); }
  // Once opened: reads its entries into *entries, or keeps why not.
  void Load(ManifestEntryStore* entries) {
    if (!error) error = source->Opened();
    if (!error) error = source->Read(entries);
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

// CompareManifests' work; throws std::bad_alloc when memory runs out.
int Compare(const CompareOptions& options, std::FILE* out, std::FILE* err) {
  Side old_side, new_side;
  old_side.source.emplace(options.old_manifest);
  new_side.source.emplace(options.new_manifest);
  // One stream named twice is known by its names' status before it is
  // opened, and else by the identities of what was opened, before either
  // is read: a FIFO would wait for a second writer, a pipe be drained.
  std::string twice =
      OneStreamTwice(StreamNamed(*options.old_manifest.manifest),
                     StreamNamed(*options.new_manifest.manifest));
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
  if (*options.old_manifest.manifest == FsPath("-")) {
    // Standard input is read after the file: a refused file must not wait
    // for its end.
    ManifestEntries whole;
    new_side.Load(&whole);
    if (!new_side.error) old_side.Load(&old_entries);
    if (!old_side.error && !new_side.error) {
      new_entries.emplace(old_entries);
      new_entries->Take(std::move(whole));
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

  EntriesToCompare entries{old_entries, *new_entries, options.flags.paths,
                           options.flags.ignore_missing};
  const std::vector<FsPath> unknown = PathsInNeither(entries);
  for (const FsPath& path : unknown) {
    WriteError(err, MessageText(path) + ": not in either manifest");
  }
  ReportWriter report(out, options.flags.status_only, options.flags.json);
  report.set_problems_only(options.flags.quiet && !options.flags.strict);
  WritingSink sink(&report);
  const ComparedEntries compared = CompareEntries(entries, &sink);
  const VerifyCounts& counts = compared.counts;
  if (!options.flags.quiet) {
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
  return IsClean(counts, compared.checked_nothing, options.flags.strict) &&
                 unknown.empty()
             ? kVerifyExitClean
             : kVerifyExitProblems;
}

}  // namespace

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

#include "check/tree_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/unique_fd.h"
#include "check/enclosing_manifest.h"
#include "check/error_lines.h"
#include "check/manifest_source.h"
#include "check/reconciler.h"
#include "check/report_writer.h"
#include "files/file_system.h"
#include "files/readable_file.h"
#include "files/tree_walk.h"
#include "files/worker_budget.h"
#include "logging/log.h"
#include "manifest/manifest_format.h"
#include "manifest/manifest_reader.h"
#include "manifest/manifest_writer.h"
#include "pipeline/path_selection.h"
#include "pipeline/tree_pipeline.h"
#include "treehash/hash_engine.h"

namespace payload {

namespace {

// A line that follows an error to say what to do instead; none when
// empty.
void WriteHint(std::FILE* err, const std::string& hint) {
  if (hint.empty()) return;
  std::fputs(hint.c_str(), err);
  std::fputc('\n', err);
  std::fflush(err);
}

// For a DIR that is a regular file: most likely the manifest, named as
// sha256sum -c names its list.
std::string ManifestAsDirectoryHint(const FsPath& dir) {
  struct stat status;
  if (::stat(dir.bytes().c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::string();
  }
  std::string hint("To check a tree against the manifest ");
  hint += MessageText(dir);
  hint += ", run 'payload-verify -m ";
  hint += MessageText(dir);
  hint += " [DIR]'.";
  return hint;
}

// The tree path that text names from the current directory; nullopt for
// the directory itself, or when it may leave the tree.
std::optional<FsPath> CurrentTreePath(std::string_view text) {
  std::optional<FsPath> path = CanonicalTreePath(text);
  if (path && *path == FsPath(".")) return std::nullopt;
  return path;
}

// For a DIR that is a file listed, with the PATHs after it, in the current
// directory's manifest: the files were meant, as sha256sum takes them, and
// DIR left out.
std::string FilesAsDirectoryHint(const VerifyOptions& options) {
  const std::optional<FsPath> first =
      CurrentTreePath(options.location.dir.bytes());
  if (!first) return std::string();
  std::vector<FsPath> files{*first};
  files.insert(files.end(), options.flags.paths.begin(),
               options.flags.paths.end());
  Result<UniqueFd> here =
      OpenPath(FsPath("."), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (!here) return std::string();
  ManifestLocation location;
  ManifestSource manifest(location);
  ManifestEntries entries;
  if (!manifest.OpenNamed().ok() ||
      !manifest.OpenInDirectory(here->get()).ok() ||
      !manifest.Read(&entries).ok()) {
    return std::string();
  }
  const PathSelection selection(files);
  PathSelection::Finder finder(selection);
  ShowEntries(entries, &finder);
  if (!finder.AllMet()) return std::string();
  std::string hint(files.size() == 1 ? "To check this file"
                                     : "To check these files");
  hint += " against the manifest ";
  hint += kManifestName;
  hint += ", run 'payload-verify .";
  for (const FsPath& file : files) {
    hint += ' ';
    hint += MessageText(file);
  }
  hint += "'.";
  return hint;
}

// For a directory without a manifest: the check of it against a manifest
// above it, where there is one; else how to make one.
std::string NoManifestHint(const VerifyOptions& options, int dir_fd) {
  Result<EnclosingManifest> above =
      FindEnclosingManifest(options.location.dir, dir_fd);
  if (!above) {
    return "To make a manifest, run 'payload' in that directory; or name "
           "one with --manifest.";
  }
  std::string hint("To check this directory against the manifest ");
  hint += MessageText(AppendComponent(above->directory, kManifestName));
  hint += " above it, run 'payload-verify ";
  hint += MessageText(above->directory);
  if (options.flags.paths.empty()) {
    hint += ' ';
    hint += MessageText(above->below);
  }
  for (const FsPath& path : options.flags.paths) {
    hint += ' ';
    hint += MessageText(AppendComponent(above->below, path.bytes()));
  }
  hint += "'.";
  return hint;
}

// The line for the problem that keeps a check from starting: one that the
// open-file limit (or the system's) made names the limit.
std::string ProblemText(const Error& error) {
  return IsDescriptorShortage(error.code) ? OutOfDescriptorsText(error.code)
                                          : error.message;
}

// The path below the root of an incomplete directory; "." for the root.
std::string DirectoryTail(const WalkedTree& tree, uint32_t d) {
  if (d == WalkedTree::kRoot) return ".";
  std::string path;
  tree.AppendDirectoryPath(d, &path);
  return path;
}

// The PATHs asked for that name no entry, no file found and nothing in the
// tree: mistyped names, not a clean result. Looked up from inside dir,
// whatever links or parent steps they hold.
std::vector<FsPath> UnknownPaths(const std::vector<FsPath>& paths,
                                 const ManifestEntries& entries,
                                 const WalkedTree& tree, int root_fd) {
  if (paths.empty()) return {};
  const PathSelection selection(paths);
  PathSelection::Finder finder(selection);
  ShowEntries(entries, &finder);
  finder.Restart();
  WalkedTree::PathCursor cursor(tree);
  for (size_t f = 0; f < tree.file_count() && !finder.AllMet(); ++f) {
    finder.See(cursor.FilePath(f));
  }
  // A directory that could not be listed may hold them.
  for (const uint32_t d : tree.incomplete_directories()) {
    if (finder.AllMet()) break;
    finder.SeeAbove(DirectoryTail(tree, d));
  }
  std::vector<FsPath> unknown;
  for (const FsPath& top : finder.Unmet()) {
    struct stat status;
    if (::fstatat(root_fd, top.bytes().c_str(), &status, 0) != 0) {
      unknown.push_back(top);
    }
  }
  return unknown;
}

bool Earlier(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Passes the report's lines on, telling of each FAILED one whether its file
// was written since the manifest was made: written when its modification
// or change time (which every write, chmod or rename moves) is not earlier
// than the manifest's modification time, so that no edit is ever taken for
// damage; not written otherwise. Its status is taken once it was read, so
// that a write while it was read counts. Nothing is told of a file whose
// status cannot be taken, nor of any when the manifest has no time. On the
// thread that reconciles.
class WrittenSinceSink final : public ReportSink {
 public:
  WrittenSinceSink(ReportSink* out, int root_fd,
                   std::optional<struct timespec> manifest_time)
      : out_(out), root_fd_(root_fd), manifest_time_(manifest_time) {}

  void Line(LineKind kind, std::string_view path, std::string_view to,
            std::string_view reason) override {
    out_->Line(kind, path, to, reason);
  }
  void Detailed(LineKind kind, std::string_view path,
                const LineFacts& facts) override {
    if (kind != LineKind::kFailed || !manifest_time_ ||
        path.find('\0') != std::string_view::npos) {
      out_->Detailed(kind, path, facts);
      return;
    }
    LineFacts told = facts;
    struct stat status;
    if (::fstatat(root_fd_, std::string(path).c_str(), &status, 0) == 0) {
      const bool written = !Earlier(status.st_mtim, *manifest_time_) ||
                           !Earlier(status.st_ctim, *manifest_time_);
      told.written_since_manifest = written;
      if (!written) ++not_written_;
    }
    out_->Detailed(kind, path, told);
  }

  // The summary's counts, with the failed files not written since the
  // manifest where it has a time.
  VerifyCounts Counts(const VerifyCounts& counts) const {
    VerifyCounts told = counts;
    if (manifest_time_) told.failed_not_written = not_written_;
    return told;
  }

 private:
  ReportSink* const out_;
  const int root_fd_;
  const std::optional<struct timespec> manifest_time_;
  size_t not_written_ = 0;
};

// The check's side of the pipeline: the tree once walked, then each file
// in path order into the reconciliation, whose lines go out as they are
// decided. Take runs on one worker at a time, only once the gate is open,
// by which time the reconciler is set.
class CheckConsumer final : public TreeResultConsumer {
 public:
  CheckConsumer(const VerifyOptions& options, int root_fd, ReportWriter* out,
                std::FILE* err, CheckProgress* progress)
      : options_(options),
        root_fd_(root_fd),
        out_(out),
        err_(err),
        progress_(progress) {}

  // Before the gate opens.
  void set_reconciler(Reconciler* reconciler, const ManifestEntries* entries) {
    reconciler_ = reconciler;
    entries_ = entries;
  }
  // Before the run starts.
  void set_run(TreeHashRun* run) { run_ = run; }

  void Walked(std::shared_ptr<const WalkedTree> tree,
              size_t files_to_read) override {
    tree_ = std::move(tree);
    if (progress_ != nullptr) progress_->SetFilesToRead(files_to_read);
  }

  void Take(const TreeFileResult& result) override {
    BeforeFirstFile();
    reconciler_->Take(result);
    if (progress_ != nullptr) {
      progress_->SetFilesChecked(reconciler_->entries_met());
    }
    if (!out_->Flush().ok()) run_->Stop();
  }

  // Once the run is over: the lines left, or why out failed.
  Status Finish() {
    // No file was told when the tree has none.
    BeforeFirstFile();
    if (tree_ == nullptr) return out_->Flush();
    const std::function<std::string(uint32_t)> path_of = [&](uint32_t f) {
      return tree_->FilePath(f).bytes();
    };
    reconciler_->Finish(path_of);
    return out_->Flush();
  }

  bool unknown_path() const { return unknown_path_; }

 private:
  // Once, before the first file is reconciled: the reconciler learns the
  // directories the walk could not list and what it left out, and a PATH that
  // names nothing gets a line on err.
  void BeforeFirstFile() {
    if (before_first_done_ || tree_ == nullptr) return;
    before_first_done_ = true;
    std::vector<std::string> directories;
    for (const uint32_t d : tree_->incomplete_directories()) {
      directories.push_back(DirectoryTail(*tree_, d));
    }
    std::stable_sort(directories.begin(), directories.end());
    reconciler_->SetIncompleteDirectories(std::move(directories));
    for (const WalkedTree::Excluded& excluded : tree_->excluded()) {
      reconciler_->CountExcluded(excluded.path, excluded.directory);
    }
    for (const FsPath& top :
         UnknownPaths(options_.flags.paths, *entries_, *tree_, root_fd_)) {
      unknown_path_ = true;
      const std::string line =
          MessageText(top) + ": not in the manifest or the tree";
      if (progress_ != nullptr) {
        progress_->WhilePaused([&] { WriteError(err_, line); });
      } else {
        WriteError(err_, line);
      }
    }
  }

  const VerifyOptions& options_;
  const int root_fd_;
  ReportWriter* const out_;
  std::FILE* const err_;
  CheckProgress* const progress_;
  TreeHashRun* run_ = nullptr;
  Reconciler* reconciler_ = nullptr;
  const ManifestEntries* entries_ = nullptr;
  std::shared_ptr<const WalkedTree> tree_;
  bool before_first_done_ = false;
  bool unknown_path_ = false;
};

// Opens dir and the manifest (into manifest) for a check: nullopt, after
// the lines that say why on err, when either cannot be.
std::optional<UniqueFd> OpenTreeAndManifest(const VerifyOptions& options,
                                            ManifestSource* manifest,
                                            std::FILE* err) {
  // A manifest named on the command line is opened from where the user
  // named it, before entering dir.
  if (const Status opened = manifest->OpenNamed(); !opened.ok()) {
    WriteError(err, ProblemText(opened.error()));
    return std::nullopt;
  }
  // dir is resolved once: the manifest in it is opened from it, and the
  // walk starts in it.
  Result<UniqueFd> opened_dir =
      OpenPath(options.location.dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (!opened_dir && IsDescriptorShortage(opened_dir.error().code)) {
    WriteError(err, ProblemText(opened_dir.error()));
    return std::nullopt;
  }
  if (!opened_dir) {
    WriteError(err, MessageText(options.location.dir) +
                        ": cannot enter directory: " +
                        std::strerror(opened_dir.error().code));
    if (opened_dir.error().code == ENOTDIR && !options.location.manifest) {
      std::string hint = FilesAsDirectoryHint(options);
      if (hint.empty()) hint = ManifestAsDirectoryHint(options.location.dir);
      WriteHint(err, hint);
    }
    return std::nullopt;
  }
  if (const Status opened = manifest->OpenInDirectory(opened_dir->get());
      !opened.ok()) {
    WriteError(err, ProblemText(opened.error()));
    if (manifest->none_in_directory()) {
      WriteHint(err, NoManifestHint(options, opened_dir->get()));
    }
    return std::nullopt;
  }
  return std::move(*opened_dir);
}

}  // namespace

ReadFigures ReadFiguresOf(const HashRunProgress& counters) {
  // A file counted in one and not yet in another only shows a redraw later.
  ReadFigures read;
  read.files_sized =
      static_cast<size_t>(counters.files_sized.load(std::memory_order_relaxed));
  read.bytes_sized = counters.bytes_sized.load(std::memory_order_relaxed);
  read.bytes_read = counters.bytes_read.load(std::memory_order_relaxed);
  return read;
}

CheckOutcome VerifyDirectory(const VerifyOptions& options, std::FILE* out,
                             std::FILE* err, TreeRunObserver* observer) {
  CheckProgress* const progress = options.progress;
  ManifestSource manifest(options.location);
  std::optional<UniqueFd> opened = OpenTreeAndManifest(options, &manifest, err);
  if (!opened) return CheckOutcome::kUnusable;
  const UniqueFd dir_fd = std::move(*opened);

  ReportWriter report(out, options.flags.status_only, options.flags.json);
  report.set_problems_only(options.flags.quiet && !options.flags.strict);
  if (progress != nullptr) report.set_progress(progress);
  const auto end_progress = [&] {
    if (progress != nullptr) progress->End();
  };
  const auto fail = [&](const std::string& message) {
    end_progress();
    WriteError(err, message);
    return CheckOutcome::kUnusable;
  };

  // The tree is walked and hashed while the manifest is read: what is read
  // depends on the tree alone, and a refused manifest stops both early.
  // What the run's consumer uses outlives the run.
  ManifestEntries entries;
  std::optional<WrittenSinceSink> lines;
  std::optional<Reconciler> reconciler;
  CheckConsumer consumer(options, dir_fd.get(), &report, err, progress);
  TreePipelineOptions pipeline;
  pipeline.budget = options.budget;
  pipeline.own.output = FsPath(kManifestName);
  // Against a manifest kept elsewhere (a record), the tree's payload.json is
  // checked when listed, never unlisted.
  pipeline.own.read_output = options.location.manifest.has_value();
  pipeline.own.identities = manifest.identities();
  pipeline.paths = options.flags.paths;
  pipeline.exclude = options.flags.exclude;
  pipeline.subset = options.flags.subset;
  // Asked only once the run is open, when the reconciler is set.
  pipeline.listed = [&reconciler] { return reconciler->ElsewhereFinder(); };
  // What the hashing reads, counted by its workers for the line.
  HashRunProgress counters;
  pipeline.progress = progress ? &counters : nullptr;
  TreeHashRun run(dir_fd.get(), std::move(pipeline), &consumer, observer);
  consumer.set_run(&run);
  // The walk and the hashing wait for descriptors, the manifest's among
  // them: it is closed once read.
  DescriptorWaits::Holder& reader = run.waits().AddHolder();
  const bool reading = manifest.holds_descriptor();
  if (reading) reader.Add();
  run.Start();

  const Status read = manifest.Read(&entries);
  // Closed by now, whatever came of it.
  if (reading) reader.Closed();
  if (!read.ok()) {
    run.Cancel();
    return fail(read.error().message);
  }
  ReconcileOptions reconcile;
  reconcile.paths = options.flags.paths;
  reconcile.signature = manifest.signature_index();
  reconcile.ignore_missing = options.flags.ignore_missing;
  reconcile.exclude = options.flags.exclude;
  if (options.location.manifest) reconcile.unreported = kManifestName;
  reconcile.subset = options.flags.subset;
  // The progress line needs the part's count before the first file; else
  // each entry's part is found as it is met, most of them found in other
  // parts by the listing's cursors without a hash of their own.
  if (!options.flags.subset.whole() && progress != nullptr) {
    reconcile.in_part = SubsetMembers(
        options.flags.subset, entries.size(), options.budget.workers,
        [&entries](size_t entry) { return entries.path(entry); });
  }
  reconcile.ok_lines = options.flags.verbose;
  // Read by now: the manifest's time is known.
  lines.emplace(&report, dir_fd.get(), manifest.modified());
  reconciler.emplace(entries, std::move(reconcile), &*lines);
  // The display counts what the summary counts: the listed files checked.
  if (progress != nullptr) {
    progress->SetFilesToCheck(reconciler->counts().checked);
  }
  consumer.set_reconciler(&*reconciler, &entries);
  run.Open();
  // This thread draws the progress line while the run goes on.
  const std::function<void()> draw = [progress, &counters] {
    progress->Draw(ReadFiguresOf(counters));
  };
  const Status joined = progress != nullptr
                            ? run.Join(draw, CheckProgress::kRedrawInterval)
                            : run.Join();
  // A run that found too few descriptors for the least it needs ends the
  // check; one stopped had a write fail.
  if (!joined.ok()) return fail(joined.error().message);
  Status written = run.stopped() ? report.Flush() : consumer.Finish();
  // A script parsing JSON gets its summary object even when quiet.
  if (written.ok() && (!options.flags.quiet || options.flags.json)) {
    std::vector<FsPath> signing_keys;
    if (manifest.signing_key()) signing_keys.push_back(*manifest.signing_key());
    report.Summary(lines->Counts(reconciler->counts()), signing_keys);
  }
  if (written.ok()) written = report.Flush();
  end_progress();
  if (!written.ok()) {
    WriteFailed(err, written.error());
    return CheckOutcome::kUnusable;
  }
  // A check that checked nothing must not pass for a clean one.
  if (reconciler->CheckedNothing()) {
    WriteError(err, "no listed file was checked");
  }
  return IsClean(reconciler->counts(), reconciler->CheckedNothing(),
                 options.flags.strict) &&
                 !consumer.unknown_path()
             ? CheckOutcome::kClean
             : CheckOutcome::kProblems;
}

}  // namespace payload

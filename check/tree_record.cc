#include "check/tree_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/unique_fd.h"
#include "check/error_lines.h"
#include "check/report.h"
#include "check/report_writer.h"
#include "files/file_replacement.h"
#include "files/file_system.h"
#include "files/readable_file.h"
#include "files/tree_walk.h"
#include "manifest/manifest_format.h"
#include "manifest/manifest_writer.h"
#include "pipeline/tree_pipeline.h"
#include "record/manifest_recording.h"

namespace payload {
namespace {

// Why a file gets no entry, in the words of a check's SKIPPED lines.
std::string LeftOutReason(FileOutcome outcome, int error) {
  if (outcome == FileOutcome::kUnnamable) return kUnnamableReason;
  return UnreadReason(error);
}

// Names each file and directory left out on err, one line each, paths
// below the tree as a check's lines show them; counts the files told for
// the progress line.
class RecordLines final : public RecordingListener {
 public:
  RecordLines(std::FILE* err, CheckProgress* progress)
      : err_(err), progress_(progress) {}

  void Walked(size_t files_to_read) override {
    if (progress_ == nullptr) return;
    progress_->SetFilesToRead(files_to_read);
    progress_->SetFilesToCheck(files_to_read);
  }

  void FileLeftOut(std::string_view relative, FileOutcome outcome,
                   int error) override {
    Write(MessageText(FsPath(relative)) + ": " + LeftOutReason(outcome, error));
  }

  void DirectoryLeftOut(std::string_view relative) override {
    Write(MessageText(FsPath(relative.empty() ? "." : relative)) + ": " +
          kUnlistableReason);
  }

  void Told(size_t files) override {
    if (progress_ != nullptr) progress_->SetFilesChecked(files);
  }

  bool any() const { return any_; }

 private:
  void Write(const std::string& line) {
    any_ = true;
    if (progress_ != nullptr) {
      progress_->WhilePaused([&] { WriteError(err_, line); });
    } else {
      WriteError(err_, line);
    }
  }

  std::FILE* const err_;
  CheckProgress* const progress_;
  bool any_ = false;
};

// The path below dir of output, when output's directory is dir or lies
// below it, as both resolve now (links followed); none otherwise, or when
// either cannot be resolved.
std::optional<FsPath> OutputBelowRoot(const FsPath& dir, const FsPath& output) {
  const auto resolved = [](const FsPath& path) -> std::optional<std::string> {
    std::unique_ptr<char, decltype(&std::free)> real(
        ::realpath(path.bytes().c_str(), nullptr), &std::free);
    if (real == nullptr) return std::nullopt;
    return std::string(real.get());
  };
  const std::optional<std::string> root = resolved(dir);
  const std::optional<std::string> parent = resolved(ParentPath(output));
  if (!root || !parent) return std::nullopt;
  const std::string name = FinalComponent(output).bytes();
  if (*parent == *root) return FsPath(name);
  const std::string prefix = *root == "/" ? *root : *root + "/";
  if (parent->compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return FsPath(parent->substr(prefix.size()) + "/" + name);
}

// True when the file at path begins as payload begins a manifest: an
// earlier record, which a record may replace.
bool HoldsAManifest(const FsPath& path) {
  std::string head;
  std::string tail;
  ManifestTextAroundEntries(&head, &tail);
  Result<ReadableFile> file = ReadableFile::OpenNamed(path);
  if (!file) return false;
  std::string start(head.size(), '\0');
  size_t got = 0;
  while (got < start.size()) {
    const Result<size_t> n = file->Read(start.data() + got, start.size() - got);
    if (!n || *n == 0) break;
    got += *n;
  }
  return got == start.size() && start == head;
}

// The line for a failed write of the record into path, error its errno.
std::string CannotWriteText(const FsPath& path, int error) {
  std::string text = MessageText(path) + ": cannot write";
  if (error != 0) text.append(": ").append(std::strerror(error));
  return text;
}

}  // namespace

CheckOutcome RecordTree(const RecordOptions& options, std::FILE* out,
                        std::FILE* err) {
  const bool to_out = !options.output || *options.output == FsPath("-");
  Result<UniqueFd> opened_dir =
      OpenPath(options.dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (!opened_dir) {
    const int error = opened_dir.error().code;
    WriteError(err,
               IsDescriptorShortage(error)
                   ? OutOfDescriptorsText(error)
                   : MessageText(options.dir) +
                         ": cannot enter directory: " + std::strerror(error));
    return CheckOutcome::kUnusable;
  }
  const UniqueFd dir_fd = std::move(*opened_dir);

  TreePipelineOptions pipeline;
  pipeline.budget = options.budget;
  pipeline.exclude = options.exclude;
  FileReplacement replacement;
  // Written elsewhere, the record lists the tree's payload.json as any
  // other file; payload's staging files are left out, as a check against
  // the record leaves them out.
  pipeline.own.output = FsPath(kManifestName);
  pipeline.own.read_output = true;
  if (to_out) {
    // A record sent into a file of the tree would read itself being
    // written: that file is this run's, under any name.
    struct stat status;
    if (::fstat(::fileno(out), &status) == 0 && S_ISREG(status.st_mode)) {
      pipeline.own.identities.push_back(IdentityOf(status));
    }
  } else {
    const FsPath& file = *options.output;
    const std::optional<FsPath> below = OutputBelowRoot(options.dir, file);
    // The tree's own manifest is the record's to replace, as it is
    // payload's, and so is an earlier record; any other file of the tree is
    // the user's, and replacing it would both lose it and leave it out of
    // the record.
    struct stat status;
    if (below && *below != FsPath(kManifestName) &&
        ::fstatat(AT_FDCWD, file.bytes().c_str(), &status,
                  AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(status.st_mode) &&
        !(S_ISREG(status.st_mode) && HoldsAManifest(file))) {
      WriteError(err,
                 MessageText(file) +
                     ": is a file of the tree being recorded and holds "
                     "no manifest; write the record outside the tree, "
                     "to a new file, or as " +
                     MessageText(AppendComponent(options.dir, kManifestName)));
      return CheckOutcome::kUnusable;
    }
    if (below) {
      pipeline.own = OwnFilesOfOutput(AT_FDCWD, file, below);
      // Staging files left by a run that was stopped are removed, as
      // payload removes its own: the output is this run's to replace.
      pipeline.own.remove_stale_staging = true;
    } else {
      pipeline.own.identities =
          OwnFilesOfOutput(AT_FDCWD, file, std::nullopt).identities;
    }
    if (const Status begun = replacement.Begin(AT_FDCWD, file); !begun) {
      const int error = begun.error().code;
      WriteError(err, IsDescriptorShortage(error)
                          ? OutOfDescriptorsText(error)
                          : CannotWriteText(file, error));
      return CheckOutcome::kUnusable;
    }
    // The record's time is the run's start: a file written since is newer.
    (void)replacement.KeepTimeOfBegin();
  }

  ReportWriter text_out(out, /*silent=*/false, /*json=*/false);
  CheckProgress* const shown = options.progress;
  // What the hashing reads, counted by its workers for the line.
  HashRunProgress counters;
  if (shown != nullptr) {
    text_out.set_progress(shown);
    pipeline.progress = &counters;
  }
  RecordLines lines(err, shown);
  int write_error = 0;
  bool write_failed = false;
  const std::function<bool(std::string_view)> sink =
      [&](std::string_view text) {
        const Status written =
            to_out ? text_out.WriteText(text) : replacement.Append(text);
        if (!written.ok()) {
          write_failed = true;
          write_error = written.error().code;
        }
        return !write_failed;
      };
  const std::function<void()> draw = [shown, &counters] {
    shown->Draw(ReadFiguresOf(counters));
  };
  const Result<uint64_t> size = RecordManifest(
      dir_fd.get(), std::move(pipeline), sink, &lines,
      shown != nullptr ? draw : nullptr, CheckProgress::kRedrawInterval);
  if (shown != nullptr) shown->End();
  if (!size) {
    WriteError(err, OutOfDescriptorsText(size.error().code));
    return CheckOutcome::kUnusable;
  }
  if (write_failed) {
    WriteError(
        err, to_out ? std::string("write error: ") + std::strerror(write_error)
                    : CannotWriteText(*options.output, write_error));
    return CheckOutcome::kUnusable;
  }
  if (!to_out) {
    if (const Status committed = replacement.Commit(); !committed) {
      WriteError(err, CannotWriteText(*options.output, committed.error().code));
      return CheckOutcome::kUnusable;
    }
  }
  return lines.any() ? CheckOutcome::kProblems : CheckOutcome::kClean;
}

}  // namespace payload

#include "tools/payload/manifest_generator.h"

#include <fcntl.h>

#include <cerrno>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/unique_fd.h"
#include "files/file_replacement.h"
#include "files/file_system.h"
#include "files/worker_budget.h"
#include "logging/log.h"
#include "pipeline/tree_pipeline.h"
#include "record/manifest_recording.h"

namespace payload {
namespace {

// What a run leaves out, as messages that name files below the working
// directory's name, in the byte order of those paths.
class ManifestMessages final : public RecordingListener {
 public:
  explicit ManifestMessages(const FsPath& shown_root)
      : shown_root_(shown_root) {}

  void FileLeftOut(std::string_view relative, FileOutcome outcome,
                   int) override {
    LOG(ERROR) << (outcome == FileOutcome::kUnnamable ? "Could not record "
                                                      : "Could not read ")
               << MessageText(AppendComponent(shown_root_, relative));
  }

  void DirectoryLeftOut(std::string_view relative) override {
    LOG(ERROR) << "Could not read "
               << MessageText(relative.empty()
                                  ? shown_root_
                                  : AppendComponent(shown_root_, relative));
  }

 private:
  const FsPath& shown_root_;
};

// The one line of a run that found too few descriptors (errno error) for
// the least it needs.
void ReportDescriptorShortage(int error, const FsPath& output_path) {
  LOG(ERROR) << "Out of descriptors (" << DescriptorLimitText(error)
             << "): " << MessageText(output_path) << " was not written";
}

// BuildManifest's work; throws std::bad_alloc when memory runs out.
bool WriteManifest(const FsPath& output_path, const FsPath& root) {
  if (!EnsureDirectoryTree(ParentPath(output_path))) return false;

  // Messages name files below the working directory's name; everything is
  // reached from descriptors opened here once, so that a working directory
  // moved during the run changes nothing.
  const FsPath shown_root = TrimTrailingSeparators(AbsoluteWalkRoot(root));
  Result<UniqueFd> opened_root =
      OpenPath(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (!opened_root && IsDescriptorShortage(opened_root.error().code)) {
    ReportDescriptorShortage(opened_root.error().code, output_path);
    return false;
  }
  // A root that cannot be opened is walked as an empty, incomplete tree.
  const UniqueFd root_fd = opened_root ? std::move(*opened_root) : UniqueFd();
  // The output is placed relative to the root when the root is the working
  // directory, as it is for the tool.
  const bool output_below_root = root == FsPath(".") && !IsRooted(output_path);
  UniqueFd opened_base;
  if (!output_below_root) {
    Result<UniqueFd> opened =
        OpenPath(FsPath("."), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (!opened && IsDescriptorShortage(opened.error().code)) {
      ReportDescriptorShortage(opened.error().code, output_path);
      return false;
    }
    if (opened) opened_base = std::move(*opened);
  }
  const int output_base = output_below_root ? root_fd.get() : opened_base.get();

  TreePipelineOptions pipeline;
  pipeline.budget = ChooseWorkerBudget(std::nullopt);
  pipeline.own = OwnFilesOfOutput(
      output_base, output_path,
      output_below_root ? std::optional<FsPath>(output_path) : std::nullopt);
  // Staging files left by a run that was stopped are removed: the output
  // is this run's to replace.
  pipeline.own.remove_stale_staging = output_below_root;
  // The new contents are staged as they come; a staging file that cannot be
  // made fails the write at the end, once the manifest's length is known,
  // unless it takes a descriptor that is not there.
  FileReplacement output;
  if (const Status begun = output.Begin(output_base, output_path); !begun) {
    const int error = begun.error().code;
    if (IsDescriptorShortage(error)) {
      ReportDescriptorShortage(error, output_path);
      return false;
    }
  }
  // The manifest's time is the run's start: a file written since is newer.
  (void)output.KeepTimeOfBegin();
  ManifestMessages messages(shown_root);
  // A run short of descriptors stops before the first file is read: what
  // was staged is given up.
  const Result<uint64_t> size = RecordManifest(
      root_fd.get(), std::move(pipeline),
      [&](std::string_view text) {
        (void)output.Append(text);
        return true;
      },
      &messages);
  if (!size) {
    ReportDescriptorShortage(size.error().code, output_path);
    return false;
  }
  if (output.Commit()) return true;
  LOG(ERROR) << "Error writing " << MessageText(output_path)
             << " ; write result:" << -1 << " expected:" << *size;
  return false;
}

}  // namespace

bool BuildManifest(const FsPath& output_path, const FsPath& root) {
  try {
    return WriteManifest(output_path, root);
  } catch (const std::bad_alloc&) {
    // Released by now: the tree, the hashes, and the staging file, so the
    // old manifest stays.
    LOG(ERROR) << "Out of memory: " << MessageText(output_path)
               << " was not written";
    return false;
  }
}

}  // namespace payload

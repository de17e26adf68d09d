#include "tools/payload/manifest_generator.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "files/file_replacement.h"
#include "files/file_system.h"
#include "files/tree_walk.h"
#include "files/worker_budget.h"
#include "logging/log.h"
#include "manifest/manifest_writer.h"
#include "pipeline/tree_pipeline.h"

namespace payload {
namespace {

// Text is handed to the staging file in pieces of about this size.
constexpr size_t kWriteChunkSize = 256 * 1024;

// Writes the manifest of a tree from the pipeline's results, which come in
// path order: entry text straight into the staging file, problems as
// messages, so that neither the text nor every file's hash is ever held.
// Messages come in the byte order of the paths shown below the root,
// unreadable directories among the files.
class ManifestResultWriter final : public TreeResultConsumer {
 public:
  ManifestResultWriter(const FsPath& shown_root, FileReplacement* output)
      : shown_root_(shown_root), output_(output) {
    ManifestTextAroundEntries(&text_, &tail_);
  }

  ManifestResultWriter(const ManifestResultWriter&) = delete;
  ManifestResultWriter& operator=(const ManifestResultWriter&) = delete;

  void Walked(std::shared_ptr<const WalkedTree> tree, size_t) override {
    for (const uint32_t d : tree->incomplete_directories()) {
      std::string relative;
      tree->AppendDirectoryPath(d, &relative);
      directories_.push_back(relative.empty()
                                 ? shown_root_
                                 : AppendComponent(shown_root_, relative));
    }
    std::stable_sort(directories_.begin(), directories_.end());
  }

  void Take(const TreeFileResult& result) override {
    switch (result.outcome) {
      case FileOutcome::kHashed:
        break;
      case FileOutcome::kUnreadable:
        ReportFile(result.path, "Could not read ");
        return;
      case FileOutcome::kUnnamable:
        ReportFile(result.path, "Could not record ");
        return;
      case FileOutcome::kOwn:
      case FileOutcome::kOutside:
        return;
    }
    if (entries_ > 0) text_.push_back(',');
    ++entries_;
    AppendFileEntryText(
        result.path,
        std::string_view(reinterpret_cast<const char*>(result.hash.data()),
                         result.hash.size()),
        &text_);
    if (text_.size() >= kWriteChunkSize) Flush();
  }

  // Writes what is left once every file is told. Returns the manifest's
  // length, whether or not it could all be staged.
  uint64_t Finish() {
    for (; next_directory_ < directories_.size(); ++next_directory_) {
      ReportDirectory(directories_[next_directory_]);
    }
    text_.append(tail_);
    Flush();
    return size_;
  }

 private:
  void ReportFile(std::string_view relative, const char* problem) {
    const FsPath shown = AppendComponent(shown_root_, relative);
    // At one path, the file comes before the directory.
    for (; next_directory_ < directories_.size() &&
           directories_[next_directory_] < shown;
         ++next_directory_) {
      ReportDirectory(directories_[next_directory_]);
    }
    LOG(ERROR) << problem << MessageText(shown);
  }

  void ReportDirectory(const FsPath& shown) {
    LOG(ERROR) << "Could not read " << MessageText(shown);
  }

  void Flush() {
    size_ += text_.size();
    (void)output_->Append(text_);
    text_.clear();
  }

  const FsPath& shown_root_;
  FileReplacement* const output_;
  // Set by Walked; then touched by the worker that tells results alone.
  std::vector<FsPath> directories_;
  size_t next_directory_ = 0;
  // The text not yet staged; the text after the entries.
  std::string text_;
  std::string tail_;
  size_t entries_ = 0;
  uint64_t size_ = 0;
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

  // The manifest written by an earlier run is not part of the tree, under
  // any name: listing it would record a hash that can never verify.
  std::optional<FileIdentity> own_output;
  struct stat status;
  if (::fstatat(output_base, output_path.bytes().c_str(), &status,
                AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(status.st_mode)) {
    own_output = IdentityOf(status);
  }

  TreePipelineOptions pipeline;
  pipeline.budget = ChooseWorkerBudget(std::nullopt);
  if (own_output) pipeline.own.identities.push_back(*own_output);
  if (output_below_root) {
    // Nor are the output's own name and the staging files of its writes,
    // in the output's directory only; those left by a run that was stopped
    // are removed. Every other file is the user's, whatever its name.
    pipeline.own.output = output_path;
    pipeline.own.remove_stale_staging = true;
  }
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
  ManifestResultWriter writer(shown_root, &output);
  // The whole walk completes before the first file is read. A run short of
  // descriptors stops there: what was staged is given up.
  if (const Status hashed = HashTreeInOrder(root_fd.get(), pipeline, &writer);
      !hashed.ok()) {
    ReportDescriptorShortage(hashed.error().code, output_path);
    return false;
  }
  const uint64_t size = writer.Finish();
  if (output.Commit()) return true;
  LOG(ERROR) << "Error writing " << MessageText(output_path)
             << " ; write result:" << -1 << " expected:" << size;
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

#include "record/manifest_recording.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files/tree_walk.h"
#include "manifest/manifest_writer.h"

namespace payload {
namespace {

// Text is handed to the sink in pieces of about this size.
constexpr size_t kWriteChunkSize = 256 * 1024;

// Writes the manifest of a tree from the pipeline's results, which come in
// path order: entry text straight to the sink, what is left out to the
// listener, so that neither the text nor every file's hash is ever held.
// Directories that could not be listed are told among the files.
class ManifestRecorder final : public TreeResultConsumer {
 public:
  ManifestRecorder(const std::function<bool(std::string_view)>& sink,
                   RecordingListener* listener)
      : sink_(sink), listener_(listener) {
    ManifestTextAroundEntries(&text_, &tail_);
  }

  ManifestRecorder(const ManifestRecorder&) = delete;
  ManifestRecorder& operator=(const ManifestRecorder&) = delete;

  // Before the run starts: what stops it once the sink says so.
  void set_stop(std::function<void()> stop) { stop_ = std::move(stop); }

  void Walked(std::shared_ptr<const WalkedTree> tree,
              size_t files_to_read) override {
    for (const uint32_t d : tree->incomplete_directories()) {
      std::string relative;
      tree->AppendDirectoryPath(d, &relative);
      directories_.emplace_back(std::move(relative));
    }
    std::stable_sort(directories_.begin(), directories_.end());
    listener_->Walked(files_to_read);
  }

  void Take(const TreeFileResult& result) override {
    Record(result);
    listener_->Told(++told_);
  }

  // Gives what is left once every file is told, unless the sink stopped
  // the run. Returns the length of the text made, whether or not the sink
  // took it all.
  uint64_t Finish() {
    if (stopped_) return size_;
    for (; next_directory_ < directories_.size(); ++next_directory_) {
      listener_->DirectoryLeftOut(directories_[next_directory_].bytes());
    }
    text_.append(tail_);
    Flush();
    return size_;
  }

 private:
  void Record(const TreeFileResult& result) {
    switch (result.outcome) {
      case FileOutcome::kHashed:
        break;
      case FileOutcome::kUnreadable:
      case FileOutcome::kUnnamable:
        LeaveOut(result);
        return;
      case FileOutcome::kOwn:
      case FileOutcome::kOutside:
      case FileOutcome::kElsewhere:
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

  void LeaveOut(const TreeFileResult& result) {
    const FsPath path(result.path);
    // At one path, the file comes before the directory.
    for (; next_directory_ < directories_.size() &&
           directories_[next_directory_] < path;
         ++next_directory_) {
      listener_->DirectoryLeftOut(directories_[next_directory_].bytes());
    }
    listener_->FileLeftOut(result.path, result.outcome, result.error);
  }

  void Flush() {
    size_ += text_.size();
    if (!stopped_ && !sink_(text_)) {
      stopped_ = true;
      if (stop_) stop_();
    }
    text_.clear();
  }

  const std::function<bool(std::string_view)>& sink_;
  RecordingListener* const listener_;
  std::function<void()> stop_;
  bool stopped_ = false;
  // Set by Walked; then touched by the worker that tells results alone.
  // Paths below the root, "" for the root.
  std::vector<FsPath> directories_;
  size_t next_directory_ = 0;
  // The text not yet given; the text after the entries.
  std::string text_;
  std::string tail_;
  size_t entries_ = 0;
  size_t told_ = 0;
  uint64_t size_ = 0;
};

}  // namespace

OwnFiles OwnFilesOfOutput(int output_base, const FsPath& output_path,
                          const std::optional<FsPath>& below_root) {
  OwnFiles own;
  // The file written by an earlier run is not part of the tree, under any
  // name: listing it would record a hash that can never verify.
  struct stat status;
  if (::fstatat(output_base, output_path.bytes().c_str(), &status,
                AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(status.st_mode)) {
    own.identities.push_back(IdentityOf(status));
  }
  // Nor are the output's own name and the staging files of its writes, in
  // the output's directory only. Every other file is the user's, whatever
  // its name.
  if (below_root) own.output = *below_root;
  return own;
}

Result<uint64_t> RecordManifest(
    int root_fd, TreePipelineOptions options,
    const std::function<bool(std::string_view)>& sink,
    RecordingListener* listener, const std::function<void()>& tick,
    std::chrono::milliseconds period) {
  ManifestRecorder recorder(sink, listener);
  if (!tick) {
    // Nothing to do meanwhile: the run is this thread's.
    std::atomic<bool> stop{false};
    options.stop = &stop;
    recorder.set_stop([&stop] { stop.store(true); });
    // The whole walk completes before the first file is read. A run short
    // of descriptors stops there: what was given is not the whole tree.
    if (const Status hashed = HashTreeInOrder(root_fd, options, &recorder);
        !hashed.ok()) {
      return hashed.error();
    }
    return recorder.Finish();
  }
  // Nothing waits to be told: the recorder is ready from the start.
  TreeHashRun run(root_fd, std::move(options), &recorder);
  recorder.set_stop([&run] { run.Stop(); });
  run.Open();
  run.Start();
  // Memory that ran out in the run comes back from Join as std::bad_alloc.
  if (const Status joined = run.Join(tick, period); !joined.ok()) {
    return joined.error();
  }
  return recorder.Finish();
}

}  // namespace payload

#include "tools/payload/manifest_generator.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "files/file_io.h"
#include "files/tree_walk.h"
#include "logging/log.h"
#include "manifest/manifest_writer.h"
#include "treehash/hash_engine.h"

namespace payload {
namespace {

// Text is handed to the staging file in pieces of about this size.
constexpr size_t kWriteChunkSize = 256 * 1024;

// Writes the manifest of a walked tree while its files are hashed: results
// come in any order from the hashing workers and wait in a window until
// every file before them is decided; decided files are then written, the
// entry text straight into the staging file and the problems as messages,
// so that neither the text nor every file's hash is ever held. Files are
// claimed in order, so the window holds little more than the files in
// flight. Messages come in the byte order of the paths shown below the
// root, unreadable directories among the files.
class ManifestStream {
 public:
  ManifestStream(const WalkedTree& tree, const FsPath& shown_root,
                 std::vector<size_t> shifts, FileReplacement* output)
      : tree_(tree),
        shown_root_(shown_root),
        shifts_(std::move(shifts)),
        output_(output),
        window_(1024),
        paths_(tree) {
    for (const uint32_t d : tree.incomplete_directories()) {
      std::string relative;
      tree.AppendDirectoryPath(d, &relative);
      directories_.push_back(relative.empty()
                                 ? shown_root
                                 : AppendComponent(shown_root, relative));
    }
    std::stable_sort(directories_.begin(), directories_.end());
    ManifestTextAroundEntries(&text_, &tail_);
  }

  // The files to hash, those whose path can be recorded.
  size_t hashed_count() const { return tree_.file_count() - shifts_.size(); }

  // The tree's index of file k of those hashed.
  size_t TreeIndex(size_t k) const {
    // shifts_ holds, for each file left out, how many hashed files come
    // before it: those at most k are left out before file k.
    return k + static_cast<size_t>(
                   std::upper_bound(shifts_.begin(), shifts_.end(), k) -
                   shifts_.begin());
  }

  // Takes the outcome of hashed file k; called from any worker.
  void Record(size_t k, const std::optional<RootHash>& hash) {
    bool first;
    {
      const std::lock_guard<std::mutex> lock(window_mutex_);
      while (k - decided_ >= window_.size()) Widen();
      Slot& slot = window_[k % window_.size()];
      slot.hash = hash;
      slot.decided = true;
      first = k == decided_;
    }
    // A file behind the first undecided one is written by the worker that
    // decides that one.
    if (first) Drain();
  }

  // Writes what is left once every file is decided. Returns the manifest's
  // length, whether or not it could all be staged.
  uint64_t Finish() {
    Drain();
    CHECK_EQ(decided_, hashed_count());
    DecideLeftOutBefore(tree_.file_count());
    for (; next_directory_ < directories_.size(); ++next_directory_) {
      ReportDirectory(directories_[next_directory_]);
    }
    text_.append(tail_);
    Flush();
    return size_;
  }

 private:
  struct Slot {
    bool decided = false;
    std::optional<RootHash> hash;
  };

  // Doubles the window, keeping each undecided file at its place modulo
  // the new size.
  void Widen() {
    std::vector<Slot> wider(window_.size() * 2);
    for (size_t k = decided_; k < decided_ + window_.size(); ++k) {
      wider[k % wider.size()] = window_[k % window_.size()];
    }
    window_ = std::move(wider);
  }

  // Writes the decided files that follow the written ones, on whichever
  // worker finds no other doing it.
  void Drain() {
    std::vector<std::pair<size_t, std::optional<RootHash>>> batch;
    for (;;) {
      if (!write_mutex_.try_lock()) return;
      for (;;) {
        batch.clear();
        {
          const std::lock_guard<std::mutex> lock(window_mutex_);
          for (; batch.size() < 4096; ++decided_) {
            Slot& slot = window_[decided_ % window_.size()];
            if (!slot.decided) break;
            batch.emplace_back(decided_, slot.hash);
            slot = Slot();
          }
        }
        if (batch.empty()) break;
        for (const auto& [k, hash] : batch) WriteFile(TreeIndex(k), hash);
      }
      write_mutex_.unlock();
      // A file decided after the last look, while the lock was held, is
      // written by this worker unless another took the lock meanwhile.
      const std::lock_guard<std::mutex> lock(window_mutex_);
      if (!window_[decided_ % window_.size()].decided) return;
    }
  }

  void WriteFile(size_t i, const std::optional<RootHash>& hash) {
    DecideLeftOutBefore(i);
    next_file_ = i + 1;
    const std::string& path = paths_.FilePath(i);
    if (!hash) {
      ReportFile(path, "Could not read ");
      return;
    }
    if (entries_ > 0) text_.push_back(',');
    ++entries_;
    AppendFileEntryText(
        path,
        std::string_view(reinterpret_cast<const char*>(hash->data()),
                         hash->size()),
        &text_);
    if (text_.size() >= kWriteChunkSize) Flush();
  }

  // Reports the files before file i whose path cannot be recorded.
  void DecideLeftOutBefore(size_t i) {
    for (; next_file_ < i; ++next_file_) {
      ReportFile(paths_.FilePath(next_file_), "Could not record ");
    }
  }

  void ReportFile(const std::string& relative, const char* problem) {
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

  const WalkedTree& tree_;
  const FsPath& shown_root_;
  const std::vector<size_t> shifts_;
  FileReplacement* const output_;

  std::mutex window_mutex_;
  // Outcomes of the hashed files from decided_ on, file k at k modulo the
  // size; decided_ is read and advanced with both locks held.
  std::vector<Slot> window_;
  size_t decided_ = 0;

  // Held by the worker writing; guards everything below.
  std::mutex write_mutex_;
  WalkedTree::PathCursor paths_;
  std::vector<FsPath> directories_;
  size_t next_directory_ = 0;
  size_t next_file_ = 0;
  // The text not yet staged; the text after the entries.
  std::string text_;
  std::string tail_;
  size_t entries_ = 0;
  uint64_t size_ = 0;
};

}  // namespace

bool BuildManifest(const FsPath& output_path, const FsPath& root) {
  if (!EnsureDirectoryTree(ParentPath(output_path))) return false;

  // Messages name files below the working directory's name; everything is
  // reached from descriptors opened here once, so that a working directory
  // moved during the run changes nothing.
  const FsPath shown_root = TrimTrailingSeparators(AbsoluteWalkRoot(root));
  const UniqueFd root_fd = OpenPath(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
  // The output is placed relative to the root when the root is the working
  // directory, as it is for the tool.
  const bool output_below_root = root == FsPath(".") && !IsRooted(output_path);
  UniqueFd opened_base;
  if (!output_below_root) {
    opened_base = OpenPath(FsPath("."), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  const int output_base = output_below_root ? root_fd.get() : opened_base.get();

  // The manifest written by an earlier run is not part of the tree, under
  // any name: listing it would record a hash that can never verify.
  std::optional<FileIdentity> own_output;
  struct stat status;
  if (::fstatat(output_base, output_path.bytes().c_str(), &status,
                AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(status.st_mode)) {
    own_output = FileIdentity{status.st_dev, status.st_ino};
  }

  const unsigned workers = UsableWorkerCount();
  // The whole walk completes before the first file is read.
  WalkedTree tree = WalkTree(root_fd.get(), workers, own_output);
  if (output_below_root) {
    // Nor are the output's own name and the staging files of its writes;
    // those left by a run that was stopped are removed.
    const FsPath output_dir = ParentPath(output_path);
    const std::string output_name = FinalComponent(output_path).bytes();
    std::vector<std::string> stale;
    std::string directory;
    tree.RemoveFilesIf([&](size_t i) {
      const std::string_view name = tree.file_name(i);
      const bool staging = IsStagingFileName(name, output_name);
      if (name != output_name && !staging) return false;
      directory.clear();
      tree.AppendDirectoryPath(tree.file_directory(i), &directory);
      if (directory != (output_dir == FsPath(".") ? "" : output_dir.bytes())) {
        return false;
      }
      if (staging) stale.emplace_back(name);
      return true;
    });
    if (!stale.empty()) {
      const UniqueFd dir = OpenPathAt(root_fd.get(), output_dir,
                                      O_PATH | O_DIRECTORY | O_CLOEXEC);
      for (const std::string& name : stale) {
        (void)RemoveStaleStagingFile(dir.get(), name);
      }
    }
  }

  // Files whose path cannot be recorded are not read at all.
  std::vector<size_t> shifts;
  for (size_t i = 0; i < tree.file_count(); ++i) {
    if (!tree.HasUtf8Path(i)) shifts.push_back(i - shifts.size());
  }
  // The new contents are staged as they come; a staging file that cannot be
  // made fails the write at the end, once the manifest's length is known.
  FileReplacement output;
  (void)output.Begin(output_base, output_path);
  ManifestStream stream(tree, shown_root, std::move(shifts), &output);
  WalkedFileOpener opener(tree, root_fd.get(), workers);
  const FileOpener open = [&](size_t k, unsigned worker) {
    return opener.Open(stream.TreeIndex(k), worker);
  };
  const HashResultSink sink = [&](size_t k,
                                  const std::optional<RootHash>& hash) {
    stream.Record(k, hash);
  };
  (void)HashOpenedFiles(stream.hashed_count(), open, workers, nullptr, &sink,
                        WorkerDescriptors::kPerWorker);
  const uint64_t size = stream.Finish();
  if (output.Commit()) return true;
  LOG(ERROR) << "Error writing " << MessageText(output_path)
             << " ; write result:" << -1 << " expected:" << size;
  return false;
}

}  // namespace payload

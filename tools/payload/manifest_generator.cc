#include "tools/payload/manifest_generator.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "files/file_io.h"
#include "files/tree_walk.h"
#include "files/worker_budget.h"
#include "logging/log.h"
#include "manifest/manifest_writer.h"
#include "treehash/hash_engine.h"
#include "treehash/in_order_emitter.h"

namespace payload {
namespace {

// Text is handed to the staging file in pieces of about this size.
constexpr size_t kWriteChunkSize = 256 * 1024;

// Writes the manifest of a walked tree while its files are hashed: results
// come in any order from the hashing workers and wait until every file
// before them is decided; decided files are then written, the
// entry text straight into the staging file and the problems as messages,
// so that neither the text nor every file's hash is ever held. Files are
// claimed in order, so little more than the files in flight waits. Messages
// come in the byte order of the paths shown below the root, unreadable
// directories among the files.
class ManifestStream {
 public:
  ManifestStream(const WalkedTree& tree, const FsPath& shown_root,
                 std::vector<size_t> shifts, FileReplacement* output)
      : tree_(tree),
        shown_root_(shown_root),
        shifts_(std::move(shifts)),
        output_(output),
        files_(tree.file_count() - shifts_.size(), Writer{this}),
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

  ManifestStream(const ManifestStream&) = delete;
  ManifestStream& operator=(const ManifestStream&) = delete;

  // The files to hash, those whose path can be recorded.
  size_t hashed_count() const { return files_.count(); }

  // The tree's index of file k of those hashed.
  size_t TreeIndex(size_t k) const {
    // shifts_ holds, for each file left out, how many hashed files come
    // before it: those at most k are left out before file k.
    return k + static_cast<size_t>(
                   std::upper_bound(shifts_.begin(), shifts_.end(), k) -
                   shifts_.begin());
  }

  // Takes the outcome of hashed file k; called from any worker, once per
  // file.
  void Record(size_t k, const std::optional<RootHash>& hash) {
    files_.Record(k, hash);
  }

  // Writes what is left once every file is decided. Returns the manifest's
  // length, whether or not it could all be staged.
  uint64_t Finish() {
    files_.Finish();
    DecideLeftOutBefore(tree_.file_count());
    for (; next_directory_ < directories_.size(); ++next_directory_) {
      ReportDirectory(directories_[next_directory_]);
    }
    text_.append(tail_);
    Flush();
    return size_;
  }

 private:
  // Writes hashed file k, on the worker that completes the prefix.
  struct Writer {
    void operator()(size_t k, const std::optional<RootHash>& hash) const {
      stream->WriteFile(stream->TreeIndex(k), hash);
    }
    ManifestStream* stream;
  };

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

  // The outcomes of the hashed files, until they are written.
  InOrderEmitter<std::optional<RootHash>, Writer> files_;

  // Touched by the writing worker alone.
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

// BuildManifest's work; throws std::bad_alloc when memory runs out.
bool WriteManifest(const FsPath& output_path, const FsPath& root) {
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

  const WorkerBudget budget = ChooseWorkerBudget(std::nullopt);
  // The whole walk completes before the first file is read.
  WalkOptions walk;
  walk.workers = budget.workers;
  walk.leave_out = own_output;
  WalkedTree tree = WalkTree(root_fd.get(), walk);
  if (output_below_root) {
    // Nor are the output's own name and the staging files of its writes,
    // in the output's directory only; those left by a run that was stopped
    // are removed. Every other file is the user's, whatever its name.
    const FsPath output_dir = ParentPath(output_path);
    const std::string output_name = FinalComponent(output_path).bytes();
    std::vector<std::string> stale;
    std::string directory;
    UniqueFd dir;
    const bool output_at_root = output_dir == FsPath(".");
    tree.RemoveFilesIf([&](size_t i) {
      // Most files are elsewhere, which their directory alone tells.
      if (output_at_root && tree.file_directory(i) != WalkedTree::kRoot) {
        return false;
      }
      const std::string_view name = tree.file_name(i);
      const bool staging = IsStagingFileName(name, output_name);
      if (name != output_name && !staging) return false;
      directory.clear();
      tree.AppendDirectoryPath(tree.file_directory(i), &directory);
      if (directory != (output_at_root ? "" : output_dir.bytes())) {
        return false;
      }
      if (!staging) return true;
      if (!dir.valid()) {
        dir = OpenPathAt(root_fd.get(), output_dir,
                         O_PATH | O_DIRECTORY | O_CLOEXEC);
      }
      if (!IsStagingFile(dir.get(), name, output_name)) return false;
      stale.emplace_back(name);
      return true;
    });
    for (const std::string& name : stale) {
      (void)RemoveStaleStagingFile(dir.get(), name);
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
  WalkedFileOpener opener(tree, root_fd.get(), budget.total());
  const FileOpener open = [&](size_t k, unsigned worker) {
    return opener.Open(stream.TreeIndex(k), worker);
  };
  const HashResultSink sink = [&](size_t k,
                                  const std::optional<RootHash>& hash) {
    stream.Record(k, hash);
  };
  HashRunOptions hashing;
  hashing.budget = budget;
  hashing.descriptors = WorkerDescriptors::kPerWorker;
  HashOpenedFilesTo(stream.hashed_count(), open, hashing, sink);
  const uint64_t size = stream.Finish();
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

#include "tools/payload/manifest_generator.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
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

// The manifest text listing every file that has a hash, as consecutive
// pieces: the text before the entries, runs of entries, the text after them.
// Runs are rendered on every processor, so that no value tree of all entries
// is ever held, and are written as they are rather than joined, so that the
// text is held once. Each path is built from the walk's names only here.
std::vector<std::string> RenderManifest(
    const WalkedTree& tree, const std::vector<std::optional<RootHash>>& hashes,
    unsigned workers) {
  constexpr size_t kEntriesPerRun = 512;
  const size_t run_count =
      (tree.file_count() + kEntriesPerRun - 1) / kEntriesPerRun;
  std::vector<std::string> pieces(run_count + 2);
  ManifestTextAroundEntries(&pieces.front(), &pieces.back());
  ParallelForRuns(
      tree.file_count(), kEntriesPerRun, workers,
      [&](size_t begin, size_t end) {
        std::string& text = pieces[1 + begin / kEntriesPerRun];
        WalkedTree::PathCursor paths(tree);
        for (size_t i = begin; i < end; ++i) {
          if (!hashes[i]) continue;
          text.push_back(',');
          AppendFileEntryText(
              FsPath(paths.FilePath(i)),
              std::string_view(reinterpret_cast<const char*>(hashes[i]->data()),
                               hashes[i]->size()),
              &text);
        }
      });
  // Every entry came with a comma before it; the first one has none.
  for (size_t i = 1; i + 1 < pieces.size(); ++i) {
    if (pieces[i].empty()) continue;
    pieces[i].erase(0, 1);
    break;
  }
  return pieces;
}

// Reports in the byte order of their paths, as shown below shown_root, the
// directories that were not read fully and the files that could not be
// recorded or read.
void ReportProblems(const FsPath& shown_root, const WalkedTree& tree,
                    const std::vector<std::optional<RootHash>>& hashes) {
  struct Problem {
    FsPath path;
    bool is_directory;
    bool recordable;
  };
  std::vector<Problem> problems;
  std::string relative;
  for (const uint32_t d : tree.incomplete_directories()) {
    relative.clear();
    tree.AppendDirectoryPath(d, &relative);
    problems.push_back(
        {relative.empty() ? shown_root : AppendComponent(shown_root, relative),
         true, true});
  }
  for (size_t i = 0; i < tree.file_count(); ++i) {
    if (hashes[i]) continue;
    relative.clear();
    tree.AppendFilePath(i, &relative);
    problems.push_back(
        {AppendComponent(shown_root, relative), false, tree.HasUtf8Path(i)});
  }
  std::stable_sort(problems.begin(), problems.end(),
                   [](const Problem& a, const Problem& b) {
                     if (a.path != b.path) return a.path < b.path;
                     return !a.is_directory && b.is_directory;
                   });
  for (const Problem& problem : problems) {
    if (!problem.recordable) {
      LOG(ERROR) << "Could not record " << MessageText(problem.path);
    } else {
      LOG(ERROR) << "Could not read " << MessageText(problem.path);
    }
  }
}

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
  std::vector<size_t> selected;
  selected.reserve(tree.file_count());
  for (size_t i = 0; i < tree.file_count(); ++i) {
    if (tree.HasUtf8Path(i)) selected.push_back(i);
  }
  WalkedFileOpener opener(tree, root_fd.get(), workers);
  const FileOpener open = [&](size_t k, unsigned worker) {
    return opener.Open(selected[k], worker);
  };
  std::vector<std::optional<RootHash>> hashed =
      HashOpenedFiles(selected.size(), open, workers, nullptr, nullptr,
                      WorkerDescriptors::kPerWorker);
  std::vector<std::optional<RootHash>> hashes(tree.file_count());
  for (size_t k = 0; k < selected.size(); ++k) {
    hashes[selected[k]] = hashed[k];
  }
  hashed = {};
  const std::vector<std::string> pieces = RenderManifest(tree, hashes, workers);
  ReportProblems(shown_root, tree, hashes);
  return WriteManifestPieces(
      std::vector<std::string_view>(pieces.begin(), pieces.end()), output_base,
      output_path);
}

bool WriteManifest(std::unique_ptr<JsonList> files, const FsPath& output_path) {
  return WriteManifestText(RenderManifestText(std::move(files)), output_path);
}

bool WriteManifestText(const std::string& text, const FsPath& output_path) {
  const std::string_view piece = text;
  return WriteManifestPieces(std::span(&piece, 1), AT_FDCWD, output_path);
}

bool WriteManifestPieces(std::span<const std::string_view> pieces, int base_fd,
                         const FsPath& output_path) {
  uint64_t size = 0;
  for (const std::string_view piece : pieces) size += piece.size();
  const int64_t written = WriteWholeFileAt(base_fd, output_path, pieces);
  if (written >= 0 && static_cast<uint64_t>(written) == size) return true;
  LOG(ERROR) << "Error writing " << MessageText(output_path)
             << " ; write result:" << written << " expected:" << size;
  return false;
}

}  // namespace payload

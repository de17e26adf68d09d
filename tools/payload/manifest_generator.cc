#include "tools/payload/manifest_generator.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files/file_io.h"
#include "files/tree_walk.h"
#include "manifest/manifest_writer.h"
#include "logging/log.h"
#include "treehash/hash_engine.h"

namespace payload {
namespace {

// The path below root as recorded in the manifest. When the root has no
// components (the walk ran from "."), the walk's paths already are relative.
FsPath RelativePath(const FsPath& root, const FsPath& full) {
  // The walk names every file as the root, "/" and the names below it, so
  // the tail after that prefix is the component join; this is the common
  // case and skips splitting both paths into components.
  const std::string& r = root.bytes();
  const std::string& f = full.bytes();
  if (!r.empty() && r != "." && r.back() != '/' && f.size() > r.size() + 1 &&
      f[r.size()] == '/' && f.compare(0, r.size(), r) == 0 &&
      f[r.size() + 1] != '/') {
    return FsPath(std::string_view(f).substr(r.size() + 1));
  }
  FsPath relative;
  if (!AppendDescendantTail(root, full, &relative)) relative = full;
  return NormalizeSeparators(relative, '/');
}

// The manifest text listing every file that has a hash, as consecutive
// pieces: the text before the entries, runs of entries, the text after them.
// Runs are rendered on every processor, so that no value tree of all entries
// is ever held, and are written as they are rather than joined, so that the
// text is held once.
std::vector<std::string> RenderManifest(
    const FsPath& walk_root, const std::vector<FsPath>& files,
    const std::vector<std::optional<RootHash>>& hashes, unsigned workers) {
  constexpr size_t kEntriesPerRun = 512;
  // An entry is {"path":"...","root_hash":"..."} after a comma; its path
  // is the part of the walked path after the root.
  constexpr size_t kEntryFraming = 27 + 43;
  const size_t root_size = walk_root.bytes().size();
  const size_t run_count = (files.size() + kEntriesPerRun - 1) / kEntriesPerRun;
  std::vector<std::string> pieces(run_count + 2);
  ManifestTextAroundEntries(&pieces.front(), &pieces.back());
  ParallelForRuns(
      files.size(), kEntriesPerRun, workers, [&](size_t begin, size_t end) {
        std::string& text = pieces[1 + begin / kEntriesPerRun];
        size_t estimate = 0;
        for (size_t i = begin; i < end; ++i) {
          if (!hashes[i]) continue;
          const size_t full = files[i].bytes().size();
          estimate +=
              (full > root_size ? full - root_size : full) + kEntryFraming;
        }
        text.reserve(estimate);
        for (size_t i = begin; i < end; ++i) {
          if (!hashes[i]) continue;
          text.push_back(',');
          AppendFileEntryText(
              RelativePath(walk_root, files[i]),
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

// Reports in the byte order of their paths the directories that were not
// read fully and the files that could not be recorded or read.
void ReportProblems(const std::vector<FsPath>& files,
                    const std::vector<bool>& recordable,
                    const std::vector<std::optional<RootHash>>& hashes,
                    const std::vector<FsPath>& unreadable_directories) {
  auto directory = unreadable_directories.begin();
  auto report_directories_before = [&](const FsPath* limit) {
    for (; directory != unreadable_directories.end() &&
           (limit == nullptr || *directory < *limit);
         ++directory) {
      LOG(ERROR) << "Could not read " << MessageText(*directory);
    }
  };
  for (size_t i = 0; i < files.size(); ++i) {
    report_directories_before(&files[i]);
    if (!recordable[i]) {
      LOG(ERROR) << "Could not record " << MessageText(files[i]);
    } else if (!hashes[i]) {
      LOG(ERROR) << "Could not read " << MessageText(files[i]);
    }
  }
  report_directories_before(nullptr);
}

}  // namespace

bool BuildManifest(const FsPath& output_path, const FsPath& root) {
  if (!EnsureDirectoryTree(ParentPath(output_path))) return false;

  const FsPath walk_root = AbsoluteWalkRoot(root);
  // The manifest written by an earlier run is not part of the tree: listing
  // it would record a hash that can never verify.
  FsPath own_output;
  if (root == FsPath(".") && !IsRooted(output_path)) {
    own_output = AppendComponent(walk_root, output_path.bytes());
  }

  const unsigned workers = UsableWorkerCount();
  // The whole walk completes before the first file is read.
  TreeWalkResult walk = WalkTree(walk_root, workers);
  std::vector<FsPath>& files = walk.files;
  std::erase(files, own_output);
  std::sort(files.begin(), files.end());
  std::sort(walk.incomplete_directories.begin(),
            walk.incomplete_directories.end());

  // Files whose path cannot be recorded are not read at all.
  std::vector<bool> recordable;
  recordable.reserve(files.size());
  for (const FsPath& full : files) {
    recordable.push_back(IsValidUtf8(RelativePath(walk_root, full).bytes()));
  }
  const std::vector<std::optional<RootHash>> hashes =
      HashSelectedFiles(files, recordable, workers);
  const std::vector<std::string> pieces =
      RenderManifest(walk_root, files, hashes, workers);
  ReportProblems(files, recordable, hashes, walk.incomplete_directories);
  return WriteManifestPieces(
      std::vector<std::string_view>(pieces.begin(), pieces.end()), output_path);
}

bool WriteManifest(std::unique_ptr<JsonList> files, const FsPath& output_path) {
  return WriteManifestText(RenderManifestText(std::move(files)), output_path);
}

bool WriteManifestText(const std::string& text, const FsPath& output_path) {
  const std::string_view piece = text;
  return WriteManifestPieces(std::span(&piece, 1), output_path);
}

bool WriteManifestPieces(std::span<const std::string_view> pieces,
                         const FsPath& output_path) {
  uint64_t size = 0;
  for (const std::string_view piece : pieces) size += piece.size();
  const int64_t written = WriteWholeFilePieces(output_path, pieces);
  if (written >= 0 && static_cast<uint64_t>(written) == size) return true;
  LOG(ERROR) << "Error writing " << MessageText(output_path)
             << " ; write result:" << written << " expected:" << size;
  return false;
}

}  // namespace payload

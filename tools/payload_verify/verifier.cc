#include "tools/payload_verify/verifier.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "base/unique_fd.h"
#include "files/file_io.h"
#include "files/tree_walk.h"
#include "manifest/manifest_writer.h"

namespace payload {
namespace {

// The number of leading bytes the walk puts before every path below root:
// the root without trailing "/", then one "/" (none for ".").
size_t WalkPrefixLength(const FsPath& walk_root) {
  return AppendComponent(TrimTrailingSeparators(walk_root), "x").size() - 1;
}

std::string_view Tail(const FsPath& full, size_t prefix_length) {
  return std::string_view(full.bytes()).substr(prefix_length);
}

FsPath ManifestPathBelow(const FsPath& walk_root) {
  return AppendComponent(TrimTrailingSeparators(walk_root), kManifestName);
}

void WriteError(std::FILE* err, const std::string& message) {
  std::fprintf(err, "payload-verify: %s\n", message.c_str());
  std::fflush(err);
}

// The reason ReadableFile gave for not opening a manifest, from errno.
std::string OpenFailureText(int error) {
  // ReadableFile reports a file that is not regular as EINVAL.
  if (error == EINVAL) return "not a regular file";
  return std::strerror(error);
}

}  // namespace

TreeHashes HashTree(int root_fd, const FsPath& walk_root, unsigned workers,
                    const std::atomic<bool>* stop) {
  // A refused manifest stops the walk as well as the hashing.
  const WalkedTree walked = WalkTree(root_fd, workers, std::nullopt, stop);
  const FsPath root = TrimTrailingSeparators(walk_root);
  const FsPath manifest = ManifestPathBelow(walk_root);
  TreeHashes tree;
  tree.files.reserve(walked.file_count());
  std::vector<size_t> selected;
  WalkedTree::PathCursor paths(walked);
  for (size_t i = 0; i < walked.file_count(); ++i) {
    tree.files.push_back(AppendComponent(root, paths.FilePath(i)));
    if (tree.files.back() != manifest) selected.push_back(i);
  }
  WalkedFileOpener opener(walked, root_fd, workers);
  const FileOpener open = [&](size_t k, unsigned worker) {
    return opener.Open(selected[k], worker);
  };
  std::vector<std::optional<RootHash>> hashed =
      HashOpenedFiles(selected.size(), open, workers, stop);
  tree.hashes.resize(tree.files.size());
  for (size_t k = 0; k < selected.size(); ++k) {
    tree.hashes[selected[k]] = hashed[k];
  }
  return tree;
}

TreeHashes HashTree(const FsPath& walk_root, unsigned workers,
                    const std::atomic<bool>* stop) {
  const UniqueFd root_fd =
      OpenPath(walk_root, O_PATH | O_DIRECTORY | O_CLOEXEC);
  return HashTree(root_fd.get(), walk_root, workers, stop);
}

VerifyReport CompareTree(const FsPath& walk_root, const TreeHashes& tree,
                         const std::vector<ManifestEntry>& entries,
                         unsigned workers) {
  const size_t prefix = WalkPrefixLength(walk_root);
  const FsPath manifest = ManifestPathBelow(walk_root);
  // A merge of the entries and the files in byte order; payload's
  // manifests are in that order already.
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto entry_less = [&](size_t a, size_t b) {
    return entries[a].path < entries[b].path;
  };
  if (!std::is_sorted(order.begin(), order.end(), entry_less)) {
    std::sort(order.begin(), order.end(), entry_less);
  }
  // For each entry, the index of the file found under its path, if any.
  constexpr size_t kNotFound = static_cast<size_t>(-1);
  std::vector<size_t> file_of(entries.size(), kNotFound);
  std::vector<bool> is_listed(tree.files.size(), false);
  for (size_t k = 0, f = 0; k < order.size() && f < tree.files.size();) {
    const std::string_view path = entries[order[k]].path.bytes();
    const std::string_view tail = Tail(tree.files[f], prefix);
    if (tail < path) {
      ++f;
    } else if (path < tail) {
      ++k;
    } else {
      file_of[order[k++]] = f;
      is_listed[f++] = true;
    }
  }

  // What became of each entry; the text forms of the hashes are made on
  // every processor, a run of entries at a time.
  enum class Outcome : uint8_t { kMatches, kFailed, kMissing };
  std::vector<Outcome> outcomes(entries.size(), Outcome::kMatches);
  constexpr size_t kEntriesPerRun = 1024;
  ParallelForRuns(
      entries.size(), kEntriesPerRun, workers, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
          const size_t f = file_of[i];
          if (f == kNotFound ||
              (tree.files[f] != manifest && !tree.hashes[f])) {
            outcomes[i] = Outcome::kMissing;
          } else if (tree.files[f] == manifest) {
            // The manifest cannot hold its own root hash.
            outcomes[i] = Outcome::kFailed;
          } else if (EncodeRootHash(std::string_view(
                         reinterpret_cast<const char*>(tree.hashes[f]->data()),
                         tree.hashes[f]->size())) != entries[i].root_hash) {
            outcomes[i] = Outcome::kFailed;
          }
        }
      });
  VerifyReport report;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (outcomes[i] == Outcome::kFailed) {
      report.findings.push_back({i, EntryProblem::kFailed});
    } else if (outcomes[i] == Outcome::kMissing) {
      report.findings.push_back({i, EntryProblem::kMissing});
    }
  }
  for (size_t f = 0; f < tree.files.size(); ++f) {
    if (!is_listed[f] && tree.files[f] != manifest) {
      report.unlisted.emplace_back(Tail(tree.files[f], prefix));
    }
  }
  return report;
}

VerifyReport VerifyTree(const FsPath& walk_root,
                        const std::vector<ManifestEntry>& entries,
                        unsigned workers) {
  return CompareTree(walk_root, HashTree(walk_root, workers, nullptr), entries,
                     workers);
}

std::string ReportText(const std::vector<ManifestEntry>& entries,
                       const VerifyReport& report) {
  std::string text;
  size_t failed = 0, missing = 0;
  for (const EntryFinding& finding : report.findings) {
    const bool is_failed = finding.problem == EntryProblem::kFailed;
    (is_failed ? failed : missing) += 1;
    text += is_failed ? "FAILED " : "MISSING ";
    text += MessageText(entries[finding.index].path);
    text += '\n';
  }
  for (const FsPath& path : report.unlisted) {
    text += "UNLISTED ";
    text += MessageText(path);
    text += '\n';
  }
  text += std::to_string(entries.size()) +
          " files checked: " + std::to_string(failed) + " failed, " +
          std::to_string(missing) + " missing, " +
          std::to_string(report.unlisted.size()) + " unlisted\n";
  return text;
}

int VerifyDirectory(const FsPath& dir, std::FILE* out, std::FILE* err) {
  // Messages name the manifest as the user named the directory.
  const std::string shown = MessageText(AppendComponent(dir, kManifestName));
  // From inside dir, the walk starts where payload's started and names the
  // files as it named them, whatever links or parent steps dir holds.
  if (::chdir(dir.bytes().c_str()) != 0) {
    const int error = errno;
    WriteError(err, MessageText(dir) +
                        ": cannot enter directory: " + std::strerror(error));
    return kVerifyExitUnusable;
  }
  // The directory is opened once; the manifest and every file are reached
  // from it, whatever becomes of its name meanwhile.
  const FsPath walk_root = AbsoluteWalkRoot(FsPath("."));
  const UniqueFd root_fd =
      OpenPath(FsPath("."), O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::optional<ReadableFile> file =
      ReadableFile::OpenAt(root_fd.get(), FsPath(kManifestName));
  if (!file) {
    WriteError(err, shown + ": cannot open: " + OpenFailureText(errno));
    return kVerifyExitUnusable;
  }

  // The tree is hashed while the manifest is read: what is read depends on
  // the tree alone, and a refused manifest stops the hashing early.
  const unsigned workers = UsableWorkerCount();
  std::atomic<bool> stop{false};
  TreeHashes tree;
  std::thread hasher(
      [&] { tree = HashTree(root_fd.get(), walk_root, workers, &stop); });
  std::vector<ManifestEntry> entries;
  std::string error;
  const bool accepted = ReadManifest(*file, &entries, &error);
  if (!accepted) stop = true;
  hasher.join();
  if (!accepted) {
    WriteError(err, shown + ": " + error);
    return kVerifyExitUnusable;
  }

  const VerifyReport report = CompareTree(walk_root, tree, entries, workers);
  const std::string text = ReportText(entries, report);
  const bool written =
      std::fwrite(text.data(), 1, text.size(), out) == text.size() &&
      std::fflush(out) == 0;
  if (!written) {
    const int error_number = errno;
    WriteError(err, std::string("write error: ") + std::strerror(error_number));
    return kVerifyExitUnusable;
  }
  // Unlisted files are news, not a failure of what the manifest promises.
  return report.findings.empty() ? kVerifyExitClean : kVerifyExitProblems;
}

}  // namespace payload

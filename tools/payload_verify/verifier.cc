#include "tools/payload_verify/verifier.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "files/file_io.h"
#include "files/tree_walk.h"
#include "json/manifest.h"
#include "tools/payload/hash_engine.h"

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

FsPath WalkRootOf(const FsPath& dir) {
  FsPath cwd;
  if (!IsRooted(dir) && QueryWorkingDirectory(&cwd) && IsRooted(cwd) &&
      cwd.size() > 1) {
    return AppendComponent(cwd, dir.bytes());
  }
  return dir;
}

VerifyReport VerifyTree(const FsPath& walk_root,
                        const std::vector<ManifestEntry>& entries,
                        unsigned workers) {
  TreeWalkResult walk = WalkTree(walk_root, workers);
  std::vector<FsPath>& found = walk.files;
  // Every path starts with the same prefix, so this is the byte order of
  // the paths below the root.
  std::sort(found.begin(), found.end());
  const size_t prefix = WalkPrefixLength(walk_root);
  const FsPath manifest =
      AppendComponent(TrimTrailingSeparators(walk_root), kManifestName);

  // For each entry, the file the walk found under its path, if any.
  std::vector<const FsPath*> listed(entries.size(), nullptr);
  std::vector<bool> is_listed(found.size(), false);
  const auto tail_less = [prefix](const FsPath& full, std::string_view path) {
    return Tail(full, prefix) < path;
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string_view path = entries[i].path.bytes();
    const auto it =
        std::lower_bound(found.begin(), found.end(), path, tail_less);
    if (it != found.end() && Tail(*it, prefix) == path) {
      listed[i] = &*it;
      is_listed[static_cast<size_t>(it - found.begin())] = true;
    }
  }

  std::vector<const FsPath*> to_hash;
  for (const FsPath* file : listed) {
    if (file != nullptr) to_hash.push_back(file);
  }
  const std::vector<std::optional<RootHash>> hashes =
      HashFiles(to_hash, workers);

  VerifyReport report;
  for (size_t i = 0, k = 0; i < entries.size(); ++i) {
    if (listed[i] == nullptr) {
      report.findings.push_back({i, EntryProblem::kMissing});
      continue;
    }
    const std::optional<RootHash>& hash = hashes[k++];
    if (!hash) {
      report.findings.push_back({i, EntryProblem::kMissing});
    } else if (EncodeRootHash(
                   std::string_view(reinterpret_cast<const char*>(hash->data()),
                                    hash->size())) != entries[i].root_hash) {
      report.findings.push_back({i, EntryProblem::kFailed});
    }
  }
  for (size_t i = 0; i < found.size(); ++i) {
    if (!is_listed[i] && found[i] != manifest) {
      report.unlisted.emplace_back(Tail(found[i], prefix));
    }
  }
  return report;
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
  const FsPath walk_root = WalkRootOf(FsPath("."));
  std::vector<ManifestEntry> entries;
  {
    std::optional<ReadableFile> file = ReadableFile::Open(
        AppendComponent(TrimTrailingSeparators(walk_root), kManifestName));
    if (!file) {
      WriteError(err, shown + ": cannot open: " + OpenFailureText(errno));
      return kVerifyExitUnusable;
    }
    std::string error;
    if (!ReadManifest(*file, &entries, &error)) {
      WriteError(err, shown + ": " + error);
      return kVerifyExitUnusable;
    }
  }

  const unsigned workers = UsableProcessorCount();
  const VerifyReport report = VerifyTree(walk_root, entries, workers);
  const std::string text = ReportText(entries, report);
  const bool written =
      std::fwrite(text.data(), 1, text.size(), out) == text.size() &&
      std::fflush(out) == 0;
  if (!written) {
    const int error = errno;
    WriteError(err, std::string("write error: ") + std::strerror(error));
    return kVerifyExitUnusable;
  }
  // Unlisted files are news, not a failure of what the manifest promises.
  return report.findings.empty() ? kVerifyExitClean : kVerifyExitProblems;
}

}  // namespace payload

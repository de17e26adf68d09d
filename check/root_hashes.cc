#include "check/root_hashes.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/utf8.h"
#include "check/error_lines.h"
#include "check/report_writer.h"
#include "files/readable_file.h"
#include "manifest/manifest_writer.h"
#include "pipeline/tree_pipeline.h"

namespace payload {

namespace {

std::string RootHashText(const RootHash& hash) {
  return EncodeRootHash(std::string_view(
      reinterpret_cast<const char*>(hash.data()), hash.size()));
}

// Opens a file the user named, parent steps and all ("-" is standard
// input: a regular file from its start, anything else as it comes); the
// walk's own files never have parent steps.
Result<ReadableFile> OpenNamedFile(const FsPath& path) {
  if (path == FsPath("-")) return ReadableFile::DuplicateInput(STDIN_FILENO);
  return ReadableFile::OpenNamed(path);
}

// The sha256sum form of a name: "\\", "\n" and "\r" escaped, and format
// characters that are not drawn as MessageText escapes them; true when one
// was, and the line then begins with "\\".
bool Sha256sumName(const FsPath& path, std::string* out) {
  const std::string_view p = path.bytes();
  bool escaped = false;
  for (size_t i = 0; i < p.size();) {
    const char c = p[i];
    if (c == '\\' || c == '\n' || c == '\r') {
      *out += '\\';
      *out += c == '\\' ? '\\' : c == '\n' ? 'n' : 'r';
      escaped = true;
      ++i;
      continue;
    }
    // The bytes of an invalid sequence go as they are, one by one.
    const Utf8Sequence sequence = DecodeUtf8Sequence(p, i);
    const size_t length = sequence.valid ? sequence.length : 1;
    if (sequence.valid && IsHiddenFormatCharacter(sequence.code_point)) {
      AppendCodePointEscape(sequence.code_point, out);
      escaped = true;
    } else {
      out->append(p.substr(i, length));
    }
    i += length;
  }
  return escaped;
}

}  // namespace

CheckOutcome PrintRootHashes(const std::vector<FsPath>& files, unsigned workers,
                             bool status_only, std::FILE* out, std::FILE* err) {
  // Each written by the worker that opens the file, before it is hashed.
  std::vector<int> errors(files.size(), 0);
  ReportWriter output(out, status_only, /*json=*/false);
  // Touched by one emitting worker at a time, then read once all are done.
  CheckOutcome outcome = CheckOutcome::kClean;
  const FileOpener open = [&](size_t k, unsigned) {
    Result<ReadableFile> file = OpenNamedFile(files[k]);
    // Short of descriptors, the open is tried again.
    if (!file && !IsDescriptorShortage(file.error().code)) {
      errors[k] = file.error().code;
    }
    return AsByteSource(std::move(file));
  };
  // Opens short of descriptors wait for those of other files to close.
  DescriptorWaits waits;
  // Lines go out in the order of the names, each as soon as it and those
  // before it are known; nothing more once a write failed, or once too few
  // descriptors were left to go on.
  const auto write_line = [&](size_t i,
                              const std::optional<RootHash>& hash) -> Status {
    if (waits.failure() != 0) return {};
    if (!hash) {
      outcome = CheckOutcome::kProblems;
      WriteError(err, MessageText(files[i]) + ": " +
                          (errors[i] != 0 ? OpenFailureText(errors[i])
                                          : std::string("read error")));
      return {};
    }
    std::string name;
    std::string text;
    if (Sha256sumName(files[i], &name)) text += '\\';
    text += RootHashText(*hash) + "  " + name + "\n";
    return output.WriteText(text);
  };
  HashRunOptions hashing;
  hashing.budget.workers = workers;
  // Standard input named twice is read in turn, as sha256sum reads it:
  // a stream's second reading gets what the first left, nothing.
  if (std::count(files.begin(), files.end(), FsPath("-")) > 1) {
    hashing.budget.workers = 1;
  }
  hashing.waits = &waits;
  const Status written =
      HashFilesInOrderUntil(files.size(), open, hashing, write_line);
  if (waits.failure() != 0) {
    WriteError(err, OutOfDescriptorsText(waits.failure()));
    return CheckOutcome::kUnusable;
  }
  if (!written.ok()) {
    WriteFailed(err, written.error());
    return CheckOutcome::kUnusable;
  }
  return outcome;
}

}  // namespace payload

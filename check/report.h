#ifndef PAYLOAD_CHECK_REPORT_H_
#define PAYLOAD_CHECK_REPORT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "treehash/root_hash.h"

namespace payload {

// What one line of the report is about: a problem, or (kOk) a listed file
// that matches, told only when asked for.
enum class LineKind { kFailed, kMissing, kMoved, kUnlisted, kSkipped, kOk };

// What a line says beyond its kind and path; each member empty or null
// where it does not apply.
struct LineFacts {
  // The new path of a kMoved line.
  std::string_view to;
  // Why a kSkipped or kMissing one is.
  std::string_view reason;
  // The recorded root hash of a kFailed, kMoved or kOk line; the one the
  // file gave now, of a kFailed line whose file was read.
  const RootHash* expected = nullptr;
  const RootHash* actual = nullptr;
  // Of a kFailed line: whether the file was written since the manifest,
  // when that can be known.
  std::optional<bool> written_since_manifest;
};

// The counts of the summary line.
struct VerifyCounts {
  size_t checked = 0, failed = 0, missing = 0, moved = 0, unlisted = 0,
         skipped = 0;
  // Listed files, and files and directories of the tree not listed, that
  // an exclusion left out.
  size_t excluded = 0;
  // The part of a subset checked, of parts; 0 for the whole tree.
  uint32_t part = 0, parts = 0;
  // Of the failed, those whose files were not written since the manifest
  // was made; unset where the manifest has no time of its own.
  std::optional<size_t> failed_not_written;
};

// Why a file that was found could not be read, by its open's errno (0 for
// a failed read), as SKIPPED lines and a record's left-out lines say it.
std::string UnreadReason(int error);
inline constexpr char kUnnamableReason[] = "name is not UTF-8";
inline constexpr char kUnlistableReason[] = "directory cannot be listed";

// True when nothing listed failed, is missing or moved, the check was not
// narrowed to nothing (checked_nothing: PATHs or gone entries left out left
// no listed file to check) and, with strict, nothing is unlisted or
// skipped: a clean status.
bool IsClean(const VerifyCounts& counts, bool checked_nothing, bool strict);

// How a check, a comparison or a hashing of files ended.
enum class CheckOutcome {
  // Nothing to report against the tree or the files.
  kClean,
  // The report names problems, or a PATH named nothing.
  kProblems,
  // Could not be done, a line on err saying why.
  kUnusable,
  // As kUnusable, for arguments that ask for what cannot be done, as a
  // usage error would (one stream named as both manifests).
  kUsageError,
};

// Where a check's report lines go, one call at a time.
class ReportSink {
 public:
  virtual ~ReportSink() = default;
  // One line; to is the new path of a kMoved one, reason why a kSkipped
  // or kMissing one is.
  virtual void Line(LineKind kind, std::string_view path, std::string_view to,
                    std::string_view reason) = 0;
  // One line with all it says; by default Line, which drops the rest.
  virtual void Detailed(LineKind kind, std::string_view path,
                        const LineFacts& facts) {
    Line(kind, path, facts.to, facts.reason);
  }
};

}  // namespace payload

#endif  // PAYLOAD_CHECK_REPORT_H_

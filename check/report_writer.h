#ifndef PAYLOAD_CHECK_REPORT_WRITER_H_
#define PAYLOAD_CHECK_REPORT_WRITER_H_

#include <cstddef>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "check/report.h"
#include "files/fs_path.h"

namespace payload {

// One report line, "\n"-terminated, as payload-verify(1) lays it out: text
// with the paths as MessageText ("MOVED PATH\tTO", "SKIPPED PATH\tREASON"),
// or one JSON object.
std::string ReportLine(LineKind kind, const FsPath& path, const FsPath& to,
                       std::string_view reason, bool json);
// The same with all a line says: in JSON, a kFailed line's "expected" and
// "actual" root hashes, a kMoved or kOk line's "root_hash", as the manifest
// writes them.
std::string ReportLine(LineKind kind, const FsPath& path,
                       const LineFacts& facts, bool json);

// The summary line, "\n"-terminated, as payload-verify(1) lays it out, text
// or JSON (with the excluded count when an exclusion left any out), naming
// the keys the signatures matched (none, one, or a comparison's two).
std::string SummaryLine(const VerifyCounts& counts,
                        const std::vector<FsPath>& signing_keys, bool json);

// A line drawn on the terminal the report goes to (a progress line), kept
// erased while report bytes are written.
class OutputPause {
 public:
  virtual ~OutputPause() = default;
  // Erases the line and runs write, keeping the line erased until write
  // returns; write must not call back into the pause.
  virtual void WhilePaused(const std::function<void()>& write) = 0;
};

// Renders report lines as text or JSON Lines, held until Flush writes
// them to out with the progress line erased first (or, past a megabyte of
// them, until the next line comes): to out's descriptor directly, each
// write checked, or through stdio for a stream in memory. Nothing is
// written when silent. Used by one thread at a time.
class ReportWriter final : public ReportSink {
 public:
  ReportWriter(std::FILE* out, bool silent, bool json)
      : out_(out), silent_(silent), json_(json) {}

  // The line to erase before each write; null for none.
  void set_progress(OutputPause* progress) { progress_ = progress; }
  // When true, kUnlisted, kSkipped and kOk lines are dropped: --quiet,
  // where they do not count against the status.
  void set_problems_only(bool problems_only) { problems_only_ = problems_only; }

  void Line(LineKind kind, std::string_view path, std::string_view to,
            std::string_view reason) override;
  void Detailed(LineKind kind, std::string_view path,
                const LineFacts& facts) override;
  // Adds the summary line.
  void Summary(const VerifyCounts& counts,
               const std::vector<FsPath>& signing_keys);

  // Adds text as it stands and writes it with what is held, as Flush.
  Status WriteText(std::string_view text);

  // Writes what is held. Returns ok, or once a write failed its Error
  // ("write error: ...", the errno as its code) from then on, writing
  // nothing more.
  Status Flush();

 private:
  // The room for lines kept from one write to the next.
  static constexpr size_t kKeptBytes = size_t{1} << 20;

  // Empties pending_ once written.
  void Written();

  std::FILE* const out_;
  const bool silent_;
  const bool json_;
  OutputPause* progress_ = nullptr;
  bool problems_only_ = false;
  std::string pending_;
  Status failed_;
};

}  // namespace payload

#endif  // PAYLOAD_CHECK_REPORT_WRITER_H_

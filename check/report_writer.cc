#include "check/report_writer.h"

#include <unistd.h>

#include <cerrno>

#include "base/utf8.h"
#include "check/error_lines.h"
#include "json/json_renderer.h"
#include "manifest/manifest_writer.h"

namespace payload {
namespace {

// JSON names hold the bytes up to a NUL, as an FsPath does.
void AppendJsonName(std::string_view key, std::string_view name,
                    std::string* out) {
  name = name.substr(0, name.find('\0'));
  *out += ",\"";
  *out += key;
  *out += "\":";
  AppendEscapedString(name, out);
  if (!IsValidUtf8(name)) {
    *out += ",\"";
    *out += key;
    *out += "_base64\":\"" + ToBase64Text(name) + "\"";
  }
}

// Writes bytes to out; 0, or the errno of the write that failed. They go
// straight to out's descriptor: stdio's line-buffered stream reports a
// write that failed after one that went out as a success, and its errno may
// be another's. A stream with no descriptor (in memory) is written through
// stdio.
int WriteOut(std::FILE* out, std::string_view bytes) {
  const int fd = ::fileno(out);
  if (fd < 0) {
    errno = 0;
    const bool written =
        std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size() &&
        std::fflush(out) == 0 && !std::ferror(out);
    return written ? 0 : errno != 0 ? errno : EIO;
  }
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // No byte taken and no reason given: the device is full.
    if (n == 0) return ENOSPC;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// ReportLine appended to *out, which is given room for the names first,
// so that a long one is not copied as the text grows.
void AppendReportLine(LineKind kind, std::string_view path,
                      const LineFacts& facts, bool json, std::string* out) {
  static const char* const kWords[] = {"FAILED",   "MISSING", "MOVED",
                                       "UNLISTED", "SKIPPED", "OK"};
  static const char* const kJsonKinds[] = {"failed",   "missing", "moved",
                                           "unlisted", "skipped", "ok"};
  const size_t k = static_cast<size_t>(kind);
  const std::string_view to = facts.to;
  const std::string_view reason = facts.reason;
  out->reserve(out->size() + path.size() + to.size() + reason.size() + 64);
  if (!json) {
    out->append(kWords[k]).append(1, ' ');
    AppendMessageText(path, out);
    if (kind == LineKind::kMoved) {
      out->push_back('\t');
      AppendMessageText(to, out);
    }
    // After a tab, as a move's new path: an escaped path holds none.
    if (!reason.empty()) {
      out->push_back('\t');
      AppendMessageText(reason, out);
    }
    if (facts.written_since_manifest) {
      out->append(*facts.written_since_manifest
                      ? "\twritten since the manifest"
                      : "\tnot written since the manifest");
    }
    out->push_back('\n');
    return;
  }
  out->append("{\"kind\":\"").append(kJsonKinds[k]).append(1, '"');
  AppendJsonName("path", path, out);
  if (kind == LineKind::kMoved) AppendJsonName("to", to, out);
  if (kind == LineKind::kSkipped ||
      (kind == LineKind::kMissing && !reason.empty())) {
    *out += ",\"reason\":";
    AppendEscapedString(reason, out);
  }
  // Root hashes as the manifest writes them, to compare with its entry.
  const auto hash = [out](std::string_view key, const RootHash* value) {
    if (value == nullptr) return;
    out->append(",\"").append(key).append("\":\"");
    out->append(EncodeRootHash(std::string_view(
        reinterpret_cast<const char*>(value->data()), value->size())));
    out->push_back('"');
  };
  if (kind == LineKind::kFailed) {
    hash("expected", facts.expected);
    hash("actual", facts.actual);
    if (facts.written_since_manifest) {
      out->append(",\"written_since_manifest\":")
          .append(*facts.written_since_manifest ? "true" : "false");
    }
  } else {
    hash("root_hash", facts.expected);
  }
  out->append("}\n");
}

}  // namespace

std::string ReportLine(LineKind kind, const FsPath& path, const FsPath& to,
                       std::string_view reason, bool json) {
  LineFacts facts;
  facts.to = to.bytes();
  facts.reason = reason;
  return ReportLine(kind, path, facts, json);
}

std::string ReportLine(LineKind kind, const FsPath& path,
                       const LineFacts& facts, bool json) {
  std::string line;
  AppendReportLine(kind, path.bytes(), facts, json, &line);
  return line;
}

std::string SummaryLine(const VerifyCounts& counts,
                        const std::vector<FsPath>& signing_keys, bool json) {
  const auto n = [](size_t v) { return std::to_string(v); };
  if (json) {
    std::string line =
        "{\"kind\":\"summary\",\"checked\":" + n(counts.checked) +
        ",\"failed\":" + n(counts.failed);
    // As in the text: only where there are failed files to tell apart.
    if (counts.failed > 0 && counts.failed_not_written) {
      line +=
          ",\"not_written_since_manifest\":" + n(*counts.failed_not_written);
    }
    line += ",\"missing\":" + n(counts.missing) +
            ",\"moved\":" + n(counts.moved) +
            ",\"unlisted\":" + n(counts.unlisted) +
            ",\"skipped\":" + n(counts.skipped);
    if (counts.parts > 0) {
      static constexpr std::string_view kKind = "{\"kind\":\"summary\"";
      line.insert(kKind.size(), ",\"part\":" + n(counts.part) +
                                    ",\"parts\":" + n(counts.parts));
    }
    // As in the text: only where an exclusion left something out, so that
    // a check without one gives the summary it always gave.
    if (counts.excluded > 0) line += ",\"excluded\":" + n(counts.excluded);
    if (!signing_keys.empty()) {
      AppendJsonName("signature_key", signing_keys.front().bytes(), &line);
    }
    if (signing_keys.size() > 1) {
      AppendJsonName("new_signature_key", signing_keys[1].bytes(), &line);
    }
    return line + "}\n";
  }
  std::string line = n(counts.checked) +
                     (counts.checked == 1 ? " file" : " files") +
                     " checked: " + n(counts.failed) + " failed, ";
  if (counts.failed > 0 && counts.failed_not_written) {
    line += n(*counts.failed_not_written) +
            " of them not written since the manifest, ";
  }
  line += n(counts.missing) + " missing, " + n(counts.moved) + " moved, " +
          n(counts.unlisted) + " unlisted, " + n(counts.skipped) + " skipped";
  if (counts.parts > 0) {
    line.insert(0, "part " + n(counts.part) + " of " + n(counts.parts) + ": ");
  }
  if (counts.excluded > 0) line += ", " + n(counts.excluded) + " excluded";
  if (signing_keys.size() == 1) {
    line +=
        "; signature matches the key in " + MessageText(signing_keys.front());
  } else if (signing_keys.size() > 1) {
    line += "; signatures match the keys in " +
            MessageText(signing_keys.front()) + " and " +
            MessageText(signing_keys[1]);
  }
  return line + "\n";
}

void ReportWriter::Line(LineKind kind, std::string_view path,
                        std::string_view to, std::string_view reason) {
  LineFacts facts;
  facts.to = to;
  facts.reason = reason;
  Detailed(kind, path, facts);
}

void ReportWriter::Detailed(LineKind kind, std::string_view path,
                            const LineFacts& facts) {
  if (silent_) return;
  if (problems_only_ && (kind == LineKind::kUnlisted ||
                         kind == LineKind::kSkipped || kind == LineKind::kOk)) {
    return;
  }
  // Lines past a long one are not held beside it: it goes out first.
  if (pending_.size() > kKeptBytes) (void)Flush();
  AppendReportLine(kind, path, facts, json_, &pending_);
}

void ReportWriter::Summary(const VerifyCounts& counts,
                           const std::vector<FsPath>& signing_keys) {
  if (silent_) return;
  pending_ += SummaryLine(counts, signing_keys, json_);
}

Status ReportWriter::WriteText(std::string_view text) {
  if (!silent_) pending_ += text;
  return Flush();
}

Status ReportWriter::Flush() {
  if (pending_.empty() || !failed_.ok()) {
    Written();
    return failed_;
  }
  int error = 0;
  const auto write = [&] { error = WriteOut(out_, pending_); };
  if (progress_ != nullptr) {
    progress_->WhilePaused(write);
  } else {
    write();
  }
  Written();
  if (error != 0) {
    failed_ = OutputError(error);
  }
  return failed_;
}

void ReportWriter::Written() {
  // The room a long line took is not kept for the short ones after it.
  if (pending_.capacity() > kKeptBytes) {
    std::string().swap(pending_);
  } else {
    pending_.clear();
  }
}

}  // namespace payload

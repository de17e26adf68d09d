#include "logging/log.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "logging/stack_trace.h"

namespace payload {
namespace {

time_t SystemClock() { return time(nullptr); }

std::atomic<LogClock> log_clock{&SystemClock};

// Set by the thread that writes the process's one fatal report.
std::atomic<bool> fatal_report_begun{false};

const char* BaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

std::unique_ptr<std::string> FormatComparison(const std::string& a,
                                              const std::string& b,
                                              const char* expression) {
  auto text = std::make_unique<std::string>(expression);
  text->append(" (").append(a).append(" vs. ").append(b).append(")");
  return text;
}

}  // namespace

std::string LogSeverityName(LogSeverity severity) {
  switch (severity) {
    case LOG_INFO:
      return "INFO";
    case LOG_WARNING:
      return "WARNING";
    case LOG_ERROR:
      return "ERROR";
    case LOG_FATAL:
      return "FATAL";
  }
  if (severity > LOG_FATAL) return "UNKNOWN";
  // Negated as unsigned so that INT_MIN does not overflow.
  return "VERBOSE" + std::to_string(0u - static_cast<unsigned>(severity));
}

LogClock SetLogClockForTesting(LogClock clock) {
  return log_clock.exchange(clock != nullptr ? clock : &SystemClock);
}

bool IsBeingTraced() {
  int fd;
  do {
    fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  char status[1024];
  ssize_t count;
  do {
    count = read(fd, status, sizeof(status));
  } while (count < 0 && errno == EINTR);
  // An interrupted close has released the descriptor on Linux.
  const bool closed = close(fd) == 0 || errno == EINTR;
  if (count <= 0 || !closed) return false;
  static constexpr char kTracer[] = "TracerPid:\t";
  const void* found =
      memmem(status, static_cast<size_t>(count), kTracer, sizeof(kTracer) - 1);
  if (found == nullptr) return false;
  const char* value = static_cast<const char*>(found) + sizeof(kTracer) - 1;
  return value < status + count && *value != '0';
}

void HaltProcess() { abort(); }

std::unique_ptr<std::string> FormatCheckComparison(size_t a, size_t b,
                                                   const char* expression) {
  return FormatComparison(std::to_string(a), std::to_string(b), expression);
}

std::unique_ptr<std::string> FormatCheckComparison(int32_t a, int32_t b,
                                                   const char* expression) {
  return FormatComparison(std::to_string(a), std::to_string(b), expression);
}

LogLine::LogLine(const char* file, int line, LogSeverity severity)
    : severity_(severity) {
  WritePrefix(file, line);
}

LogLine::LogLine(const char* file, int line, const char* failed_condition)
    : severity_(LOG_FATAL) {
  WritePrefix(file, line);
  stream_ << "Check failed: " << failed_condition << ". ";
}

LogLine::LogLine(const char* file, int line,
                 std::unique_ptr<std::string> failed_comparison)
    : severity_(LOG_FATAL) {
  WritePrefix(file, line);
  stream_ << "Check failed: " << *failed_comparison;
}

LogLine::~LogLine() { EmitLine(); }

void LogLine::WritePrefix(const char* file, int line) {
  const time_t now = log_clock.load()();
  struct tm local;
  char when[64];
  if (localtime_r(&now, &local) != nullptr) {
    snprintf(when, sizeof(when), "%02d%02d/%02d%02d%02d", local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  } else {
    // Keeps the prefix's shape for a time the C library cannot convert.
    snprintf(when, sizeof(when), "0000/000000");
  }
  stream_ << '[' << when << ':' << LogSeverityName(severity_) << ':'
          << BaseName(file) << '(' << line << ")] ";
}

void LogLine::EmitLine() {
  if (severity_ == LOG_FATAL) {
    // The first fatal report is the last text the process writes: its
    // thread takes the stream's lock and never gives it back, so every other
    // thread stops at its next write to standard error, fatal or not, until
    // the abort ends them all. The lock is recursive, so a fatal line on this
    // thread while it reports (a check in the reporting itself) comes here
    // again, and stops the process without a second report.
    flockfile(stderr);
    if (fatal_report_begun.exchange(true)) HaltProcess();
  }
  if (severity_ == LOG_FATAL && !IsBeingTraced()) {
    const CapturedStack stack = CaptureStack();
    stream_ << '\n';
    WriteStackLines(stack, stream_);
  }
  stream_ << '\n';
  const std::string text = std::move(stream_).str();
  fwrite(text.data(), 1, text.size(), stderr);
  fflush(stderr);
  if (severity_ == LOG_FATAL) HaltProcess();
}

}  // namespace payload

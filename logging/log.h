#ifndef PAYLOAD_LOGGING_LOG_H_
#define PAYLOAD_LOGGING_LOG_H_

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

namespace payload {

// Severity of a log message; negative values are verbose levels.
using LogSeverity = int;

inline constexpr LogSeverity LOG_INFO = 0;
inline constexpr LogSeverity LOG_WARNING = 1;
inline constexpr LogSeverity LOG_ERROR = 2;
inline constexpr LogSeverity LOG_FATAL = 3;

// The lowest severity that ShouldLog admits; fixed for the whole run.
inline constexpr LogSeverity MinimumSeverity = LOG_INFO;

// True when a message of `severity` is written; callers test this before
// building a message.
constexpr bool ShouldLog(LogSeverity severity) {
  return severity >= MinimumSeverity;
}

// The name a log line shows for `severity`: "INFO", "WARNING", "ERROR",
// "FATAL", "UNKNOWN" above FATAL, "VERBOSE<n>" for -n.
std::string LogSeverityName(LogSeverity severity);

// Source of the current time for line prefixes.
using LogClock = time_t (*)();

// Makes line prefixes take the time from `clock` (nullptr restores the
// system clock); returns the clock used before.
LogClock SetLogClockForTesting(LogClock clock);

// True when /proc/self/status names a tracer; false when it names none or
// cannot be read.
bool IsBeingTraced();

// Ends the process abnormally with SIGABRT.
[[noreturn]] void HaltProcess();

// "<expression> (<a> vs. <b>)", the text of a failed comparison check.
[[nodiscard]] std::unique_ptr<std::string> FormatCheckComparison(
    size_t a, size_t b, const char* expression);
[[nodiscard]] std::unique_ptr<std::string> FormatCheckComparison(
    int32_t a, int32_t b, const char* expression);

// One message under construction. The prefix
// "[MMDD/HHMMSS:SEVERITY:basename(line)] " (local time; 0000/000000 when it
// cannot be converted) is written on creation; the line is completed and
// written to stderr when the LogLine ends. A FATAL line also lists the call
// stack (unless the process is traced) and then halts the process instead
// of returning; it is the last text written to stderr: lines that other
// threads end after it starts, FATAL ones too, wait for the halt unwritten.
class LogLine {
 public:
  // An ordinary message; `file` is the call site's source path.
  LogLine(const char* file, int line, LogSeverity severity);
  // A FATAL "Check failed: <condition>. " message.
  LogLine(const char* file, int line, const char* failed_condition);
  // A FATAL "Check failed: <comparison>" message, taking the text from
  // FormatCheckComparison over.
  LogLine(const char* file, int line,
          std::unique_ptr<std::string> failed_comparison);
  LogLine(const LogLine&) = delete;
  LogLine& operator=(const LogLine&) = delete;
  ~LogLine();

  // The stream the message text is appended to.
  std::ostream& stream() { return stream_; }

 private:
  void WritePrefix(const char* file, int line);
  void EmitLine();

  LogSeverity severity_;
  std::ostringstream stream_;
};

// Turns a message expression into a void expression for the macros below,
// which are single expressions so that they nest in an unbraced if/else.
struct LogLineVoidify {
  void operator&(std::ostream&) {}
};

enum class CheckOp { kEq, kNe, kLt, kLe, kGt, kGe };

// An integer that CHECK_xx can compare and print as compared: not bool or a
// character type (plain char is signed on some targets and unsigned on
// others), signed ones of at most 32 bits, unsigned ones at most size_t wide.
template <typename T>
concept CheckOperand =
    std::is_integral_v<T> && !std::is_same_v<T, bool> &&
    !std::is_same_v<T, char> && !std::is_same_v<T, wchar_t> &&
    !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
    !std::is_same_v<T, char32_t> &&
    (std::is_signed_v<T> ? sizeof(T) <= sizeof(int32_t)
                         : sizeof(T) <= sizeof(size_t));

// Two CHECK_xx operands; mixed signedness is refused rather than converted.
template <typename A, typename B>
concept CheckComparable = CheckOperand<A> && CheckOperand<B> &&
    (std::is_signed_v<A> == std::is_signed_v<B>);

// Compares `a` and `b` with `op`; nullptr when the comparison holds, else
// the failure text for `expression` from FormatCheckComparison.
template <CheckOp op, typename A, typename B>
requires CheckComparable<A, B>
[[nodiscard]] std::unique_ptr<std::string> CheckComparison(
    A a, B b, const char* expression) {
  bool holds;
  if constexpr (op == CheckOp::kEq) {
    holds = std::cmp_equal(a, b);
  } else if constexpr (op == CheckOp::kNe) {
    holds = std::cmp_not_equal(a, b);
  } else if constexpr (op == CheckOp::kLt) {
    holds = std::cmp_less(a, b);
  } else if constexpr (op == CheckOp::kLe) {
    holds = std::cmp_less_equal(a, b);
  } else if constexpr (op == CheckOp::kGt) {
    holds = std::cmp_greater(a, b);
  } else {
    holds = std::cmp_greater_equal(a, b);
  }
  if (holds) [[likely]] {
    return nullptr;
  }
  if constexpr (std::is_signed_v<A>) {
    return FormatCheckComparison(static_cast<int32_t>(a),
                                 static_cast<int32_t>(b), expression);
  } else {
    return FormatCheckComparison(static_cast<size_t>(a), static_cast<size_t>(b),
                                 expression);
  }
}

}  // namespace payload

// LOG(ERROR) << "text" << value; writes one line when ShouldLog admits the
// severity, formatting nothing otherwise.
#define LOG(severity)                                                         \
  !::payload::ShouldLog(::payload::LOG_##severity)                            \
      ? static_cast<void>(0)                                                  \
      : ::payload::LogLineVoidify() &                                         \
            ::payload::LogLine(__FILE__, __LINE__, ::payload::LOG_##severity) \
                .stream()

// CHECK(condition) << optional text; stops the process with a FATAL report
// when `condition` is false.
#define CHECK(condition)              \
  (condition)                         \
      ? static_cast<void>(0)          \
      : ::payload::LogLineVoidify() & \
            ::payload::LogLine(__FILE__, __LINE__, #condition).stream()

// The loop body runs at most once: a failed check does not return.
#define PAYLOAD_CHECK_OP_(op, op_text, a, b)                                 \
  while (::std::unique_ptr<::std::string> payload_check_failure =            \
             ::payload::CheckComparison<::payload::CheckOp::op>(             \
                 (a), (b), #a " " op_text " " #b))                           \
  ::payload::LogLine(__FILE__, __LINE__, ::std::move(payload_check_failure)) \
      .stream()

// CHECK_xx(a, b) << optional text; evaluates each operand once and stops
// the process with "Check failed: a op b (a vs. b)" when the comparison
// fails.
#define CHECK_EQ(a, b) PAYLOAD_CHECK_OP_(kEq, "==", a, b)
#define CHECK_NE(a, b) PAYLOAD_CHECK_OP_(kNe, "!=", a, b)
#define CHECK_LT(a, b) PAYLOAD_CHECK_OP_(kLt, "<", a, b)
#define CHECK_LE(a, b) PAYLOAD_CHECK_OP_(kLe, "<=", a, b)
#define CHECK_GT(a, b) PAYLOAD_CHECK_OP_(kGt, ">", a, b)
#define CHECK_GE(a, b) PAYLOAD_CHECK_OP_(kGe, ">=", a, b)

#endif  // PAYLOAD_LOGGING_LOG_H_

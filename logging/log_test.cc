/*
 * Checks the text of log lines, the severity threshold, the messages of the check macros and what
 * a fatal failure leaves behind. Output written in this process is caught by pointing file
 * descriptor 2 at a temporary file, under a fixture that pins the clock and the time zone so that
 * prefixes can be compared exactly. Code that ends its process runs in a forked child, which hands
 * back its wait status and its standard error for matching. The fixed clock reads one global, so a
 * test that cares about the prefix must set it before it logs.
 */
#include "logging/log.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace payload {
namespace {

// Exit status of a child that could not make its parent its tracer.
constexpr int kCannotTrace = 77;

// The writers reach this file through other descriptors that share its offset, so the offset
// stands at the end until rewind. Appending by count rather than as a C string keeps NUL bytes in
// the result.
std::string ReadAll(FILE* file) {
  std::string text;
  rewind(file);
  char chunk[4096];
  size_t count;
  while ((count = fread(chunk, 1, sizeof(chunk), file)) > 0) {
    text.append(chunk, count);
  }
  return text;
}

// Sends standard error to a temporary file for its lifetime.
class CapturedStderr {
 public:
  CapturedStderr() : file_(tmpfile()) {
    // Text buffered before the switch belongs to the old standard error; without this flush it
    // would end up in the capture.
    fflush(stderr);
    saved_fd_ = dup(STDERR_FILENO);
    dup2(fileno(file_), STDERR_FILENO);
  }
  ~CapturedStderr() {
    Restore();
    fclose(file_);
  }

  // Everything written so far; standard error is restored.
  std::string Text() {
    // Restoring comes first because it flushes pending text while descriptor 2 still leads to the
    // file. A second call finds nothing to restore and reads the same text again.
    Restore();
    return ReadAll(file_);
  }

 private:
  void Restore() {
    // The saved descriptor doubles as the "still redirected" flag, so the destructor does nothing
    // here after Text() has already restored.
    if (saved_fd_ < 0) return;
    // This must precede dup2, or captured text still in the buffer would go to the real standard
    // error.
    fflush(stderr);
    dup2(saved_fd_, STDERR_FILENO);
    close(saved_fd_);
    saved_fd_ = -1;
  }

  FILE* file_;
  // Negative while no redirection is in force.
  int saved_fd_ = -1;
};

// Seconds since the epoch. FixedClock reads it at each call, so an assignment changes the time of
// the lines logged after it. It is not reset between tests.
time_t fixed_time = 0;
time_t FixedClock() { return fixed_time; }

class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    // The expected prefixes are written in UTC; without this they would depend on the zone of the
    // machine. tzset makes the C library take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
    // Kept so that TearDown can put it back, since tests outside this fixture log in the same
    // process.
    previous_clock_ = SetLogClockForTesting(&FixedClock);
  }
  void TearDown() override { SetLogClockForTesting(previous_clock_); }

 private:
  LogClock previous_clock_ = nullptr;
};

std::string WriteLine(const char* file, int line, LogSeverity severity,
                      const std::string& message) {
  // The capture has to start before the LogLine exists and outlast it. The LogLine is a temporary
  // that dies at its semicolon, so whatever its destructor writes is out before Text() reads the
  // file.
  CapturedStderr captured;
  { LogLine(file, line, severity).stream() << message; }
  return captured.Text();
}

// The expected prefix is month and day, a slash, the time, the severity, and the file name with
// its line. The name starts after the last slash or backslash, whichever comes later:
// "/src/x\c.cc" gives "c.cc" and "x\src/d.cc" gives "d.cc". One newline is added even when the
// message already ends in one, hence "a\nb\n\n".
TEST_F(LogTest, LineFormat) {
  fixed_time = 1736068087;  // 2025-01-05 09:08:07 UTC
  struct Row {
    const char* label;
    const char* file;
    int line;
    LogSeverity severity;
    // A std::string rather than a C string, because one row carries a NUL byte among its six bytes
    // and needs an explicit length.
    std::string message;
    std::string expected;
  };
  const Row rows[] = {
      {"error from a slash path", "/src/tools/payload/main.cc", 12, LOG_ERROR,
       "Could not read /home/u/./a.txt",
       "[0105/090807:ERROR:main.cc(12)] Could not read /home/u/./a.txt\n"},
      {"info", "a.cc", 1, LOG_INFO, "i", "[0105/090807:INFO:a.cc(1)] i\n"},
      {"warning", "a.cc", 1, LOG_WARNING, "w",
       "[0105/090807:WARNING:a.cc(1)] w\n"},
      {"severity 4", "a.cc", 1, 4, "u", "[0105/090807:UNKNOWN:a.cc(1)] u\n"},
      {"verbose 1", "a.cc", 1, -1, "v", "[0105/090807:VERBOSE1:a.cc(1)] v\n"},
      {"verbose 2", "a.cc", 1, -2, "v", "[0105/090807:VERBOSE2:a.cc(1)] v\n"},
      {"backslash path", "C:\\src\\b.cc", 2, LOG_ERROR, "m",
       "[0105/090807:ERROR:b.cc(2)] m\n"},
      {"backslash after slash", "/src/x\\c.cc", 3, LOG_ERROR, "m",
       "[0105/090807:ERROR:c.cc(3)] m\n"},
      {"slash after backslash", "x\\src/d.cc", 4, LOG_ERROR, "m",
       "[0105/090807:ERROR:d.cc(4)] m\n"},
      {"path ending in a slash", "/src/", 5, LOG_ERROR, "m",
       "[0105/090807:ERROR:(5)] m\n"},
      {"empty message", "e.cc", 6, LOG_ERROR, "",
       "[0105/090807:ERROR:e.cc(6)] \n"},
      {"message with newlines", "e.cc", 7, LOG_ERROR, "a\nb\n",
       "[0105/090807:ERROR:e.cc(7)] a\nb\n\n"},
      {"bytes kept as they are", "e.cc", 8, LOG_ERROR,
       std::string("\xff\x80 \0 z", 6),
       "[0105/090807:ERROR:e.cc(8)] " + std::string("\xff\x80 \0 z", 6) + "\n"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(WriteLine(row.file, row.line, row.severity, row.message),
              row.expected)
        << row.label;
  }
}

TEST_F(LogTest, LocalTimeFields) {
  struct Row {
    const char* label;
    time_t when;
    const char* expected;
  };
  // The prefix holds no year, so the rows for 2025 and 2040 expect the same text.
  const Row rows[] = {
      {"5 January 09:08:07", 1736068087, "[0105/090807:"},
      {"31 December 23:59:59", 1735689599, "[1231/235959:"},
      {"29 February midnight", 1709164800, "[0229/000000:"},
      {"5 January 2040 09:08:07", 2209367287, "[0105/090807:"},
  };
  for (const Row& row : rows) {
    fixed_time = row.when;
    // Thirteen characters take in the opening bracket, four date digits, the slash, six time
    // digits and the colon, and leave out the severity.
    EXPECT_EQ(WriteLine("a.cc", 1, LOG_ERROR, "").substr(0, 13), row.expected)
        << row.label;
  }
}

// A 32-bit time_t ends in January 2038; prefixes after it need 64 bits.
static_assert(sizeof(time_t) == 8, "time_t must be 64-bit");

// Each row past the first would print another date if the time were cut to 32 bits. For example,
// 4294967296 is 2 to the power 32, which would become 0 and print "0101/000000" instead of
// "0207/062816".
TEST_F(LogTest, PrefixAfter2038) {
  struct Row {
    const char* label;
    time_t when;
    std::string expected;
  };
  const Row rows[] = {
      {"last second of a 32-bit time_t", 2147483647,
       "[0119/031407:ERROR:a.cc(1)] m\n"},
      {"first second past it", 2147483648, "[0119/031408:ERROR:a.cc(1)] m\n"},
      {"2100-01-01 00:00:00", 4102444800, "[0101/000000:ERROR:a.cc(1)] m\n"},
      {"2106-02-07 06:28:16, past 32 unsigned bits", 4294967296,
       "[0207/062816:ERROR:a.cc(1)] m\n"},
  };
  for (const Row& row : rows) {
    fixed_time = row.when;
    EXPECT_EQ(WriteLine("a.cc", 1, LOG_ERROR, "m"), row.expected) << row.label;
  }
}

TEST_F(LogTest, MacroAppendsTextAndIntegers) {
  fixed_time = 1736068087;
  CapturedStderr captured;
  // Must stay directly above the LOG statement, because the expected line number is computed from
  // this position.
  const int line = __LINE__ + 1;
  LOG(ERROR) << "Error writing " << std::string("out.json") << ": " << -12
             << " of " << size_t{4096} << ' ' << int32_t{0};
  EXPECT_EQ(captured.Text(), "[0105/090807:ERROR:log_test.cc(" +
                                 std::to_string(line) +
                                 ")] Error writing out.json: -12 of 4096 0\n");
}

// Guards against macros that expand to a bare "if", which would capture the "else" that follows
// them. Branch 0 logs "then" and "else"; branch 1 runs both checks. The final value of `taken`
// also shows that CHECK evaluates its condition once.
TEST_F(LogTest, MacrosNestInUnbracedIfElse) {
  CapturedStderr captured;
  int taken = 0;
  for (int branch = 0; branch < 2; ++branch) {
    if (branch == 0)
      LOG(INFO) << "then";
    else
      CHECK(++taken == 1);
    if (branch == 1)
      CHECK_EQ(taken, 1);
    else
      LOG(INFO) << "else";
  }
  // This test does not set the clock, so it searches only for what follows the prefix.
  const std::string text = captured.Text();
  EXPECT_NE(text.find("] then\n"), std::string::npos);
  EXPECT_NE(text.find("] else\n"), std::string::npos);
  EXPECT_EQ(taken, 1);
}

// Negative severities are the verbose levels. LogLine can still format them, as LineFormat shows,
// but they fall below the threshold tested here.
TEST(ShouldLogTest, AdmitsInfoAndAbove) {
  const struct {
    LogSeverity severity;
    bool expected;
  } rows[] = {{-2, false},         {-1, false},       {LOG_INFO, true},
              {LOG_WARNING, true}, {LOG_ERROR, true}, {LOG_FATAL, true}};
  for (const auto& row : rows) {
    EXPECT_EQ(ShouldLog(row.severity), row.expected) << row.severity;
  }
}

// The expression text is copied as given, not parsed, which is why a bare "e" will do for the last
// row. The signed extremes show that neither operand is widened or wrapped on its way to text.
TEST(FormatCheckComparisonTest, Texts) {
  const struct {
    const char* label;
    std::unique_ptr<std::string> text;
    const char* expected;
  } rows[] = {
      {"unsigned", FormatCheckComparison(size_t{7}, size_t{3}, "a <= b"),
       "a <= b (7 vs. 3)"},
      {"signed", FormatCheckComparison(int32_t{-1}, int32_t{0}, "a >= b"),
       "a >= b (-1 vs. 0)"},
      {"signed extremes",
       FormatCheckComparison(std::numeric_limits<int32_t>::min(),
                             std::numeric_limits<int32_t>::max(), "e"),
       "e (-2147483648 vs. 2147483647)"},
  };
  for (const auto& row : rows) {
    ASSERT_NE(row.text, nullptr) << row.label;
    EXPECT_EQ(*row.text, row.expected) << row.label;
  }
}

// The compile-time rules of CHECK_xx operands.
static_assert(CheckComparable<int, int>);
static_assert(CheckComparable<int16_t, int32_t>);
// Operands may differ in width as long as both are signed or both are unsigned.
static_assert(CheckComparable<size_t, unsigned char>);
// Mixed signedness is refused in either order, since the usual conversions would turn a negative
// int into a huge unsigned value.
static_assert(!CheckComparable<int, size_t>);
static_assert(!CheckComparable<size_t, int>);
// Having the same type on both sides is not enough: char, bool, int64_t and double are refused
// even against themselves.
static_assert(!CheckComparable<char, char>);
static_assert(!CheckComparable<bool, bool>);
static_assert(!CheckComparable<int64_t, int64_t>);
static_assert(!CheckComparable<double, double>);

// The system call itself: under user-mode emulation of armhf, the child of
// the cross C library's fork wrapper can crash before it runs any of ours.
pid_t ForkChild() {
#ifdef SYS_fork
  // Not every architecture has this call, so the C library's wrapper serves the others. The raw
  // call skips handlers registered with pthread_atfork.
  return static_cast<pid_t>(syscall(SYS_fork));
#else
  return fork();
#endif
}

// `status` is the raw value from waitpid and has to be read through the WIF macros; it is not an
// exit code.
struct ChildResult {
  int status = 0;
  std::string output;
};

// Runs `body` in a child process, optionally traced by this process, and
// returns how the child ended and what it wrote to standard error.
ChildResult RunInChild(const std::function<void()>& body, bool traced) {
  // Created before the fork so that both processes share one open file: the child writes to it and
  // the parent reads it afterwards.
  FILE* output = tmpfile();
  fflush(stdout);
  // Buffered text would otherwise be copied into the child, whose own flush would put it in the
  // captured output.
  fflush(stderr);
  const pid_t pid = ForkChild();
  if (pid == 0) {
    dup2(fileno(output), STDERR_FILENO);
    // Makes the parent the tracer. Where that is refused, the child leaves with a status of its
    // own, so that callers can skip instead of fail.
    if (traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
      _exit(kCannotTrace);
    }
    body();
    // _exit does not flush stdio, so this is done by hand. A plain exit would run the parent's
    // exit handlers a second time in the child.
    fflush(stderr);
    _exit(0);
  }
  ChildResult result;
  for (;;) {
    if (waitpid(pid, &result.status, 0) < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "waitpid failed";
      break;
    }
    // Without WUNTRACED only a traced child is reported as stopped, so for an untraced one the
    // first result is final. A traced child that aborts is reported twice: first stopped by
    // SIGABRT, then, once the signal has been passed on, killed by it.
    if (!WIFSTOPPED(result.status)) break;
    // A traced child stops at each signal; let it take the signal.
    ptrace(PTRACE_CONT, pid, nullptr,
           reinterpret_cast<void*>(
               static_cast<intptr_t>(WSTOPSIG(result.status))));
  }
  result.output = ReadAll(output);
  fclose(output);
  // Under emulation the emulator adds its own report of the child's signal
  // to the same stream, after the child's last write.
  static constexpr std::string_view kEmulatorNotice =
      "qemu: uncaught target signal ";
  // The notice is cut only if it begins a line and its newline is the last character of the
  // output. After the cut the text ends in the child's own last write, which the tests on the
  // final empty line depend on. With empty output rfind finds nothing, so `size() - 1` is not
  // evaluated.
  const size_t notice = result.output.rfind(kEmulatorNotice);
  if (notice != std::string::npos &&
      (notice == 0 || result.output[notice - 1] == '\n') &&
      result.output.find('\n', notice) == result.output.size() - 1) {
    result.output.resize(notice);
  }
  return result;
}

bool KilledByAbort(int status) {
  // WTERMSIG has a meaning only for a child that a signal ended, so the order of the two tests
  // matters.
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final newline yields no extra element: "a\n\n" becomes "a" and "". A report that ends in an
  // empty line therefore has "" as its last element.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Claims a length of 2147483648, one more than the largest int32_t, without allocating that much.
struct FakeString {
  size_t length() const { return size_t{1} << 31; }
};

// Returns -1 on the first call and -2 on the second, so an operand evaluated twice would show in
// the message.
int NextValue(int* calls) { return -(++*calls); }

// noinline keeps this function a frame of its own, which the stack report must list by name. The
// same holds for the three functions below.
[[gnu::noinline]] void FailCheckWithText() {
  int calls = 0;
  CHECK(++calls == 0) << "calls=" << calls;
}

[[gnu::noinline]] void FailLengthCheck() {
  const FakeString str;
  CHECK_LE(str.length(),
           static_cast<size_t>(std::numeric_limits<int32_t>::max()));
}

[[gnu::noinline]] void FailSignedCheck() {
  int calls = 0;
  // The streamed text brings its own leading space: CHECK_GE puts nothing after the closing
  // bracket, whereas CHECK adds a full stop and a space.
  CHECK_GE(NextValue(&calls), 0) << " calls=" << calls;
}

[[gnu::noinline]] void WriteFatal() { LOG(FATAL) << "stopping"; }

TEST(FatalTest, ReportListsStackAndAborts) {
  const struct {
    const char* label;
    void (*body)();
    const char* function;
    const char* message;
  } rows[] = {
      {"CHECK with text", &FailCheckWithText, "FailCheckWithText",
       "Check failed: ++calls == 0. calls=1"},
      {"CHECK_LE unsigned", &FailLengthCheck, "FailLengthCheck",
       "Check failed: str.length() <= "
       "static_cast<size_t>(std::numeric_limits<int32_t>::max()) "
       "(2147483648 vs. 2147483647)"},
      {"CHECK_GE signed", &FailSignedCheck, "FailSignedCheck",
       "Check failed: NextValue(&calls) >= 0 (-1 vs. 0) calls=1"},
      {"LOG(FATAL)", &WriteFatal, "WriteFatal", "stopping"},
  };
  const std::regex header(R"(\[\d{4}/\d{6}:FATAL:log_test\.cc\(\d+\)\] (.*))");
  // At least twelve digits, because addresses are padded to twelve and longer ones are printed in
  // full.
  const std::regex frame(R"(#(\d+) 0x[0-9a-f]{12,} (.+))");
  for (const auto& row : rows) {
    const ChildResult child = RunInChild(row.body, /*traced=*/false);
    EXPECT_TRUE(KilledByAbort(child.status)) << row.label;
    // Prefix and message, a newline, the frames, and an empty line.
    EXPECT_TRUE(child.output.ends_with("\n\n")) << row.label;
    const std::vector<std::string> lines = SplitLines(child.output);
    // The smallest complete report is a header, one frame and the closing empty line.
    ASSERT_GE(lines.size(), 3u) << row.label << ":\n" << child.output;
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, header))
        << row.label << ": " << lines[0];
    EXPECT_EQ(match[1].str(), row.message) << row.label;
    EXPECT_EQ(lines.back(), "") << row.label;
    // The leading space and the opening bracket pin both ends of the qualified name, so a function
    // whose name merely contains this one does not count.
    const std::string own_frame =
        std::string(" payload::(anonymous namespace)::") + row.function + "(";
    bool own_frame_listed = false;
    // Skips the header and the closing empty line. Frame numbers start at 0 on the second line,
    // hence `i - 1`.
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
      ASSERT_TRUE(std::regex_match(lines[i], match, frame))
          << row.label << ": " << lines[i];
      EXPECT_EQ(match[1].str(), std::to_string(i - 1)) << row.label;
      // Gathered over all frames, since the function has no fixed position in the list.
      own_frame_listed |= lines[i].find(own_frame) != std::string::npos;
    }
    EXPECT_TRUE(own_frame_listed) << row.label << ":\n" << child.output;
  }
}

// Threads that fail checks at once while others keep logging: the first
// report is written whole, and it is the last thing written.
void FailChecksOnManyThreads() {
  constexpr int kFailing = 8;
  constexpr int kLogging = 2;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kLogging; ++i) {
    threads.emplace_back([&ready] {
      ready.fetch_add(1);
      // Has no end of its own; the abort of the process stops it.
      for (;;) LOG(ERROR) << "still running";
    });
  }
  for (int i = 0; i < kFailing; ++i) {
    threads.emplace_back([&ready, i] {
      ready.fetch_add(1);
      // Spins until all ten threads have started, so that the eight failures happen as close
      // together as possible.
      while (ready.load() < kFailing + kLogging) {
      }
      // Fails for each `i` from 0 to 7. The header pattern expects a single digit, so kFailing
      // must not exceed 10.
      CHECK_LT(i, 0);
    });
  }
  // Holds the child inside the body until a failing check aborts it, because the logging threads
  // do not finish.
  for (std::thread& thread : threads) thread.join();
}

TEST(FatalTest, ConcurrentFailuresWriteOneReport) {
  const std::regex header(R"(\[\d{4}/\d{6}:FATAL:log_test\.cc\(\d+\)\] )"
                          R"(Check failed: i < 0 \(\d vs\. 0\))");
  const std::regex error_line(
      R"(\[\d{4}/\d{6}:ERROR:log_test\.cc\(\d+\)\] still running)");
  const std::regex frame(R"(#\d+ 0x[0-9a-f]{12,} .+)");
  // The outcome depends on how the threads are scheduled, so several rounds give an overlap more
  // chances to show.
  for (int round = 0; round < 5; ++round) {
    const ChildResult child =
        RunInChild(&FailChecksOnManyThreads, /*traced=*/false);
    EXPECT_TRUE(KilledByAbort(child.status)) << "round " << round;
    const std::vector<std::string> lines = SplitLines(child.output);
    // The line count stands for "no header found"; the assertion on `headers` stops the test
    // before it could serve as an index.
    size_t first_header = lines.size();
    int headers = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (!std::regex_match(lines[i], header)) continue;
      ++headers;
      if (first_header == lines.size()) first_header = i;
    }
    ASSERT_EQ(headers, 1) << "round " << round << ":\n" << child.output;
    // Lines logged before the failure must be whole: text from two threads mixed in one line would
    // not match the pattern.
    for (size_t i = 0; i < first_header; ++i) {
      EXPECT_TRUE(std::regex_match(lines[i], error_line))
          << "round " << round << ": " << lines[i];
    }
    // After the header only its frames and the empty line that ends it.
    ASSERT_GE(lines.size(), first_header + 3) << "round " << round;
    for (size_t i = first_header + 1; i + 1 < lines.size(); ++i) {
      EXPECT_TRUE(std::regex_match(lines[i], frame))
          << "round " << round << ": " << lines[i];
    }
    EXPECT_EQ(lines.back(), "") << "round " << round;
    EXPECT_TRUE(child.output.ends_with("\n\n")) << "round " << round;
  }
}

TEST(FatalTest, TracedReportHasNoStack) {
  // The pattern has to match the entire output, so a single frame or the closing empty line would
  // fail it.
  const ChildResult child = RunInChild(&FailCheckWithText, /*traced=*/true);
  if (WIFEXITED(child.status) && WEXITSTATUS(child.status) == kCannotTrace) {
    GTEST_SKIP() << "cannot trace a child here";
  }
  EXPECT_TRUE(KilledByAbort(child.status));
  EXPECT_TRUE(std::regex_match(
      child.output, std::regex(R"(\[\d{4}/\d{6}:FATAL:log_test\.cc\(\d+\)\] )"
                               R"(Check failed: \+\+calls == 0\. calls=1\n)")))
      << child.output;
}

TEST(IsBeingTracedTest, FollowsTracerPid) {
  // The answer travels as the exit status: 1 for traced, 0 for not. Both differ from kCannotTrace,
  // and the process ends here before RunInChild reaches its own _exit(0).
  const auto report = [] { _exit(IsBeingTraced() ? 1 : 0); };
  const ChildResult untraced = RunInChild(report, /*traced=*/false);
  ASSERT_TRUE(WIFEXITED(untraced.status));
  EXPECT_EQ(WEXITSTATUS(untraced.status), 0);
  const ChildResult traced = RunInChild(report, /*traced=*/true);
  ASSERT_TRUE(WIFEXITED(traced.status));
  if (WEXITSTATUS(traced.status) == kCannotTrace) {
    GTEST_SKIP() << "cannot trace a child here";
  }
  EXPECT_EQ(WEXITSTATUS(traced.status), 1);
}

}  // namespace
}  // namespace payload

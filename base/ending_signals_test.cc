#include "base/ending_signals.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

#include "gtest/gtest.h"

namespace payload {
namespace {

// The write end of the pipe the hooks of a child mark.
int mark_fd = -1;

void MarkA() { [[maybe_unused]] const ssize_t n = ::write(mark_fd, "a", 1); }
void MarkB() { [[maybe_unused]] const ssize_t n = ::write(mark_fd, "b", 1); }

struct Ended {
  // The signal that ended the child, or 0 when it exited.
  int signal_number = 0;
  int exit_code = -1;
  std::string marks;
};

// Runs body in a child whose SIGINT, SIGTERM and SIGHUP have their default
// actions; the child exits 0 when body returns.
Ended RunChild(const std::function<void()>& body) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    mark_fd = fds[1];
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) ::signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    body();
    ::_exit(0);
  }
  ::close(fds[1]);
  Ended ended;
  char buffer[16];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
    ended.marks.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  if (WIFSIGNALED(status)) ended.signal_number = WTERMSIG(status);
  if (WIFEXITED(status)) ended.exit_code = WEXITSTATUS(status);
  return ended;
}

// A hook's function runs before its signal ends the process, which then
// ends by that signal.
TEST(EndingSignalHookTest, RunsThenEndsByTheSignal) {
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
    const Ended ended = RunChild([s] {
      const EndingSignalHook hook({SIGINT, SIGTERM, SIGHUP}, MarkA);
      ::kill(::getpid(), s);
    });
    EXPECT_EQ(ended.signal_number, s) << strsignal(s);
    EXPECT_EQ(ended.marks, "a") << strsignal(s);
  }
}

struct Case {
  const char* label;
  std::function<void()> body;
  int signal_number;
  int exit_code;
  const char* marks;
};

TEST(EndingSignalHookTest, Cases) {
  const Case cases[] = {
      {"a signal the hook does not name",
       [] {
         const EndingSignalHook hook({SIGINT}, MarkA);
         ::kill(::getpid(), SIGTERM);
       },
       SIGTERM, -1, ""},
      {"every live hook that names the signal, and no hook destroyed",
       [] {
         std::optional<EndingSignalHook> gone;
         gone.emplace(std::initializer_list<int>{SIGTERM}, MarkA);
         const EndingSignalHook other({SIGTERM, SIGINT}, MarkB);
         const EndingSignalHook named({SIGINT}, MarkA);
         gone.reset();
         ::kill(::getpid(), SIGTERM);
       },
       SIGTERM, -1, "b"},
      // A job started in the background ignores SIGINT: it must go on.
      {"an ignored signal stays ignored",
       [] {
         ::signal(SIGHUP, SIG_IGN);
         const EndingSignalHook hook({SIGHUP}, MarkA);
         ::kill(::getpid(), SIGHUP);
         ::_exit(7);
       },
       0, 7, ""},
      {"the signal's own action is back once the last hook is gone",
       [] {
         ::signal(SIGINT, [](int) { MarkB(); });
         {
           const EndingSignalHook first({SIGINT}, MarkA);
           const EndingSignalHook second({SIGINT}, MarkA);
         }
         ::kill(::getpid(), SIGINT);
         ::_exit(7);
       },
       0, 7, "b"},
  };
  for (const Case& c : cases) {
    const Ended ended = RunChild(c.body);
    EXPECT_EQ(ended.signal_number, c.signal_number) << c.label;
    EXPECT_EQ(ended.exit_code, c.exit_code) << c.label;
    EXPECT_EQ(ended.marks, c.marks) << c.label;
  }
}

}  // namespace
}  // namespace payload

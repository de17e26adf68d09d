#ifndef PAYLOAD_TESTING_TEST_TREE_H_
#define PAYLOAD_TESTING_TEST_TREE_H_

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace payload::fstest {

// A fresh directory below /tmp, open to all users (so that tests can look at
// it under other credentials), removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string operator/(std::string_view name) const;

 private:
  std::string path_;
};

// Creates or replaces a file with the given contents and mode; fails the
// current test on error.
void MakeFile(const std::string& path, std::string_view contents,
              mode_t mode = 0644);
void MakeDirectory(const std::string& path, mode_t mode = 0755);
void MakeSymlink(const std::string& target, const std::string& link);

// The whole file, read with the standard library (shallow paths only).
std::string FileContents(const std::string& path);

// The names in a directory other than "." and "..", sorted.
std::vector<std::string> DirectoryNames(const std::string& path);

// Removes path and everything below it, also below PATH_MAX depth and in
// directories without permissions.
void RemoveTree(const std::string& path);

// Creates `levels` nested directories named `name` below parent; returns the
// deepest one's path.
std::string MakeDeepChain(const std::string& parent, const std::string& name,
                          int levels);

// Creates a file below a directory path of any length.
void MakeFileDeep(const std::string& path, std::string_view contents);

struct ChildResult {
  bool exited = false;  // Ended by exit, not by a signal.
  int exit_code = -1;
  int signal = 0;
  std::string output;
};

// Runs body in a forked child; what it writes to the descriptor it is given
// becomes output. The child exits with body's result.
ChildResult RunInChild(const std::function<int(int out_fd)>& body);

// Runs a program with arguments, collecting its standard output.
ChildResult RunProgram(const std::vector<std::string>& argv);

// In a child process: takes the identity of "nobody", losing root's
// permission overrides. False when that is not possible.
bool BecomeNobody();

// True when the process can take other identities (it is root).
bool CanBecomeNobody();

// In a child process: lowers the open-file limit to 64 and opens /dev/null
// until exactly `free` descriptors are left free under it, as a process
// started with most of its limit taken. False when that cannot be done.
bool LeaveFreeDescriptors(int free);

// For programs run under strace: the leak checker of sanitizer builds cannot
// work under ptrace.
inline constexpr char kNoLeakCheckUnderTrace[] = "ASAN_OPTIONS=detect_leaks=0";

// size bytes drawn from a generator seeded with size: the same for a size
// on every run.
std::string PatternBytes(size_t size);

// The st_mode of path, not following a link; 0 when it cannot be had.
mode_t ModeOf(const std::string& path);

// Sets the umask for its lifetime.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

// Writes all of text to fd.
void WriteAllTo(int fd, std::string_view text);

// Splits on NUL bytes, dropping the final empty piece.
std::vector<std::string> SplitNul(const std::string& text);

// The value of result, or nullopt when it failed: for tests that look only at
// whether something opened.
template <typename T>
std::optional<T> ValueOrNone(Result<T> result) {
  if (!result) return std::nullopt;
  return std::move(*result);
}

// The value of result, or a default one (an invalid descriptor, say) when it
// failed.
template <typename T>
T ValueOrDefault(Result<T> result) {
  if (!result) return T();
  return std::move(*result);
}

}  // namespace payload::fstest

#endif  // PAYLOAD_TESTING_TEST_TREE_H_

/*
 * Makes, reads and removes file trees for tests, and runs functions or programs in forked
 * children. Deep trees are made and removed from a descriptor of the current directory, one name
 * at a time, so that the full path need not fit in a system call. Both child runners hand their
 * pipe to Collect, which turns output and wait status into a ChildResult. BecomeNobody and
 * LeaveFreeDescriptors change the calling process for good, so they belong in such a child.
 */
#include "testing/test_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "gtest/gtest.h"

namespace payload::fstest {
namespace {

// Takes ownership of dir_fd: closedir releases it, or close when no stream could be made. Each
// level keeps its stream open while the levels below it are emptied.
void RemoveBelow(int dir_fd) {
  DIR* dir = fdopendir(dir_fd);
  if (dir == nullptr) {
    close(dir_fd);
    return;
  }
  // Names are gathered before anything is removed, since a listing need not stay consistent while
  // its directory changes.
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const int fd = dirfd(dir);
  for (const std::string& name : names) {
    // Without AT_REMOVEDIR this removes files and links themselves but not directories, so a
    // failure is taken to mean a directory.
    if (unlinkat(fd, name.c_str(), 0) == 0) continue;
    // Listing a directory and removing its entries need permissions it may lack.
    fchmodat(fd, name.c_str(), 0700, 0);
    const int child =
        openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (child >= 0) RemoveBelow(child);
    unlinkat(fd, name.c_str(), AT_REMOVEDIR);
  }
  closedir(dir);
}

}  // namespace

TempDir::TempDir() {
  char pattern[] = "/tmp/files_test.XXXXXX";
  const char* made = mkdtemp(pattern);
  EXPECT_NE(made, nullptr) << strerror(errno);
  // With an empty path_, operator/ would name entries of the root directory.
  path_ = made != nullptr ? made : "/nonexistent";
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() { RemoveTree(path_); }

std::string TempDir::operator/(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

void MakeFile(const std::string& path, std::string_view contents, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
  WriteAllTo(fd, contents);
  // The umask narrows the mode given to open, and an existing file keeps its old one: 0666 under
  // umask 022 would end as 0644.
  fchmod(fd, mode);
  close(fd);
}

void MakeDirectory(const std::string& path, mode_t mode) {
  ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path << ": " << strerror(errno);
  chmod(path.c_str(), mode);
}

void MakeSymlink(const std::string& target, const std::string& link) {
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0)
      << link << ": " << strerror(errno);
}

std::string FileContents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> DirectoryNames(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

void RemoveTree(const std::string& path) {
  chmod(path.c_str(), 0700);
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd >= 0) RemoveBelow(fd);
  rmdir(path.c_str());
}

namespace {

// Opens the directory at an absolute path of any length, one component at a
// time; -1 on failure.
int OpenDirectoryStepwise(const std::string& path) {
  int fd = open("/", O_RDONLY | O_DIRECTORY);
  size_t start = 1;
  while (fd >= 0 && start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(start, end - start);
    start = end + 1;
    // Doubled and trailing slashes give empty names: "/a//b" opens a, skips one, then opens b.
    if (name.empty()) continue;
    const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
  }
  return fd;
}

}  // namespace

std::string MakeDeepChain(const std::string& parent, const std::string& name,
                          int levels) {
  int fd = OpenDirectoryStepwise(parent);
  EXPECT_GE(fd, 0) << strerror(errno);
  std::string path = parent;
  for (int i = 0; i < levels; ++i) {
    EXPECT_EQ(mkdirat(fd, name.c_str(), 0755), 0) << strerror(errno);
    const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_GE(next, 0) << strerror(errno);
    close(fd);
    fd = next;
    path += "/" + name;
  }
  close(fd);
  return path;
}

void MakeFileDeep(const std::string& path, std::string_view contents) {
  // For "/f" the directory part is empty, which OpenDirectoryStepwise opens as the root.
  const size_t slash = path.rfind('/');
  const int dir = OpenDirectoryStepwise(path.substr(0, slash));
  ASSERT_GE(dir, 0) << strerror(errno);
  const int file = openat(dir, path.substr(slash + 1).c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC, 0644);
  close(dir);
  ASSERT_GE(file, 0) << strerror(errno);
  WriteAllTo(file, contents);
  close(file);
}

std::string PatternBytes(size_t size) {
  std::string bytes(size, '\0');
  std::mt19937 random(size);
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

mode_t ModeOf(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 ? status.st_mode : 0;
}

// The mask belongs to the whole process, so other threads see it too, and nested scopes must end
// in reverse order.
ScopedUmask::ScopedUmask(mode_t mask) : previous_(umask(mask)) {}

ScopedUmask::~ScopedUmask() { umask(previous_); }

void WriteAllTo(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // write may take less than asked: after 4 of 10 bytes, the next turn offers the other 6.
    text.remove_prefix(static_cast<size_t>(n));
  }
}

namespace {

// Reads to the end before waiting: a child with more output than the pipe holds would block in
// write and never exit.
ChildResult Collect(pid_t pid, int read_fd) {
  ChildResult result;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(read_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, static_cast<size_t>(n));
  }
  close(read_fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exited = WIFEXITED(status);
  result.exit_code = result.exited ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return result;
}

}  // namespace

bool LeaveFreeDescriptors(int free) {
  const rlimit limit = {64, 64};
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  std::vector<int> taken;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
    taken.push_back(fd);
  }
  // Only EMFILE shows that the limit itself stopped the opens. With 3 descriptors open before, 61
  // are taken; for free = 5, 56 stay open after return.
  if (errno != EMFILE || static_cast<int>(taken.size()) < free) return false;
  for (int i = 0; i < free; ++i) {
    close(taken.back());
    taken.pop_back();
  }
  return true;
}

ChildResult RunInChild(const std::function<int(int out_fd)>& body) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return ChildResult();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const int code = body(fds[1]);
    close(fds[1]);
    // _exit skips exit handlers and stdio flushing, which could repeat output the parent had
    // buffered.
    _exit(code);
  }
  // While the parent held a write end, the read in Collect would never see the end.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return ChildResult();
  }
  return Collect(pid, fds[0]);
}

ChildResult RunProgram(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return ChildResult();
  const pid_t pid = fork();
  if (pid == 0) {
    // The copy made by dup2 lacks close-on-exec, so standard output survives execvp while both
    // pipe descriptors close.
    dup2(fds[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const std::string& arg : argv)
      args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return ChildResult();
  }
  return Collect(pid, fds[0]);
}

bool CanBecomeNobody() { return geteuid() == 0 && getpwnam("nobody"); }

bool BecomeNobody() {
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) return false;
  // Groups go first, the user last: after setuid the process would lack the right to change the
  // others.
  return setgroups(0, nullptr) == 0 && setgid(nobody->pw_gid) == 0 &&
         setuid(nobody->pw_uid) == 0 && geteuid() != 0;
}

std::vector<std::string> SplitNul(const std::string& text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t end; (end = text.find('\0', start)) != std::string::npos;
       start = end + 1) {
    pieces.push_back(text.substr(start, end - start));
  }
  // Text ending in NUL leaves start at the size, so no empty piece follows; an unended last piece
  // is still kept.
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace payload::fstest

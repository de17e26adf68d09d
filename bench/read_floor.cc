// The system-call floor of hashing a tree: open, fstat, read to the end and
// close every file of a list, with no hashing, on N threads or N processes.
//
//   read_floor threads|processes N LIST
//
// LIST holds the files' paths separated by NUL bytes (find -print0). Workers
// take files in turn from a shared counter, as payload's workers do. Exits 1
// when a file cannot be opened or read.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> ReadList(const char* path) {
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)),
                         std::istreambuf_iterator<char>());
  std::vector<std::string> files;
  size_t start = 0;
  for (size_t end; (end = text.find('\0', start)) != std::string::npos;
       start = end + 1) {
    if (end > start) files.emplace_back(text, start, end - start);
  }
  return files;
}

// Reads the files whose index the counter hands out; false on a failure.
bool Drain(const std::vector<std::string>& files, std::atomic<size_t>* next) {
  std::vector<char> buffer(64 * 1024);
  bool ok = true;
  for (size_t i = next->fetch_add(1); i < files.size();
       i = next->fetch_add(1)) {
    const int fd = ::open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      ok = false;
      continue;
    }
    struct stat status;
    if (::fstat(fd, &status) != 0) ok = false;
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
    }
    if (n < 0) ok = false;
    ::close(fd);
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: read_floor threads|processes N LIST\n");
    return 2;
  }
  const std::string_view mode = argv[1];
  const int workers = std::max(1, std::atoi(argv[2]));
  const std::vector<std::string> files = ReadList(argv[3]);

  if (mode == "threads") {
    std::atomic<size_t> next{0};
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    for (int i = 0; i < workers; ++i) {
      threads.emplace_back([&] {
        if (!Drain(files, &next)) ok = false;
      });
    }
    for (std::thread& t : threads) t.join();
    return ok ? 0 : 1;
  }
  if (mode == "processes") {
    // The counter lives in shared memory so that processes share the work
    // as threads do, each with a descriptor table of its own.
    void* shared =
        ::mmap(nullptr, sizeof(std::atomic<size_t>), PROT_READ | PROT_WRITE,
               MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return 1;
    auto* next = new (shared) std::atomic<size_t>(0);
    std::vector<pid_t> children;
    for (int i = 0; i < workers; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) _exit(Drain(files, next) ? 0 : 1);
      if (pid > 0) children.push_back(pid);
    }
    bool ok = true;
    for (const pid_t pid : children) {
      int status = 0;
      if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
          WEXITSTATUS(status) != 0) {
        ok = false;
      }
    }
    return ok ? 0 : 1;
  }
  std::fprintf(stderr, "read_floor: unknown mode %s\n", argv[1]);
  return 2;
}

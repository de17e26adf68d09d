// Runs one file operation in a process of its own for files_test:
//   files_test_helper write PATH SIZE BYTE [named]
//     exit 0 when the full size was written, 1 on -1, 2 on any other count;
//   files_test_helper walk ROOT
//     prints every handed-out path and then, after an empty piece, every
//     incomplete directory, each piece ending in a NUL byte.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "files/directory_walker.h"
#include "files/file_io.h"

namespace {

void Emit(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(STDOUT_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

int Write(int argc, char** argv) {
  if (argc < 5) return 64;
  const size_t size = std::strtoull(argv[3], nullptr, 10);
  const std::string data(size, argv[4][0]);
  const bool named = argc > 5 && std::strcmp(argv[5], "named") == 0;
  const int64_t written = payload::WriteWholeFileStaged(
      payload::FsPath(argv[2]), data.data(), data.size(),
      named ? payload::StagingFile::kNamedOnly
            : payload::StagingFile::kUnnamedFirst);
  if (written == static_cast<int64_t>(size)) return 0;
  return written == -1 ? 1 : 2;
}

int Walk(int argc, char** argv) {
  if (argc < 3) return 64;
  payload::DirectoryWalker walker{payload::FsPath(argv[2])};
  for (payload::FsPath path = walker.NextPath(); !path.empty();
       path = walker.NextPath()) {
    Emit(path.bytes());
    Emit(std::string_view("\0", 1));
  }
  Emit(std::string_view("\0", 1));
  for (const payload::FsPath& path : walker.IncompleteDirectories()) {
    Emit(path.bytes());
    Emit(std::string_view("\0", 1));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string_view command = argv[1];
  if (command == "write") return Write(argc, argv);
  if (command == "walk") return Walk(argc, argv);
  return 64;
}

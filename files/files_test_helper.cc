// Runs single operations in a process of their own for files_test:
//   files_test_helper write PATH SIZE BYTE [named|unnamed [PIECES]]
//     exit 0 when it was written, 1 when the write failed;
//     with PIECES, the contents go in as that many appends of equal size;
//   files_test_helper walk ROOT WORKERS
//     prints the path below ROOT of every file the walk found and then,
//     after an empty piece, of every incomplete directory ("." for the
//     root), each piece ending in a NUL byte.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"
#include "files/file_replacement.h"
#include "files/file_system.h"
#include "files/tree_walk.h"
#include "testing/walk_listing.h"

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
  const size_t count =
      argc > 6 ? std::max<size_t>(1, std::strtoull(argv[6], nullptr, 10)) : 1;
  std::vector<std::string_view> pieces;
  for (size_t at = 0, step = size / count; at < size; at += step) {
    pieces.push_back(std::string_view(data).substr(
        at, pieces.size() + 1 == count ? std::string_view::npos : step));
    if (pieces.size() == count) break;
  }
  if (pieces.empty()) pieces.emplace_back();
  const payload::Status written =
      payload::WriteWholeFileAt(AT_FDCWD, payload::FsPath(argv[2]), pieces,
                                named ? payload::StagingFile::kNamedOnly
                                      : payload::StagingFile::kUnnamedFirst);
  return written ? 0 : 1;
}

int Walk(int argc, char** argv) {
  if (argc < 4) return 64;
  payload::Result<payload::UniqueFd> opened = payload::OpenPath(
      payload::FsPath(argv[2]), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const payload::UniqueFd root =
      opened ? std::move(*opened) : payload::UniqueFd();
  payload::WalkOptions options;
  options.workers = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
  Emit(payload::fstest::WalkListing(payload::WalkTree(root.get(), options)));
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

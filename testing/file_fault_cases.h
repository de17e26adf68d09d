#ifndef PAYLOAD_TESTING_FILE_FAULT_CASES_H_
#define PAYLOAD_TESTING_FILE_FAULT_CASES_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "testing/memory_source.h"
#include "testing/python_oracle.h"

namespace payload {

// Test support: faults of a file made up in memory, one case a row: the
// bytes a run hashes (the first `hashed` of the pattern repeated, as
// Python's hashlib roots them), or none; the fault shim's action and size
// that make the same fault on a real file; and whether the file is large
// enough for the engine to share its groups between workers, rather than
// one worker reading it start to end.
struct FileFaultCase {
  const char* label;
  uint64_t length;
  MemorySource::Faults faults;
  int64_t hashed;
  const char* action;
  uint64_t action_size;
  bool shared;
};

inline constexpr uint64_t kMiB = uint64_t{1} << 20;
// Not a whole number of blocks, so that no two blocks in a row are alike.
inline constexpr size_t kFaultPatternSize = 3 * 4096 + 11;
// Above nine block groups, so shared; not a whole number of groups.
inline constexpr uint64_t kSharedLength = 6 * kMiB + 3;

inline const FileFaultCase kFileFaultCases[] = {
    {"EIO at byte 0",
     100 * 1024,
     {.failing_byte = 0},
     -1,
     "fail-read-at",
     0,
     false},
    {"EIO at byte 0, shared",
     kSharedLength,
     {.failing_byte = 0},
     -1,
     "fail-read-at",
     0,
     true},
    {"EIO at byte 4096",
     100 * 1024,
     {.failing_byte = 4096},
     -1,
     "fail-read-at",
     4096,
     false},
    {"EIO at byte 4096, shared",
     kSharedLength,
     {.failing_byte = 4096},
     -1,
     "fail-read-at",
     4096,
     true},
    {"EIO past 64 MiB, shared",
     65 * kMiB,
     {.failing_byte = 64 * kMiB + 4096},
     -1,
     "fail-read-at",
     64 * kMiB + 4096,
     true},
    {"short reads",
     300 * 1024 + 5,
     {.most_per_read = 1000},
     300 * 1024 + 5,
     "short-read",
     1000,
     false},
    {"short reads, shared",
     kSharedLength,
     {.most_per_read = 1000},
     kSharedLength,
     "short-read",
     1000,
     true},
    {"grows during the read",
     200 * 1024 + 3,
     {.resize_after_reads = 1, .resized_to = kMiB},
     200 * 1024 + 3,
     "grow-after-read",
     kMiB,
     false},
    {"grows during the read, shared",
     kSharedLength,
     {.resize_after_reads = 1, .resized_to = kSharedLength + 2 * kMiB},
     kSharedLength,
     "grow-after-read",
     2 * kMiB,
     true},
    {"shrinks during the read",
     kMiB,
     {.resize_after_reads = 1, .resized_to = 100 * 1024 + 1},
     100 * 1024 + 1,
     "truncate-after-read",
     100 * 1024 + 1,
     false},
    {"shrinks during the read, shared",
     kSharedLength,
     {.resize_after_reads = 1, .resized_to = 3 * kMiB + 1},
     3 * kMiB + 1,
     "truncate-after-read",
     3 * kMiB + 1,
     true},
    {"larger than 64 MiB", 65 * kMiB + 7, {}, 65 * kMiB + 7, "", 0, true},
    {"larger than 64 MiB, shrinks during the read",
     80 * kMiB,
     {.resize_after_reads = 3, .resized_to = 70 * kMiB + 5},
     70 * kMiB + 5,
     "truncate-after-read",
     70 * kMiB + 5,
     true},
};

// Python's hex root of the first length bytes of the pattern at path
// repeated; "" when Python could not be run.
inline std::string PatternRootInPython(const std::string& path,
                                       int64_t length) {
  static constexpr char kProgram[] = R"(
import hashlib, sys
path, length = sys.stdin.read().split()
pattern = open(path, 'rb').read()
length = int(length)
d = (pattern * (length // len(pattern) + 1))[:length]
level = [hashlib.sha256(d[i:i + 4096]).digest()
         for i in range(0, max(len(d), 1), 4096)]
while len(level) > 1:
    level = [hashlib.sha256(b''.join(level[i:i + 128])).digest()
             for i in range(0, len(level), 128)]
print(level[0].hex())
)";
  const Result<std::string> output =
      RunPython(kProgram, path + " " + std::to_string(length));
  if (!output) return "";
  return output->substr(0, output->find('\n'));
}

}  // namespace payload

#endif  // PAYLOAD_TESTING_FILE_FAULT_CASES_H_

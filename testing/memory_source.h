#ifndef PAYLOAD_TESTING_MEMORY_SOURCE_H_
#define PAYLOAD_TESTING_MEMORY_SOURCE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "files/byte_source.h"

namespace payload {

// Test support: the bytes of a file made up in memory, `pattern` repeated
// to `length` bytes, so that one of any size costs no memory, with the
// faults of a real file. ReadAt may be called from several threads at
// once, Read from one at a time.
class MemorySource final : public ByteSource {
 public:
  struct Faults {
    // The most bytes one read gives; 0 for as many as asked.
    size_t most_per_read = 0;
    // A byte on a failing block, as the fault shim's fail-read-at makes
    // one: a read that starts before it gives no bytes from it on, one that
    // starts at or past it fails with EIO.
    std::optional<uint64_t> failing_byte = std::nullopt;
    // After this many reads that gave bytes, the file is `resized_to` bytes
    // long (the pattern going on where it grows); size() stays the size at
    // open.
    std::optional<size_t> resize_after_reads = std::nullopt;
    uint64_t resized_to = 0;
  };

  MemorySource(std::string pattern, uint64_t length, Faults faults);

  Result<size_t> Read(void* buffer, size_t size) override;
  Result<size_t> ReadAt(void* buffer, size_t size, uint64_t offset) override;
  uint64_t size() const override { return size_at_open_; }
  Status Rewind() override;

  // The reads made so far, through Read and ReadAt, the failed ones too.
  size_t reads() const { return reads_.load(); }
  // Those of them made through ReadAt.
  size_t positioned_reads() const { return positioned_reads_.load(); }

 private:
  // A read at offset, for Read and ReadAt.
  Result<size_t> ReadFrom(void* buffer, size_t size, uint64_t offset);

  const std::string pattern_;
  const uint64_t size_at_open_;
  const Faults faults_;
  std::atomic<uint64_t> length_;
  std::atomic<uint64_t> position_{0};
  std::atomic<size_t> reads_{0};
  std::atomic<size_t> positioned_reads_{0};
  std::atomic<size_t> reads_with_bytes_{0};
};

}  // namespace payload

#endif  // PAYLOAD_TESTING_MEMORY_SOURCE_H_

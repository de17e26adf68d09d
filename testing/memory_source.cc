/*
 * Makes up file bytes from a repeated pattern, each found from its offset alone. Read and ReadAt
 * share ReadFrom, which applies the failing byte, the end of file, the cap per read and then the
 * resize; only Read moves the position.
 */
#include "testing/memory_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace payload {

MemorySource::MemorySource(std::string pattern, uint64_t length, Faults faults)
    : pattern_(std::move(pattern)),
      size_at_open_(length),
      faults_(faults),
      length_(length) {}

Result<size_t> MemorySource::Read(void* buffer, size_t size) {
  Result<size_t> n = ReadFrom(buffer, size, position_.load());
  // A failed read leaves the position where it was.
  if (n) position_.fetch_add(*n);
  return n;
}

Result<size_t> MemorySource::ReadAt(void* buffer, size_t size,
                                    uint64_t offset) {
  ++positioned_reads_;
  return ReadFrom(buffer, size, offset);
}

Result<size_t> MemorySource::ReadFrom(void* buffer, size_t size,
                                      uint64_t offset) {
  ++reads_;
  uint64_t end = length_.load();
  if (faults_.failing_byte) {
    if (offset >= *faults_.failing_byte && size > 0) {
      return Error{std::strerror(EIO), EIO};
    }
    // With failing_byte 4096, 8192 bytes asked at 0 give 4096; the next read, at 4096, fails.
    end = std::min(end, *faults_.failing_byte);
  }
  if (offset >= end || size == 0) return 0;
  size_t n = static_cast<size_t>(std::min<uint64_t>(size, end - offset));
  if (faults_.most_per_read != 0) n = std::min(n, faults_.most_per_read);
  char* out = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < n) {
    const size_t at = static_cast<size_t>((offset + done) % pattern_.size());
    const size_t piece = std::min(n - done, pattern_.size() - at);
    std::memcpy(out + done, pattern_.data() + at, piece);
    done += piece;
  }
  // Equality makes the resize happen once, and only later reads see the new length.
  if (faults_.resize_after_reads &&
      ++reads_with_bytes_ == *faults_.resize_after_reads) {
    length_.store(faults_.resized_to);
  }
  return n;
}

Status MemorySource::Rewind() {
  // A resized length and the read counts outlast a rewind.
  position_.store(0);
  return Status();
}

}  // namespace payload

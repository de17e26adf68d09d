#ifndef PAYLOAD_FILES_BYTE_SOURCE_H_
#define PAYLOAD_FILES_BYTE_SOURCE_H_

#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "base/unique_fd.h"

namespace payload {

// The bytes of one file as a hashing run reads them: a file open for reading
// (ReadableFile), or bytes made up in memory for tests. One thread reads
// through Read at a time; ReadAt may be called from several at once.
class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // Reads up to size bytes at the current position. Gives the count read,
  // 0 at the end; fails with the errno behind it as code.
  virtual Result<size_t> Read(void* buffer, size_t size) = 0;

  // Reads up to size bytes at offset without moving the position. Gives the
  // count read, 0 at or past the end; fails with the errno behind it.
  virtual Result<size_t> ReadAt(void* buffer, size_t size, uint64_t offset) = 0;

  // The size when it was opened; 0 also when that is not known.
  virtual uint64_t size() const = 0;

  // False until the size is known (TakeStatus learns it).
  virtual bool has_status() const { return true; }

  // Learns the size it has now. Fails, with the errno behind it as code,
  // when it turns out to be no regular file or the size cannot be had.
  virtual Status TakeStatus() { return Status(); }

  // Moves the position back to the start; fails with the errno behind it.
  virtual Status Rewind() = 0;

  // The descriptor behind the bytes, still owned by this object, or -1:
  // one without is read through this object alone, by every worker.
  virtual int fd() const { return -1; }

  // Hands that descriptor over to the caller (none when there is none);
  // fd() is -1 from then on.
  virtual UniqueFd TakeDescriptor() { return UniqueFd(); }
};

}  // namespace payload

#endif  // PAYLOAD_FILES_BYTE_SOURCE_H_

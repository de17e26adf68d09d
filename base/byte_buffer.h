#ifndef PAYLOAD_BASE_BYTE_BUFFER_H_
#define PAYLOAD_BASE_BYTE_BUFFER_H_

#include <cstddef>
#include <string_view>

namespace payload {

// Bytes in one block from malloc that grows by half when full. realloc
// moves a large block by remapping its pages, so that a buffer of a
// gigabyte grows without copying it and without holding the old block and
// the new one at once, as std::string's growth does. Used by one thread.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer();

  char* data() { return data_; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return std::string_view(data_, size_); }

  // Appends bytes, which must not lie in the buffer. Throws std::bad_alloc
  // when memory runs out and std::length_error past SIZE_MAX bytes, the
  // buffer then as it was.
  void Append(std::string_view bytes);
  // Makes size() n; the bytes past the old size are unspecified. Throws as
  // Append.
  void Resize(size_t n);
  // Gives back the room past size().
  void ShrinkToFit();
  // Frees the block: size() becomes 0.
  void Release();

 private:
  // Makes room for n bytes in all, growing by half at least.
  void Reserve(size_t n);

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace payload

#endif  // PAYLOAD_BASE_BYTE_BUFFER_H_

/*
 * Owns one malloc block. Append and Resize both go through Reserve, the one place where the block
 * grows, and change size_ only after it returns. size_ never exceeds capacity_, and data_ is null
 * exactly when capacity_ is 0.
 */
#include "base/byte_buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace payload {

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

ByteBuffer::~ByteBuffer() { std::free(data_); }

void ByteBuffer::Append(std::string_view bytes) {
  if (bytes.empty()) return;
  // Subtracting avoids the sum, which could wrap and make Reserve see a small n.
  if (bytes.size() > SIZE_MAX - size_) throw std::length_error("ByteBuffer");
  Reserve(size_ + bytes.size());
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void ByteBuffer::Resize(size_t n) {
  Reserve(n);
  size_ = n;
}

void ByteBuffer::ShrinkToFit() {
  if (capacity_ == size_) return;
  // realloc to zero bytes may free the block and return null, so an empty buffer takes Release
  // instead.
  if (size_ == 0) {
    Release();
    return;
  }
  // A block that cannot shrink is as good as it is.
  if (void* smaller = std::realloc(data_, size_)) {
    data_ = static_cast<char*>(smaller);
    capacity_ = size_;
  }
}

void ByteBuffer::Release() {
  std::free(data_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void ByteBuffer::Reserve(size_t n) {
  if (n <= capacity_) return;
  // With capacity 100, a request for 101 gives 150 and one for 400 gives 400.
  const size_t grown =
      capacity_ <= SIZE_MAX / 3 * 2 ? capacity_ + capacity_ / 2 : SIZE_MAX;
  const size_t capacity = std::max(n, grown);
  void* const block = std::realloc(data_, capacity);
  // A failed realloc leaves the old block allocated, and no member has changed yet.
  if (block == nullptr) throw std::bad_alloc();
  data_ = static_cast<char*>(block);
  capacity_ = capacity;
}

}  // namespace payload

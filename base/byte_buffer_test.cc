#include "base/byte_buffer.h"

#include <string>
#include <utility>

#include "gtest/gtest.h"

namespace payload {
namespace {

// Pieces appended one after another read back as their concatenation, across
// the growth of a small block and of one large enough to be mapped alone.
TEST(ByteBufferTest, HoldsWhatWasAppended) {
  for (const size_t piece : {size_t{1}, size_t{1000}, size_t{3} << 20}) {
    ByteBuffer buffer;
    std::string expected;
    for (int i = 0; i < 20; ++i) {
      const std::string bytes(piece, static_cast<char>('a' + i));
      buffer.Append(bytes);
      expected += bytes;
    }
    EXPECT_TRUE(buffer.view() == expected) << "pieces of " << piece;
    buffer.ShrinkToFit();
    EXPECT_TRUE(buffer.view() == expected) << "pieces of " << piece;
  }
}

// Resize keeps the bytes below the new size; a move leaves the source
// empty; Release frees all.
TEST(ByteBufferTest, ResizeMoveAndRelease) {
  ByteBuffer buffer;
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.view(), "");
  buffer.Append("hello, world");
  buffer.Resize(5);
  EXPECT_EQ(buffer.view(), "hello");
  buffer.Resize(8);
  buffer.data()[5] = '!';
  buffer.Resize(6);
  EXPECT_EQ(buffer.view(), "hello!");

  ByteBuffer moved(std::move(buffer));
  EXPECT_EQ(moved.view(), "hello!");
  EXPECT_TRUE(buffer.empty());
  ByteBuffer assigned;
  assigned.Append("old");
  assigned = std::move(moved);
  EXPECT_EQ(assigned.view(), "hello!");
  EXPECT_TRUE(moved.empty());

  assigned.Release();
  EXPECT_TRUE(assigned.empty());
  assigned.ShrinkToFit();
  assigned.Append("again");
  EXPECT_EQ(assigned.view(), "again");
}

}  // namespace
}  // namespace payload

/*
 * Tests the array and string streams directly and, through them, the default cord operations.
 * Small block sizes force chunk boundaries, and the byte count is compared with what was lent
 * minus what was backed up. Misuse is covered by death tests that match the CHECK message.
 */
#include "tessera/io/zero_copy_stream.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "keel/cord/cord.h"
#include "tessera/io/zero_copy_stream_impl.h"

namespace tessera {
namespace io {
namespace {

// Reads the stream to its end without backing up, so afterwards its byte count is the full size.
std::vector<int> ChunkSizes(ZeroCopyInputStream& in) {
  std::vector<int> sizes;
  const void* data;
  int size;
  while (in.Next(&data, &size)) sizes.push_back(size);
  return sizes;
}

TEST(ArrayInputStreamTest, ChunksByBlockSize) {
  const char bytes[10] = {};
  struct Case {
    int block_size;
    std::vector<int> chunks;
  };
  // The last chunk is whatever remains, as in 4 + 4 + 2. Sizes below 1 mean the whole array, and a
  // block larger than the array is cut to its 10 bytes.
  for (const Case& c : {Case{4, {4, 4, 2}}, Case{-1, {10}}, Case{0, {10}}, Case{10, {10}},
                        Case{3, {3, 3, 3, 1}}, Case{100, {10}}}) {
    ArrayInputStream in(bytes, 10, c.block_size);
    EXPECT_EQ(ChunkSizes(in), c.chunks) << c.block_size;
    EXPECT_EQ(in.ByteCount(), 10);
  }
  ArrayInputStream empty(bytes, 0);
  EXPECT_TRUE(ChunkSizes(empty).empty());
}

TEST(ArrayInputStreamTest, BackUpReturnsBytesAgain) {
  const char bytes[] = "0123456789";
  ArrayInputStream in(bytes, 10, 4);
  const void* data;
  int size;
  ASSERT_TRUE(in.Next(&data, &size));
  // One of the four lent bytes stays consumed. The next chunk starts at offset 1 and is again a
  // full block, "1234", not just the three returned bytes.
  in.BackUp(3);
  EXPECT_EQ(in.ByteCount(), 1);
  ASSERT_TRUE(in.Next(&data, &size));
  EXPECT_EQ(std::string(static_cast<const char*>(data), size), "1234");
}

TEST(ArrayInputStreamTest, Skip) {
  const char bytes[10] = {};
  ArrayInputStream in(bytes, 10);
  EXPECT_TRUE(in.Skip(4));
  EXPECT_EQ(in.ByteCount(), 4);
  EXPECT_FALSE(in.Skip(7));  // more than remain: to the end
  EXPECT_EQ(in.ByteCount(), 10);
  // Skipping nothing succeeds even at the end; failure means that bytes were missing.
  EXPECT_TRUE(in.Skip(0));
  const void* data;
  int size;
  EXPECT_FALSE(in.Next(&data, &size));
}

TEST(ZeroCopyStreamDeathTest, MisuseIsFatal) {
  const char bytes[10] = {};
  const void* data;
  int size;
  // EXPECT_DEATH runs its statement in a child process, so each block builds its own stream and
  // leaves no state behind. Here the second BackUp dies although three lent bytes remain: an array
  // input stream allows one per chunk.
  EXPECT_DEATH(
      {
        ArrayInputStream in(bytes, 10, 4);
        in.Next(&data, &size);
        in.BackUp(1);
        in.BackUp(1);
      },
      "Check failed: last_returned_size_ > 0.*BackUp\\(\\) can only be called "
      "after a successful Next\\(\\).");
  EXPECT_DEATH(
      {
        ArrayInputStream in(bytes, 10, 4);
        in.Next(&data, &size);
        in.BackUp(5);
      },
      "Check failed: count <= last_returned_size_");
  EXPECT_DEATH(
      {
        ArrayInputStream in(bytes, 10, 4);
        in.Next(&data, &size);
        in.BackUp(-1);
      },
      "Check failed: count >= 0");
  EXPECT_DEATH(
      {
        ArrayInputStream in(bytes, 10);
        in.Skip(-1);
      },
      "Check failed: count >= 0");
  char out[10];
  EXPECT_DEATH(
      {
        ArrayOutputStream o(out, 10, 4);
        void* p;
        o.Next(&p, &size);
        o.BackUp(5);
      },
      "Check failed: count <= last_returned_size_.*BackUp\\(\\) can not exceed "
      "the size of the last Next\\(\\) call.");
  // The constructor accepts a null target; the check comes with the first use.
  EXPECT_DEATH(
      {
        StringOutputStream s(nullptr);
        void* p;
        s.Next(&p, &size);
      },
      "Check failed: target_ != NULL");
  EXPECT_DEATH(
      {
        std::string target;
        StringOutputStream s(&target);
        s.BackUp(1);
      },
      "Check failed: static_cast<size_t>\\(count\\) <= target_->size\\(\\)");
  EXPECT_DEATH(
      {
        std::string target;
        StringOutputStream s(&target);
        s.WriteAliasedRaw("x", 1);
      },
      "This ZeroCopyOutputStream doesn't support aliasing. Reaching here "
      "usually means a ZeroCopyOutputStream implementation bug.");
}

// Six bytes are lent, then 2 and 3 go back, leaving position 1. The next chunk covers bytes 1 to
// 6, the one after it the last 3, and then the array is full.
TEST(ArrayOutputStreamTest, SeveralBackUpsInOneChunk) {
  char out[10];
  ArrayOutputStream o(out, 10, 6);
  void* data;
  int size;
  ASSERT_TRUE(o.Next(&data, &size));
  EXPECT_EQ(size, 6);
  o.BackUp(2);
  o.BackUp(3);
  EXPECT_EQ(o.ByteCount(), 1);
  ASSERT_TRUE(o.Next(&data, &size));
  EXPECT_EQ(data, out + 1);
  EXPECT_EQ(size, 6);
  ASSERT_TRUE(o.Next(&data, &size));
  EXPECT_EQ(size, 3);
  EXPECT_FALSE(o.Next(&data, &size));
}

TEST(StringOutputStreamTest, UsesSpareCapacityThenDoubles) {
  std::string target;
  StringOutputStream s(&target);
  void* data;
  int size;
  size_t written = 0;
  for (int i = 0; i < 8; ++i) {
    const size_t old_size = target.size();
    // Read before Next, which may change it. The expected size is computed from it because the
    // initial capacity of an empty string differs between standard libraries.
    const size_t capacity = target.capacity();
    ASSERT_TRUE(s.Next(&data, &size));
    const size_t expected_end = std::max<size_t>(old_size < capacity ? capacity : 2 * old_size, 16);
    EXPECT_EQ(target.size(), expected_end) << i;
    EXPECT_EQ(static_cast<size_t>(size), expected_end - old_size);
    // Gives each chunk its own letter; the eighth is 'h', checked at the end.
    std::memset(data, 'a' + i, static_cast<size_t>(size));
    written += static_cast<size_t>(size);
  }
  // Keeps three bytes of the last chunk, so the string must end in "hhh".
  s.BackUp(size - 3);
  written -= static_cast<size_t>(size - 3);
  EXPECT_EQ(target.size(), written);
  EXPECT_EQ(s.ByteCount(), static_cast<int64_t>(written));
  EXPECT_EQ(target.substr(written - 3), "hhh");
}

TEST(DefaultStreamOperationsTest, ReadCordAndWriteCord) {
  const std::string bytes = "abcdefghijklmnopqrstuvwxyz";
  // Covers blocks smaller than, equal to and larger than both the 10-byte read and the 26-byte
  // input.
  for (int block = 1; block <= 30; ++block) {
    ArrayInputStream in(bytes.data(), static_cast<int>(bytes.size()), block);
    keel::Cord cord;
    EXPECT_TRUE(in.ReadCord(&cord, 10));
    EXPECT_EQ(std::string(cord), "abcdefghij");
    EXPECT_EQ(in.ByteCount(), 10);  // the excess of the last chunk went back
    // Reading nothing succeeds and must neither move the stream nor change the cord.
    EXPECT_TRUE(in.ReadCord(&cord, 0));
    EXPECT_FALSE(in.ReadCord(&cord, 100));  // what remains, then false
    EXPECT_EQ(std::string(cord), bytes);

    std::string out;
    {
      StringOutputStream s(&out);
      // The string stream grows past 26 bytes or to its capacity, so equality with the input below
      // also proves that the unused tail was trimmed.
      EXPECT_TRUE(s.WriteCord(keel::Cord(bytes)));
      EXPECT_TRUE(s.WriteCord(keel::Cord()));
    }
    EXPECT_EQ(out, bytes);
    // Five bytes can't hold 26, so the write fails at each block size once the array is full.
    char small[5];
    ArrayOutputStream full(small, 5, block);
    EXPECT_FALSE(full.WriteCord(keel::Cord(bytes)));
  }
}

}  // namespace
}  // namespace io
}  // namespace tessera

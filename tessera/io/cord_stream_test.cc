/*
 * Checks the cord streams against plain strings. Input tests split known bytes into chunks of
 * chosen size, then mix Next, BackUp, Skip and ReadCord and compare the data and the count after
 * each move, both directly and through a coded stream. Output tests fill buffers up to a size hint
 * and past it, and compare many small coded writes plus a shared cord with a flat result.
 */
#include "tessera/io/cord_stream.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "keel/cord/cord.h"
#include "tessera/io/coded_stream.h"
#include "tessera/io/zero_copy_stream_impl.h"

namespace tessera {
namespace io {
namespace {

std::string Bytes(size_t n) {
  std::string s;
  // 7 and 26 share no factor, so all 26 letters appear before the pattern repeats: a, h, o and so
  // on.
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i * 7 % 26));
  return s;
}

// A cord whose chunks are the pieces of `bytes` of `chunk` bytes each.
keel::Cord ChunkedCord(const std::string& bytes, size_t chunk) {
  keel::Cord cord;
  for (size_t i = 0; i < bytes.size(); i += chunk) {
    // substr shortens the last piece: 300 bytes in chunks of 40 give seven full pieces and one of
    // 20.
    cord.Append(keel::MakeCordFromExternal(std::string_view(bytes).substr(i, chunk),
                                           [](std::string_view) {}));
  }
  return cord;
}

TEST(CordInputStreamTest, EmptyCordEndsAtOnce) {
  keel::Cord empty;
  CordInputStream in(&empty);
  const void* data;
  int size;
  EXPECT_FALSE(in.Next(&data, &size));
  EXPECT_EQ(in.ByteCount(), 0);
  // Skipping nothing succeeds even at the end of the input.
  EXPECT_TRUE(in.Skip(0));
  EXPECT_FALSE(in.Skip(1));
}

TEST(CordInputStreamTest, OneNextPerChunkOverEveryChunking) {
  const std::string bytes = Bytes(300);
  for (size_t chunk = 1; chunk <= 40; ++chunk) {
    const keel::Cord cord = ChunkedCord(bytes, chunk);
    // The expected pieces come from the cord's own chunk iteration. The views are compared by
    // content.
    std::vector<std::string_view> expected(cord.Chunks().begin(), cord.Chunks().end());
    CordInputStream in(&cord);
    std::vector<std::string_view> seen;
    const void* data;
    int size;
    while (in.Next(&data, &size)) {
      seen.emplace_back(static_cast<const char*>(data), static_cast<size_t>(size));
    }
    EXPECT_EQ(seen, expected) << chunk;
    EXPECT_EQ(in.ByteCount(), 300);
  }
}

TEST(CordInputStreamTest, BackUpSkipAndReadCordOverEveryChunking) {
  const std::string bytes = Bytes(1200);
  for (size_t chunk = 1; chunk <= 40; ++chunk) {
    const keel::Cord cord = ChunkedCord(bytes, chunk);
    CordInputStream in(&cord);
    const void* data;
    int size;
    ASSERT_TRUE(in.Next(&data, &size));
    // Giving back the whole chunk returns the stream to position 0.
    in.BackUp(size);
    // Crosses several chunks when they are shorter than five bytes and stays inside the first one
    // otherwise.
    ASSERT_TRUE(in.Skip(5));
    EXPECT_EQ(in.ByteCount(), 5);
    keel::Cord out;
    ASSERT_TRUE(in.ReadCord(&out, 600));
    EXPECT_EQ(std::string(out), bytes.substr(5, 600));
    ASSERT_TRUE(in.Next(&data, &size));
    // Next has to resume at byte 605, usually in the middle of a chunk, after ReadCord has moved
    // the iterator.
    EXPECT_EQ(static_cast<const char*>(data)[0], bytes[605]);
    in.BackUp(size);
    ASSERT_TRUE(in.Skip(1200 - 605));  // exactly to the end
    EXPECT_EQ(in.ByteCount(), 1200);
    EXPECT_FALSE(in.Next(&data, &size));
    // Through a coded stream, which uses the same operations.
    CordInputStream again(&cord);
    CodedInputStream coded(&again);
    std::string s;
    ASSERT_TRUE(coded.ReadString(&s, 700));
    EXPECT_EQ(s, bytes.substr(0, 700));
    keel::Cord rest;
    // The failed read still appends the 500 bytes that were left, as the next check shows.
    EXPECT_FALSE(coded.ReadCord(&rest, 600));  // only 500 remain
    EXPECT_EQ(std::string(rest), bytes.substr(700));
  }
}

TEST(CordInputStreamTest, ReadCordBeyondTheEndAppendsWhatRemains) {
  const keel::Cord cord = ChunkedCord(Bytes(100), 30);
  CordInputStream in(&cord);
  ASSERT_TRUE(in.Skip(40));
  // The existing content shows that ReadCord appends and does not replace.
  keel::Cord out("prefix");
  EXPECT_FALSE(in.ReadCord(&out, 100));
  EXPECT_EQ(std::string(out), "prefix" + Bytes(100).substr(40));
  EXPECT_EQ(in.ByteCount(), 100);
}

TEST(CordInputStreamDeathTest, BackUpBeyondTheLastChunkIsFatal) {
  const keel::Cord cord = ChunkedCord(Bytes(100), 30);
  // The expected text is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(
      {
        CordInputStream in(&cord);
        const void* data;
        int size;
        in.Next(&data, &size);
        in.BackUp(31);
      },
      "static_cast<size_t>\\(count\\) <= size_ - available_");
}

TEST(CordOutputStreamTest, SizeHintIsHonouredExactly) {
  CordOutputStream out(1000);
  int64_t total = 0;
  void* data;
  int size;
  while (total < 1000) {
    ASSERT_TRUE(out.Next(&data, &size));
    // Every byte handed out has to be filled, since the stream already counts it as output.
    std::memset(data, 'h', static_cast<size_t>(size));
    total += size;
  }
  EXPECT_EQ(total, 1000);
  EXPECT_EQ(out.ByteCount(), 1000);
  ASSERT_TRUE(out.Next(&data, &size));  // past the hint: more as needed
  // Returns the whole extra buffer, so that the result is still 1000 bytes.
  out.BackUp(size);
  EXPECT_EQ(std::string(out.Consume()), std::string(1000, 'h'));
  EXPECT_EQ(out.ByteCount(), 0);
}

TEST(CordOutputStreamTest, CodedWritesMatchAFlatBuffer) {
  // Values up to 99999 take one to three bytes, so fields fall across buffer ends at varying
  // offsets.
  constexpr int kFields = 100000;
  std::string flat;
  {
    StringOutputStream s(&flat);
    CodedOutputStream coded(&s);
    for (int i = 0; i < kFields; ++i) coded.WriteVarint32(static_cast<uint32_t>(i));
  }
  CordOutputStream out;
  {
    // The inner scope ends the coded stream, and with it the flushing of its last bytes, before
    // Consume takes the cord.
    CodedOutputStream coded(&out);
    for (int i = 0; i < kFields; ++i) coded.WriteVarint32(static_cast<uint32_t>(i));
    const keel::Cord big(std::string(2000, 'B'));
    coded.WriteCord(big);  // by reference
    // A write after the shared cord checks that the stream goes on behind it.
    coded.WriteVarint32(7);
  }
  EXPECT_EQ(std::string(out.Consume()), flat + std::string(2000, 'B') + "\x07");
}

}  // namespace
}  // namespace io
}  // namespace tessera

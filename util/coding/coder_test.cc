/*
 * Covers Encoder's three situations: writing into a caller's array, growing an owned buffer
 * through Ensure(), and ending the process when the cursor has passed the limit.
 */
#include "util/coding/coder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EncoderTest, WritesIntoTheCallersBuffer) {
  char buf[32];
  {
    Encoder e(buf, sizeof(buf));
    e.put8(0x01);
    e.put32(0x05040302);
    e.put_varint32(300);
    e.putn("xy", 2);
    // The puts take 1 + 4 + 2 + 2 bytes, as 300 needs two varint bytes; 32 - 9 leaves 23.
    EXPECT_EQ(e.length(), 9u);
    EXPECT_EQ(e.avail(), 23u);
    EXPECT_EQ(e.base(), buf);
  }
  EXPECT_EQ(std::string(buf, 9), std::string("\x01\x02\x03\x04\x05\xac\x02xy"));
}

TEST(EncoderTest, OwnedBufferGrowsAndKeepsItsBytes) {
  Encoder e;
  EXPECT_EQ(e.avail(), 0u);
  for (int i = 0; i < 1000; ++i) {
    e.Ensure(Varint::kMax64);
    e.put_varint64(static_cast<uint64_t>(i) << 20);
  }
  // Taken only after the last Ensure(), since growing may move the bytes and leave an earlier
  // base() pointer stale.
  const char* p = e.base();
  const char* limit = p + e.length();
  for (int i = 0; i < 1000; ++i) {
    uint64_t v;
    p = Varint::Parse64WithLimit(p, limit, &v);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(v, static_cast<uint64_t>(i) << 20);
  }
  // Switching to a caller's buffer releases the owned one (checked by the
  // leak checker of the sanitizer build).
  char buf[4];
  e.reset(buf, sizeof(buf));
  EXPECT_EQ(e.length(), 0u);
}

TEST(EncoderDeathTest, CursorPastTheLimitEndsTheProcess) {
  EXPECT_DEATH(
      {
        char buf[8];
        Encoder e(buf, 4);
        e.set_ptr(buf + 5);
      },
      "coder.cc:37.*Check failed: buf_ <= limit_");
}

}  // namespace

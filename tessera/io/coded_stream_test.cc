/*
 * Runs the coded streams against hand-built bytes while the stream beneath them hands out blocks
 * of varying size, often 1 to 40 bytes, so that a value may be split across buffers at many
 * different points. Input tests encode with the local Varint helper, read back through
 * CodedInputStream and compare values, positions and what the stream beneath has counted. Output
 * tests write the same fields through differently chunked targets and compare the bytes. Small
 * local streams count calls, misbehave on purpose or record aliased writes. Inner scopes matter: a
 * coded stream settles its account with the stream beneath on destruction, and several checks
 * depend on that.
 */
#include "tessera/io/coded_stream.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "keel/cord/cord.h"
#include "keel/strings/bytestream.h"
#include "tessera/io/zero_copy_stream_impl.h"

namespace tessera {
namespace io {
namespace {

using ::testing::HasSubstr;

// An array input stream that counts ReadCord calls reaching it.
class CountingInputStream : public ZeroCopyInputStream {
 public:
  CountingInputStream(const void* data, int size, int block) : in_(data, size, block) {}
  bool Next(const void** data, int* size) override { return in_.Next(data, size); }
  void BackUp(int count) override { in_.BackUp(count); }
  bool Skip(int count) override { return in_.Skip(count); }
  int64_t ByteCount() const override { return in_.ByteCount(); }
  bool ReadCord(keel::Cord* cord, int count) override {
    // Counted before forwarding, so a call that fails or reads nothing is counted as well.
    ++read_cord_calls;
    return in_.ReadCord(cord, count);
  }
  int read_cord_calls = 0;

 private:
  ArrayInputStream in_;
};

// Hands out one chunk of a negative size.
class NegativeChunkStream : public ZeroCopyInputStream {
 public:
  bool Next(const void** data, int* size) override {
    // Static, so the pointer handed out stays valid after the call returns.
    static const char byte = 0;
    *data = &byte;
    *size = -1;
    // Success together with size -1 is the contradiction the death test needs; returning false
    // would look like an ordinary end of input.
    return true;
  }
  void BackUp(int) override {}
  bool Skip(int) override { return false; }
  int64_t ByteCount() const override { return 0; }
};

// Encodes seven bits per byte, lowest group first, with 0x80 set on every byte but the last. 300
// is binary 10 0101100, which gives 0xAC 0x02. Zero skips the loop and still yields one byte from
// the final push.
std::string Varint(uint64_t v) {
  std::string s;
  while (v >= 0x80) {
    // The cast keeps only the low eight bits, so the higher bits of v need no masking here.
    s.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  s.push_back(static_cast<char>(v));
  return s;
}

// Reads each encoding as 64 and as 32 bits for every block size. The longest input is 12 bytes, so
// small blocks split the varint and blocks of 12 or more deliver it in one piece.
TEST(CodedInputStreamTest, VarintsOverEveryChunking) {
  // The value fields are compared only when the matching ok flag is true; in failing cases they
  // are placeholders.
  struct Case {
    std::string bytes;
    bool ok64;
    uint64_t value64;
    bool ok32;
    uint32_t value32;
  };
  // Nine bytes carry 63 one bits and the tenth adds bit 63, so this is the encoding of the largest
  // 64-bit value.
  const std::string ten_ones = std::string(9, '\xFF') + '\x01';
  const std::vector<Case> cases = {
      {Varint(0), true, 0, true, 0},
      {Varint(300), true, 300, true, 300},
      {Varint(0xFFFFFFFFu), true, 0xFFFFFFFFu, true, 0xFFFFFFFFu},
      {Varint(uint64_t{1} << 35), true, uint64_t{1} << 35, true, 0},
      {ten_ones, true, ~uint64_t{0}, true, 0xFFFFFFFFu},
      // Only bit 0 of the tenth byte counts.
      {std::string(9, '\x80') + '\x02', true, 0, true, 0},
      {std::string(10, '\xFF') + '\x01', false, 0, false, 0},  // 11 bytes
      {"\x80\x80", false, 0, false, 0},                        // truncated
  };
  for (const Case& c : cases) {
    for (int block = 1; block <= 40; ++block) {
      // A trailing byte, except where it would complete a truncated varint.
      const std::string input = c.bytes + (c.bytes == "\x80\x80" ? "" : "\x07");
      {
        ArrayInputStream raw(input.data(), static_cast<int>(input.size()), block);
        CodedInputStream in(&raw);
        // No case expects 12345, so a read that reports success without storing a value is caught.
        uint64_t v = 12345;
        ASSERT_EQ(in.ReadVarint64(&v), c.ok64) << block;
        if (c.ok64) {
          EXPECT_EQ(v, c.value64) << block;
          uint32_t next;
          // Reading the trailing 7 proves that the varint read consumed exactly its own bytes,
          // neither fewer nor more.
          EXPECT_TRUE(in.ReadVarint32(&next));
          EXPECT_EQ(next, 7u);
        }
      }
      ArrayInputStream raw(input.data(), static_cast<int>(input.size()), block);
      CodedInputStream in(&raw);
      // The 32-bit read accepts the longer encodings and drops the high bits: 2^35 is expected to
      // read as 0 and the ten-byte all-ones value as 0xFFFFFFFF.
      uint32_t v32 = 0;
      ASSERT_EQ(in.ReadVarint32(&v32), c.ok32) << block;
      if (c.ok32) {
        EXPECT_EQ(v32, c.value32);
      }
    }
    // Here the array ends with the varint itself, with no trailing byte and no stream behind it,
    // so the decoder has to stop at the very end of the memory.
    CodedInputStream flat(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                          static_cast<int>(c.bytes.size()));
    uint64_t v;
    EXPECT_EQ(flat.ReadVarint64(&v), c.ok64);
  }
}

// Reads a sequence of different field kinds back to back, so that an error in one read shifts
// everything after it. The input is 324 bytes long, so no block size in the loop holds it whole.
TEST(CodedInputStreamTest, MixedReadsOverEveryChunking) {
  std::string input;
  input += Varint(8);  // tag 1, varint
  // 150 needs two bytes, 0x96 0x01, so that even this short field can straddle two blocks.
  input += Varint(150);
  input += Varint(17);  // tag 2, fixed32
  input.append("\x01\x02\x03\x04", 4);
  input += Varint(25);  // tag 3, fixed64
  input.append("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  input += Varint(34);  // tag 4, string of 300 bytes
  input += Varint(300);
  input += std::string(300, 's');
  input += Varint(42);  // tag 5, a nested limit with a varint inside
  input += Varint(2);
  // Both varints take one byte, which matches the length of 2 written just before.
  input += Varint(8) + Varint(1);
  for (int block = 1; block <= 40; ++block) {
    ArrayInputStream raw(input.data(), static_cast<int>(input.size()), block);
    CodedInputStream in(&raw);
    uint64_t v;
    uint32_t f32;
    uint64_t f64;
    std::string s;
    EXPECT_EQ(in.ReadTag(), 8u);
    ASSERT_TRUE(in.ReadVarint64(&v));
    EXPECT_EQ(v, 150u);
    EXPECT_EQ(in.ReadTag(), 17u);
    ASSERT_TRUE(in.ReadLittleEndian32(&f32));
    // The bytes 01 02 03 04 are read lowest first, hence 0x04030201 whatever the byte order of the
    // machine.
    EXPECT_EQ(f32, 0x04030201u);
    EXPECT_EQ(in.ReadTag(), 25u);
    ASSERT_TRUE(in.ReadLittleEndian64(&f64));
    EXPECT_EQ(f64, 0x0807060504030201u);
    EXPECT_EQ(in.ReadTag(), 34u);
    int length;
    ASSERT_TRUE(in.ReadVarintSizeAsInt(&length));
    // 300 bytes exceed the largest block of 40, so the string is always gathered from several
    // buffers.
    ASSERT_TRUE(in.ReadString(&s, length));
    EXPECT_EQ(s, std::string(300, 's'));
    EXPECT_EQ(in.ReadTag(), 42u);
    ASSERT_TRUE(in.ReadVarintSizeAsInt(&length));
    // The returned value has to be kept, because PopLimit needs it to restore the limit that was
    // in force before.
    const auto limit = in.PushLimit(length);
    EXPECT_EQ(in.BytesUntilLimit(), 2);
    EXPECT_EQ(in.ReadTag(), 8u);
    ASSERT_TRUE(in.ReadVarint64(&v));
    EXPECT_EQ(in.ReadTag(), 0u);  // the limit
    // ReadTag returns 0 both at a proper end and on bad input; this call is what tells the two
    // apart.
    EXPECT_TRUE(in.ConsumedEntireMessage());
    in.PopLimit(limit);
    EXPECT_EQ(in.ReadTag(), 0u);  // the end
    EXPECT_TRUE(in.ConsumedEntireMessage());
    // The position counts from the start of the input and is unaffected by the limit pushed and
    // popped on the way.
    EXPECT_EQ(in.CurrentPosition(), static_cast<int>(input.size()));
  }
}

// The declared length of 100 is twice the 50 bytes that follow, so the read has to fail at the end
// of the input for every block size.
TEST(CodedInputStreamTest, TruncatedAndLimitedPayloadsFail) {
  const std::string input = Varint(100) + std::string(50, 'x');
  for (int block = 1; block <= 40; ++block) {
    ArrayInputStream raw(input.data(), static_cast<int>(input.size()), block);
    CodedInputStream in(&raw);
    int length;
    ASSERT_TRUE(in.ReadVarintSizeAsInt(&length));
    std::string s;
    EXPECT_FALSE(in.ReadString(&s, length));
  }
  {
    ArrayInputStream raw(input.data(), static_cast<int>(input.size()), 7);
    CodedInputStream in(&raw);
    // Steps over the length, since 100 fits in a single varint byte.
    in.Skip(1);
    const auto limit = in.PushLimit(10);
    std::string s;
    // Enough input is left, 50 bytes, so only the pushed limit of 10 can make a read of 11 fail.
    EXPECT_FALSE(in.ReadString(&s, 11));  // crosses the limit
    in.PopLimit(limit);
    // At most 50 bytes remain once the limit is gone, so 100 runs past the end of the input.
    EXPECT_FALSE(in.Skip(100));
    // A negative length is refused by return value; it must not be converted to a huge unsigned
    // size.
    EXPECT_FALSE(in.ReadString(&s, -1));
  }
  // A corrupt length of 2 GB is not reserved in advance (no crash, no huge
  // allocation): it simply fails at the end of the input.
  const std::string huge = Varint(0x7FFFFFF0u) + "abc";
  ArrayInputStream raw(huge.data(), static_cast<int>(huge.size()), 2);
  CodedInputStream in(&raw);
  int length;
  // The length still fits in an int, so reading it succeeds and the failure is left to ReadString.
  ASSERT_TRUE(in.ReadVarintSizeAsInt(&length));
  std::string s;
  EXPECT_FALSE(in.ReadString(&s, length));
}

TEST(CodedInputStreamTest, SkipAcrossChunksAndLimits) {
  const std::string input(100, 'k');
  for (int block = 1; block <= 40; ++block) {
    ArrayInputStream raw(input.data(), 100, block);
    CodedInputStream in(&raw);
    EXPECT_TRUE(in.Skip(30));
    EXPECT_EQ(in.CurrentPosition(), 30);
    // Limits are relative to the current position: 20 pushed at position 30 ends at 50.
    const auto limit = in.PushLimit(20);
    // A skip that crosses the limit fails but still moves up to it, which is why the position
    // below is 50 and not 30.
    EXPECT_FALSE(in.Skip(21));
    EXPECT_EQ(in.CurrentPosition(), 50);
    in.PopLimit(limit);
    // Skipping exactly to the end succeeds; only the following byte is one too many.
    EXPECT_TRUE(in.Skip(50));
    EXPECT_FALSE(in.Skip(1));
    EXPECT_FALSE(in.Skip(-1));
  }
}

// Each 0x08 byte is a complete tag, so a limit of 10 bytes lets through ten tags and the eleventh
// ReadTag returns 0.
TEST(CodedInputStreamTest, TotalBytesLimitLogsOnce) {
  const std::string input(20, '\x08');  // twenty tags of field 1
  ArrayInputStream raw(input.data(), 20, 5);
  CodedInputStream in(&raw);
  in.SetTotalBytesLimit(10);
  // Capture has to begin before the loop, because the message is logged while ReadTag runs into
  // the limit.
  testing::internal::CaptureStderr();
  int tags = 0;
  while (in.ReadTag() != 0) ++tags;
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(tags, 10);
  // Stopping at the total limit is not a legitimate end of the message, although ReadTag returns 0
  // just as it does at one.
  EXPECT_FALSE(in.ConsumedEntireMessage());
  EXPECT_THAT(log, HasSubstr("A protocol message was rejected because it was too big (more than 10 "
                             "bytes).  To increase the limit (or to disable these warnings), see "
                             "CodedInputStream::SetTotalBytesLimit() in "
                             "third_party/tessera/io/coded_stream."));
  // First and last occurrence coincide, so the message was logged once; the check above has
  // already ruled out that it is absent.
  EXPECT_EQ(log.find("rejected"), log.rfind("rejected"));  // one refresh attempt

  // A pushed limit equal to the total limit is a legitimate end, silently.
  ArrayInputStream raw2(input.data(), 20, 5);
  CodedInputStream in2(&raw2);
  in2.SetTotalBytesLimit(10);
  // The value returned is dropped because this limit is never popped.
  in2.PushLimit(10);
  testing::internal::CaptureStderr();
  while (in2.ReadTag() != 0) {
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(in2.ConsumedEntireMessage());
}

// Sizes lie on both sides of 512 and blocks on both sides of the sizes. The counting stream shows
// whether the coded stream copied the bytes itself or passed the request down.
TEST(CodedInputStreamTest, ReadCordSharesFrom512Bytes) {
  const std::string input(2000, 'c');
  for (int size : {0, 100, 511, 512, 1500}) {
    for (int block : {1, 7, 64, 600, 4000}) {
      CountingInputStream raw(input.data(), 2000, block);
      keel::Cord cord;
      {
        CodedInputStream in(&raw);
        ASSERT_TRUE(in.ReadCord(&cord, size));
        EXPECT_EQ(cord.size(), static_cast<size_t>(size));
        EXPECT_EQ(in.CurrentPosition(), size);
        // 'c' is 99, below 0x80, so it is a complete one-byte tag and consumes exactly one byte
        // after the cord.
        uint32_t tag = in.ReadTag();
        EXPECT_EQ(tag, static_cast<uint32_t>('c'));
      }
      // Copied below 512 bytes unless the buffer ran out first.
      if (size >= 512) {
        // One call must cover the whole request, even when the blocks are a single byte long.
        EXPECT_EQ(raw.read_cord_calls, 1) << size << " " << block;
      } else if (block >= size) {
        EXPECT_EQ(raw.read_cord_calls, 0) << size << " " << block;
      }
      // This holds only after the inner scope has ended, when the coded stream's destructor has
      // backed up what it had buffered.
      EXPECT_EQ(raw.ByteCount(), size + 1);  // unread bytes went back
    }
  }
  CountingInputStream raw(input.data(), 2000, 100);
  CodedInputStream in(&raw);
  keel::Cord cord;
  EXPECT_FALSE(in.ReadCord(&cord, -1));
  in.PushLimit(600);
  // The request fails at the limit but still delivers the 600 bytes before it. The same cord is
  // used after the negative request, so the size also shows that the earlier call appended
  // nothing.
  EXPECT_FALSE(in.ReadCord(&cord, 700));
  EXPECT_EQ(cord.size(), 600u);
}

class StringSink : public strings::ByteSink {
 public:
  void Append(const char* bytes, size_t n) override { out.append(bytes, n); }
  std::string out;
};

TEST(CodedInputStreamTest, ReadToByteSinkOverEveryChunking) {
  std::string input;
  // Repeating letters reveal bytes that were lost, doubled or moved, unless the shift is a
  // multiple of 26.
  for (int i = 0; i < 1500; ++i) input.push_back(static_cast<char>('a' + i % 26));
  for (int size : {0, 10, 511, 512, 1400}) {
    for (int block = 1; block <= 40; block += 13) {
      ArrayInputStream raw(input.data(), static_cast<int>(input.size()), block);
      StringSink sink;
      {
        CodedInputStream in(&raw);
        // Starts the read away from the beginning, so for the larger blocks the first piece comes
        // from a partly used buffer.
        ASSERT_TRUE(in.Skip(3));
        ASSERT_TRUE(in.ReadToByteSink(&sink, size));
        // The byte after the payload is a lower-case letter, hence a one-byte tag, and it proves
        // where the read stopped.
        EXPECT_EQ(in.ReadTag(), static_cast<uint32_t>(input[3 + size]));
      }
      EXPECT_EQ(sink.out, input.substr(3, size));
      EXPECT_EQ(raw.ByteCount(), 3 + size + 1);
      // Directly through the stream's own default.
      ArrayInputStream again(input.data(), static_cast<int>(input.size()), block);
      StringSink direct;
      EXPECT_TRUE(again.ReadToByteSink(&direct, size));
      EXPECT_EQ(direct.out, input.substr(0, size));
      // Far more is asked for than the 1500 bytes hold, so the default has to report the
      // shortfall.
      EXPECT_FALSE(again.ReadToByteSink(&direct, 100000));
    }
  }
}

// The budget counts down from the limit and an increment past zero reports false. Five decrements
// after three increments would take an uncapped counter above 2, so the final check shows that it
// stops at the limit.
TEST(CodedInputStreamTest, RecursionBudget) {
  CodedInputStream in(reinterpret_cast<const uint8_t*>(""), 0);
  EXPECT_EQ(in.RecursionBudget(), 100);
  in.SetRecursionLimit(2);
  EXPECT_TRUE(in.IncrementRecursionDepth());
  EXPECT_TRUE(in.IncrementRecursionDepth());
  EXPECT_FALSE(in.IncrementRecursionDepth());
  for (int i = 0; i < 5; ++i) in.DecrementRecursionDepth();
  EXPECT_EQ(in.RecursionBudget(), 2);
}

TEST(CodedInputStreamTest, GivesUnreadBytesBack) {
  const std::string input = Varint(8) + Varint(1) + "rest";
  ArrayInputStream raw(input.data(), static_cast<int>(input.size()));
  {
    CodedInputStream in(&raw);
    EXPECT_EQ(in.ReadTag(), 8u);
  }
  // Six bytes went out in one chunk and one was read; the destructor has handed back the other
  // five.
  EXPECT_EQ(raw.ByteCount(), 1);
}

// No read is made inside the block, so the size check has to fire from the coded stream's lifetime
// alone.
TEST(CodedInputStreamDeathTest, NegativeChunkSizeIsFatal) {
  EXPECT_DEATH(
      {
        NegativeChunkStream raw;
        CodedInputStream in(&raw);
      },
      "Check failed: buffer_size >= 0");
}

// Writes a mix of fields through an EpsCopyOutputStream.
void WriteFields(EpsCopyOutputStream* out, uint8_t* ptr, int repeat) {
  // Longer than any block of 1 to 40 bytes, so writing it passes through many buffers.
  const std::string long_string(700, 'L');
  for (int i = 0; i < repeat; ++i) {
    // The two UnsafeVarint calls below do no checking of their own and rely on this call for room.
    // Together they write at most four bytes, since 199 * 977 fits in three varint bytes.
    ptr = out->EnsureSpace(ptr);
    ptr = EpsCopyOutputStream::UnsafeVarint(uint32_t{8}, ptr);
    ptr = EpsCopyOutputStream::UnsafeVarint(static_cast<uint64_t>(i) * 977, ptr);
    // Lengths run from 0 to 39 and so include the empty string.
    ptr = out->WriteString(2, std::string(i % 40, 'a' + i % 26), ptr);
    if (i % 7 == 0) ptr = out->WriteString(3, long_string, ptr);
    // At most 3 + 16 = 19 bytes, which is exactly the length of the literal.
    ptr = out->WriteRaw("0123456789abcdefXYZ", 3 + i % 17, ptr);
  }
  // Settles the byte count with the stream beneath, which callers read right afterwards. The
  // caller's pointer is stale from here on.
  out->Trim(ptr);
}

// The output through a growing string is the reference; each block size must then reproduce it
// byte for byte.
TEST(EpsCopyOutputStreamTest, SameBytesOverEveryChunking) {
  std::string expected;
  {
    StringOutputStream s(&expected);
    uint8_t* ptr;
    EpsCopyOutputStream out(&s, false, &ptr);
    WriteFields(&out, ptr, 200);
    EXPECT_FALSE(out.HadError());
  }
  for (int block = 1; block <= 40; ++block) {
    // The spare 100 bytes keep the array from running out, so an error can only come from the
    // chunk handling.
    std::vector<uint8_t> buffer(expected.size() + 100);
    ArrayOutputStream a(buffer.data(), static_cast<int>(buffer.size()), block);
    uint8_t* ptr;
    EpsCopyOutputStream out(&a, false, &ptr);
    WriteFields(&out, ptr, 200);
    ASSERT_FALSE(out.HadError()) << block;
    ASSERT_EQ(a.ByteCount(), static_cast<int64_t>(expected.size())) << block;
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + a.ByteCount()), expected) << block;
  }
}

// The count has to be right after every single write, including bytes that have not yet reached
// the array. The strings go in without a length, so the expected text is a plain concatenation.
TEST(CodedOutputStreamTest, ByteCountAndFlushMidStreamOverEveryChunking) {
  for (int block = 1; block <= 40; ++block) {
    std::vector<uint8_t> buffer(4000);
    ArrayOutputStream a(buffer.data(), 4000, block);
    std::string expected;
    {
      CodedOutputStream coded(&a);
      for (int i = 0; i < 300; ++i) {
        coded.WriteVarint32(static_cast<uint32_t>(i * 37));
        expected += Varint(static_cast<uint32_t>(i * 37));
        if (i % 3 == 0) {
          const std::string s(static_cast<size_t>(i % 23), 'p');
          coded.WriteString(s);
          expected += s;
        }
        ASSERT_EQ(coded.ByteCount(), static_cast<int64_t>(expected.size())) << block;
        if (i % 17 == 0) {
          // Asking for errors in mid-stream must not disturb later writes, so it is done at every
          // 17th step, at differing offsets within a block.
          ASSERT_FALSE(coded.HadError());  // flushes and goes on
        }
      }
    }
    ASSERT_EQ(a.ByteCount(), static_cast<int64_t>(expected.size())) << block;
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + a.ByteCount()), expected);
  }
}

// Every value is below 128 and takes one byte, so the million fields fill each array exactly and
// nothing may be written past its end.
TEST(EpsCopyOutputStreamTest, MillionOneByteFieldsInTenByteChunks) {
  constexpr int kFields = 1000000;
  std::vector<uint8_t> one(kFields);
  std::vector<uint8_t> chunked(kFields);
  for (auto* target : {&one, &chunked}) {
    ArrayOutputStream a(target->data(), kFields, target == &one ? -1 : 10);
    CodedOutputStream out(&a);
    for (int i = 0; i < kFields; ++i) out.WriteVarint32(static_cast<uint32_t>(i % 128));
    out.Trim();
    EXPECT_EQ(a.ByteCount(), kFields);
    EXPECT_FALSE(out.HadError());
  }
  EXPECT_TRUE(one == chunked);
  // Element 129 holds 129 % 128 = 1, an absolute check beside the comparison of the two arrays.
  EXPECT_EQ(one[129], 1);
}

// An output stream that allows aliasing and records the aliased writes.
class AliasingStream : public ZeroCopyOutputStream {
 public:
  explicit AliasingStream(std::string* target) : inner_(target), target_(target) {}
  bool Next(void** data, int* size) override { return inner_.Next(data, size); }
  void BackUp(int count) override { inner_.BackUp(count); }
  int64_t ByteCount() const override { return inner_.ByteCount(); }
  bool AllowsAliasing() const override { return true; }
  bool WriteAliasedRaw(const void* data, int size) override {
    aliased_sizes.push_back(size);
    // Appends behind the back of inner_, which writes to the same string. The order comes out
    // right only if the caller has first backed up the unused part of its last buffer.
    target_->append(static_cast<const char*>(data), static_cast<size_t>(size));
    return true;
  }
  std::vector<int> aliased_sizes;

 private:
  StringOutputStream inner_;
  std::string* target_;
};

// 600 bytes must go out by reference and 100 bytes by copy, in the right order with the small
// writes around them.
TEST(EpsCopyOutputStreamTest, AliasingHandsLargeStringsByReference) {
  const std::string big(600, 'B'), small(100, 's');
  std::string out;
  AliasingStream stream(&out);
  {
    CodedOutputStream coded(&stream);
    coded.WriteVarint32(1);
    // Between Cur and SetCur the local pointer is the only current one; the wrapper must not be
    // written to until it gets it back.
    uint8_t* ptr = coded.Cur();
    ptr = coded.EpsCopy()->WriteStringMaybeAliased(1, big, ptr);
    ptr = coded.EpsCopy()->WriteStringMaybeAliased(2, small, ptr);
    coded.SetCur(ptr);
    coded.Trim();
    EXPECT_EQ(coded.ByteCount(), static_cast<int64_t>(out.size()));
  }
  EXPECT_EQ(stream.aliased_sizes, std::vector<int>{600});
  std::string expected = "\x01";
  // 0x0A and 0x12 are fields 1 and 2 with wire type 2, that is (1 << 3) | 2 and (2 << 3) | 2, each
  // followed by its length.
  expected += "\x0A" + Varint(600) + big + "\x12" + Varint(100) + small;
  EXPECT_EQ(out, expected);
}

TEST(EpsCopyOutputStreamTest, ArrayOverflowAndStreamFailureSetTheErrorFlag) {
  uint8_t array[8];
  EpsCopyOutputStream out(array, 8, false);
  uint8_t* ptr = array;
  ptr = out.WriteRaw("12345678", 8, ptr);
  // Filling the array to the last byte is not an error yet; only asking for more room is.
  EXPECT_FALSE(out.HadError());
  ptr = out.EnsureSpace(ptr);  // at the end: no room left
  EXPECT_TRUE(out.HadError());
  ptr = out.WriteRaw(std::string(100, 'x').data(), 100, ptr);  // dropped
  // Once the flag is set, further writes must leave the caller's array untouched.
  EXPECT_EQ(std::memcmp(array, "12345678", 8), 0);

  uint8_t small[20];
  ArrayOutputStream a(small, 20, 4);
  CodedOutputStream coded(&a);
  // 50 bytes cannot fit into 20, so the fifth full chunk of 4 is the last one the array can give.
  coded.WriteString(std::string(50, 'y'));
  EXPECT_TRUE(coded.HadError());
  EXPECT_TRUE(coded.HadError());  // it stays set
}

// The sizes cover empty, copied and shared cords. The output must be the same whichever way the
// bytes travel.
TEST(EpsCopyOutputStreamTest, CordsCopiedBelow512ElseWrittenAsCords) {
  for (size_t size : {0, 10, 511, 512, 3000}) {
    const std::string bytes(size, 'q');
    std::string out;
    {
      StringOutputStream s(&out);
      CodedOutputStream coded(&s);
      uint8_t* ptr = coded.Cur();
      ptr = coded.EpsCopy()->EnsureSpace(ptr);
      ptr = EpsCopyOutputStream::UnsafeVarint(uint32_t{10}, ptr);
      ptr = coded.EpsCopy()->WriteCordWithSize(keel::Cord(bytes), ptr);
      coded.SetCur(ptr);
      // Written after the cord to show that plain writes resume at the right place.
      coded.WriteVarint32(5);
    }
    EXPECT_EQ(out, "\x0A" + Varint(size) + bytes + "\x05");
  }
  uint8_t array[600];
  EpsCopyOutputStream flat(array, 600, false);
  // With a flat array there is no stream to pass the cord to: 600 bytes fit exactly, and one more
  // byte raises the error.
  uint8_t* ptr = flat.WriteCordOutline(keel::Cord(std::string(600, 'w')), array);
  EXPECT_FALSE(flat.HadError());
  EXPECT_EQ(ptr, array + 600);
  flat.WriteCordOutline(keel::Cord("x"), ptr);
  EXPECT_TRUE(flat.HadError());
}

// Each varint byte holds seven bits, so the size steps up at 128 = 2^7 and 16384 = 2^14, and 64
// bits need ten bytes. The local encoder is held to the same sizes.
TEST(CodedOutputStreamTest, VarintSizesAndPackedWriters) {
  struct Case {
    uint64_t value;
    size_t size;
  };
  for (const Case& c : {Case{0, 1}, Case{127, 1}, Case{128, 2}, Case{16383, 2}, Case{16384, 3},
                        Case{0xFFFFFFFF, 5}, Case{~uint64_t{0}, 10}}) {
    EXPECT_EQ(CodedOutputStream::VarintSize64(c.value), c.size);
    EXPECT_EQ(Varint(c.value).size(), c.size);
    if (c.value <= 0xFFFFFFFF) {
      EXPECT_EQ(CodedOutputStream::VarintSize32(static_cast<uint32_t>(c.value)), c.size);
    }
  }
  // A negative int32 is widened to 64 bits before encoding, so -1 takes ten bytes and not five.
  EXPECT_EQ(CodedOutputStream::VarintSize32SignExtended(-1), 10u);
  std::vector<int32_t> values = {1, 300, -1};
  std::string out;
  {
    StringOutputStream s(&out);
    CodedOutputStream coded(&s);
    // 13 is the payload size the caller has to supply: 1 byte for 1, 2 for 300 and 10 for -1. It
    // appears as 0x0D after the tag 0x22.
    coded.SetCur(coded.EpsCopy()->WriteInt32Packed(4, values, 13, coded.Cur()));
  }
  EXPECT_EQ(out, "\x22\x0D\x01\xAC\x02" + std::string(9, '\xFF') + "\x01");
}

}  // namespace
}  // namespace io
}  // namespace tessera

// Bit-level writing and reading, least significant bit first, and the
// Elias-gamma code: a value v >= 1 with n = floor(log2 v) is written as n
// one-bits, a zero-bit, then the n low bits of v from least significant up.
//
// The gamma-code table (entry v = (code length << 24) | code bits for v in
// 1..255) is built and self-checked while the library loads; a failed
// check ends the process. Encoders and decoders are not synchronised.
#ifndef UTIL_CODING_BITCODING_H_
#define UTIL_CODING_BITCODING_H_

#include <cstddef>
#include <cstdint>

// Writes bits into a caller's buffer through a 64-bit accumulator, storing
// each full word little-endian.
class BitEncoder {
 public:
  // `buf` must stay valid and have room for every bit written, rounded up
  // to whole 8-byte words.
  BitEncoder(char* buf, size_t size) : start_(buf), p_(buf), end_(buf + size) {}

  // Appends the low `n` bits of `bits` (n <= 32).
  void PutBits(uint32_t bits, int n);
  // Appends the gamma code of v (v >= 1).
  void PutGamma(uint32_t v);
  // Stores the bits still in the accumulator, rounded up to whole bytes;
  // returns the number of bytes written in all.
  size_t Flush();

  size_t bits_written() const { return bits_written_; }

 private:
  char* const start_;
  char* p_;
  char* end_;
  uint64_t acc_ = 0;
  int count_ = 0;
  size_t bits_written_ = 0;
};

// Reads bits written by BitEncoder.
class BitDecoder {
 public:
  BitDecoder(const char* buf, size_t size)
      : p_(reinterpret_cast<const uint8_t*>(buf)),
        end_(reinterpret_cast<const uint8_t*>(buf) + size) {}

  // Reads `n` bits (n <= 32); false when the data ends first.
  bool GetBits(int n, uint32_t* out);
  // Reads one gamma-coded value; false on a run of more than 31 one-bits
  // or when the data ends first.
  bool GetGamma(uint32_t* out);

 private:
  bool GetBit(uint32_t* bit);
  bool Refill();

  const uint8_t* p_;
  const uint8_t* end_;
  uint64_t buf_ = 0;
  int avail_ = 0;
};

// Builds and self-checks the gamma-code table; runs once at load.
void InitGammaCodeTable();

// The table entry of v (1..255), for tests.
uint32_t GammaCodeTableEntryForTesting(int v);

#endif  // UTIL_CODING_BITCODING_H_

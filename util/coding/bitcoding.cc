#include "util/coding/bitcoding.h"

#include <cstring>

#include "keel/log/check.h"

namespace {

uint32_t g_gamma_table[256];

void StoreLittleEndian(char* p, uint64_t v, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

int FloorLog2(uint32_t v) { return 31 - __builtin_clz(v); }

}  // namespace

void BitEncoder::PutBits(uint32_t bits, int n) {
  if (n == 0) return;
  uint64_t v = bits & ((uint64_t{1} << n) - 1);
  acc_ |= v << count_;
  bits_written_ += static_cast<size_t>(n);
  if (count_ + n >= 64) {
    CHECK(end_ - p_ >= 8) << "bit encoder buffer exhausted";
    StoreLittleEndian(p_, acc_, 8);
    p_ += 8;
    int used = 64 - count_;
    acc_ = used < 64 ? (v >> used) : 0;
    count_ = count_ + n - 64;
  } else {
    count_ += n;
  }
}

void BitEncoder::PutGamma(uint32_t v) {
  int n = FloorLog2(v);
  PutBits(n == 32 ? ~0u : (1u << n) - 1, n);
  PutBits(0, 1);
  PutBits(v, n);
}

size_t BitEncoder::Flush() {
  size_t bytes = static_cast<size_t>((count_ + 7) / 8);
  CHECK(static_cast<size_t>(end_ - p_) >= bytes) << "bit encoder buffer exhausted";
  StoreLittleEndian(p_, acc_, bytes);
  p_ += bytes;
  acc_ = 0;
  count_ = 0;
  return static_cast<size_t>(p_ - start_);
}

bool BitDecoder::Refill() {
  if (p_ == end_) return false;
  // A whole word where there is one, else the bytes that remain.
  size_t n = end_ - p_ >= 8 ? 8 : static_cast<size_t>(end_ - p_);
  uint64_t w = 0;
  for (size_t i = 0; i < n; ++i) w |= uint64_t{p_[i]} << (8 * i);
  p_ += n;
  buf_ = w;
  avail_ = static_cast<int>(8 * n);
  return true;
}

bool BitDecoder::GetBit(uint32_t* bit) {
  if (avail_ == 0 && !Refill()) return false;
  *bit = static_cast<uint32_t>(buf_ & 1);
  buf_ >>= 1;
  --avail_;
  return true;
}

bool BitDecoder::GetBits(int n, uint32_t* out) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) {
    uint32_t bit;
    if (!GetBit(&bit)) return false;
    v |= bit << i;
  }
  *out = v;
  return true;
}

bool BitDecoder::GetGamma(uint32_t* out) {
  int n = 0;
  for (;;) {
    uint32_t bit;
    if (!GetBit(&bit)) return false;
    if (bit == 0) break;
    if (++n > 31) return false;
  }
  uint32_t low;
  if (!GetBits(n, &low)) return false;
  *out = (uint32_t{1} << n) | low;
  return true;
}

uint32_t GammaCodeTableEntryForTesting(int v) { return g_gamma_table[v]; }

void InitGammaCodeTable() {
  for (uint32_t i = 1; i < 256; ++i) {
    char scratch[16] = {};
    BitEncoder be(scratch, sizeof(scratch));
    be.PutGamma(i);
    be.Flush();
    int len = 2 * FloorLog2(i) + 1;
    BitDecoder rd(scratch, sizeof(scratch));
    uint32_t value = 0;
    rd.GetBits(len, &value);
    CHECK((value & 0xffffff) == value);
    g_gamma_table[i] = (static_cast<uint32_t>(len) << 24) | value;
  }

  // Each entry above is the code read back from a real encoding, so table
  // and coder cannot drift apart. Now decode every code in one stream, as
  // readers of gamma-coded data do, and insist on the values written.
  char buf[2048] = {};
  BitEncoder be(buf, sizeof(buf));
  for (uint32_t i = 1; i < 256; ++i) be.PutGamma(i);
  size_t bytes = be.Flush();

  BitDecoder bd(buf, bytes);
  for (uint32_t i = 1; i < 256; ++i) {
    // A failure here means the coder itself is broken; nothing that reads
    // gamma-coded data could be trusted, so the process ends.
    uint32_t v = 0;
    CHECK(bd.GetGamma(&v));
    CHECK(v == i);
  }
}

namespace {
[[maybe_unused]] const bool kGammaTableReady = (InitGammaCodeTable(), true);
}  // namespace

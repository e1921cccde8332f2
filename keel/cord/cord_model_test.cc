// Long random sequences of cord operations checked against std::string.
// Cords are drawn from a small pool so that trees and chunks are shared
// between them and copy-on-write is exercised throughout.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>

#include "keel/cord/cord.h"
#include "keel/cord/cord_test_peer.h"

namespace keel {
namespace {

constexpr int kPool = 6;

// Keeps two parallel arrays, where models_[i] is the plain string that cords_[i] must equal. Apply
// makes the same change to both, and Check compares them afterwards.
class CordModel {
 public:
  explicit CordModel(uint32_t seed) : rng_(seed) {}

  void Run(int steps) {
    for (int step = 0; step < steps; ++step) {
      const int op = Uniform(0, 17);
      const int i = Uniform(0, kPool - 1);
      // j may equal i, so appending, prepending and assigning a cord to itself are covered too.
      const int j = Uniform(0, kPool - 1);
      Apply(op, i, j);
      ASSERT_NO_FATAL_FAILURE(Check(i)) << "step " << step << " op " << op;
      // The check above looks at cord i alone; this sweep finds damage done to other cords through
      // shared chunks, and covers the cord j that op 12 replaces.
      if (step % 64 == 0) {
        for (int k = 0; k < kPool; ++k) ASSERT_NO_FATAL_FAILURE(Check(k)) << "step " << step;
      }
    }
    for (int k = 0; k < kPool; ++k) ASSERT_NO_FATAL_FAILURE(Check(k));
  }

 private:
  int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  // Sizes around every threshold that matters.
  size_t RandomSize() {
    // Case 0 straddles the 15-byte inline limit and case 3 the 4083-byte limit of a default flat.
    switch (Uniform(0, 5)) {
      case 0:
        return Uniform(0, 16);
      case 1:
        return Uniform(17, 200);
      case 2:
        return Uniform(500, 520);
      case 3:
        return Uniform(4070, 4100);
      case 4:
        return Uniform(1, 3000);
      default:
        return Uniform(5000, 20000);
    }
  }

  std::string RandomBytes(size_t n) {
    std::string s(n, '\0');
    const char base = static_cast<char>(Uniform(0, 255));
    // The shift term keeps the pattern from repeating after 256 bytes: with base 0, byte 0 is 0
    // but byte 256 is 1792 + 8, which truncates to 8. A chunk in the wrong place is then more
    // likely to show.
    for (size_t k = 0; k < n; ++k) s[k] = static_cast<char>(base + k * 7 + (k >> 5));
    return s;
  }

  void Apply(int op, int i, int j) {
    Cord& c = cords_[i];
    std::string& m = models_[i];
    switch (op) {
      case 0: {
        std::string s = RandomBytes(RandomSize());
        c.Append(s);
        m += s;
        break;
      }
      case 1: {
        std::string s = RandomBytes(RandomSize());
        c.Prepend(s);
        m.insert(0, s);
        break;
      }
      case 2:
        c.Append(cords_[j]);
        m += models_[j];
        break;
      case 3: {
        // Moving from a copy reaches the rvalue overload while cords_[j] keeps its value and still
        // shares the chunks.
        Cord copy = cords_[j];
        c.Append(std::move(copy));
        m += models_[j];
        break;
      }
      case 4:
        c.Prepend(cords_[j]);
        m.insert(0, models_[j]);
        break;
      case 5:
        c = cords_[j];
        m = models_[j];
        break;
      case 6: {
        // pos is drawn from the size of m and then clipped to string j, since substr throws past
        // the end. n may overshoot, and both sides must clip it: with m of 10 bytes and pos 8, n
        // is 0 to 5.
        const size_t pos = Uniform(0, static_cast<int>(m.size()));
        const size_t n = Uniform(0, static_cast<int>(m.size() - pos) + 3);
        c = cords_[j].Subcord(std::min(pos, models_[j].size()), n);
        m = models_[j].substr(std::min(pos, models_[j].size()), n);
        break;
      }
      case 7: {
        const size_t n = Uniform(0, static_cast<int>(m.size()));
        c.RemovePrefix(n);
        m.erase(0, n);
        break;
      }
      case 8: {
        const size_t n = Uniform(0, static_cast<int>(m.size()));
        c.RemoveSuffix(n);
        m.resize(m.size() - n);
        break;
      }
      case 9: {
        std::string s = RandomBytes(RandomSize());
        c = s;
        m = s;
        break;
      }
      case 10:
        if (Uniform(0, 9) == 0) {
          c.Clear();
          m.clear();
        }
        break;
      case 11: {
        const int expected = models_[i].compare(models_[j]);
        const int got = cords_[i].Compare(cords_[j]);
        // string::compare promises just a sign, so it is reduced to -1, 0 or 1; Compare must
        // return exactly those values to pass.
        EXPECT_EQ((expected > 0) - (expected < 0), got);
        EXPECT_EQ(cords_[i] == cords_[j], models_[i] == models_[j]);
        EXPECT_EQ(cords_[i].Compare(models_[j]), got);
        break;
      }
      case 12: {
        // Read a range with the char iterator and take it as a cord.
        const size_t pos = Uniform(0, static_cast<int>(m.size()));
        const size_t n = Uniform(0, static_cast<int>(m.size() - pos));
        Cord::CharIterator it = c.char_begin();
        Cord::Advance(&it, pos);
        Cord piece = Cord::AdvanceAndRead(&it, n);
        EXPECT_EQ(std::string(piece), m.substr(pos, n));
        EXPECT_TRUE(CordTestPeer::IsValid(piece));
        // The iterator views c, so it is checked before the assignment to cords_[j], which may be
        // c itself.
        if (pos + n < m.size()) {
          EXPECT_EQ(*it, m[pos + n]);
        } else {
          EXPECT_TRUE(it == c.char_end());
        }
        cords_[j] = std::move(piece);
        models_[j] = m.substr(pos, n);
        break;
      }
      case 13: {
        // Fill an append buffer and hand it back.
        const size_t want = RandomSize() % 6000;
        CordBuffer buffer = c.GetAppendBuffer(want, Uniform(1, 64));
        // The buffer may arrive holding the cord's last chunk, so its bytes must be the tail of m
        // and the two lengths must add up to the old size.
        EXPECT_EQ(std::string_view(buffer.data(), buffer.length()),
                  std::string_view(m).substr(m.size() - buffer.length()));
        EXPECT_EQ(c.size() + buffer.length(), m.size());
        std::string s = RandomBytes(std::min(want, buffer.capacity() - buffer.length()));
        std::memcpy(buffer.available().data(), s.data(), s.size());
        buffer.IncreaseLengthBy(s.size());
        c.Append(std::move(buffer));
        m += s;
        break;
      }
      case 14:
        if (Uniform(0, 3) == 0) {
          EXPECT_EQ(c.Flatten(), m);
        } else if (!m.empty()) {
          const size_t k = Uniform(0, static_cast<int>(m.size()) - 1);
          EXPECT_EQ(c[k], m[k]);
        }
        break;
      case 15: {
        std::string s = RandomBytes(Uniform(1, 4083));
        c.AppendPrecise(s);
        m += s;
        break;
      }
      case 16: {
        Cord copy = cords_[j];
        c.Prepend(std::move(copy));
        m.insert(0, models_[j]);
        break;
      }
      default:
        EXPECT_EQ(c.StartsWith(models_[j]), m.starts_with(models_[j]));
        EXPECT_EQ(c.EndsWith(cords_[j]), m.ends_with(models_[j]));
        break;
    }
    // Keep the cords from growing without bound.
    if (m.size() > 200000) {
      // The cord is trimmed first because both lines need the old m.size(): of 250000 bytes the
      // first 150000 go and the last 100000 stay.
      c.RemovePrefix(m.size() - 100000);
      m.erase(0, m.size() - 100000);
    }
  }

  // Reads the cord in two ways, by chunk iteration and by CopyCordToString. A failed assertion
  // returns from Check alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
  void Check(int i) {
    const Cord& c = cords_[i];
    const std::string& m = models_[i];
    ASSERT_EQ(c.size(), m.size());
    ASSERT_TRUE(CordTestPeer::IsValid(c));
    std::string joined;
    for (std::string_view chunk : c.Chunks()) {
      ASSERT_FALSE(chunk.empty());
      joined += chunk;
    }
    ASSERT_EQ(joined, m);
    std::string copied;
    CopyCordToString(c, &copied);
    ASSERT_EQ(copied, m);
  }

  std::mt19937 rng_;
  std::array<Cord, kPool> cords_;
  std::array<std::string, kPool> models_;
};

TEST(CordModel, RandomOperationsMatchString) {
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    CordModel model(seed);
    model.Run(6000);
    // A fatal failure inside Run ends that call but not this loop, so it is tested before the next
    // seed.
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace keel

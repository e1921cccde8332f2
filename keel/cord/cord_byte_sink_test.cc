/*
 * Checks that a cord sink copies plain appends, keeps handed-over bytes as a chunk without copying
 * them, and runs the deleter when the cord is cleared, or at once for zero bytes.
 */
#include "keel/cord/cord_byte_sink.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "keel/cord/cord_test_peer.h"

namespace strings {
namespace {

// Filled by Release through the deleter's void argument; calls adds up over both handovers, hence
// 1 and then 2.
struct Released {
  int calls = 0;
  const char* bytes = nullptr;
  size_t n = 0;
};

void Release(void* arg, const char* bytes, size_t n) {
  auto* r = static_cast<Released*>(arg);
  ++r->calls;
  r->bytes = bytes;
  r->n = n;
}

TEST(CordByteSink, AppendsCopiesAndOwnedBytes) {
  keel::Cord cord("head:");
  Released released;
  std::string owned(3000, 'o');
  {
    CordByteSink sink(&cord);
    sink.Append("abc", 3);
    sink.AppendAndTakeOwnership(owned.data(), owned.size(), &Release, &released);
    sink.Flush();
    EXPECT_EQ(sink.PreferredChunkSize(), 512u);
    CordByteSink other(&cord);
    EXPECT_NE(sink.TypeTag(), nullptr);
    EXPECT_EQ(sink.TypeTag(), other.TypeTag());
    // Built just for its tag; nothing is written through it, as the cord still views the bytes of
    // owned.
    StringByteSink plain(&owned);
    EXPECT_NE(plain.TypeTag(), sink.TypeTag());
  }
  EXPECT_EQ(std::string(cord), "head:abc" + std::string(3000, 'o'));
  EXPECT_EQ(released.calls, 0) << "the cord still holds the bytes";
  // The owned bytes are a chunk of the cord, not a copy.
  bool found = false;
  for (std::string_view chunk : cord.Chunks()) found |= chunk.data() == owned.data();
  EXPECT_TRUE(found);
  // The chunk points into owned, so the cord must drop it before that string is destroyed.
  cord.Clear();
  EXPECT_EQ(released.calls, 1);
  EXPECT_EQ(released.bytes, owned.data());
  EXPECT_EQ(released.n, 3000u);

  char empty[1];
  CordByteSink sink(&cord);
  sink.AppendAndTakeOwnership(empty, 0, &Release, &released);
  EXPECT_EQ(released.calls, 2) << "nothing to keep: released at once";
  EXPECT_TRUE(cord.empty());
}

}  // namespace
}  // namespace strings

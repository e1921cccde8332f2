// OK and message-less errors are one word: making, copying, moving and
// destroying them never allocates. The same for short cords.
#include <gtest/gtest.h>

#include <utility>

#include "keel/cord/cord.h"
#include "keel/status/status.h"
#include "keel/status/statusor.h"
#include "testing/counting_allocator.h"

namespace keel {
namespace {

// Taking and returning by value runs the move constructor on the way out; the parameter itself is
// copied or moved, as the caller asks.
Status Passthrough(Status s) { return s; }
StatusOr<int> Value(int v) { return v; }
StatusOr<int> Failure() { return NotFoundError(""); }

TEST(StatusAllocation, OkAndMessageLessErrorsAllocateNothing) {
  // The inner block closes before the count is read, so the destructors of its objects are covered
  // as well.
  mv_testing::AllocationCounter counter;
  {
    Status ok = OkStatus();
    Status copy = ok;
    Status moved = std::move(copy);
    Status e = InvalidArgumentError("");
    Status e2 = e;
    e2 = Passthrough(std::move(e));
    e2.AddSourceLocation(SourceLocation(1, "x.cc"));
    EXPECT_TRUE(IsInvalidArgument(e2));
    EXPECT_TRUE(Passthrough(moved).ok());
    StatusOr<int> v = Value(3);
    StatusOr<int> f = Failure();
    StatusOr<int> fc = f;
    EXPECT_EQ(*v, 3);
    EXPECT_FALSE(fc.ok());
  }
  EXPECT_EQ(counter.allocations(), 0);
}

TEST(StatusAllocation, MessagesAllocateOnceAndCopiesShare) {
  mv_testing::AllocationCounter counter;
  Status e = NotFoundError("a message long enough to live outside any small-string buffer");
  // Snapshot after the one construction. The two copies must leave it unchanged, which shows that
  // they share the message storage.
  const int64_t after_make = counter.allocations();
  Status a = e;
  Status b = a;
  EXPECT_EQ(counter.allocations(), after_make);
  EXPECT_GE(after_make, 1);
}

TEST(CordAllocation, ShortCordsAllocateNothing) {
  mv_testing::AllocationCounter counter;
  {
    Cord c("0123456789");
    c.Append("abcde");
    Cord copy = c;
    // Takes "23456", which Prepend turns into "xy23456". Meanwhile c has grown to 15 bytes and
    // drops 3 below, leaving 12.
    Cord sub = copy.Subcord(2, 5);
    sub.Prepend("xy");
    c.RemovePrefix(3);
    EXPECT_EQ(c.size(), 12u);
    EXPECT_EQ(sub, std::string_view("xy23456"));
  }
  EXPECT_EQ(counter.allocations(), 0);
}

}  // namespace
}  // namespace keel

/*
 * Exercises StatusOr through each change between value and error: construction, copy, move,
 * assignment, emplace and conversion. The cases also check that a held value is destroyed exactly
 * once, that an OK status is turned into an INTERNAL error, and that reading a missing value ends
 * the process. Log texts are captured from stderr or matched in a death test child.
 */
#include "keel/status/statusor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace keel {
namespace {

using ::testing::HasSubstr;

struct Base {
  virtual ~Base() = default;
};
// Counts its destructions through a pointer, so the counter must outlive each object.
struct Derived : Base {
  explicit Derived(int* destroyed) : destroyed_(destroyed) {}
  ~Derived() override { ++*destroyed_; }
  int* destroyed_;
};

TEST(StatusOr, HoldsValueOrError) {
  StatusOr<int> v = 42;
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 42);
  EXPECT_TRUE(v.status().ok());

  StatusOr<int> e = NotFoundError("missing");
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.status().message(), "missing");
  EXPECT_EQ(e.value_or(7), 7);

  StatusOr<std::string> def;
  EXPECT_EQ(def.status().code(), StatusCode::kUnknown);

  // Arguments are forwarded in parentheses, giving three elements of value 9; braces would give
  // the two elements 3 and 9.
  StatusOr<std::vector<int>> inplace(std::in_place, 3, 9);
  EXPECT_EQ(inplace->size(), 3u);
}

TEST(StatusOr, CopyMoveAssign) {
  StatusOr<std::string> a = std::string(100, 'x');
  StatusOr<std::string> b = a;
  EXPECT_EQ(*b, *a);
  StatusOr<std::string> c = std::move(a);
  EXPECT_EQ(c->size(), 100u);
  // Assigning an error destroys the held string first. The next assignment then has to construct a
  // new one in raw storage instead of assigning to it.
  b = InternalError("bad");
  EXPECT_FALSE(b.ok());
  b = c;
  EXPECT_EQ(*b, *c);
  b = std::string("y");
  EXPECT_EQ(*b, "y");
  c = NotFoundError("");
  c = std::move(b);
  EXPECT_EQ(*c, "y");
  // emplace on a held value destroys it and builds the new one in place; on the error in d below
  // it builds first and then sets the status to OK.
  c.emplace(3, 'z');
  EXPECT_EQ(*c, "zzz");
  StatusOr<std::string> d = UnknownError("u");
  d.emplace("now");
  EXPECT_EQ(*d, "now");

  StatusOr<const char*> literal = "lit";
  StatusOr<std::string> converted = literal;
  EXPECT_EQ(*converted, "lit");
  EXPECT_EQ(StatusOr<int>(1), StatusOr<int>(1));
  EXPECT_FALSE(StatusOr<int>(1) == StatusOr<int>(NotFoundError("")));
}

TEST(StatusOr, OwningPointerIsDestroyedThroughItsBase) {
  int destroyed = 0;
  {
    StatusOr<std::unique_ptr<Base>> p = std::make_unique<Derived>(&destroyed);
    ASSERT_TRUE(p.ok());
    // p stays ok but now holds a null pointer, so its destructor deletes nothing and the count
    // ends at 1, not 2.
    std::unique_ptr<Base> taken = std::move(p).value();
    EXPECT_NE(taken, nullptr);
  }
  EXPECT_EQ(destroyed, 1);
  { StatusOr<std::unique_ptr<Base>> p = std::make_unique<Derived>(&destroyed); }
  EXPECT_EQ(destroyed, 2);
}

TEST(StatusOr, MovingAStatusInLeavesTheSourceMovedFrom) {
  Status s = NotFoundError("x");
  StatusOr<int> v(std::move(s));
  EXPECT_EQ(v.status().message(), "x");
  // Unlike a move between two StatusOr objects, which copies the status, this moves the Status
  // itself and leaves the source marked.
  EXPECT_EQ(s.message(), "Status accessed after move.");  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(s.code(), StatusCode::kInternal);
}

TEST(StatusOr, OkStatusBecomesInternalError) {
  ::testing::internal::CaptureStderr();
  StatusOr<int> v = OkStatus();
  std::string log = ::testing::internal::GetCapturedStderr();
  // A raw line until the internal-log bridge to the log facility is installed.
  EXPECT_THAT(log,
              ::testing::ContainsRegex("statusor( : |:)76\\] (RAW: )?An OK status is not a valid "
                                       "constructor argument to StatusOr<T>"));
  EXPECT_FALSE(v.ok());
  EXPECT_EQ(v.status().code(), StatusCode::kInternal);
  EXPECT_EQ(v.status().message(),
            "An OK status is not a valid constructor argument to StatusOr<T>");
  ASSERT_EQ(v.status().GetSourceLocations().size(), 1u);
  EXPECT_EQ(v.status().GetSourceLocations()[0].line(), 81u);
  EXPECT_STREQ(v.status().GetSourceLocations()[0].file_name(), "third_party/keel/status/statusor");

  ::testing::internal::CaptureStderr();
  StatusOr<int> w = 5;
  // Assignment runs the same check as construction: the 5 is gone and an INTERNAL error takes its
  // place.
  w = OkStatus();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.status().code(), StatusCode::kInternal);
}

TEST(StatusOrDeathTest, ValueOfErrorEndsTheProcess) {
  StatusOr<int> e = NotFoundError("missing");
  e.status().IgnoreError();
  EXPECT_DEATH((void)e.value(),
               "statusor( : |:)88\\] (RAW: )?Attempting to fetch value instead of handling error "
               "NOT_FOUND: missing");
  StatusOr<std::string> p = UnknownError("u");
  // operator* goes through value(), so it ends the process in the same way.
  EXPECT_DEATH((void)*p, "Attempting to fetch value instead of handling error UNKNOWN: u");
}

}  // namespace
}  // namespace keel

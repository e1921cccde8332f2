// Assertions for keel::Status and keel::StatusOr values:
//
//   EXPECT_OK(DoThing());             // the expression is evaluated once
//   ASSERT_OK(maybe_value);
//   EXPECT_THAT(s, mv_testing::StatusIs(keel::StatusCode::kNotFound));
//   EXPECT_THAT(s, mv_testing::IsOk());
//
// A failure prints the status text.
#ifndef TESTING_STATUS_MATCHERS_H_
#define TESTING_STATUS_MATCHERS_H_

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keel/status/status.h"
#include "keel/status/statusor.h"

namespace mv_testing {
namespace status_internal {

// The two overloads let the formatter and both matchers accept a Status or a StatusOr through one
// call.
inline const keel::Status& GetStatus(const keel::Status& status) { return status; }
template <typename T>
const keel::Status& GetStatus(const keel::StatusOr<T>& status_or) {
  return status_or.status();
}

// Has the signature EXPECT_PRED_FORMAT1 calls: the source text of the expression and its value,
// already evaluated.
template <typename T>
::testing::AssertionResult IsOkFormatter(const char* text, const T& value) {
  const keel::Status& status = GetStatus(value);
  if (status.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << text << " is not OK: " << status.ToString();
}

}  // namespace status_internal

// The status goes to the listener on success too, so a failed Not(IsOk()) also shows it.
MATCHER(IsOk, "is OK") {
  const keel::Status& status = status_internal::GetStatus(arg);
  *result_listener << status.ToString();
  return status.ok();
}

// Compares the code alone; the message plays no part in the match.
MATCHER_P(StatusIs, code, "has status code " + ::testing::PrintToString(code)) {
  const keel::Status& status = status_internal::GetStatus(arg);
  *result_listener << status.ToString();
  return status.code() == code;
}

}  // namespace mv_testing

// A failure is recorded and the test goes on.
#define EXPECT_OK(expression) \
  EXPECT_PRED_FORMAT1(::mv_testing::status_internal::IsOkFormatter, expression)
// A failure returns from the current function, so this fits only functions that return void.
#define ASSERT_OK(expression) \
  ASSERT_PRED_FORMAT1(::mv_testing::status_internal::IsOkFormatter, expression)

#endif  // TESTING_STATUS_MATCHERS_H_

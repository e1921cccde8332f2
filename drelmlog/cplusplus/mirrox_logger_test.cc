/*
 * Checks the way from builder to stored event with a fake clock and an in-memory store. The tests
 * cover the rounding of time stamps, the exact serialized bytes of an event, and what Log does
 * with null and filled builders. The fixture's logger borrows its clock and store, so a test can
 * move the time between events and read the results back from the same store.
 */
#include "drelmlog/cplusplus/mirrox_logger.h"

#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "drelmlog/cplusplus/log_event_builder.h"
#include "drelmlog/cplusplus/proto/log_context_util.h"
#include "drelmlog/cplusplus/store/in_memory_log_store.h"
#include "testing/fake_clock.h"
#include "testing/status_matchers.h"

namespace wireless_vistrel_drelm_drelmlog {
namespace {

using namespace std::string_literals;

class MirroxLoggerTest : public ::testing::Test {
 protected:
  // An error from the store fails the expectation and yields null, so a caller must test the
  // result before reading it.
  std::unique_ptr<LogEventSet> Stored() {
    auto set = store_.GetNextLogEventSet();
    EXPECT_OK(set);
    return set.ok() ? std::move(*set) : nullptr;
  }

  // Members are destroyed in reverse order, so the clock and the store, declared before the
  // logger, outlive the pointers it holds.
  mv_testing::FakeClock clock_{keel::FromUnixMillis(1700000000123)};
  InMemoryLogStore store_{
      {cplusplus::proto::LogContextForLogSource(LogSourceEnum::MORVANE_RECORDER), 1000}};
  MirroxLogger logger_{&store_, &clock_};
};

TEST_F(MirroxLoggerTest, BuildersAreStampedWithTheClockInMilliseconds) {
  std::unique_ptr<LogEventBuilder> a = logger_.NewLogEvent();
  std::unique_ptr<LogEventBuilder> b = logger_.NewLogEvent();
  clock_.Advance(keel::Microseconds(999));  // still the same millisecond
  std::unique_ptr<LogEventBuilder> c = logger_.NewLogEvent();
  // 999 + 1 microseconds complete one millisecond, so the next stamp ends in 124 instead of 123.
  clock_.Advance(keel::Microseconds(1));
  std::unique_ptr<LogEventBuilder> d = logger_.NewLogEvent();
  EXPECT_EQ(a->event_time_ms(), 1700000000123);
  EXPECT_EQ(b->event_time_ms(), 1700000000123);
  EXPECT_EQ(c->event_time_ms(), 1700000000123);
  EXPECT_EQ(d->event_time_ms(), 1700000000124);
  // Before the epoch, milliseconds round toward negative infinity.
  clock_.SetNow(keel::UnixEpoch() - keel::Microseconds(1));
  // Truncation toward zero would give 0 here.
  EXPECT_EQ(logger_.NewLogEvent()->event_time_ms(), -1);
}

// The event carries exactly its time, its batch bytes and, for a non-empty
// token, the token as its one experiment blob.
TEST_F(MirroxLoggerTest, EventsCarryTimeBatchAndOnlyANonEmptyToken) {
  struct Case {
    const char* name;
    std::string batch;
    std::string token;
    std::string wire;
  };
  // The s suffix keeps zero bytes inside the strings, and the literals are split before "ab"
  // because a and b are hex digits that the preceding escape would swallow.
  const Case cases[] = {
      {"empty batch, no token", "", "", "\x08\x05\x32\x00"s},
      {"empty token", "ab", "",
       "\x08\x05\x32\x02"
       "ab"s},
      {"token", "ab", "tk",
       "\x08\x05\x32\x02"
       "ab"
       "\x82\x01\x04\x12\x02"
       "tk"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogEventBuilder builder(5);
    builder.SetSourceExtension(c.batch);
    builder.SetExperimentToken(c.token);
    // The builder is an lvalue, so this is the copying overload and the same builder can be
    // converted again below.
    std::unique_ptr<LogEvent> event = builder.ToLogEvent();
    EXPECT_TRUE(event->has_source_extension());
    EXPECT_EQ(event->has_experiment_ids(), !c.token.empty());
    EXPECT_EQ(event->SerializeAsString(), c.wire);
    // The builder is left as it was.
    EXPECT_EQ(builder.ToLogEvent()->SerializeAsString(), c.wire);
  }
  // Time 0 is written too.
  EXPECT_EQ(LogEventBuilder(0).ToLogEvent()->SerializeAsString(), "\x08\x00\x32\x00"s);
}

TEST_F(MirroxLoggerTest, LogStoresTheEventAndRefusesANullBuilder) {
  EXPECT_THAT(logger_.Log(nullptr), mv_testing::StatusIs(keel::StatusCode::kInvalidArgument));
  EXPECT_EQ(logger_.Log(nullptr).message(), "Log event is null");
  EXPECT_EQ(store_.SizeForTesting(), 0u);

  std::unique_ptr<LogEventBuilder> builder = logger_.NewLogEvent();
  builder->SetSourceExtension("batch");
  builder->SetExperimentToken("token");
  ASSERT_OK(logger_.Log(std::move(builder)));
  clock_.Advance(keel::Seconds(1));
  ASSERT_OK(logger_.LogSourceExtension("second"));

  std::unique_ptr<LogEventSet> set = Stored();
  // A fatal assertion, because the following lines dereference the set.
  ASSERT_NE(set, nullptr);
  ASSERT_EQ(set->log_events().size(), 2u);
  const LogEvent& first = set->log_events()[0];
  EXPECT_EQ(first.event_time_ms(), 1700000000123);
  EXPECT_EQ(first.source_extension(), "batch");
  ASSERT_EQ(first.experiment_ids().encrypted_blob_size(), 1);
  EXPECT_EQ(first.experiment_ids().encrypted_blob(0), "token");
  const LogEvent& second = set->log_events()[1];
  // LogSourceExtension stamped this event after the one-second advance: 1700000000123 + 1000.
  EXPECT_EQ(second.event_time_ms(), 1700000001123);
  EXPECT_EQ(second.source_extension(), "second");
  EXPECT_FALSE(second.has_experiment_ids());
}

}  // namespace
}  // namespace wireless_vistrel_drelm_drelmlog

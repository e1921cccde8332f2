/*
 * Exercises the settings through their setters and getters, then checks that a growing table does
 * not get its sampled bit set. The settings and the global sampler are shared by the whole
 * process, so a test that changes one puts the default back before it ends, and the first two
 * tests rely on finding those defaults.
 */
#include "keel/container/internal/tablestat_sampler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keel/container/flat_hash_set.h"
#include "keel/container/internal/raw_hash_set.h"

namespace keel::container_internal {
namespace {

TEST(TablestatSamplerTest, DefaultsAndSetters) {
  EXPECT_TRUE(TablestatSampleEnabled());
  EXPECT_EQ(TablestatSampleParameter(), 1024);
  TablestatSampler& g = TablestatSampler::Global();
  EXPECT_EQ(&g, &TablestatSampler::Global());
  EXPECT_EQ(g.GetMaxSamples(), 1048576u);
  EXPECT_EQ(g.dropped_samples(), 0);
  EXPECT_EQ(g.size_estimate(), 0);
  EXPECT_EQ(g.head(), nullptr);
  // The empty list is a sentinel whose link points at itself, not a null pointer.
  EXPECT_EQ(g.graveyard().dead, &g.graveyard());

  SetTablestatSampleEnabled(false);
  EXPECT_FALSE(TablestatSampleEnabled());
  SetTablestatSampleEnabled(true);
  SetTablestatSampleParameter(7);
  EXPECT_EQ(TablestatSampleParameter(), 7);
  SetTablestatMaxSamples(10);
  EXPECT_EQ(g.GetMaxSamples(), 10u);
  SetTablestatSampleParameter(1024);
  SetTablestatMaxSamples(1048576);
}

TEST(TablestatSamplerTest, RefusedValuesKeepTheSettingAndLog) {
  // The capture must start before the refused calls, or their log lines are missed.
  testing::internal::CaptureStderr();
  SetTablestatSampleParameter(0);
  SetTablestatSampleParameter(-5);
  SetTablestatMaxSamples(0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(TablestatSampleParameter(), 1024);
  EXPECT_EQ(TablestatSampler::Global().GetMaxSamples(), 1048576u);
  EXPECT_THAT(err, testing::ContainsRegex("tablestat_sampler.cc[ :]+266\\] RAW: Invalid "
                                          "tablestat sample rate: 0\n"));
  EXPECT_NE(err.find("Invalid tablestat sample rate: -5"), std::string::npos);
  EXPECT_THAT(err, testing::ContainsRegex("tablestat_sampler.cc[ :]+283\\] RAW: Invalid "
                                          "tablestat max samples: 0\n"));
}

TEST(TablestatSamplerTest, TablesAreNeverSampled) {
  SetTablestatSampleParameter(1);
  flat_hash_set<int> s;
  // The bit is checked after each insert, so the table is also looked at while it grows, at the
  // smallest rate the setter accepts.
  for (int i = 0; i < 100; ++i) {
    s.insert(i);
    EXPECT_FALSE(RawHashSetTestPeer::common(s).has_sampled_bit());
  }
  SetTablestatSampleParameter(1024);
}

}  // namespace
}  // namespace keel::container_internal

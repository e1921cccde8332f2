// dravolk/event_codes.h against the schemas compiled into the library: every
// code and log source, in order, with its name, number and kind, as the
// descriptor pool reads them from the registered schema files.
#include "dravolk/event_codes.h"

#include <string>
#include <tuple>
#include <vector>

#include "gtest/gtest.h"
#include "protos/drelm/orvik/morvane/logging/event_codes.pb.h"
#include "protos/wireless/vistrel/drelm/drelmlog/proto/log_source_enum.pb.h"
#include "tessera/descriptor/descriptor.h"

namespace {

using Entry = std::tuple<std::string, int, dravolk_event_kind>;

// The enumerator and the list entry name the same number.
#define MV_EVENT_ENTRY(name, number, kind)                                               \
  static_assert(DRAVOLK_EVENT_##name == (number), #name " differs from its list entry"); \
  entries.emplace_back(#name, DRAVOLK_EVENT_##name, kind);
#define MV_LOG_SOURCE_ENTRY(name, number)                                                     \
  static_assert(DRAVOLK_LOG_SOURCE_##name == (number), #name " differs from its list entry"); \
  entries.emplace_back(#name, DRAVOLK_LOG_SOURCE_##name, DRAVOLK_KIND_PLAIN);

std::vector<Entry> HeaderEventCodes() {
  std::vector<Entry> entries;
  DRAVOLK_EVENT_CODE_LIST(MV_EVENT_ENTRY)
  return entries;
}

std::vector<Entry> HeaderLogSources() {
  std::vector<Entry> entries;
  DRAVOLK_LOG_SOURCE_LIST(MV_LOG_SOURCE_ENTRY)
  return entries;
}

// What the pool says of an enum, in declaration order; the kind from the
// catalogue's value options.
std::vector<Entry> PoolEntries(const tessera::EnumDescriptor* descriptor) {
  std::vector<Entry> entries;
  for (int i = 0; i < descriptor->value_count(); ++i) {
    const tessera::EnumValueDescriptor* value = descriptor->value(i);
    const tessera::EnumValueOptions& options = value->options();
    dravolk_event_kind kind = DRAVOLK_KIND_PLAIN;
    if (options.GetExtension(morvane::logging::histogram)) kind = DRAVOLK_KIND_HISTOGRAM;
    if (options.GetExtension(morvane::logging::metric)) kind = DRAVOLK_KIND_METRIC;
    if (options.GetExtension(morvane::logging::summarized)) kind = DRAVOLK_KIND_SUMMARIZED;
    entries.emplace_back(value->name(), value->number(), kind);
  }
  return entries;
}

TEST(EventCodesHeader, ListsEveryCodeOfTheCompiledInCatalogue) {
  const tessera::EnumDescriptor* codes =
      tessera::DescriptorPool::generated_pool()->FindEnumTypeByName(
          "morvane.logging.MorvaneEventCode");
  ASSERT_NE(codes, nullptr);
  ASSERT_EQ(codes, morvane::logging::MorvaneEventCode_descriptor());
  const std::vector<Entry> header = HeaderEventCodes();
  const std::vector<Entry> pool = PoolEntries(codes);
  ASSERT_EQ(header.size(), pool.size());
  for (size_t i = 0; i < pool.size(); ++i) {
    EXPECT_EQ(header[i], pool[i]) << "at index " << i << ": " << std::get<0>(pool[i]);
  }
}

TEST(EventCodesHeader, SpellsCodesAsAHostWritesThem) {
  // The recorder's own events, the block bases' neighbours and the
  // catalogue's one value out of order.
  const std::vector<std::pair<int, int>> cases = {
      {DRAVOLK_EVENT_UNKNOWN_EVENT_CODE, 0},
      {DRAVOLK_EVENT_RECORDER_INSTANCE_CREATED, 1},
      {DRAVOLK_EVENT_RECORDER_SHUTDOWN, 2},
      {DRAVOLK_EVENT_RECORDER_RATE_LIMIT_EXCEEDED, 3},
      {DRAVOLK_EVENT_RECORDER_UNFINISHED_DURATION_EVENT, 4},
      {DRAVOLK_EVENT_RECORDER_EVENTS_REMAINING_ON_SHUTDOWN, 5},
      {DRAVOLK_EVENT_RECORDER_ACCESS_BEFORE_INITIALIZATION, 6},
      {DRAVOLK_EVENT_RECORDER_INITIALIZED_TWICE, 7},
      {DRAVOLK_EVENT_EMULATOR_MAIN_PROCESS_CPU_USAGE, 10001},
      {DRAVOLK_EVENT_MRVS_INSTALL_GAME_DROPPED, 30053},
      {DRAVOLK_EVENT_HYPERVISOR_USER_ACCEPTED_RESTART, 50004},
      {DRAVOLK_EVENT_INSTALLER_INSTALL_FAILURE, 80023},
  };
  for (const auto& [code, number] : cases) EXPECT_EQ(code, number);
}

TEST(EventCodesHeader, ListsEveryLogSource) {
  const tessera::EnumDescriptor* sources =
      wireless_vistrel_drelm_drelmlog::LogSourceEnum_LogSource_descriptor();
  ASSERT_NE(sources, nullptr);
  EXPECT_EQ(HeaderLogSources(), PoolEntries(sources));
  EXPECT_EQ(DRAVOLK_LOG_SOURCE_MORVANE_RECORDER, 1518);
  EXPECT_EQ(DRAVOLK_LOG_SOURCE_MORVANE_RECORDER_TESTING, 1649);
  EXPECT_EQ(DRAVOLK_LOG_SOURCE_MORVANE_RECORDER_AUTOMATION, 2003);
}

}  // namespace

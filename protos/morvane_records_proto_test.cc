// The record schema on the wire: golden bytes of the stated cases, unknown
// numbers and out-of-range enums kept and written back after the known
// fields, presence, defaults, oneofs, merges, the required-field chain down
// to the KLL sketch, and moving batches between arenas.

#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "keel/cord/cord.h"
#include "protos/dist_proc/aggregation/proto/aggregator.pb.h"
#include "protos/logs/proto/wireless/vistrel/drelm/morvane/morvane_records.pb.h"
#include "protos/net/tessera/proto/descriptor.pb.h"
#include "protos/storage/ostrand/public/proto/type_annotation.pb.h"
#include "protos/storage/quillon/annotations/proto/semantic_annotations.pb.h"
#include "tessera/arena/arena.h"
#include "tessera/descriptor/descriptor.h"
#include "tessera/descriptor/generated_file_registry.h"
#include "tessera/wire/unknown_field_set.h"

namespace wireless_vistrel_drelm_morvane {
namespace {

using namespace std::string_literals;

// Checks the record messages down to exact bytes: messages are filled through setters and compared
// with hand-written wire bytes, or bytes are parsed, inspected and written again. B turns a list
// of integers into a byte string; it keeps zero bytes, and the int list lets 0xFF be written
// without a cast. Build and RoundTrip wrap one message type per call in a std::function, so rows
// for different types fit one table run by a single loop. Later tests cover what bytes alone
// cannot show, such as object reuse, arena ownership, enum names and the compiled-in description.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// A tag byte followed by the ten-byte varint of -1.
std::string MinusOne(int tag) {
  // A negative int32 is sign-extended to 64 bits before encoding. Nine 0xFF bytes carry 63
  // one-bits, seven per byte, and the last 0x01 carries the 64th. The tag is pushed as a single
  // byte, so this works for field numbers up to 15.
  return B({tag, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
}

// One table row. The message is not built until serialize is called inside the loop, so a failure
// is reported under the row's name.
struct Golden {
  const char* name;
  std::function<std::string()> serialize;
  std::string bytes;
};

// M is named by the caller and F is deduced from the lambda, whose auto& parameter becomes M&. The
// returned function copies fill and starts from a new M on each call, so rows share no state.
template <typename M, typename F>
std::function<std::string()> Build(F fill) {
  return [fill] {
    M m;
    fill(m);
    return m.SerializeAsString();
  };
}

// Expected bytes are spelled out by hand: a tag is the field number shifted left by three, plus
// the wire type. So 0x08 is field 1 as a varint, 0x12 is field 2 with a length, and 0x0D is field
// 1 as four fixed bytes.
TEST(MorvaneRecordsTest, GoldenBytes) {
  const std::vector<Golden> cases = {
      {"empty batch", Build<MorvaneRecordBatch>([](auto&) {}), ""},
      {"batch with session info", Build<MorvaneRecordBatch>([](auto& b) {
         // The session id takes 5 bytes (0x0A, 0x03, then "abc") and the start time takes 2 (0x10,
         // 0x01), which gives the length 0x07 after the outer tag 0x12.
         b.mutable_session_info()->set_session_id("abc");
         b.mutable_session_info()->set_client_start_time_usec(1);
       }),
       B({0x12, 0x07, 0x0A, 0x03, 0x61, 0x62, 0x63, 0x10, 0x01})},
      {"instant record", Build<Record>([](auto& r) {
         // Lengths nest: the time is 2 bytes (0x08, 0x05), the instant timing around it is 4, and
         // so the timing info has length 0x04.
         r.set_event_code(1);
         r.mutable_client_timing_info()->mutable_instant_timing()->set_client_time_usec(5);
       }),
       B({0x08, 0x01, 0x12, 0x04, 0x0A, 0x02, 0x08, 0x05})},
      {"instant then elapsed", Build<Record>([](auto& r) {
         // Both timings belong to one oneof, so asking for the elapsed member drops the instant
         // one and its value 5. What remains is an empty elapsed member: 0x12, 0x00 inside a
         // two-byte timing info.
         r.mutable_client_timing_info()->mutable_instant_timing()->set_client_time_usec(5);
         r.mutable_client_timing_info()->mutable_elapsed_timing();
       }),
       B({0x12, 0x02, 0x12, 0x00})},
      {"high-frequency count 2^63",
       Build<RecordDetails>([](auto& d) { d.set_high_frequency_count(uint64_t{1} << 63); }),
       B({0x20, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01})},
      {"event code -1", Build<Record>([](auto& r) { r.set_event_code(-1); }), MinusOne(0x08)},
      {"metric value -1", Build<RecordDetails>([](auto& d) { d.set_metric_value(-1); }),
       MinusOne(0x10)},
      {"details in number order", Build<RecordDetails>([](auto& d) {
         // Set out of order on purpose; the output goes by field number. Field 41 needs a two-byte
         // tag: 41 * 8 + 2 = 330, which is 0xCA, 0x02 as a varint.
         d.mutable_deep_link_details();
         d.set_high_frequency_count(1);
         d.add_histogram_buckets()->set_count(2);
         d.set_event_descriptor(3);
         d.mutable_package_details();
       }),
       B({0x08, 0x03, 0x1A, 0x02, 0x18, 0x02, 0x20, 0x01, 0x2A, 0x00, 0xCA, 0x02, 0x00})},
      {"invariants: nothing", Build<SessionInvariants>([](auto&) {}), ""},
      {"invariants: machine tier",
       Build<SessionInvariants>([](auto& s) { s.set_machine_tier(MACHINE_TIER_GOLD); }),
       B({0x58, 0x03})},
      {"invariants: tier between 10 and 13", Build<SessionInvariants>([](auto& s) {
         // Tags 0x52, 0x58 and 0x6A are fields 10, 11 and 13. The tier is a scalar with message
         // fields on both sides, and it must still be written between them.
         s.mutable_static_flags();
         s.set_machine_tier(MACHINE_TIER_GOLD);
         s.mutable_motherboard();
       }),
       B({0x52, 0x00, 0x58, 0x03, 0x6A, 0x00})},
      {"cpu with negative cores", Build<CPUInvariants>([](auto& c) { c.set_num_cores(-1); }),
       MinusOne(0x08)},
      {"bucket count", Build<HistogramBucket>([](auto& h) { h.set_count(5); }), B({0x18, 0x05})},
      {"bucket range start -1", Build<HistogramBucket>([](auto& h) { h.set_range_start(-1); }),
       MinusOne(0x08)},
      {"package a", Build<PackageDetails>([](auto& p) { p.set_package_name("a"); }),
       B({0x0A, 0x01, 0x61})},
      {"package a, version code -1", Build<PackageDetails>([](auto& p) {
         // The negative version code takes the ten-byte form after its tag 0x18, and the name in
         // field 1 comes first.
         p.set_package_name("a");
         p.set_version_code(-1);
       }),
       B({0x0A, 0x01, 0x61}) + MinusOne(0x18)},
      {"platform crash false", Build<CrashDetails>([](auto& c) { c.set_is_platform_crash(false); }),
       B({0x18, 0x00})},
      {"two cpus then a system", Build<HwDetails>([](auto& h) {
         // The system is set first but has field number 7 (tag 0x3A), so both cpus, field 1,
         // precede it. Empty elements of a repeated field still take a tag and a zero length each.
         h.mutable_system();
         h.add_cpus();
         h.add_cpus();
       }),
       B({0x0A, 0x00, 0x0A, 0x00, 0x3A, 0x00})},
      {"gpu: the last currentness wins", Build<HwDetails_Gpu>([](auto& g) {
         // The two currentness fields share a oneof, so the second setter removes the first value
         // and field 8 alone is written.
         g.set_primary_driver_currentness(GRAPHICS_DRIVER_CURRENTNESS_OUTDATED);
         g.set_secondary_driver_currentness(GRAPHICS_DRIVER_CURRENTNESS_CURRENT);
       }),
       B({0x40, 0x04})},
      {"bios versions", Build<HwDetails_System>([](auto& s) {
         // An empty string is a real element of a repeated field and is written as 0x1A, 0x00, so
         // the element count survives a round trip.
         s.add_bios_version("A");
         s.add_bios_version("");
       }),
       B({0x1A, 0x01, 0x41, 0x1A, 0x00})},
      {"checkout: 5 before 6", Build<LumivarDetails_FlagsCheckoutDetails>([](auto& f) {
         // The use site count is field 6 (0x30) and the timestamp is field 5 (0x28), so the later
         // setter's value is written first.
         f.set_use_site_count(1);
         f.set_lumivar_module_start_timestamp_sec(2);
       }),
       B({0x28, 0x02, 0x30, 0x01})},
      {"empty checkout", Build<LumivarDetails>([](auto& l) { l.mutable_flags_checkout_details(); }),
       B({0x0A, 0x00})},
      {"app type set to its default", Build<AppInstallDetails>([](auto& a) {
         // Presence decides what is written, not the value: the default set explicitly yields
         // 0x10, 0x01, while the untouched message in the next row yields nothing.
         a.set_app_type(AppInstallDetails::APP_TYPE_VISTREL);
       }),
       B({0x10, 0x01})},
      {"new app install", Build<AppInstallDetails>([](auto&) {}), ""},
      {"requirements unpacked", Build<SystemCompatibilityDetails>([](auto& s) {
         // This repeated enum is written unpacked, with the tag 0x38 before each value instead of
         // one tag and a length for the whole list.
         s.add_min_requirement_failure_reasons(COMPATIBILITY_MIN_REQUIREMENT_NOT_ENOUGH_RAM);
         s.add_min_requirement_failure_reasons(COMPATIBILITY_MIN_REQUIREMENT_C_DRIVE_TYPE_IS_HDD);
       }),
       B({0x38, 0x06, 0x38, 0x08})},
      {"launch: only a length", Build<EmulatorLaunchDetails>([](auto& l) {
         l.mutable_log_cleanup_duration_launch()->set_length_ms(5);
       }),
       B({0x52, 0x02, 0x10, 0x05})},
      {"launch: start 0 and length", Build<EmulatorLaunchDetails>([](auto& l) {
         // A start of 0 counts as present once set, so it costs two bytes (0x08, 0x00) and the
         // inner length grows from 2 in the row above to 4. Field order again overrides setter
         // order.
         l.mutable_log_cleanup_duration_launch()->set_length_ms(5);
         l.mutable_log_cleanup_duration_launch()->set_start_ms(0);
       }),
       B({0x52, 0x04, 0x08, 0x00, 0x10, 0x05})},
      {"child exit code 2^31",
       Build<EmulatorChildProcessExitDetails>([](auto& c) { c.set_exit_code(2147483648u); }),
       B({0x08, 0x80, 0x80, 0x80, 0x80, 0x08})},
      {"stopping reason -1", Build<EmulatorExitDetails>([](auto& e) { e.set_stopping_reason(-1); }),
       MinusOne(0x30)},
      {"memory: constrained false",
       Build<MemoryAllocationDetails>([](auto& m) { m.set_constrained_by_available_ram(false); }),
       B({0x20, 0x00})},
      {"memory: pressure low last", Build<MemoryAllocationDetails>([](auto& m) {
         // The guest memory is field 3 (0x18) and the pressure level is field 11 (0x58), so the
         // level comes last although it is set first.
         m.set_pressure_level(MemoryAllocationDetails::MEMORY_PRESSURE_LOW);
         m.set_guest_mem_mb(1);
       }),
       B({0x18, 0x01, 0x58, 0x02})},
      {"psi: empty cpu_some", Build<GuestPsiDetails>([](auto& g) { g.mutable_cpu_some(); }),
       B({0x2A, 0x00})},
      {"psi: 0.0 present",
       Build<GuestPsi>([](auto& g) { g.set_avg_stalling_percentage_10_seconds(0.0f); }),
       B({0x0D, 0x00, 0x00, 0x00, 0x00})},
      {"channel mask -1", Build<WaveFormat>([](auto& w) { w.set_channel_mask(-1); }),
       MinusOne(0x48)},
      {"statistics", Build<Statistics>([](auto& s) {
         // 2.0 is the double 0x4000000000000000. Fixed-width values are written low byte first,
         // which gives seven zeros and then 0x40 after the tag 0x11.
         s.set_num_values(3);
         s.set_mean(2.0);
       }),
       B({0x08, 0x03, 0x11, 0, 0, 0, 0, 0, 0, 0, 0x40})},
      {"vulkan error -2 and line 120", Build<VulkanErrorDetails>([](auto& v) {
         // The low seven bits of -2 are 0x7E, so the first byte is 0xFE with its continuation bit;
         // eight 0xFF bytes and 0x01 complete the 64 bits. 120 is below 128 and fits in the single
         // byte 0x78.
         v.set_vulkan_result(-2);
         v.set_line_number(120);
       }),
       B({0x08, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x20, 0x78})},
      {"driver version 2^31",
       Build<GpuMemoryDetails_DeviceResult>([](auto& d) { d.set_vk_driver_version(2147483648u); }),
       B({0x18, 0x80, 0x80, 0x80, 0x80, 0x08})},
      {"device type -1",
       Build<GpuMemoryDetails_DeviceResult>([](auto& d) { d.set_vk_device_type(-1); }),
       MinusOne(0x20)},
      {"empty vulkan details", Build<VulkanDetails>([](auto&) {}), ""},
      {"one empty layer", Build<VulkanDetails>([](auto& v) { v.add_implicit_instance_layers(""); }),
       B({0x0A, 0x00})},
      {"user driven false",
       Build<EmulatorFrameTimeDetails>([](auto& e) { e.set_is_user_driven(false); }),
       B({0x08, 0x00})},
      {"tsc offsets unpacked", Build<TscOffsetDetails>([](auto& t) {
         // Like the requirement list above, the offsets repeat their tag 0x10 for each value. The
         // row after this one checks the same list without the frequency in front.
         t.set_tsc_frequency(3);
         t.add_offsets(1);
         t.add_offsets(2);
       }),
       B({0x08, 0x03, 0x10, 0x01, 0x10, 0x02})},
      {"tsc offsets only", Build<TscOffsetDetails>([](auto& t) {
         t.add_offsets(1);
         t.add_offsets(2);
       }),
       B({0x10, 0x01, 0x10, 0x02})},
      {"blue screen both false", Build<BlueScreenDetails>([](auto& b) {
         // An explicit false is present and gets written, so a reader can tell it from a flag
         // nobody set.
         b.set_mrvs_lockfile_present(false);
         b.set_emulator_lockfile_present(false);
       }),
       B({0x08, 0x00, 0x10, 0x00})},
      {"deep link for continuation",
       Build<DeepLinkDetails>([](auto& d) { d.set_for_hypervisor_continuation(true); }),
       B({0x18, 0x01})},
      {"self audit p with a passed test", Build<SelfAuditExecutionDetails>([](auto& s) {
         s.set_package_name("p");
         s.add_test_results()->set_did_pass(true);
       }),
       B({0x0A, 0x01, 0x70, 0x1A, 0x02, 0x10, 0x01})},
      {"self audit failed and empty tests", Build<SelfAuditExecutionDetails>([](auto& s) {
         // The two elements differ in presence alone: the first carries an explicit false (0x10,
         // 0x00), while the second is empty and has length 0.
         s.add_test_results()->set_did_pass(false);
         s.add_test_results();
       }),
       B({0x1A, 0x02, 0x10, 0x00, 0x1A, 0x00})},
      {"tests executed -1",
       Build<SelfAuditTestSessionDetails>([](auto& s) { s.set_tests_executed(-1); }),
       MinusOne(0x10)},
      {"installer window closed during install", Build<MorvaneInstallerDetails>([](auto& i) {
         i.set_window_closed_stage(MORVANE_INSTALLER_WINDOW_CLOSED_STAGE_DURING_INSTALL);
       }),
       B({0x18, 0x02})},
      {"installer empty startup",
       Build<MorvaneInstallerDetails>([](auto& i) { i.mutable_startup(); }), B({0x0A, 0x00})},
      {"installer startup false", Build<MorvaneInstallerDetails>([](auto& i) {
         // Compare with the row above: a startup without content has length 0, but one holding an
         // explicit false has length 2.
         i.mutable_startup()->set_has_existing_install(false);
       }),
       B({0x0A, 0x02, 0x08, 0x00})},
      {"installer cancel at 0 bytes", Build<MorvaneInstallerDetails>([](auto& i) {
         // Zero bytes downloaded is a reported value, not an absent one, so it must reach the
         // wire.
         i.mutable_cancel_request()->set_bytes_downloaded(0);
       }),
       B({0x22, 0x02, 0x08, 0x00})},
  };
  for (const Golden& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it; the trace names
    // the row that failed.
    EXPECT_EQ(c.serialize(), c.bytes);
  }
}

// Bytes whose only unknown content must come back after the known fields.
struct Unknown {
  const char* name;
  // Returns false if the input does not parse, in which case the output string is left as it was.
  std::function<bool(const std::string&, std::string*)> round_trip;
  std::string input;
  std::string output;
};

// The check runs between parsing and writing, so it sees the message exactly as parsed. Its
// failures go straight to the test framework; the returned bool reports the parse alone.
template <typename M, typename Check>
std::function<bool(const std::string&, std::string*)> RoundTrip(Check check) {
  return [check](const std::string& in, std::string* out) {
    M m;
    if (!m.ParseFromString(in)) return false;
    check(m);
    *out = m.SerializeAsString();
    return true;
  };
}

// Inputs mostly put the unknown part first, so an output that merely echoed the input order would
// fail. Unrecognized enum values get the same treatment as unknown field numbers: the field reads
// as absent, and the raw varint is kept with the unknown fields.
TEST(MorvaneRecordsTest, UnknownNumbersAndEnumValuesAreKeptAndWrittenLast) {
  const std::vector<Unknown> cases = {
      {"details field 42", RoundTrip<RecordDetails>([](const auto& d) {
         // 0xD0, 0x02 is the varint 336, which is field 42 as a varint. It comes first in the
         // input and moves behind the known field 1 in the output.
         EXPECT_EQ(d.event_descriptor(), 5);
         EXPECT_EQ(d.unknown_fields().field_count(), 1);
       }),
       B({0xD0, 0x02, 0x07, 0x08, 0x05}), B({0x08, 0x05, 0xD0, 0x02, 0x07})},
      {"batch field 4", RoundTrip<MorvaneRecordBatch>([](const auto& b) {
         EXPECT_TRUE(b.has_session_info());
         EXPECT_EQ(b.unknown_fields().field(0).number(), 4);
       }),
       B({0x20, 0x07, 0x12, 0x00}), B({0x12, 0x00, 0x20, 0x07})},
      {"release channel 23", RoundTrip<ReleaseInvariants>([](const auto& r) {
         // 0x17 is 23, a value the enum does not have. The field is therefore absent to callers,
         // yet 0x10, 0x17 survives for a reader that knows the value.
         EXPECT_FALSE(r.has_release_channel());
         EXPECT_EQ(r.app_version(), "x");
       }),
       B({0x10, 0x17, 0x0A, 0x01, 0x78}), B({0x0A, 0x01, 0x78, 0x10, 0x17})},
      {"architecture 7", RoundTrip<PackageDetails>([](const auto& p) {
         // With the value set aside, the getter falls back to the field's default.
         EXPECT_FALSE(p.has_architecture());
         EXPECT_EQ(p.architecture(), UNKNOWN_VISTREL_ABI);
       }),
       B({0x20, 0x07}), B({0x20, 0x07})},
      {"disk interface 19", RoundTrip<HwDetails_Disk>([](const auto& d) {
         // The rejected number can still be read from the unknown fields, as the plain varint 19.
         EXPECT_FALSE(d.has_interface_type());
         EXPECT_EQ(d.unknown_fields().field(0).varint(), 19u);
       }),
       B({0x10, 0x13, 0x0A, 0x01, 0x6D}), B({0x0A, 0x01, 0x6D, 0x10, 0x13})},
      {"app type 5", RoundTrip<AppInstallDetails>([](const auto& a) {
         // The fallback is the declared default, whose number is 1, not the number zero.
         EXPECT_FALSE(a.has_app_type());
         EXPECT_EQ(a.app_type(), AppInstallDetails::APP_TYPE_VISTREL);
       }),
       B({0x10, 0x05}), B({0x10, 0x05})},
      {"sub format 9", RoundTrip<WaveFormat>([](const auto& w) {
         EXPECT_FALSE(w.has_sub_format());
         EXPECT_EQ(w.sub_format(), WaveFormat::KSDATAFORMAT_SUBTYPE_INVALID);
       }),
       B({0x50, 0x09, 0x08, 0x01}), B({0x08, 0x01, 0x50, 0x09})},
      {"texture format 14",
       RoundTrip<TextureDetails>([](const auto& t) { EXPECT_FALSE(t.has_input_format()); }),
       B({0x08, 0x0E, 0x10, 0x0D}), B({0x10, 0x0D, 0x08, 0x0E})},
      {"onboarding 3, incoming hypervisor 3",
       RoundTrip<CompatibilityStateDetails>([](const auto& c) {
         // The number 3 appears in two enum fields: the incoming hypervisor's enum has it and the
         // onboarding method's does not, so just the latter moves to the unknown fields.
         EXPECT_FALSE(c.has_onboarding_method());
         EXPECT_EQ(c.incoming_hypervisor(), HYPERVISOR_TYPE_VHAXM);
       }),
       B({0x20, 0x03, 0x08, 0x03}), B({0x08, 0x03, 0x20, 0x03})},
      {"install folder type 4", RoundTrip<MorvaneInstallerDetails>([](const auto& i) {
         EXPECT_FALSE(i.has_install_folder_type());
       }),
       B({0x10, 0x04}), B({0x10, 0x04})},
      {"a packed requirement out of range",
       RoundTrip<SystemCompatibilityDetails>([](const auto& s) {
         // The packed list holds 6, 16 and 8. The value 16 is unknown, so the list keeps two
         // entries and 8 moves up to index 1. 16 comes back as an unpacked 0x38, 0x10 at the very
         // end, so its place in the list is lost. A failed ASSERT here leaves just this lambda;
         // the round trip then carries on.
         ASSERT_EQ(s.min_requirement_failure_reasons_size(), 2);
         EXPECT_EQ(s.min_requirement_failure_reasons(1),
                   COMPATIBILITY_MIN_REQUIREMENT_C_DRIVE_TYPE_IS_HDD);
       }),
       B({0x3A, 0x03, 0x06, 0x10, 0x08}), B({0x38, 0x06, 0x38, 0x08, 0x38, 0x10})},
      {"invalid UTF-8 country code",
       RoundTrip<LocaleInvariants>([](const auto& l) { EXPECT_EQ(l.country_code(), "\xff\xfe"s); }),
       B({0x0A, 0x02, 0xFF, 0xFE}), B({0x0A, 0x02, 0xFF, 0xFE})},
  };
  for (const Unknown& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    // If parsing fails, out holds nothing to compare, so the whole test stops here.
    ASSERT_TRUE(c.round_trip(c.input, &out));
    EXPECT_EQ(out, c.output);
  }
}

// Every field of RecordDetails set, then read back by the generic reader:
// the fields come out in ascending number order however they were set.
TEST(MorvaneRecordsTest, AllDetailsFieldsAreWrittenInNumberOrder) {
  RecordDetails details;
  const auto& names = RecordDetails::_field_names_;
  // Runs from the highest entry down, so the setting order is the reverse of the order expected on
  // the wire.
  for (int i = names.num_fields - 1; i >= 0; --i) {
    const int number = names.fields[i].number;
    // Leaves out scalars and repeated fields; these four are set by hand after the loop, again
    // from the highest number down.
    if (names.fields[i].message == nullptr || names.fields[i].repeated) continue;
    // Each present sub-message holds nothing: an empty element.
    tessera::UnknownFieldSet one;
    // Writes one field with this number and an empty payload, for example 0x0A, 0x00 for field 1.
    // Merging those bytes makes the sub-message present, so the test follows the name table and
    // needs no list of accessors.
    one.AddLengthDelimited(number);
    std::string element;
    ASSERT_TRUE(one.SerializeToString(&element));
    ASSERT_TRUE(details.MergePartialFromCord(keel::Cord(element))) << number;
  }
  details.set_high_frequency_count(4);
  details.set_metric_value(2);
  details.set_event_descriptor(1);
  details.add_histogram_buckets();
  tessera::UnknownFieldSet fields;
  const std::string bytes = details.SerializeAsString();
  // The generic reader knows no schema, so every field lands in the set as unknown, in wire order.
  // That makes the index a position on the wire.
  ASSERT_TRUE(fields.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  // The 36 singular sub-messages from the loop plus the four fields set by hand. ASSERT guards the
  // indexing into both lists below.
  ASSERT_EQ(fields.field_count(), 40);
  for (int i = 0; i < fields.field_count(); ++i) {
    // Equality index by index also requires the name table itself to be in ascending number order.
    EXPECT_EQ(fields.field(i).number(), names.fields[i].number);
  }
  // The computed size has to agree with what the writer produced, as sub-message lengths are
  // written ahead of their contents.
  EXPECT_EQ(details.ByteSizeLong(), bytes.size());
  RecordDetails back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  EXPECT_TRUE(back.has_deep_link_details());
  EXPECT_TRUE(back.has_tsc_offset_details());
  EXPECT_EQ(back.SerializeAsString(), bytes);
}

TEST(MorvaneRecordsTest, GpuOneofTakesTheLastMemberOnTheWire) {
  HwDetails_Gpu gpu;
  // Field 8 (0x40) comes first and field 7 (0x38) second. Position in the input decides, not the
  // field number, so the primary value 2 replaces the secondary value 4.
  ASSERT_TRUE(gpu.ParseFromString(B({0x40, 0x04, 0x38, 0x02})));
  EXPECT_TRUE(gpu.has_primary_driver_currentness());
  EXPECT_FALSE(gpu.has_secondary_driver_currentness());
  EXPECT_EQ(gpu.primary_driver_currentness(), GRAPHICS_DRIVER_CURRENTNESS_OUTDATED);
  EXPECT_EQ(gpu.gpu_driver_currentness_case(), HwDetails_Gpu::kPrimaryDriverCurrentness);
}

TEST(MorvaneRecordsTest, PackedAndUnpackedEnumListsParseAlike) {
  SystemCompatibilityDetails packed;
  SystemCompatibilityDetails unpacked;
  // One tag 0x3A with length 2 covers both values here, while the unpacked form repeats 0x38. The
  // parser must accept either; writing both messages back gives the same unpacked bytes.
  ASSERT_TRUE(packed.ParseFromString(B({0x3A, 0x02, 0x06, 0x08})));
  ASSERT_TRUE(unpacked.ParseFromString(B({0x38, 0x06, 0x38, 0x08})));
  ASSERT_EQ(packed.min_requirement_failure_reasons_size(), 2);
  EXPECT_EQ(packed.SerializeAsString(), unpacked.SerializeAsString());
}

TEST(MorvaneRecordsTest, AppTypeDefaultsToVistrel) {
  AppInstallDetails app;
  EXPECT_EQ(app.app_type(), AppInstallDetails::APP_TYPE_VISTREL);
  EXPECT_FALSE(app.has_app_type());
  app.set_app_type(AppInstallDetails::APP_TYPE_PC);
  // Clear and clear_app_type must each restore the declared default instead of zeroing the field.
  // PC is set before each call so that a call doing nothing would be noticed.
  app.Clear();
  EXPECT_EQ(app.app_type(), AppInstallDetails::APP_TYPE_VISTREL);
  app.set_app_type(AppInstallDetails::APP_TYPE_PC);
  app.clear_app_type();
  EXPECT_EQ(app.app_type(), AppInstallDetails::APP_TYPE_VISTREL);
  EXPECT_EQ(app.SerializeAsString(), "");
}

TEST(MorvaneRecordsTest, InvariantMerges) {
  SessionInvariants session;
  session.mutable_disk()->set_disk_size_bytes(512);
  session.mutable_disk()->set_media_type(DISK_MEDIA_SSD);
  session.mutable_os()->set_os_version("10");
  session.mutable_static_flags()->add_enabled_static_flag_names("b");
  session.set_machine_tier(MACHINE_TIER_SILVER);

  SessionInvariants piece;
  piece.mutable_disk()->set_interface_type(NVME);
  piece.mutable_os()->set_os_build("19045");
  piece.mutable_static_flags()->add_enabled_static_flag_names("a");
  piece.set_machine_tier(MACHINE_TIER_UNKNOWN);
  // Sub-messages merge field by field, repeated fields are appended, and a scalar is replaced when
  // the piece has it set. So the disk keeps its size and media type and gains an interface type,
  // and the flag names become "b" then "a".
  session.MergeFrom(piece);

  EXPECT_EQ(session.disk().interface_type(), NVME);
  EXPECT_EQ(session.disk().disk_size_bytes(), 512);
  EXPECT_EQ(session.disk().media_type(), DISK_MEDIA_SSD);
  EXPECT_EQ(session.os().os_version(), "10");
  EXPECT_EQ(session.os().os_build(), "19045");
  ASSERT_EQ(session.static_flags().enabled_static_flag_names_size(), 2);
  EXPECT_EQ(session.static_flags().enabled_static_flag_names(0), "b");
  EXPECT_EQ(session.static_flags().enabled_static_flag_names(1), "a");
  // A present zero overwrites.
  EXPECT_TRUE(session.has_machine_tier());
  EXPECT_EQ(session.machine_tier(), MACHINE_TIER_UNKNOWN);

  // A piece the session lacks is copied in whole.
  SessionInvariants empty;
  EXPECT_EQ(empty.ByteSizeLong(), 0u);
  empty.MergeFrom(session);
  EXPECT_EQ(empty.SerializeAsString(), session.SerializeAsString());
  // The disk was copied, not shared, so each session can change or free its own.
  EXPECT_NE(&empty.disk(), &session.disk());

  // Installer release invariants merge field by field and stay apart.
  MorvaneInstallerDetails target;
  target.mutable_product_release_info()->set_release_channel(RELEASE_CHANNEL_BETA);
  MorvaneInstallerDetails source;
  source.mutable_product_release_info()->set_app_version("1.2");
  target.MergeFrom(source);
  EXPECT_EQ(target.product_release_info().app_version(), "1.2");
  EXPECT_EQ(target.product_release_info().release_channel(), RELEASE_CHANNEL_BETA);
  // The merge touched the product release info alone; the sibling field for the installer must not
  // come into being as a side effect.
  EXPECT_FALSE(target.has_installer_release_invariants());
}

TEST(MorvaneRecordsTest, TimingMergeTakesTheSourceMember) {
  ClientTimingInfo target;
  target.mutable_instant_timing()->set_client_time_usec(5);
  ClientTimingInfo source;
  source.mutable_elapsed_timing()->set_start_client_time_usec(1);
  source.mutable_elapsed_timing()->set_end_client_time_usec(2);
  // The source's active member is elapsed, so the target gives up its instant timing before taking
  // the values over.
  target.MergeFrom(source);
  EXPECT_FALSE(target.has_instant_timing());
  EXPECT_EQ(target.elapsed_timing().end_client_time_usec(), 2);
  EXPECT_EQ(target.instant_timing().client_time_usec(), 0);  // the default instance

  ClientTimingInfo more;
  more.mutable_elapsed_timing()->set_end_client_time_usec(9);
  // Now both sides have the same member active, so it is merged instead of replaced: the start
  // stays 1 and the end changes from 2 to 9.
  target.MergeFrom(more);
  EXPECT_EQ(target.elapsed_timing().start_client_time_usec(), 1);
  EXPECT_EQ(target.elapsed_timing().end_client_time_usec(), 9);
  target.Clear();
  EXPECT_EQ(target.timing_type_case(), ClientTimingInfo::TIMING_TYPE_NOT_SET);
  EXPECT_EQ(target.SerializeAsString(), "");
}

// A heap message keeps a cleared timing member and hands it out again:
// whatever it held before must not show through.
TEST(MorvaneRecordsTest, ReparsedTimingReadsLikeAFreshParse) {
  const std::string instant5 = "\x0a\x02\x08\x05";
  // The s suffix matters: without it the string would end at the zero byte and hold just 0x0A.
  // Literals without a zero byte can do without it.
  const std::string instant_empty = "\x0a\x00"s;
  const std::string elapsed12 = "\x12\x04\x08\x01\x10\x02";
  const std::string elapsed_empty = "\x12\x00"s;
  struct Case {
    const char* name;
    std::vector<std::string> parses;  // into one message, the last one checked
  };
  // The cases reach a once-used member by different routes: directly, through the other member,
  // after an empty parse, or within one input. Joining inputs is valid because a message has no
  // framing of its own, so fields simply follow each other.
  const Case cases[] = {
      {"same member, now empty", {instant5, instant_empty}},
      {"other member, now empty", {instant5, elapsed_empty}},
      {"back to the first member", {instant5, elapsed12, instant_empty}},
      {"nothing in between", {elapsed12, "", elapsed_empty}},
      {"switches inside one input", {instant5, instant5 + elapsed12 + instant_empty}},
      {"switches back inside one input", {elapsed12, elapsed12 + instant5 + elapsed_empty}},
      {"unset at the end", {instant5, elapsed12, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientTimingInfo reused;
    Record record;  // the same, one level down (Clear reaches the timing)
    for (const std::string& bytes : c.parses) {
      ASSERT_TRUE(reused.ParseFromString(bytes));
      // Wraps the bytes as field 2 of a Record. The length is written as a single byte, which
      // holds for lengths below 128; the longest input here is 12 bytes. An empty input still
      // gives a timing that is present with no member active.
      ASSERT_TRUE(record.ParseFromString("\x12"s + static_cast<char>(bytes.size()) + bytes));
    }
    // The reference is a new message that parsed just the last input, so a value left over from an
    // earlier parse shows up as a difference.
    ClientTimingInfo fresh;
    ASSERT_TRUE(fresh.ParseFromString(c.parses.back()));
    // Comparing presence as well as values matters, since a leftover flag over a zero value would
    // escape a check of the value alone.
    for (const ClientTimingInfo* m :
         std::vector<const ClientTimingInfo*>{&reused, &record.client_timing_info()}) {
      EXPECT_EQ(m->timing_type_case(), fresh.timing_type_case());
      EXPECT_EQ(m->instant_timing().has_client_time_usec(),
                fresh.instant_timing().has_client_time_usec());
      EXPECT_EQ(m->instant_timing().client_time_usec(), fresh.instant_timing().client_time_usec());
      EXPECT_EQ(m->elapsed_timing().has_start_client_time_usec(),
                fresh.elapsed_timing().has_start_client_time_usec());
      EXPECT_EQ(m->elapsed_timing().end_client_time_usec(),
                fresh.elapsed_timing().end_client_time_usec());
      EXPECT_EQ(m->ByteSizeLong(), fresh.ByteSizeLong());
      EXPECT_EQ(m->SerializeAsString(), fresh.SerializeAsString());
    }
  }
}

TEST(MorvaneRecordsTest, AClearedTimingMemberComesBackAsDefault) {
  ClientTimingInfo timing;
  timing.mutable_instant_timing()->set_client_time_usec(5);
  timing.Clear();
  EXPECT_EQ(timing.timing_type_case(), ClientTimingInfo::TIMING_TYPE_NOT_SET);
  EXPECT_EQ(timing.ByteSizeLong(), 0u);
  EXPECT_EQ(timing.SerializeAsString(), "");
  // The member held 5 before the Clear. Asking for it again activates it, and it must come back
  // without that value; the bytes then show an empty but present member.
  EXPECT_FALSE(timing.mutable_instant_timing()->has_client_time_usec());
  EXPECT_EQ(timing.SerializeAsString(), "\x0a\x00"s);

  // Copies, merges and swaps see only the active member.
  timing.mutable_instant_timing()->set_client_time_usec(6);
  timing.clear_timing_type();
  // The copy must follow the oneof case, which is unset, and not a member object that may still
  // exist behind it.
  ClientTimingInfo copy(timing);
  EXPECT_EQ(copy.timing_type_case(), ClientTimingInfo::TIMING_TYPE_NOT_SET);
  ClientTimingInfo elapsed;
  elapsed.mutable_elapsed_timing()->set_end_client_time_usec(3);
  elapsed.clear_timing_type();
  // This message held an elapsed timing first; making the other member active must give a blank
  // one.
  elapsed.mutable_instant_timing();
  EXPECT_FALSE(elapsed.instant_timing().has_client_time_usec());
  ClientTimingInfo source;
  source.mutable_instant_timing();
  // The source's member is active but empty. Merging it makes the target's member active, and the
  // 6 stored there before must not return.
  timing.MergeFrom(source);
  EXPECT_EQ(timing.SerializeAsString(), "\x0a\x00"s);
  timing.Clear();
  // Before the swap timing is unset and elapsed has an empty instant member; afterwards the two
  // are exchanged. The case has to travel with the contents, or one side would read a member it
  // does not have.
  elapsed.InternalSwap(&timing);
  EXPECT_EQ(elapsed.timing_type_case(), ClientTimingInfo::TIMING_TYPE_NOT_SET);
  EXPECT_EQ(timing.SerializeAsString(), "\x0a\x00"s);
  elapsed.mutable_elapsed_timing()->set_start_client_time_usec(4);
  // The end time 3 set on an elapsed member earlier must not show: the bytes hold the start time
  // alone.
  EXPECT_EQ(elapsed.SerializeAsString(), "\x12\x02\x08\x04"s);
  // The same exchange through reflection, this time with a different member active on each side.
  timing.GetReflection()->Swap(&elapsed, &timing);
  EXPECT_EQ(timing.SerializeAsString(), "\x12\x02\x08\x04"s);
  EXPECT_EQ(elapsed.SerializeAsString(), "\x0a\x00"s);

  // Reflection sets and clears the oneof beside a kept member.
  const tessera::Reflection* reflection = timing.GetReflection();
  const tessera::Descriptor* type = timing.GetDescriptor();
  const tessera::FieldDescriptor* instant = type->FindFieldByName("instant_timing");
  const tessera::FieldDescriptor* elapsed_field = type->FindFieldByName("elapsed_timing");
  timing.mutable_instant_timing()->set_client_time_usec(8);
  // The descriptor gives the oneof by index, and ClearOneof must leave the field absent just as
  // the generated clear does.
  reflection->ClearOneof(&timing, type->oneof_decl(0));
  EXPECT_FALSE(reflection->HasField(timing, instant));
  timing.mutable_instant_timing()->set_client_time_usec(9);
  timing.Clear();  // kept
  // Switches to the other member through reflection while the instant timing that held 9 has been
  // cleared but not used again.
  reflection->MutableMessage(&timing, elapsed_field);
  EXPECT_TRUE(timing.has_elapsed_timing());
  EXPECT_EQ(timing.SerializeAsString(), "\x12\x00"s);
  // ReleaseMessage passes ownership of the heap object to the caller, hence the delete. The oneof
  // must be unset afterwards, or the message would still refer to the freed object.
  delete reflection->ReleaseMessage(&timing, elapsed_field);
  EXPECT_EQ(timing.timing_type_case(), ClientTimingInfo::TIMING_TYPE_NOT_SET);
  EXPECT_FALSE(timing.mutable_instant_timing()->has_client_time_usec());

  // On an arena nothing is kept and nothing leaks.
  tessera::Arena arena;
  // The arena owns this message and what it allocates, so there is no delete; arena must outlive
  // every use of on_arena.
  auto* on_arena = tessera::Arena::Create<ClientTimingInfo>(&arena);
  ASSERT_TRUE(on_arena->ParseFromString("\x0a\x02\x08\x05"));
  ASSERT_TRUE(on_arena->ParseFromString("\x0a\x00"s));
  EXPECT_FALSE(on_arena->instant_timing().has_client_time_usec());
}

TEST(MorvaneRecordsTest, MissingRequiredFieldOfTheSketchReachesTheBatch) {
  MorvaneRecordBatch batch;
  batch.add_records()->mutable_event_details()->set_event_descriptor(1);
  Record* summary = batch.add_records();
  EXPECT_TRUE(batch.IsInitialized());
  summary->mutable_event_details()->mutable_statistics()->set_num_values(2);
  // Statistics without a sketch are complete: a required field counts only once the message
  // containing it exists.
  EXPECT_TRUE(batch.IsInitialized());
  // mutable_kll_sketch creates the sketch, and from here on its required num_values is missing.
  // The failure climbs through statistics, details and record to the batch, while the first record
  // stays complete.
  auto* sketch = summary->mutable_event_details()->mutable_statistics()->mutable_kll_sketch();
  sketch->set_type(dist_proc::aggregation::KLL_QUANTILES);
  EXPECT_FALSE(batch.IsInitialized());
  EXPECT_FALSE(summary->IsInitialized());
  EXPECT_FALSE(summary->event_details().IsInitialized());
  EXPECT_TRUE(batch.records(0).IsInitialized());

  // The full parse refuses the bytes; the partial one takes them.
  const std::string bytes = batch.SerializeAsString();
  EXPECT_FALSE(MorvaneRecordBatch().ParseFromString(bytes));
  MorvaneRecordBatch partial;
  // The partial parse skips the required check and loses nothing, as the identical bytes show.
  ASSERT_TRUE(partial.ParsePartialFromString(bytes));
  EXPECT_EQ(partial.SerializeAsString(), bytes);
  EXPECT_FALSE(RecordDetails().ParseFromString(summary->event_details().SerializeAsString()));

  // The pointer into the batch is still valid, since serializing does not move sub-messages.
  // Setting this one field completes the whole chain.
  sketch->set_num_values(2);
  EXPECT_TRUE(batch.IsInitialized());
  EXPECT_TRUE(MorvaneRecordBatch().ParseFromString(batch.SerializeAsString()));
}

TEST(MorvaneRecordsTest, ClearAndRefillReusesRecords) {
  MorvaneRecordBatch batch;
  Record* first = batch.add_records();
  first->set_event_code(1);
  first->mutable_event_details()->mutable_package_details()->set_package_name("long package name");
  batch.mutable_session_info()->set_session_id("s");
  // Addresses are saved before Clear so that reuse can be proved by comparing pointers afterwards.
  const SessionInfo* info = &batch.session_info();
  batch.Clear();
  EXPECT_EQ(batch.records_size(), 0);
  EXPECT_FALSE(batch.has_session_info());
  EXPECT_EQ(batch.SerializeAsString(), "");
  Record* again = batch.add_records();
  // Clear sets the size to 0 but keeps the Record object, and the next add hands it out again. Its
  // old event code and the old session id must be gone.
  EXPECT_EQ(again, first);
  EXPECT_FALSE(again->has_event_code());
  EXPECT_EQ(batch.mutable_session_info(), info);
  EXPECT_EQ(batch.session_info().session_id(), "");
}

TEST(MorvaneRecordsTest, MovingABatchSwapsOnOneArenaAndCopiesAcrossArenas) {
  tessera::Arena one;
  tessera::Arena two;
  auto* batch = tessera::Arena::Create<MorvaneRecordBatch>(&one);
  batch->add_records()->set_event_code(7);
  batch->mutable_session_info()->set_session_id("abc");
  const Record* record = &batch->records(0);
  const std::string bytes = batch->SerializeAsString();

  // Source and target share an arena, so contents are exchanged instead of copied: the record
  // keeps its address, and the source is left with the new message's empty state.
  auto* same = tessera::Arena::Create<MorvaneRecordBatch>(&one, std::move(*batch));
  EXPECT_EQ(&same->records(0), record);
  EXPECT_EQ(batch->records_size(), 0);

  // Memory on one arena cannot be handed to another with its own lifetime, so the move turns into
  // a deep copy and the new records belong to the second arena.
  auto* other = tessera::Arena::Create<MorvaneRecordBatch>(&two, std::move(*same));
  EXPECT_NE(&other->records(0), record);
  EXPECT_EQ(other->records(0).GetArena(), &two);
  EXPECT_EQ(other->SerializeAsString(), bytes);
  EXPECT_EQ(same->SerializeAsString(), bytes);  // a copy leaves the source alone

  // A null arena means the heap. The source lives on an arena, so this copies as well, and the
  // heap message frees its own records.
  MorvaneRecordBatch heap(nullptr, std::move(*other));
  EXPECT_EQ(heap.SerializeAsString(), bytes);
  EXPECT_EQ(heap.records(0).GetArena(), nullptr);

  RecordDetails details;
  details.mutable_hw_details()->add_gpus()->set_gpu_name("g");
  const HwDetails* hw = &details.hw_details();
  RecordDetails moved(std::move(details));
  // Heap to heap, the move passes the sub-message pointer along, so the address is unchanged.
  EXPECT_EQ(&moved.hw_details(), hw);
}

TEST(MorvaneRecordsTest, GpuMemoryDetailsRoundTrip) {
  GpuMemoryDetails details;
  auto* first = details.add_device_results();
  first->set_vk_gpu_name("first");
  // The two devices get three results and none, so results attached to the wrong device would
  // change a count. The index 0 is set explicitly as well.
  for (int i = 0; i < 3; ++i) first->add_type_results()->set_type_index(i);
  details.add_device_results()->set_vk_gpu_name("second");
  GpuMemoryDetails back;
  ASSERT_TRUE(back.ParseFromString(details.SerializeAsString()));
  ASSERT_EQ(back.device_results_size(), 2);
  ASSERT_EQ(back.device_results(0).type_results_size(), 3);
  EXPECT_EQ(back.device_results(0).type_results(2).type_index(), 2);
  EXPECT_EQ(back.device_results(1).type_results_size(), 0);
  EXPECT_EQ(back.device_results(1).vk_gpu_name(), "second");
}

// The enum names the invariant setters look up.
TEST(MorvaneRecordsTest, EnumNameLookups) {
  DiskInterfaceType disk;
  // disk has no value until the lookup succeeds, so ASSERT keeps the test from reading it after a
  // failure.
  ASSERT_TRUE(DiskInterfaceType_Parse("TYPE_1394", &disk));
  EXPECT_EQ(disk, TYPE_1394);
  // Names match by exact case: "nvme" is refused although NVME exists.
  EXPECT_FALSE(DiskInterfaceType_Parse("nvme", &disk));
  EXPECT_EQ(disk, TYPE_1394);  // unchanged on a miss
  EXPECT_EQ(DiskInterfaceType_Name(NVME), "NVME");
  HypervisorInvariants_HypervisorType hypervisor;
  ASSERT_TRUE(HypervisorInvariants::HypervisorType_Parse("VHAXM", &hypervisor));
  EXPECT_EQ(hypervisor, HypervisorInvariants::VHAXM);
  GraphicsApiType api;
  ASSERT_TRUE(GraphicsApiType_Parse("API_NEXUS", &api));
  EXPECT_EQ(api, API_NEXUS);
  // A number without a name gives an empty string, so callers need no range check first.
  EXPECT_EQ(GraphicsApiType_Name(static_cast<GraphicsApiType>(9)), "");
}

// The compiled-in description: declaration order, reserved numbers and the
// field annotations as typed extensions of FieldOptions.
TEST(MorvaneRecordsTest, CompiledInDescription) {
  tessera::FileDescriptorProto file;
  ASSERT_TRUE(file.ParseFromArray(
      descriptor_table_logs_proto_wireless_vistrel_drelm_morvane_morvane_records_proto.descriptor,
      descriptor_table_logs_proto_wireless_vistrel_drelm_morvane_morvane_records_proto.size));
  EXPECT_EQ(file.package(), "wireless_vistrel_drelm_morvane");
  ASSERT_EQ(file.dependency_size(), 3);
  // Reads the option as a typed value. This relies on the annotation's generated code being linked
  // in, so that the extension is known when the description is parsed.
  EXPECT_EQ(file.options().GetExtension(quillon::file_vetting_status), "latest");
  // Returns a reference into file, so results are valid as long as file is. A missing name records
  // a failure and yields the empty default message, because ADD_FAILURE does not leave the lambda.
  auto message = [&](const std::string& name) -> const tessera::DescriptorProto& {
    for (const auto& m : file.message_type()) {
      if (m.name() == name) return m;
    }
    ADD_FAILURE() << name;
    return tessera::DescriptorProto::default_instance();
  };
  const auto& batch = message("MorvaneRecordBatch");
  ASSERT_EQ(batch.reserved_range_size(), 1);
  EXPECT_EQ(batch.reserved_range(0).start(), 4);
  // The end of a reserved range is exclusive, so 4 to 5 reserves the number 4 alone. The
  // unknown-field test above sends this same number to a batch.
  EXPECT_EQ(batch.reserved_range(0).end(), 5);

  const auto& session = message("SessionInfo");
  // field(i) counts in declaration order and has nothing to do with field numbers; moving a
  // declaration changes these indexes.
  EXPECT_EQ(session.field(0).options().GetExtension(quillon::semantic_type),
            quillon::ST_SESSION_ID);
  EXPECT_EQ(session.field(1).options().GetExtension(ostrand::format),
            ostrand::FieldFormat::TIMESTAMP_MICROS);

  const auto& locale = message("LocaleInvariants");
  const auto& country = locale.field(0).options();
  EXPECT_EQ(country.GetExtension(quillon::semantic_type), quillon::ST_LOCATION);
  ASSERT_TRUE(country.HasExtension(quillon::location_qualifier));
  // The annotation says false explicitly. Checking presence and value separately tells this from
  // an annotation that left the field out.
  EXPECT_TRUE(country.GetExtension(quillon::location_qualifier).has_precise_location());
  EXPECT_FALSE(country.GetExtension(quillon::location_qualifier).precise_location());

  const auto& acquisition = message("AcquisitionInvariants");
  EXPECT_EQ(acquisition.field(3).options().GetExtension(quillon::data_format),
            quillon::DF_CGI_ARGS);
  EXPECT_EQ(acquisition.field(4).options().GetExtension(ostrand::format),
            ostrand::FieldFormat::DATE_DECIMAL);

  const auto& lumivar = message("LumivarDetails");
  const auto& checkout = lumivar.nested_type(0);
  ASSERT_EQ(checkout.name(), "FlagsCheckoutDetails");
  std::vector<int> numbers;
  for (const auto& f : checkout.field()) numbers.push_back(f.number());
  // 6 is declared before 5, and the description keeps that order, while the golden bytes for the
  // same message write 5 before 6.
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 4, 6, 5, 7}));

  const auto& app = message("AppInstallDetails");
  // Descriptors store defaults as text, and for an enum that text is the value's name.
  EXPECT_EQ(app.field(1).default_value(), "APP_TYPE_VISTREL");
  // Counts top-level messages; nested ones such as FlagsCheckoutDetails are listed under their
  // parent.
  EXPECT_EQ(file.message_type_size(), 60);
}

// Renders bytes with the generated name tables alone: one line per field,
// messages in braces, enum values by name.
void Render(const tessera::internal::MessageFieldNames& names, const std::string& bytes,
            const std::string& indent, std::string* out) {
  // Reads the bytes without a schema, so names, nesting and enum texts have to come from the
  // tables. The result goes through out because ASSERT needs a function returning void; a failure
  // inside a nested call ends that level alone.
  tessera::UnknownFieldSet fields;
  ASSERT_TRUE(fields.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  for (int i = 0; i < fields.field_count(); ++i) {
    const tessera::UnknownField& f = fields.field(i);
    const tessera::internal::FieldName* name = names.FindByNumber(f.number());
    ASSERT_NE(name, nullptr) << f.number();
    // The wire type cannot tell a message from a string, nor an enum from an integer, so the
    // table's entry is consulted first. Plain strings and numbers are what is left.
    if (name->message != nullptr) {
      *out += indent + name->name + " {\n";
      // The payload of a sub-message is itself a complete message, so the same function renders it
      // with the nested table and two more spaces of indent.
      Render(*name->message, f.length_delimited(), indent + "  ", out);
      *out += indent + "}\n";
    } else if (name->enum_name != nullptr) {
      *out += indent + name->name + ": " +
              std::string(name->enum_name(static_cast<int>(f.varint()))) + "\n";
    } else if (f.type() == tessera::UnknownField::TYPE_LENGTH_DELIMITED) {
      *out += indent + name->name + ": \"" + f.length_delimited() + "\"\n";
    } else {
      *out += indent + name->name + ": " + std::to_string(static_cast<int64_t>(f.varint())) + "\n";
    }
  }
}

TEST(MorvaneRecordsTest, FieldNameTablesNameEveryField) {
  MorvaneRecordBatch batch;
  Record* record = batch.add_records();
  record->set_event_code(10001);
  auto* details = record->mutable_event_details();
  // Set before the hardware details but printed after them, since the text follows the serialized
  // field order.
  details->mutable_system_compatibility_details()->set_machine_tier(MACHINE_TIER_GOLD);
  details->mutable_hw_details()->add_gpus()->set_secondary_driver_currentness(
      GRAPHICS_DRIVER_CURRENTNESS_CURRENT);
  batch.mutable_session_info()->set_session_id("abc");
  batch.mutable_session_invariants()->mutable_hypervisor()->set_hypervisor_type(
      HypervisorInvariants::WHPX);
  std::string text;
  Render(MorvaneRecordBatch::_field_names_, batch.SerializeAsString(), "", &text);
  EXPECT_EQ(text,
            "records {\n"
            "  event_code: 10001\n"
            "  event_details {\n"
            "    hw_details {\n"
            "      gpus {\n"
            "        secondary_driver_currentness: GRAPHICS_DRIVER_CURRENTNESS_CURRENT\n"
            "      }\n"
            "    }\n"
            "    system_compatibility_details {\n"
            "      machine_tier: MACHINE_TIER_GOLD\n"
            "    }\n"
            "  }\n"
            "}\n"
            "session_info {\n"
            "  session_id: \"abc\"\n"
            "}\n"
            "session_invariants {\n"
            "  hypervisor {\n"
            "    hypervisor_type: WHPX\n"
            "  }\n"
            "}\n");

  const auto& names = RecordDetails::_field_names_;
  EXPECT_STREQ(names.full_name, "wireless_vistrel_drelm_morvane.RecordDetails");
  EXPECT_EQ(names.num_fields, 40);
  // 21 lies inside the range of used numbers but belongs to no field, so the lookup must return
  // null and not a neighbour.
  EXPECT_EQ(names.FindByNumber(21), nullptr);
  ASSERT_NE(names.FindByName("statistics"), nullptr);
  EXPECT_EQ(names.FindByName("statistics")->number, 16);
  // Follows the tables across files: from statistics through its field 4 to a message of the
  // aggregation package.
  EXPECT_STREQ(names.FindByName("statistics")->message->FindByNumber(4)->message->full_name,
               "dist_proc.aggregation.AggregatorStateProto");
  EXPECT_TRUE(names.FindByName("histogram_buckets")->repeated);
  // Both members of the timing oneof are listed as ordinary fields; the oneof itself adds no
  // entry.
  EXPECT_EQ(ClientTimingInfo::_field_names_.num_fields, 2);
}

}  // namespace
}  // namespace wireless_vistrel_drelm_morvane

// The fields of the record-batch fixture, once, for the peers of
// record_batch_peers.h. Each type lists its fields in field-number order as
// F(kind, number, name, arg):
//   I32, I64, U32, U64, BOOL, F64   numbers (I32 also for int32 written as
//                                   a sign-extended varint)
//   ENUM                            arg: the enum's NameOfNumber function
//   STR                             string or bytes
//   RSTR                            repeated string
//   MSG, RMSG                       arg: the plain type of the message
//   EXT                             a message extension; arg: the plain type
// and T(plain type, generated type, fields) declares a type.
#ifndef BENCH_RECORD_BATCH_PEERS_FIELDS_H_
#define BENCH_RECORD_BATCH_PEERS_FIELDS_H_

#include "protos/dist_proc/aggregation/proto/aggregator.pb.h"
#include "protos/dist_proc/aggregation/proto/kll-quantiles.pb.h"
#include "protos/logs/proto/wireless/vistrel/drelm/morvane/morvane_records.pb.h"

// Holds the message schema as macro lists and emits no code by itself. MV_PEER_TYPES hands each
// plain type, generated type and field list to the T it is given; T applies the list to its own F,
// and F chooses code by the field's kind, as the printers in record_batch_peers_text.cc do. The
// order inside a list becomes the order of the generated statements, and so of the printed text.
// The order of the types matters too, because code generated for a message calls the code
// generated earlier for its sub-messages.
#define MV_PEER_NS_M ::wireless_vistrel_drelm_morvane
// The leading :: makes both names absolute, so the lists expand alike inside any namespace. The
// printers also go through this one to reach an extension's identifier, which is no member of the
// message.
#define MV_PEER_NS_A ::dist_proc::aggregation

// Types in dependency order (a type before the types that hold it).
#define MV_PEER_TYPES(T)                                                               \
  T(PlainInstant, MV_PEER_NS_M::ClientTimingInfo_InstantTiming, MV_PEER_INSTANT)       \
  T(PlainElapsed, MV_PEER_NS_M::ClientTimingInfo_ElapsedTiming, MV_PEER_ELAPSED)       \
  T(PlainTiming, MV_PEER_NS_M::ClientTimingInfo, MV_PEER_TIMING)                       \
  T(PlainBucket, MV_PEER_NS_M::HistogramBucket, MV_PEER_BUCKET)                        \
  T(PlainPackage, MV_PEER_NS_M::PackageDetails, MV_PEER_PACKAGE)                       \
  T(PlainCrash, MV_PEER_NS_M::CrashDetails, MV_PEER_CRASH)                             \
  T(PlainHwCpu, MV_PEER_NS_M::HwDetails_Cpu, MV_PEER_HW_CPU)                           \
  T(PlainHwGpu, MV_PEER_NS_M::HwDetails_Gpu, MV_PEER_HW_GPU)                           \
  T(PlainHwAudio, MV_PEER_NS_M::HwDetails_AudioDevice, MV_PEER_HW_AUDIO)               \
  T(PlainHw, MV_PEER_NS_M::HwDetails, MV_PEER_HW)                                      \
  T(PlainExit, MV_PEER_NS_M::EmulatorExitDetails, MV_PEER_EXIT)                        \
  T(PlainCompactor, MV_PEER_NS_A::KllQuantilesStateProto_Compactor, MV_PEER_COMPACTOR) \
  T(PlainKll, MV_PEER_NS_A::KllQuantilesStateProto, MV_PEER_KLL)                       \
  T(PlainAggState, MV_PEER_NS_A::AggregatorStateProto, MV_PEER_AGG_STATE)              \
  T(PlainStats, MV_PEER_NS_M::Statistics, MV_PEER_STATS)                               \
  T(PlainVulkan, MV_PEER_NS_M::VulkanDetails, MV_PEER_VULKAN)                          \
  T(PlainChild, MV_PEER_NS_M::EmulatorChildProcessDetails, MV_PEER_CHILD)              \
  T(PlainAuditTest, MV_PEER_NS_M::SelfAuditTestDetails, MV_PEER_AUDIT_TEST)            \
  T(PlainAudit, MV_PEER_NS_M::SelfAuditExecutionDetails, MV_PEER_AUDIT)                \
  T(PlainDetails, MV_PEER_NS_M::RecordDetails, MV_PEER_DETAILS)                        \
  T(PlainRecord, MV_PEER_NS_M::Record, MV_PEER_RECORD)                                 \
  T(PlainSession, MV_PEER_NS_M::SessionInfo, MV_PEER_SESSION)                          \
  T(PlainOs, MV_PEER_NS_M::OSInvariants, MV_PEER_OS)                                   \
  T(PlainRelease, MV_PEER_NS_M::ReleaseInvariants, MV_PEER_RELEASE)                    \
  T(PlainCpu, MV_PEER_NS_M::CPUInvariants, MV_PEER_CPU)                                \
  T(PlainGpu, MV_PEER_NS_M::GPUInvariants, MV_PEER_GPU)                                \
  T(PlainDisk, MV_PEER_NS_M::DiskInvariants, MV_PEER_DISK)                             \
  T(PlainMemory, MV_PEER_NS_M::MemoryInvariants, MV_PEER_MEMORY)                       \
  T(PlainLocale, MV_PEER_NS_M::LocaleInvariants, MV_PEER_LOCALE)                       \
  T(PlainHypervisor, MV_PEER_NS_M::HypervisorInvariants, MV_PEER_HYPERVISOR)           \
  T(PlainFlags, MV_PEER_NS_M::StaticFlagsInvariants, MV_PEER_FLAGS)                    \
  T(PlainInvariants, MV_PEER_NS_M::SessionInvariants, MV_PEER_INVARIANTS)              \
  T(PlainBatch, MV_PEER_NS_M::MorvaneRecordBatch, MV_PEER_BATCH)

// clang-format off
#define MV_PEER_INSTANT(F) F(I64, 1, client_time_usec, _)
#define MV_PEER_ELAPSED(F) \
  F(I64, 1, start_client_time_usec, _) \
  F(I64, 2, end_client_time_usec, _)
// Each of the two is tested for presence on its own; nothing here makes them exclusive.
#define MV_PEER_TIMING(F) \
  F(MSG, 1, instant_timing, PlainInstant) \
  F(MSG, 2, elapsed_timing, PlainElapsed)
// Peers must go by presence, not value: a range_start set to 0 is still an entry and prints as
// "range_start: 0".
#define MV_PEER_BUCKET(F) \
  F(I64, 1, range_start, _) \
  F(I64, 2, range_end, _) \
  F(I64, 3, count, _)
#define MV_PEER_PACKAGE(F) \
  F(STR, 1, package_name, _) \
  F(STR, 2, version_string, _) \
  F(I32, 3, version_code, _)
#define MV_PEER_CRASH(F) \
  F(I64, 1, crash_timestamp_usec, _) \
  F(STR, 2, crash_package_name, _) \
  F(BOOL, 3, is_platform_crash, _)
// Number 2 is skipped on purpose. The number is the field's wire number, not its position here:
// cpu_manufacturer is 3 and length-delimited, so its tag is 3 << 3 | 2 = 26 (0x1A). Closing the
// gap would change the bytes.
#define MV_PEER_HW_CPU(F) \
  F(U32, 1, num_cores, _) \
  F(STR, 3, cpu_manufacturer, _) \
  F(STR, 4, cpu_version, _)
#define MV_PEER_HW_GPU(F) \
  F(STR, 1, gpu_name, _) \
  F(U64, 2, gpu_adapter_ram_bytes, _) \
  F(STR, 3, gpu_driver_version, _)
#define MV_PEER_HW_AUDIO(F) \
  F(STR, 1, device_name, _) \
  F(STR, 7, driver_version, _) \
  F(STR, 8, driver_provider_name, _)
#define MV_PEER_HW(F) \
  F(RMSG, 1, cpus, PlainHwCpu) \
  F(RMSG, 2, gpus, PlainHwGpu) \
  F(RMSG, 6, audio_devices, PlainHwAudio)
// stopping_reason is listed as I32, so it prints as a bare number and no name is looked up for it.
#define MV_PEER_EXIT(F) \
  F(U64, 4, emulator_uptime_ms, _) \
  F(STR, 5, pcs_foreground_package_name, _) \
  F(I32, 6, stopping_reason, _) \
  F(STR, 8, misc_img_contents, _) \
  F(I64, 9, exit_code, _)
// The values stay an opaque string: peers carry and escape the bytes without unpacking them.
#define MV_PEER_COMPACTOR(F) F(STR, 1, packed_values, _)
// min and max are STR although k and inv_eps are numbers, so they print quoted and escaped.
#define MV_PEER_KLL(F) \
  F(I32, 1, k, _) \
  F(I64, 2, inv_eps, _) \
  F(STR, 3, min, _) \
  F(STR, 4, max, _) \
  F(RMSG, 5, compactors, PlainCompactor)
// An extension has no has_ or plain accessor, hence its own kind; the name is looked up in
// MV_PEER_NS_A instead. Its tag is 113 << 3 | 2 = 906, which takes two varint bytes, 0x8A 0x07.
#define MV_PEER_AGG_STATE(F) \
  F(ENUM, 1, type, MV_PEER_NS_A::AggregatorType_NameOfNumber) \
  F(I64, 2, num_values, _) \
  F(EXT, 113, kll_quantiles_state, PlainKll)
// The F64 fields need their own kind because their text follows the shortest-of-two-precisions
// rule in Double, not fmt's default for a double.
#define MV_PEER_STATS(F) \
  F(I64, 1, num_values, _) \
  F(F64, 2, mean, _) \
  F(F64, 3, scaled_variance, _) \
  F(MSG, 4, kll_sketch, PlainAggState)
// Repeated fields have no presence bit. An empty list yields nothing, while an empty string inside
// the list is still an entry and prints as "".
#define MV_PEER_VULKAN(F) F(RSTR, 1, implicit_instance_layers, _)
#define MV_PEER_CHILD(F) \
  F(ENUM, 1, process_type, MV_PEER_NS_M::EmulatorProcessType_NameOfNumber) \
  F(STR, 2, process_tag, _)
#define MV_PEER_AUDIT_TEST(F) \
  F(STR, 1, test_id, _) \
  F(BOOL, 2, did_pass, _)
// version_code is a string here but an I32 in MV_PEER_PACKAGE, so 10402 would print quoted here
// and bare there. The kind has to follow the generated type of each message, not the field's name.
#define MV_PEER_AUDIT(F) \
  F(STR, 1, package_name, _) \
  F(STR, 2, version_code, _) \
  F(RMSG, 3, test_results, PlainAuditTest)
// From number 16 on a tag no longer fits one byte: hw_details (7) gives 7 << 3 | 2 = 58, one byte,
// but statistics (16) gives 130, written 0x82 0x01. Code that assumes one-byte tags works for the
// fields up to 11 and fails for the last four.
#define MV_PEER_DETAILS(F) \
  F(I64, 1, event_descriptor, _) \
  F(I64, 2, metric_value, _) \
  F(RMSG, 3, histogram_buckets, PlainBucket) \
  F(U64, 4, high_frequency_count, _) \
  F(MSG, 5, package_details, PlainPackage) \
  F(MSG, 6, crash_details, PlainCrash) \
  F(MSG, 7, hw_details, PlainHw) \
  F(MSG, 11, emulator_exit_details, PlainExit) \
  F(MSG, 16, statistics, PlainStats) \
  F(MSG, 18, vulkan_details, PlainVulkan) \
  F(MSG, 20, emulator_child_process_details, PlainChild) \
  F(MSG, 32, self_audit_execution_details, PlainAudit)
#define MV_PEER_RECORD(F) \
  F(I64, 1, event_code, _) \
  F(MSG, 2, client_timing_info, PlainTiming) \
  F(MSG, 3, event_details, PlainDetails)
#define MV_PEER_SESSION(F) \
  F(STR, 1, session_id, _) \
  F(I64, 2, client_start_time_usec, _)
#define MV_PEER_OS(F) \
  F(STR, 1, os_version, _) \
  F(STR, 2, os_build, _)
// The function named in arg takes the enum's number and gives its name; the printers treat an
// empty result as an unknown value and print the number.
#define MV_PEER_RELEASE(F) \
  F(STR, 1, app_version, _) \
  F(ENUM, 2, release_channel, MV_PEER_NS_M::ReleaseChannel_NameOfNumber)
// num_cores is signed here and U32 in MV_PEER_HW_CPU; the two lists describe different messages
// and cannot be shared.
#define MV_PEER_CPU(F) \
  F(I32, 1, num_cores, _) \
  F(I32, 2, num_logical_processors, _) \
  F(STR, 4, cpu_manufacturer, _) \
  F(STR, 5, cpu_version, _)
#define MV_PEER_GPU(F) \
  F(STR, 1, gpu_name, _) \
  F(STR, 3, gpu_driver_version, _) \
  F(I64, 4, gpu_adapter_vram_bytes, _)
#define MV_PEER_DISK(F) \
  F(ENUM, 1, interface_type, MV_PEER_NS_M::DiskInterfaceType_NameOfNumber) \
  F(I64, 2, disk_size_bytes, _)
#define MV_PEER_MEMORY(F) F(I64, 1, memory_size_bytes, _)
#define MV_PEER_LOCALE(F) \
  F(STR, 1, country_code, _) \
  F(STR, 2, language_code, _)
#define MV_PEER_HYPERVISOR(F) F(ENUM, 1, hypervisor_type, MV_PEER_NS_M::HypervisorInvariants_HypervisorType_NameOfNumber)
#define MV_PEER_FLAGS(F) F(RSTR, 1, enabled_static_flag_names, _)
// Numbers 9, 10 and 12 are left out, so machine_tier comes between two sub-messages in the order
// of the text as well.
#define MV_PEER_INVARIANTS(F) \
  F(MSG, 1, os, PlainOs) \
  F(MSG, 2, release, PlainRelease) \
  F(MSG, 3, cpu, PlainCpu) \
  F(MSG, 4, gpu, PlainGpu) \
  F(MSG, 5, disk, PlainDisk) \
  F(MSG, 6, memory, PlainMemory) \
  F(MSG, 7, locale, PlainLocale) \
  F(MSG, 8, hypervisor, PlainHypervisor) \
  F(ENUM, 11, machine_tier, MV_PEER_NS_M::MachineTier_NameOfNumber) \
  F(MSG, 13, static_flags, PlainFlags)
// The root of the tree, and last in MV_PEER_TYPES because it reaches every other type. The deepest
// path runs through records, event_details, statistics, kll_sketch, kll_quantiles_state and
// compactors: six levels below the batch.
#define MV_PEER_BATCH(F) \
  F(RMSG, 1, records, PlainRecord) \
  F(MSG, 2, session_info, PlainSession) \
  F(MSG, 3, session_invariants, PlainInvariants)
// clang-format on

#endif  // BENCH_RECORD_BATCH_PEERS_FIELDS_H_

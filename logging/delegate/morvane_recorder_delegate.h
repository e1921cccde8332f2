// What the exports of libdravolk.so stand on: the one process-wide recorder,
// reached through GetRecorder, and the builders of the details and
// invariants the exports make from their plain arguments.
//
// The published recorder is null at load. GetRecorder returns it, creating
// a fallback recorder first (its log source from the registry) when none is
// published; initialize_recorder publishes one with the upload transport;
// overwrite_recorder replaces the pointer with any pointer. A replaced
// recorder that this library made is released (MorvaneRecorder::Release)
// once every call that was using it has returned (recorder_uses.h): every
// export uses the recorder inside a RecorderUse. A process-wide mutex
// serializes the creation and the replacement of the pointer; reading it
// takes no lock.
#ifndef LOGGING_DELEGATE_MORVANE_RECORDER_DELEGATE_H_
#define LOGGING_DELEGATE_MORVANE_RECORDER_DELEGATE_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "metricsrecorder/metrics_recorder.h"
#include "protos/logs/proto/wireless/vistrel/drelm/morvane/morvane_records.pb.h"

namespace morvane::logging::delegate {

using Recorder =
    drelm::orvik::metricsrecorder::MetricsRecorder<wireless_vistrel_drelm_morvane::RecordDetails>;
using wireless_vistrel_drelm_morvane::PackageDetails;
using wireless_vistrel_drelm_morvane::RecordDetails;
using wireless_vistrel_drelm_morvane::SessionInvariants;

// The published recorder, after creating and publishing a fallback recorder
// when there is none. Never null; throws what creating a recorder throws
// (a thread that cannot start), and then publishes nothing. Valid while the
// caller is inside a RecorderUse.
Recorder* GetRecorder();

// The published pointer as it is (null before the first recorder).
Recorder* PublishedRecorder();

// Creates the recorder with the upload transport for `log_source` and the
// host's client information, unless one is published; the steps and log
// lines of initialize_recorder.
bool InitializeRecorder(int32_t log_source, const void* client_info, int32_t size);

// Replaces the published pointer. A replaced recorder that this library
// made is released: once no call uses it, it exports what it holds, shuts
// down and is destroyed, on a thread of its own. A recorder the caller
// published stays the caller's.
void OverwriteRecorder(Recorder* recorder);

// Clears *message and parses `size` bytes at `data` into it; false for bytes
// that are not one message, and before reading anything for a negative
// size or a null pointer with a positive size.
bool ParseHostMessage(const void* data, int32_t size, tessera::MessageLite* message);

PackageDetails MakePackageDetailsFromName(std::string_view package_name);
PackageDetails MakePackageDetails(std::string_view package_name, std::string_view version_string,
                                  int32_t version_code);
// An instant event with `package` as its details; with a descriptor or a
// metric value when one is given (never both).
void AddInstantEventWithPackage(Recorder* recorder, int64_t event, const PackageDetails& package,
                                std::optional<int64_t> descriptor,
                                std::optional<int64_t> metric_value);
void IncrementHistogramWithPackage(Recorder* recorder, int64_t metric,
                                   const PackageDetails& package, int64_t value);

// One builder per invariant setter: a SessionInvariants with one
// sub-message, every field of the setter present.
SessionInvariants MakeOsInvariants(std::string_view os_version, std::string_view os_build);
SessionInvariants MakeReleaseInvariants(std::string_view app_version);
SessionInvariants MakeCpuInvariants(std::string_view manufacturer, std::string_view version,
                                    int32_t cores, int32_t logical_processors,
                                    int32_t thread_count);
SessionInvariants MakeGpuInvariants(std::string_view name, int64_t adapter_ram_bytes,
                                    std::string_view driver_version);
// "1394" is TYPE_1394; other names are looked up exactly; an unknown name
// gives 0.
SessionInvariants MakeDiskInvariants(std::string_view interface_type, int64_t disk_size_bytes);
SessionInvariants MakeMemoryInvariants(int64_t memory_size_bytes, int32_t clock_speed,
                                       std::string_view part_number);
SessionInvariants MakeLocaleInvariants(std::string_view country_code,
                                       std::string_view language_code);
int MakeHypervisorInvariantsFromType(std::string_view hypervisor_type);
SessionInvariants MakeHypervisorInvariants(std::string_view hypervisor_type,
                                           std::string_view version);
SessionInvariants MakeGraphicsInvariants(std::string_view backend_api_type);
SessionInvariants MakeMotherboardInvariants(std::string_view manufacturer,
                                            std::string_view product);

}  // namespace morvane::logging::delegate

#endif  // LOGGING_DELEGATE_MORVANE_RECORDER_DELEGATE_H_

#include "logging/delegate/morvane_recorder_delegate.h"

#include <atomic>
#include <memory>
#include <utility>

#include "drelmlog/cplusplus/store/in_memory_log_store.h"
#include "keel/base/const_init.h"
#include "keel/log/log.h"
#include "keel/synchronization/mutex.h"
#include "logging/delegate/recorder_uses.h"
#include "logging/delegate/registry_util.h"
#include "logging/morvane_recorder.h"
#include "platform/process/library.h"
#include "platform/process/process.h"
#include "protos/drelm/orvik/morvane/logging/event_codes.pb.h"
#include "protos/wireless/vistrel/drelm/drelmlog/proto/clientanalytics.pb.h"

namespace morvane::logging::delegate {
namespace {

using wireless_vistrel_drelm_morvane::DiskInterfaceType;
using wireless_vistrel_drelm_morvane::GraphicsApiType;
using wireless_vistrel_drelm_morvane::HypervisorInvariants;

// Guards the creation and replacement of the published pointer; reads go
// through the atomic alone.
keel::Mutex recorder_mu(keel::kConstInit);
std::atomic<Recorder*> published{nullptr};
// The published recorder when this library made it (null otherwise): it is
// released when it is replaced.
MorvaneRecorder* made_here KEEL_GUARDED_BY(recorder_mu) = nullptr;

// Fork. The published recorder, its locks and the locks around it are held
// across a fork, so that the child finds them whole; the child starts with
// none of the parent's records or stored events (they leave from the
// parent) and none of its threads, uses or connections. Its first call
// gives the recorder a transport and a flush thread of its own.
std::atomic<bool> resume_after_fork{false};
// The recorder carried across the fork in progress.
MorvaneRecorder* fork_recorder KEEL_GUARDED_BY(recorder_mu) = nullptr;
// The one carried into this process, until its first call resumes it (a
// fork before then carries it on into the next child too).
MorvaneRecorder* resume_recorder KEEL_GUARDED_BY(recorder_mu) = nullptr;

MorvaneRecorder* PublishedMorvaneRecorder() KEEL_EXCLUSIVE_LOCKS_REQUIRED(recorder_mu) {
  if (made_here != nullptr) return made_here;
  Recorder* recorder = published.load(std::memory_order_relaxed);
  if (recorder == nullptr || !MorvaneRecorderBase::IsLiveRecorder(recorder)) return nullptr;
  return dynamic_cast<MorvaneRecorder*>(recorder);
}

void PrepareFork() KEEL_NO_THREAD_SAFETY_ANALYSIS {
  recorder_mu.Lock();
  fork_recorder = PublishedMorvaneRecorder();
  MorvaneRecorder::PrepareFork(fork_recorder);
}

void AfterForkInParent() KEEL_NO_THREAD_SAFETY_ANALYSIS {
  MorvaneRecorder::AfterForkInParent(fork_recorder);
  fork_recorder = nullptr;
  recorder_mu.Unlock();
}

void AfterForkInChild() KEEL_NO_THREAD_SAFETY_ANALYSIS {
  UsesInProgress::EndOtherThreadsUsesInForkedChild();
  wireless_vistrel_drelm_drelmlog::InMemoryLogStore::ForgetRegistryInForkedChild();
  MorvaneRecorder::AfterForkInChild(fork_recorder);
  resume_recorder = fork_recorder;
  fork_recorder = nullptr;
  if (resume_recorder != nullptr) resume_after_fork.store(true, std::memory_order_release);
  recorder_mu.UnlockInForkedChild();
}

// Before the child's first use of the recorder (threads are started here,
// not in the fork handler: a child that only runs a program needs none).
void ResumeAfterFork() {
  keel::MutexLock lock(&recorder_mu);
  if (!resume_after_fork.load(std::memory_order_relaxed)) return;
  if (resume_recorder != nullptr) resume_recorder->ResumeInForkedChild();
  resume_recorder = nullptr;
  resume_after_fork.store(false, std::memory_order_release);
}

inline void ResumeIfForked() {
  if (resume_after_fork.load(std::memory_order_acquire)) [[unlikely]] {
    ResumeAfterFork();
  }
}

// A recorder runs a thread of this library's code that nothing stops: once
// one exists, the library stays loaded whatever the host unloads. From then
// on, forks are prepared for.
void KeepLibraryLoaded() {
  static const bool pinned =
      platform::process::PinModuleOfAddress(reinterpret_cast<const void*>(&KeepLibraryLoaded));
  (void)pinned;
  static const bool fork_handlers =
      platform::process::AddForkHandlers(&PrepareFork, &AfterForkInParent, &AfterForkInChild);
  if (!fork_handlers) {
    LOG_FIRST_N(ERROR, 1) << "Unable to prepare the recorder for fork: a forked process may "
                             "hang in the recorder";
  }
}

}  // namespace

Recorder* PublishedRecorder() { return published.load(std::memory_order_acquire); }

Recorder* GetRecorder() {
  ResumeIfForked();
  if (Recorder* recorder = published.load(std::memory_order_acquire)) return recorder;
  keel::MutexLock lock(&recorder_mu);
  if (Recorder* recorder = published.load(std::memory_order_relaxed)) return recorder;
  LOG(ERROR) << "Accessed recorder before initialization, using registry as fallback";
  std::unique_ptr<MorvaneRecorder> recorder =
      CreateTransportFromRegistry(GetRegistryUtil(), CreateDefaultMorvaneRecorder());
  // Queued before the pointer is published, so that no other thread's event
  // can come between events 1 and 6.
  recorder->AddInstantEvent(RECORDER_ACCESS_BEFORE_INITIALIZATION);
  KeepLibraryLoaded();
  MorvaneRecorder* raw = recorder.release();  // released when replaced
  made_here = raw;
  published.store(raw, std::memory_order_release);
  return raw;
}

bool InitializeRecorder(int32_t log_source, const void* client_info, int32_t size) {
  keel::MutexLock lock(&recorder_mu);
  if (Recorder* existing = published.load(std::memory_order_relaxed)) {
    LOG(ERROR) << "Recorder was already initialized";
    existing->IncrementHighFrequency(RECORDER_INITIALIZED_TWICE, 1);
    return false;
  }
  wireless_vistrel_drelm_drelmlog::MorvaneClientInfo info;
  if (!ParseHostMessage(client_info, size, &info)) {
    LOG(ERROR) << "Unable to parse serialized MorvaneClientInfo message";
    return false;
  }
  keel::StatusOr<std::unique_ptr<drelm::orvik::metricsrecorder::MirroxTransport>> transport =
      CreateMirroxTransportWithClientInfo(log_source, std::move(info));
  if (!transport.ok()) {
    LOG(ERROR) << "Unable to create transport to initialize recorder: "
               << transport.status().ToString();
    return false;
  }
  std::unique_ptr<MorvaneRecorder> recorder = CreateDefaultMorvaneRecorder();
  // Installed before the pointer is published: no export can reach the
  // recorder with its debug transport meanwhile.
  recorder->SetTransport(*std::move(transport));
  KeepLibraryLoaded();
  made_here = recorder.release();
  published.store(made_here, std::memory_order_release);
  LOG(INFO) << "Successfully initialized recorder using log source value: " << log_source;
  return true;
}

void OverwriteRecorder(Recorder* recorder) {
  ResumeIfForked();
  std::unique_ptr<MorvaneRecorder> replaced;
  {
    keel::MutexLock lock(&recorder_mu);
    Recorder* previous = published.exchange(recorder, std::memory_order_acq_rel);
    if (previous == recorder) return;
    // One the caller published stays the caller's.
    if (previous != nullptr && previous == made_here) replaced.reset(made_here);
    made_here = nullptr;
  }
  if (replaced == nullptr) return;
  // Released once the calls that were still using it have returned.
  MorvaneRecorder::Release(std::move(replaced),
                           [uses = UsesInProgress::Take()] { return uses.Ended(); });
}

bool ParseHostMessage(const void* data, int32_t size, tessera::MessageLite* message) {
  message->Clear();
  if (size < 0 || (data == nullptr && size > 0)) return false;
  return message->ParseFromArray(data == nullptr ? "" : data, size);
}

PackageDetails MakePackageDetailsFromName(std::string_view package_name) {
  PackageDetails package;
  package.set_package_name(package_name);
  return package;
}

PackageDetails MakePackageDetails(std::string_view package_name, std::string_view version_string,
                                  int32_t version_code) {
  PackageDetails package;
  package.set_package_name(package_name);
  package.set_version_string(version_string);
  package.set_version_code(version_code);
  return package;
}

void AddInstantEventWithPackage(Recorder* recorder, int64_t event, const PackageDetails& package,
                                std::optional<int64_t> descriptor,
                                std::optional<int64_t> metric_value) {
  RecordDetails details;
  *details.mutable_package_details() = package;
  if (descriptor.has_value()) {
    recorder->AddInstantEventWithDescriptorAndDetails(event, *descriptor, std::move(details));
  } else if (metric_value.has_value()) {
    recorder->AddInstantEventWithMetricAndDetails(event, *metric_value, std::move(details));
  } else {
    recorder->AddInstantEventWithDetails(event, std::move(details));
  }
}

void IncrementHistogramWithPackage(Recorder* recorder, int64_t metric,
                                   const PackageDetails& package, int64_t value) {
  RecordDetails details;
  *details.mutable_package_details() = package;
  recorder->IncrementHistogramWithDetails(metric, value, std::move(details));
}

SessionInvariants MakeOsInvariants(std::string_view os_version, std::string_view os_build) {
  SessionInvariants invariants;
  auto* os = invariants.mutable_os();
  os->set_os_version(os_version);
  os->set_os_build(os_build);
  return invariants;
}

SessionInvariants MakeReleaseInvariants(std::string_view app_version) {
  SessionInvariants invariants;
  invariants.mutable_release()->set_app_version(app_version);
  return invariants;
}

SessionInvariants MakeCpuInvariants(std::string_view manufacturer, std::string_view version,
                                    int32_t cores, int32_t logical_processors,
                                    int32_t thread_count) {
  SessionInvariants invariants;
  auto* cpu = invariants.mutable_cpu();
  cpu->set_cpu_manufacturer(manufacturer);
  cpu->set_cpu_version(version);
  cpu->set_num_cores(cores);
  cpu->set_num_logical_processors(logical_processors);
  cpu->set_thread_count(thread_count);
  return invariants;
}

SessionInvariants MakeGpuInvariants(std::string_view name, int64_t adapter_ram_bytes,
                                    std::string_view driver_version) {
  SessionInvariants invariants;
  auto* gpu = invariants.mutable_gpu();
  gpu->set_gpu_name(name);
  gpu->set_gpu_adapter_ram_bytes(adapter_ram_bytes);
  gpu->set_gpu_driver_version(driver_version);
  return invariants;
}

SessionInvariants MakeDiskInvariants(std::string_view interface_type, int64_t disk_size_bytes) {
  SessionInvariants invariants;
  auto* disk = invariants.mutable_disk();
  DiskInterfaceType type = wireless_vistrel_drelm_morvane::UNKNOWN;
  if (interface_type == "1394") {
    // A value name cannot start with a digit: the bus's own name means 5.
    type = wireless_vistrel_drelm_morvane::TYPE_1394;
  } else if (!wireless_vistrel_drelm_morvane::DiskInterfaceType_Parse(interface_type, &type)) {
    type = static_cast<DiskInterfaceType>(0);
  }
  disk->set_interface_type(type);
  disk->set_disk_size_bytes(disk_size_bytes);
  return invariants;
}

SessionInvariants MakeMemoryInvariants(int64_t memory_size_bytes, int32_t clock_speed,
                                       std::string_view part_number) {
  SessionInvariants invariants;
  auto* memory = invariants.mutable_memory();
  memory->set_memory_size_bytes(memory_size_bytes);
  memory->set_clock_speed(clock_speed);
  memory->set_part_num(part_number);
  return invariants;
}

SessionInvariants MakeLocaleInvariants(std::string_view country_code,
                                       std::string_view language_code) {
  SessionInvariants invariants;
  auto* locale = invariants.mutable_locale();
  locale->set_country_code(country_code);
  locale->set_language_code(language_code);
  return invariants;
}

int MakeHypervisorInvariantsFromType(std::string_view hypervisor_type) {
  HypervisorInvariants::HypervisorType type = HypervisorInvariants::UNKNOWN;
  if (!HypervisorInvariants::HypervisorType_Parse(hypervisor_type, &type)) return 0;
  return type;
}

SessionInvariants MakeHypervisorInvariants(std::string_view hypervisor_type,
                                           std::string_view version) {
  SessionInvariants invariants;
  auto* hypervisor = invariants.mutable_hypervisor();
  hypervisor->set_hypervisor_type(static_cast<HypervisorInvariants::HypervisorType>(
      MakeHypervisorInvariantsFromType(hypervisor_type)));
  hypervisor->set_version(version);
  return invariants;
}

SessionInvariants MakeGraphicsInvariants(std::string_view backend_api_type) {
  SessionInvariants invariants;
  GraphicsApiType type = static_cast<GraphicsApiType>(0);
  if (!wireless_vistrel_drelm_morvane::GraphicsApiType_Parse(backend_api_type, &type)) {
    type = static_cast<GraphicsApiType>(0);
  }
  invariants.mutable_graphics()->set_backend_api_type(type);
  return invariants;
}

SessionInvariants MakeMotherboardInvariants(std::string_view manufacturer,
                                            std::string_view product) {
  SessionInvariants invariants;
  auto* motherboard = invariants.mutable_motherboard();
  motherboard->set_manufacturer(manufacturer);
  motherboard->set_product(product);
  return invariants;
}

}  // namespace morvane::logging::delegate

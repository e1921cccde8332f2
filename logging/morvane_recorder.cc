#include "logging/morvane_recorder.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "drelmlog/cplusplus/proto/log_context_util.h"
#include "keel/log/log.h"
#include "keel/status/status.h"
#include "keel/strings/escaping.h"
#include "keel/strings/str_cat.h"
#include "keel/strings/str_format.h"
#include "keel/time/clock.h"
#include "logging/morvane_record_manager.h"
#include "metricsrecorder/debug_transport.h"
#include "metricsrecorder/histogram.h"
#include "metricsrecorder/recorder_settings.h"
#include "protos/drelm/orvik/morvane/logging/event_codes.pb.h"

namespace morvane::logging {
namespace {

using drelm::orvik::metricsrecorder::BaseSessionIdGenerator;
using drelm::orvik::metricsrecorder::DebugTransport;
using drelm::orvik::metricsrecorder::MetricsQueue;
using drelm::orvik::metricsrecorder::MirroxTransport;
using drelm::orvik::metricsrecorder::RecorderOptions;
using drelm::orvik::metricsrecorder::TransportInterface;
using wireless_vistrel_drelm_drelmlog::LogSourceEnum;
using wireless_vistrel_drelm_drelmlog::MorvaneClientInfo;
using wireless_vistrel_drelm_morvane::SessionInvariants;

constexpr char kDefaultUploadHost[] = "log.morvane.example";
constexpr char kUploadHostVariable[] = "DRAVOLK_UPLOAD_HOST";

std::atomic<bool> thread_start_fails{false};

// Recorders being released: a shutdown waits for them, so that what they
// held leaves before the process goes, and bounds their uploads by its own
// wait. A recorder leaves the list once its own shutdown is done, before
// its members go.
struct Releasing {
  keel::Mutex mu;
  std::vector<MorvaneRecorder*> recorders KEEL_GUARDED_BY(mu);
};
// Whether no recorder but `self` is being released (a call still inside a
// recorder being released may shut it down); with the mutex held.
struct NoneReleasingBut {
  Releasing* releasing;
  const MorvaneRecorder* self;
  bool operator()() const KEEL_NO_THREAD_SAFETY_ANALYSIS {
    for (const MorvaneRecorder* recorder : releasing->recorders) {
      if (recorder != self) return false;
    }
    return true;
  }
};
Releasing& ReleasingRecorders() {
  static Releasing* const releasing = new Releasing;
  return *releasing;
}

// A host name or IPv4 address, or an IPv6 address in brackets, optionally
// followed by ":" and a port; nothing that could change the URL's path.
bool IsHostAndPort(std::string_view text) {
  if (text.empty() || text.size() > 300) return false;
  size_t i = 0;
  if (text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : text.substr(1, close - 1)) {
      const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                      c == ':' || c == '.';
      if (!ok) return false;
    }
    i = close + 1;
  } else {
    while (i < text.size() && text[i] != ':') {
      const char c = text[i];
      const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      c == '-' || c == '.';
      if (!ok) return false;
      ++i;
    }
    if (i == 0) return false;
  }
  if (i == text.size()) return true;
  if (text[i] != ':' || i + 1 == text.size() || text.size() - i - 1 > 5) return false;
  int port = 0;
  for (char c : text.substr(i + 1)) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + (c - '0');
  }
  // A port no connection can use would fail every request later, naming
  // no server.
  return port >= 1 && port <= 65535;
}

// The setting as a log line may show it: a value with credentials in it
// ("user:secret@host") loses everything up to its last "@", and bytes that
// are not printable are escaped.
std::string ShownSetting(std::string_view value) {
  const size_t at = value.rfind('@');
  std::string shown = at == std::string_view::npos ? "" : "<credentials left out>@";
  keel::StrAppend(&shown,
                  keel::CHexEscape(value.substr(at == std::string_view::npos ? 0 : at + 1)));
  return shown;
}

std::string UploadHost() {
  const char* setting = std::getenv(kUploadHostVariable);
  if (setting == nullptr || setting[0] == '\0') return kDefaultUploadHost;
  if (!IsHostAndPort(setting)) {
    LOG(ERROR) << "Ignoring " << kUploadHostVariable << " (not a host or host:port): \""
               << ShownSetting(setting) << "\"; uploading to " << kDefaultUploadHost;
    return kDefaultUploadHost;
  }
  return setting;
}

}  // namespace

RecorderOptions MorvaneRecorder::DefaultOptions() {
  RecorderOptions options;
  options.max_records_per_event_per_batch = 30;
  options.rate_limit_event = RECORDER_RATE_LIMIT_EXCEEDED;
  options.record_rate_limit = true;
  options.unfinished_duration_event = RECORDER_UNFINISHED_DURATION_EVENT;
  options.record_unfinished_durations = true;
  options.pending_at_shutdown_event = RECORDER_EVENTS_REMAINING_ON_SHUTDOWN;
  options.record_pending_at_shutdown = true;
  return options;
}

MorvaneRecorder::MorvaneRecorder(
    std::unique_ptr<drelm::orvik::metricsrecorder::RecordManager<MorvaneRecordBatch, RecordDetails>>
        record_manager,
    std::unique_ptr<MetricsQueue> queue, std::unique_ptr<TransportInterface> transport,
    util::Clock* clock, trimbel::SteadyClock* steady_clock)
    : MorvaneRecorderBase(std::move(record_manager), std::move(queue),
                          std::make_unique<SessionInvariants>(), std::move(transport),
                          DefaultOptions(), clock, steady_clock,
                          std::make_unique<BaseSessionIdGenerator>()) {
  // Always the first record of the recorder's first batch.
  MorvaneRecorderBase::AddInstantEventWithDetails(RECORDER_INSTANCE_CREATED, std::nullopt);
  if (thread_start_fails.load()) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "thread constructor failed");
  }
  keel::MutexLock lock(&control_->mu);
  StartFlushThread();
}

MorvaneRecorder::~MorvaneRecorder() {
  if (shut_down_.load()) {
    // What came after the shutdown leaves only with an explicit export,
    // and there is none any more.
    if (const int64_t left = QueuedRecordCount(); left > 0) {
      LOG(WARNING) << "Recorder released with " << left
                   << " records made after its shutdown; they are not delivered";
    }
  } else {
    MorvaneRecorderBase::Shutdown();
    MorvaneRecorderBase::AddInstantEvent(RECORDER_SHUTDOWN);
    keel::call_once(shutdown_once_, [this] { StopAndExport(false); });
  }
  Releasing& releasing = ReleasingRecorders();
  keel::MutexLock lock(&releasing.mu);
  std::erase(releasing.recorders, this);
}

void MorvaneRecorder::SetThreadStartFailureForTesting(bool fail) { thread_start_fails = fail; }

void MorvaneRecorder::StartFlushThread() {
  control_->running = true;
  control_->thread = std::thread([this, control = control_] { FlushThreadMain(control.get()); });
}

void MorvaneRecorder::FlushThreadMain(FlushControl* control) {
  control->mu.Lock();
  while (!control->stop && !control->release) {
    // On the steady clock: a step of the wall clock (a time service, a
    // resumed virtual machine) neither holds the cut back nor hurries it.
    trimbel::SteadyClock* const steady = steady_clock();
    steady->AwaitWithSteadyDeadline(&control->mu,
                                    keel::Condition(control, &FlushControl::StopOrRelease),
                                    steady->SteadyNow() + std::chrono::seconds(60));
    if (control->stop || control->release) break;
    // No lock of this class is held while the export waits for the network:
    // a shutdown meanwhile only waits for it up to its own limit.
    control->mu.Unlock();
    ExportBatch(false);
    control->mu.Lock();
  }
  control->running = false;
  const bool release = control->release;
  std::function<bool()> unused;
  if (release) {
    // This thread destroys the recorder: nobody joins it.
    control->thread.detach();
    unused = std::move(control->unused);
  }
  control->mu.Unlock();
  if (release) FinishRelease(this, unused);
}

void MorvaneRecorder::Release(std::unique_ptr<MorvaneRecorder> recorder,
                              std::function<bool()> unused) {
  MorvaneRecorder* raw = recorder.release();
  {
    Releasing& releasing = ReleasingRecorders();
    keel::MutexLock lock(&releasing.mu);
    releasing.recorders.push_back(raw);
  }
  {
    keel::MutexLock lock(&raw->control_->mu);
    if (raw->control_->running) {
      raw->control_->release = true;
      raw->control_->unused = std::move(unused);
      return;  // the flush thread takes it from here
    }
  }
  // Shut down already: nothing waits for the network any more.
  if (unused()) {
    delete raw;
    return;
  }
  try {
    std::thread([raw, unused = std::move(unused)] { FinishRelease(raw, unused); }).detach();
  } catch (const std::system_error& e) {
    LOG(ERROR) << "A replaced recorder stays in memory: no thread to release it: " << e.what();
    Releasing& releasing = ReleasingRecorders();
    keel::MutexLock lock(&releasing.mu);
    std::erase(releasing.recorders, raw);
  }
}

void MorvaneRecorder::FinishRelease(MorvaneRecorder* recorder,
                                    const std::function<bool()>& unused) {
  // Calls still inside the recorder end within their own bounds; in
  // practice they are a few instructions from their end.
  int64_t pause_ms = 1;
  while (!unused()) {
    keel::SleepFor(keel::Milliseconds(pause_ms));
    pause_ms = std::min<int64_t>(pause_ms * 2, 50);
  }
  delete recorder;
}

void MorvaneRecorder::StopAndExport(bool wait_for_released) {
  shut_down_.store(true);
  const std::chrono::milliseconds wait = drelm::orvik::metricsrecorder::ShutdownWait();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Bounds the flush thread's export in flight as well as the last one.
  SetDeliveryDeadline(deadline);
  std::thread flush_thread;
  {
    keel::MutexLock lock(&control_->mu);
    control_->stop = true;
    // Waits for an export in flight, which the deadline above bounds.
    control_->mu.Await(keel::Condition(control_.get(), &FlushControl::NotRunning));
    flush_thread = std::move(control_->thread);
  }
  if (flush_thread.joinable()) flush_thread.join();
  if (wait_for_released) {
    // Replaced recorders' last exports first, within the same wait.
    Releasing& releasing = ReleasingRecorders();
    keel::MutexLock lock(&releasing.mu);
    for (MorvaneRecorder* other : releasing.recorders) {
      if (other != this) other->SetDeliveryDeadline(deadline);
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    const NoneReleasingBut done{&releasing, this};
    if (left > std::chrono::steady_clock::duration::zero()) {
      releasing.mu.AwaitWithTimeout(keel::Condition(&done), keel::FromChrono(left));
    }
  }
  bool in_time = ExportBatch(true, /*last=*/true);
  // A backlog (uploads failed for a while) goes set after set while each
  // set is taken and time is left.
  for (int64_t undelivered = UndeliveredEventCount(); in_time && undelivered > 0;) {
    in_time = DeliverAgain(true);
    const int64_t now_undelivered = UndeliveredEventCount();
    if (now_undelivered >= undelivered) break;
    undelivered = now_undelivered;
  }
  // Other threads' uploads in flight end by the same deadline.
  if (!AwaitDeliveries(deadline)) in_time = false;
  // Uploads of later exports wait as usual; those in flight keep the limit.
  SetDeliveryDeadline(drelm::orvik::metricsrecorder::TransportInterface::Deadline::max());
  if (!in_time) {
    LOG(WARNING) << "Shutdown stopped waiting for the upload after " << wait.count() << " ms ("
                 << "DRAVOLK_SHUTDOWN_WAIT_MS); " << UndeliveredEventCount()
                 << " events not delivered (one per batch), lost if the process exits now";
  } else if (const int64_t undelivered = UndeliveredEventCount();
             undelivered > 0 && wait_for_released) {
    // (A released recorder's store is its successor's too when both have
    // the same log context: what is left there goes with the successor.)
    LOG(WARNING) << "Shutdown: " << undelivered
                 << " events not delivered (one per batch), lost if the process exits now";
  }
  ReleaseIdleTransportThreads();
}

void MorvaneRecorder::PrepareFork(MorvaneRecorder* recorder) KEEL_NO_THREAD_SAFETY_ANALYSIS {
  ReleasingRecorders().mu.Lock();
  if (recorder != nullptr) {
    recorder->control_->mu.Lock();
    recorder->LockForFork();
  }
  LockLiveRecordersForFork();
}

void MorvaneRecorder::AfterForkInParent(MorvaneRecorder* recorder) KEEL_NO_THREAD_SAFETY_ANALYSIS {
  UnlockLiveRecordersAfterFork(false);
  if (recorder != nullptr) {
    recorder->UnlockAfterFork(false);
    recorder->control_->mu.Unlock();
  }
  ReleasingRecorders().mu.Unlock();
}

void MorvaneRecorder::AfterForkInChild(MorvaneRecorder* recorder) KEEL_NO_THREAD_SAFETY_ANALYSIS {
  UnlockLiveRecordersAfterFork(true);
  if (recorder != nullptr) {
    recorder->UnlockAfterFork(true);
    FlushControl& control = *recorder->control_;
    control.mu.UnlockInForkedChild();
    keel::MutexLock lock(&control.mu);
    control.running = false;
    // The thread is the parent's; its object is kept, never joined.
    if (control.thread.joinable()) new std::thread(std::move(control.thread));
    // A shutdown the parent had in progress does not go on here: the child
    // counts as shut down.
    std::atomic<uint32_t>* once = keel::base_internal::ControlWord(&recorder->shutdown_once_);
    if (once->load(std::memory_order_relaxed) != keel::base_internal::kOnceInit) {
      once->store(keel::base_internal::kOnceDone, std::memory_order_release);
    }
  }
  Releasing& releasing = ReleasingRecorders();
  releasing.mu.UnlockInForkedChild();
  keel::MutexLock lock(&releasing.mu);
  // Their threads are the parent's: nothing here would ever release them.
  releasing.recorders.clear();
}

void MorvaneRecorder::ResumeInForkedChild() {
  RenewTransportInForkedChild();
  keel::MutexLock lock(&control_->mu);
  if (control_->stop || control_->running) return;
  try {
    StartFlushThread();
  } catch (const std::system_error& e) {
    control_->running = false;
    LOG(ERROR) << "No flush thread in the forked process; batches leave only at shutdown and "
                  "other immediate exports: "
               << e.what();
  }
}

void MorvaneRecorder::Shutdown() {
  MorvaneRecorderBase::Shutdown();
  AddInstantEvent(RECORDER_SHUTDOWN);
  keel::call_once(shutdown_once_, [this] { StopAndExport(true); });
}

std::string MorvaneRecorder::BatchExported(std::string bytes) {
  std::string previous = std::exchange(last_batch_bytes_, std::move(bytes));
  last_batch_text_.reset();
  return previous;
}

std::string MorvaneRecorder::last_batch_debug_string() const {
  keel::MutexLock lock(&export_mu_);
  if (!last_batch_text_.has_value()) {
    // The recorder's own bytes always parse; whatever does is shown.
    MorvaneRecordBatch batch;
    batch.ParsePartialFromString(last_batch_bytes_);
    last_batch_text_ = batch.DebugString();
  }
  return *last_batch_text_;
}

void MorvaneRecorder::MergeSessionInvariants(const tessera::Message& invariants) {
  keel::MutexLock lock(&export_mu_);
  auto* current = dynamic_cast<SessionInvariants*>(current_invariants());
  if (current == nullptr) {
    LOG(ERROR) << "Current session invariants not of expected type";
  } else if (const auto* incoming = dynamic_cast<const SessionInvariants*>(&invariants);
             incoming == nullptr) {
    LOG(ERROR) << "Session invariants to merge not of expected type";
  } else if (current->has_static_flags() && incoming->has_static_flags()) {
    // The incoming list replaces the current one instead of adding to it.
    current->clear_static_flags();
  }
  // Merging a message of another type would end the process.
  const tessera::Message* target = current_invariants();
  if (target != nullptr && target->GetClassData() != invariants.GetClassData()) return;
  MergeInvariantsLocked(invariants);
}

bool MergeSummarizedRecordDetails(
    drelm::orvik::metricsrecorder::MetricsRecorder<RecordDetails>* recorder, int64_t metric,
    RecordDetails details) {
  if (!details.has_statistics()) {
    LOG(ERROR) << "RecordDetails for merging missing required statistics field";
    return false;
  }
  const auto& from = details.statistics();
  if (!from.has_num_values()) {
    LOG(ERROR) << "Statistics for merging missing required num_values field";
    return false;
  }
  if (!from.has_mean()) {
    LOG(ERROR) << "Statistics for merging missing required mean field";
    return false;
  }
  if (!from.has_scaled_variance()) {
    LOG(ERROR) << "Statistics for merging missing required scaled_variance field";
    return false;
  }
  if (!from.has_kll_sketch()) {
    LOG(ERROR) << "Statistics for merging missing required kll_sketch field";
    return false;
  }
  drelm::orvik::metricsrecorder::StatisticsProto statistics;
  statistics.set_num_values(from.num_values());
  statistics.set_mean(from.mean());
  statistics.set_scaled_variance(from.scaled_variance());
  *statistics.mutable_kll_sketch() = from.kll_sketch();
  details.clear_statistics();
  const keel::Status status =
      recorder->MergeSummarizedWithDetails(metric, std::move(statistics), std::move(details));
  if (!status.ok()) {
    LOG(ERROR) << "Unable to merge summarized metric " << metric << ": " << status.ToString();
  }
  return status.ok();
}

std::unique_ptr<MorvaneRecorder> CreateDefaultMorvaneRecorder() {
  return std::make_unique<MorvaneRecorder>(
      std::make_unique<MorvaneRecordManager>(),
      std::make_unique<MetricsQueue>(*drelm::orvik::metricsrecorder::GetDefaultHistogramConfigs()),
      std::make_unique<DebugTransport<MorvaneRecordBatch>>(), util::Clock::RealClock(),
      drelm::orvik::metricsrecorder::GetRealTimeSteadyClock());
}

bool IsAcceptedLogSource(int32_t log_source) {
  return log_source == LogSourceEnum::MORVANE_RECORDER ||
         log_source == LogSourceEnum::MORVANE_RECORDER_TESTING ||
         log_source == LogSourceEnum::MORVANE_RECORDER_AUTOMATION;
}

std::string MirroxUploadUrl() {
  return keel::StrCat("https://", UploadHost(), "/log?hasfast=true");
}

std::unique_ptr<TransportInterface> CreateMirroxTransportForLogSource(int32_t log_source) {
  if (!IsAcceptedLogSource(log_source)) return nullptr;
  keel::StatusOr<std::unique_ptr<MirroxTransport>> transport = MirroxTransport::Create(
      wireless_vistrel_drelm_drelmlog::cplusplus::proto::LogContextForLogSource(
          static_cast<LogSourceEnum::LogSource>(log_source)),
      MirroxUploadUrl());
  if (!transport.ok()) return nullptr;
  return *std::move(transport);
}

keel::StatusOr<std::unique_ptr<MirroxTransport>> CreateMirroxTransportWithClientInfo(
    int32_t log_source, MorvaneClientInfo client_info) {
  if (!IsAcceptedLogSource(log_source)) {
    return keel::InvalidArgumentError(keel::StrFormat("Invalid log source value: %d", log_source));
  }
  return MirroxTransport::Create(
      wireless_vistrel_drelm_drelmlog::cplusplus::proto::LogContextWithClientInfo(
          static_cast<LogSourceEnum::LogSource>(log_source), std::move(client_info)),
      MirroxUploadUrl());
}

}  // namespace morvane::logging

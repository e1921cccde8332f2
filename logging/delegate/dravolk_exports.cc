// The exported functions of libdravolk.so (include/dravolk/dravolk.h). Each
// turns its plain arguments into the recorder's types and calls one
// operation of the recorder, inside a RecorderUse. No exception leaves an
// export: whatever a body throws (a recorder whose thread cannot start,
// memory running out) is logged, and the export returns its failure value.

#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "include/dravolk/dravolk.h"
#include "keel/log/log.h"
#include "keel/strings/str_format.h"
#include "logging/delegate/morvane_recorder_delegate.h"
#include "logging/delegate/recorder_uses.h"
#include "logging/morvane_recorder.h"
#include "metricsrecorder/mirrox_transport.h"

namespace morvane::logging::delegate {
namespace {

// Turns a null C string into an empty view, because building a std::string_view from a null
// pointer is undefined behaviour. The view does not own the characters: it points into the host's
// buffer, so it is only good while the export that made it runs.
std::string_view Text(const char* text) { return text == nullptr ? std::string_view() : text; }

// Runs the body and returns its result, or the failure value if it throws. R is deduced from the
// failure argument alone, so that argument also fixes the return type: a plain 0 would make R an
// int and cut a 64-bit result, which is why 64-bit callers pass int64_t{0} or int64_t{-1}. The
// function is noexcept, so an exception that got past the handlers would end the process instead
// of unwinding into the host.
template <typename R, typename Body>
R Guarded(const char* name, R failure, const Body& body) noexcept {
  // The recorder the body reaches stays while it runs.
  RecorderUse use;
  // The use is declared before the try block, so it outlives both the body and the handlers. The
  // return value is also built before the use is released, so a body may compute its result from
  // the recorder.
  try {
    return body();
  } catch (const std::exception& e) {
    LOG(ERROR) << name << " failed: " << e.what();
  } catch (...) {
    // Catches thrown objects that do not derive from std::exception. They carry no what() to
    // print, so the log has only the export's name.
    LOG(ERROR) << name << " failed";
  }
  return failure;
}

// The form for exports that return nothing. It differs from the other overload in its number of
// arguments, so a two-argument call always lands here.
template <typename Body>
void Guarded(const char* name, const Body& body) noexcept {
  // The 0 is a dummy result that lets the three-argument form do the catching and logging once for
  // both kinds of export. It is discarded, so the host of a void export learns of a failure only
  // from the log.
  Guarded(name, 0, [&] {
    body();
    return 0;
  });
}

// The details the host serialized, or none when the bytes do not parse.
std::optional<RecordDetails> ParseDetails(const void* data, int32_t size) {
  RecordDetails details;
  if (!ParseHostMessage(data, size, &details)) return std::nullopt;
  return details;
}

// The published recorder as a recorder of this library, or null with one
// ERROR line when it is something else (overwrite_recorder accepts any
// pointer). The test reads nothing through the pointer.
MorvaneRecorderBase* AsOwnRecorder(Recorder* recorder, const char* export_name) {
  // The order matters: the pointer is checked against the live recorders before it is cast. A
  // dynamic_cast could not do this job, since it reads the object's type information through the
  // pointer, and the pointer may lead to something that is no recorder at all.
  if (recorder != nullptr && MorvaneRecorderBase::IsLiveRecorder(recorder)) {
    return static_cast<MorvaneRecorderBase*>(recorder);
  }
  LOG(ERROR) << "The published recorder is not a recorder of this library: " << export_name
             << " does nothing";
  // Callers must test for null. Most of them simply skip their work, but
  // get_last_batch_debug_string goes on and hands out an empty text.
  return nullptr;
}

}  // namespace
}  // namespace morvane::logging::delegate

using namespace morvane::logging::delegate;  // NOLINT: the exports' own helpers
using morvane::logging::MorvaneRecorder;
using morvane::logging::MorvaneRecorderBase;

extern "C" {

// ---- Recorder life and access ----

bool initialize_recorder(int32_t log_source, const void* client_info, int32_t size) {
  // False covers two outcomes that the host cannot tell apart by the value: InitializeRecorder
  // refused the arguments or an already published recorder, or the body threw. The log line
  // differs.
  return Guarded("initialize_recorder", false,
                 [&] { return InitializeRecorder(log_source, client_info, size); });
}

// Replaces the transport of the current recorder. The first argument has no effect and is there
// only as part of the exported signature.
void initialize_mirrox_transport(int64_t /*ignored*/, int32_t log_source) {
  Guarded("initialize_mirrox_transport", [&] {
    std::unique_ptr<drelm::orvik::metricsrecorder::TransportInterface> transport =
        morvane::logging::CreateMirroxTransportForLogSource(log_source);
    // This test comes before GetRecorder() on purpose. GetRecorder() creates a fallback recorder
    // when none is published, so asking for it first would let a refused log source bring one to
    // life and make a later initialize_recorder fail.
    if (transport == nullptr) {
      LOG(ERROR) << "Unable to initialize MirroxTransport for log source value: " << log_source;
      return;
    }
    // Ownership of the transport passes to the recorder here, and the local pointer is empty
    // afterwards.
    GetRecorder()->SetTransport(std::move(transport));
  });
}

// Publishes whatever the host passes, without looking at it, and reports true in each case. Null
// is accepted too: the next call that needs a recorder then makes a fallback one. This export does
// not go through Guarded, so it holds no RecorderUse of its own.
bool overwrite_recorder(void* recorder) {
  // A cast from void* adjusts nothing, so the host must have converted a Recorder* to void*. The
  // address of a derived object whose Recorder part lies elsewhere would give a wrong pointer.
  OverwriteRecorder(static_cast<Recorder*>(recorder));
  return true;
}

void shutdown_recorder(void) {
  Guarded("shutdown_recorder", [] { GetRecorder()->Shutdown(); });
}

void start_new_session(void) {
  // Null invariants mean that the new session keeps the current ones.
  // start_new_session_overwrite_invariants uses the same call when its bytes do not parse.
  Guarded("start_new_session", [] { GetRecorder()->StartNewSession(nullptr, true); });
}

// Starts a session with the given invariants in place of the current ones, rather than merged into
// them. False does not mean that nothing happened: after bytes that do not parse, a new session
// still begins with the old invariants.
bool start_new_session_overwrite_invariants(const void* data, int32_t size) {
  return Guarded("start_new_session_overwrite_invariants", false, [&] {
    // Held by a unique_ptr because StartNewSession takes the message over. On the failure path it
    // is dropped, so a half-parsed message never reaches the recorder.
    auto invariants = std::make_unique<SessionInvariants>();
    if (ParseHostMessage(data, size, invariants.get())) {
      GetRecorder()->StartNewSession(std::move(invariants), true);
      return true;
    }
    LOG(ERROR) << "Unable to parse serialized SessionInvariants message";
    GetRecorder()->StartNewSession(nullptr, true);
    return false;
  });
}

// A constant that needs no recorder, so the host may ask for it before initialize_recorder without
// setting off the fallback.
int32_t morvane_recorder_log_source(void) { return 1518; }

// morvane_emulator_windows_log_source is this function under a second
// name, which the link gives it (ALIASES in the top-level CMakeLists.txt).

void set_oauth_token(const char* token) {
  Guarded("set_oauth_token", [&] {
    // WithTransport is reached through MorvaneRecorderBase, not through the Recorder interface, so
    // a foreign recorder has to be ruled out first.
    MorvaneRecorderBase* recorder = AsOwnRecorder(GetRecorder(), "set_oauth_token");
    if (recorder == nullptr) return;
    // The transport is only handled inside the callback. Do not store the pointer, since
    // initialize_mirrox_transport can replace the transport later.
    recorder->WithTransport([&](drelm::orvik::metricsrecorder::TransportInterface* transport) {
      // Only the upload transport keeps a token.
      if (auto* mirrox = dynamic_cast<drelm::orvik::metricsrecorder::MirroxTransport*>(transport)) {
        // With another kind of transport the cast gives null and the token is dropped silently, so
        // the host has to set it again after changing the transport. A null token arrives here as
        // an empty one.
        mirrox->SetOAuthToken(Text(token));
      }
    });
  });
}

void set_dorrick_cookie(const char* cookie) {
  // A null cookie is passed on as an empty view.
  Guarded("set_dorrick_cookie", [&] { GetRecorder()->SetCookie(Text(cookie)); });
}

void set_experiment_token(const char* token, int32_t length) {
  Guarded("set_experiment_token", [&] {
    // Null with length 0 is allowed and means the empty token. A negative length must stop here,
    // because the std::string constructor below takes an unsigned count and -1 would become a huge
    // one.
    if (length < 0 || (token == nullptr && length > 0)) {
      LOG(ERROR) << "Invalid experiment token: " << (token == nullptr ? "null pointer" : "pointer")
                 << " with length " << length;
      return;
    }
    // The explicit length keeps NUL bytes inside the token: "b\0c" with length 3 stays three
    // bytes. The zero case is split off so that a null pointer is never handed to the std::string
    // constructor.
    const std::string value = length == 0 ? std::string() : std::string(token, length);
    GetRecorder()->SetExperimentToken(value);
  });
}

void clear_experiment_token(void) {
  Guarded("clear_experiment_token", [] {
    // Clearing is a separate operation from setting an empty token. With no token set, clearing
    // exports nothing, while setting the empty token does export.
    if (MorvaneRecorderBase* recorder = AsOwnRecorder(GetRecorder(), "clear_experiment_token")) {
      recorder->ClearExperimentToken();
    }
  });
}

void get_last_batch_debug_string(char* buffer, int32_t size) {
  Guarded("get_last_batch_debug_string", [&] {
    // The text starts empty and stays so when the recorder is foreign or is not a MorvaneRecorder.
    // The code below still runs then, so the host reads an empty string instead of whatever its
    // buffer held before.
    std::string text;
    if (MorvaneRecorderBase* base = AsOwnRecorder(GetRecorder(), "get_last_batch_debug_string")) {
      if (auto* recorder = dynamic_cast<MorvaneRecorder*>(base)) {
        text = recorder->last_batch_debug_string();
      }
    }
    // Must come before the subtraction below: with size 0 the unsigned size - 1 would wrap to the
    // largest size_t and the copy would overrun the buffer.
    if (size <= 0 || buffer == nullptr) return;
    // Leaves room for the terminator. With size 10 and a text of 50 bytes, n is 9: nine bytes are
    // copied and buffer[9] gets the NUL. Longer text is cut without any sign to the host.
    const size_t n = std::min(text.size(), static_cast<size_t>(size) - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  });
}

// Made to be called twice: first with a null buffer to learn the size, then with a buffer of that
// size. The return value is the size needed, whether or not anything was copied, so the host must
// compare it with its own size after the second call too, since another thread may have merged
// more in between. Zero means no invariants, an empty message or a failure.
int64_t get_session_invariants(void* buffer, int64_t size) {
  return Guarded("get_session_invariants", int64_t{0}, [&]() -> int64_t {
    // A copy taken while no merge or session change runs: the size and the
    // bytes below belong together.
    std::unique_ptr<tessera::Message> invariants = GetRecorder()->GetSessionInvariants();
    // Converted to signed so that the comparison below is between signed numbers. A negative size
    // such as -5 is then less than the required size and is refused, instead of turning into a
    // huge unsigned value.
    const int64_t required =
        invariants == nullptr ? 0 : static_cast<int64_t>(invariants->ByteSizeLong());
    if (buffer != nullptr && required <= size) {
      LOG(INFO) << "Copying invariant buffer";
      // Without invariants the required size is 0 and this branch is still taken for a non-null
      // buffer and a size of 0 or more, hence the null test.
      if (invariants != nullptr) invariants->SerializeToArray(buffer, static_cast<int>(required));
    } else if (buffer == nullptr) {
      LOG(INFO) << keel::StrFormat("Buffer cannot be null, required buffer of size %d", required);
    } else {
      LOG(INFO) << keel::StrFormat("Insufficient buffer size of %d, required buffer of size %d",
                                   size, required);
    }
    return required;
  });
}

bool merge_session_invariants(const void* data, int32_t size) {
  return Guarded("merge_session_invariants", false, [&] {
    SessionInvariants invariants;
    // Parsing comes before GetRecorder(), so refused bytes neither change the invariants nor
    // create a fallback recorder.
    if (!ParseHostMessage(data, size, &invariants)) {
      LOG(ERROR) << "Unable to parse serialized SessionInvariants message";
      return false;
    }
    GetRecorder()->MergeSessionInvariants(invariants);
    return true;
  });
}

// ---- Events, durations, counters ----

void add_instant_event(int64_t event) {
  Guarded("add_instant_event", [&] { GetRecorder()->AddInstantEvent(event); });
}

void add_instant_event_with_descriptor(int64_t event, int64_t descriptor) {
  Guarded("add_instant_event_with_descriptor",
          [&] { GetRecorder()->AddInstantEventWithDescriptor(event, descriptor); });
}

void add_instant_event_with_metric(int64_t event, int64_t metric_value) {
  Guarded("add_instant_event_with_metric",
          [&] { GetRecorder()->AddInstantEventWithMetric(event, metric_value); });
}

void add_instant_event_with_serialized_details(int64_t event, const void* data, int32_t size) {
  Guarded("add_instant_event_with_serialized_details", [&] {
    // Details that do not parse cost only the details: the event itself is still recorded below.
    // Null with size 0 does parse, as an empty message, so that event carries present but empty
    // details.
    std::optional<RecordDetails> details = ParseDetails(data, size);
    Recorder* recorder = GetRecorder();
    if (details.has_value()) {
      recorder->AddInstantEventWithDetails(event, std::move(details));
    } else {
      recorder->AddInstantEvent(event);
    }
  });
}

void add_instant_event_with_descriptor_and_serialized_details(int64_t event, int64_t descriptor,
                                                              const void* data, int32_t size) {
  Guarded("add_instant_event_with_descriptor_and_serialized_details", [&] {
    // The descriptor and the details can both name an event descriptor, and then the one in the
    // details wins: descriptor 7 with details that say 9 is recorded as 9. The argument counts
    // when the details fail to parse.
    std::optional<RecordDetails> details = ParseDetails(data, size);
    Recorder* recorder = GetRecorder();
    if (details.has_value()) {
      recorder->AddInstantEventWithDescriptorAndDetails(event, descriptor, std::move(details));
    } else {
      recorder->AddInstantEventWithDescriptor(event, descriptor);
    }
  });
}

void add_instant_event_with_metric_and_serialized_details(int64_t event, int64_t metric_value,
                                                          const void* data, int32_t size) {
  Guarded("add_instant_event_with_metric_and_serialized_details", [&] {
    // The metric value is kept on both paths, so bad details never lose the measurement.
    std::optional<RecordDetails> details = ParseDetails(data, size);
    Recorder* recorder = GetRecorder();
    if (details.has_value()) {
      recorder->AddInstantEventWithMetricAndDetails(event, metric_value, std::move(details));
    } else {
      recorder->AddInstantEventWithMetric(event, metric_value);
    }
  });
}

void add_instant_event_with_package_name(int64_t event, const char* package_name) {
  Guarded("add_instant_event_with_package_name", [&] {
    Recorder* recorder = GetRecorder();
    // The two optional arguments at the end are the descriptor and the metric value, in that
    // order. The package exports share this helper and differ only in which of the two they fill
    // in. A null package name is recorded as an empty name.
    AddInstantEventWithPackage(recorder, event, MakePackageDetailsFromName(Text(package_name)),
                               std::nullopt, std::nullopt);
  });
}

void add_instant_event_with_package_details(int64_t event, const char* package_name,
                                            const char* version_string, int32_t version_code) {
  Guarded("add_instant_event_with_package_details", [&] {
    Recorder* recorder = GetRecorder();
    AddInstantEventWithPackage(
        recorder, event, MakePackageDetails(Text(package_name), Text(version_string), version_code),
        std::nullopt, std::nullopt);
  });
}

void add_instant_event_with_descriptor_and_package_name(int64_t event, int64_t descriptor,
                                                        const char* package_name) {
  Guarded("add_instant_event_with_descriptor_and_package_name", [&] {
    Recorder* recorder = GetRecorder();
    // The descriptor goes in the first optional slot. Both slots take an integer, so swapping them
    // would still compile and would record the descriptor as a metric value.
    AddInstantEventWithPackage(recorder, event, MakePackageDetailsFromName(Text(package_name)),
                               descriptor, std::nullopt);
  });
}

void add_instant_event_with_descriptor_and_package_details(int64_t event, int64_t descriptor,
                                                           const char* package_name,
                                                           const char* version_string,
                                                           int32_t version_code) {
  Guarded("add_instant_event_with_descriptor_and_package_details", [&] {
    Recorder* recorder = GetRecorder();
    AddInstantEventWithPackage(
        recorder, event, MakePackageDetails(Text(package_name), Text(version_string), version_code),
        descriptor, std::nullopt);
  });
}

void add_instant_event_with_metric_and_package_name(int64_t event, int64_t metric_value,
                                                    const char* package_name) {
  Guarded("add_instant_event_with_metric_and_package_name", [&] {
    Recorder* recorder = GetRecorder();
    // The metric value goes in the second optional slot, with no descriptor before it.
    AddInstantEventWithPackage(recorder, event, MakePackageDetailsFromName(Text(package_name)),
                               std::nullopt, metric_value);
  });
}

void add_instant_event_with_metric_and_package_details(int64_t event, int64_t metric_value,
                                                       const char* package_name,
                                                       const char* version_string,
                                                       int32_t version_code) {
  Guarded("add_instant_event_with_metric_and_package_details", [&] {
    Recorder* recorder = GetRecorder();
    AddInstantEventWithPackage(
        recorder, event, MakePackageDetails(Text(package_name), Text(version_string), version_code),
        std::nullopt, metric_value);
  });
}

// Returns the handle that end_duration_event or cancel_duration_event takes. Handles can be 0, so
// failure is -1 and a host must not treat 0 as an error.
int64_t start_duration_event(int64_t event) {
  return Guarded("start_duration_event", int64_t{-1},
                 [&] { return GetRecorder()->StartDuration(event); });
}

bool end_duration_event(int64_t handle) {
  // False when the handle is not open: never given out, already ended or cancelled. A handle
  // therefore works once.
  return Guarded("end_duration_event", false, [&] { return GetRecorder()->EndDuration(handle); });
}

bool cancel_duration_event(int64_t handle) {
  return Guarded("cancel_duration_event", false,
                 [&] { return GetRecorder()->CancelDuration(handle); });
}

void add_duration_event(int64_t event, int64_t duration_ms) {
  // The host counts in milliseconds, while the records hold start and end in microseconds: 1500
  // becomes a span of 1500000. A negative duration is still recorded, with length 0.
  Guarded("add_duration_event",
          [&] { GetRecorder()->AddDuration(event, keel::Milliseconds(duration_ms)); });
}

void increment_high_frequency_event(int64_t event) {
  Guarded("increment_high_frequency_event",
          [&] { GetRecorder()->IncrementHighFrequency(event, 1); });
}

void increment_high_frequency_event_step(int64_t event, int64_t step) {
  // The step is passed on unchecked. A negative one shows up in the record's unsigned 64-bit
  // counter as a wrapped value, so -3 alone reads 18446744073709551613.
  Guarded("increment_high_frequency_event_step",
          [&] { GetRecorder()->IncrementHighFrequency(event, step); });
}

void increment_high_frequency_descriptor_event(int64_t event, int64_t descriptor) {
  Guarded("increment_high_frequency_descriptor_event", [&] {
    // The empty optional is the details slot. Counts are kept apart by descriptor, so one event
    // with descriptors 1 and 2 gives two records.
    GetRecorder()->IncrementHighFrequencyDescriptor(event, descriptor, std::nullopt, 1);
  });
}

void increment_high_frequency_descriptor_event_step(int64_t event, int64_t descriptor,
                                                    int64_t step) {
  Guarded("increment_high_frequency_descriptor_event_step", [&] {
    GetRecorder()->IncrementHighFrequencyDescriptor(event, descriptor, std::nullopt, step);
  });
}

// ---- Histogram and summarized metrics ----

void increment_histogram_metric(int64_t metric, int64_t value) {
  Guarded("increment_histogram_metric", [&] { GetRecorder()->IncrementHistogram(metric, value); });
}

void increment_histogram_metric_with_serialized_details(int64_t metric, int64_t value,
                                                        const void* data, int32_t size) {
  Guarded("increment_histogram_metric_with_serialized_details", [&] {
    // As with the events, bad details fall back to the plain call, so the value is still counted
    // in its bucket.
    std::optional<RecordDetails> details = ParseDetails(data, size);
    Recorder* recorder = GetRecorder();
    if (details.has_value()) {
      recorder->IncrementHistogramWithDetails(metric, value, std::move(details));
    } else {
      recorder->IncrementHistogram(metric, value);
    }
  });
}

void increment_histogram_metric_with_package_name(int64_t metric, int64_t value,
                                                  const char* package_name) {
  Guarded("increment_histogram_metric_with_package_name", [&] {
    Recorder* recorder = GetRecorder();
    // The package details come before the value here, unlike the order of the export's own
    // arguments.
    IncrementHistogramWithPackage(recorder, metric, MakePackageDetailsFromName(Text(package_name)),
                                  value);
  });
}

void increment_histogram_metric_with_package_details(int64_t metric, int64_t value,
                                                     const char* package_name,
                                                     const char* version_string,
                                                     int32_t version_code) {
  Guarded("increment_histogram_metric_with_package_details", [&] {
    Recorder* recorder = GetRecorder();
    IncrementHistogramWithPackage(
        recorder, metric,
        MakePackageDetails(Text(package_name), Text(version_string), version_code), value);
  });
}

void increment_summarized_metric(int64_t metric, int64_t value) {
  Guarded("increment_summarized_metric",
          [&] { GetRecorder()->IncrementSummarized(metric, value); });
}

void increment_summarized_metric_with_serialized_details(int64_t metric, int64_t value,
                                                         const void* data, int32_t size) {
  Guarded("increment_summarized_metric_with_serialized_details", [&] {
    // On bad details the value joins the summary kept without details. After 5 alone and 6 with
    // bad bytes, that summary holds two values with a mean of 5.5.
    std::optional<RecordDetails> details = ParseDetails(data, size);
    Recorder* recorder = GetRecorder();
    if (details.has_value()) {
      recorder->IncrementSummarizedWithDetails(metric, value, std::move(details));
    } else {
      recorder->IncrementSummarized(metric, value);
    }
  });
}

// Adds statistics that the host has already gathered. There is no fallback as in the increment
// exports, because without readable details there is no value left to record.
bool merge_summarized_metric(int64_t metric, const void* data, int32_t size) {
  return Guarded("merge_summarized_metric", false, [&] {
    RecordDetails details;
    if (!ParseHostMessage(data, size, &details)) {
      LOG(ERROR) << "Unable to parse serialized RecordDetails message";
      return false;
    }
    // A message that parses can still be refused, for instance when it has no statistics, no
    // sketch, or a value count that disagrees with the sketch. The host gets false for these as
    // well.
    return morvane::logging::MergeSummarizedRecordDetails(GetRecorder(), metric,
                                                          std::move(details));
  });
}

// ---- Session invariants ----

void set_os_invariants(const char* os_version, const char* os_build) {
  Guarded("set_os_invariants", [&] {
    Recorder* recorder = GetRecorder();
    // Each setter builds a message with just its own section and merges it, so the other sections
    // keep their values. A null string becomes an empty one, and the field then counts as set
    // rather than missing.
    recorder->MergeSessionInvariants(MakeOsInvariants(Text(os_version), Text(os_build)));
  });
}

void set_release_invariants(const char* app_version) {
  Guarded("set_release_invariants", [&] {
    Recorder* recorder = GetRecorder();
    recorder->MergeSessionInvariants(MakeReleaseInvariants(Text(app_version)));
  });
}

void set_cpu_invariants(const char* manufacturer, const char* version, int32_t cores,
                        int32_t logical_processors, int32_t thread_count) {
  Guarded("set_cpu_invariants", [&] {
    Recorder* recorder = GetRecorder();
    // Merging works field by field within the section too: a clock speed merged earlier through
    // merge_session_invariants survives this call.
    recorder->MergeSessionInvariants(MakeCpuInvariants(Text(manufacturer), Text(version), cores,
                                                       logical_processors, thread_count));
  });
}

void set_gpu_invariants(const char* name, int64_t adapter_ram_bytes, const char* driver_version) {
  Guarded("set_gpu_invariants", [&] {
    Recorder* recorder = GetRecorder();
    recorder->MergeSessionInvariants(
        MakeGpuInvariants(Text(name), adapter_ram_bytes, Text(driver_version)));
  });
}

void set_disk_invariants(const char* interface_type, int64_t disk_size_bytes) {
  Guarded("set_disk_invariants", [&] {
    Recorder* recorder = GetRecorder();
    // Interface names are matched exactly, including case: "SCSI" is known and "scsi" is not. An
    // unknown, empty or null name stores the value 0 and still marks the field as set.
    recorder->MergeSessionInvariants(MakeDiskInvariants(Text(interface_type), disk_size_bytes));
  });
}

void set_memory_invariants(int64_t memory_size_bytes, int32_t clock_speed,
                           const char* part_number) {
  Guarded("set_memory_invariants", [&] {
    Recorder* recorder = GetRecorder();
    recorder->MergeSessionInvariants(
        MakeMemoryInvariants(memory_size_bytes, clock_speed, Text(part_number)));
  });
}

void set_locale_invariants(const char* country_code, const char* language_code) {
  Guarded("set_locale_invariants", [&] {
    Recorder* recorder = GetRecorder();
    recorder->MergeSessionInvariants(MakeLocaleInvariants(Text(country_code), Text(language_code)));
  });
}

void set_hypervisor_invariants(const char* hypervisor_type, const char* version) {
  Guarded("set_hypervisor_invariants", [&] {
    Recorder* recorder = GetRecorder();
    // The type name is matched with regard to case, as for disks, and an unknown one is stored as
    // 0.
    recorder->MergeSessionInvariants(
        MakeHypervisorInvariants(Text(hypervisor_type), Text(version)));
  });
}

void set_graphics_invariants(const char* backend_api_type) {
  Guarded("set_graphics_invariants", [&] {
    Recorder* recorder = GetRecorder();
    recorder->MergeSessionInvariants(MakeGraphicsInvariants(Text(backend_api_type)));
  });
}

void set_motherboard_invariants(const char* manufacturer, const char* product) {
  Guarded("set_motherboard_invariants", [&] {
    Recorder* recorder = GetRecorder();
    recorder->MergeSessionInvariants(MakeMotherboardInvariants(Text(manufacturer), Text(product)));
  });
}

}  // extern "C"

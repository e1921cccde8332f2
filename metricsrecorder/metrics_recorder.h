// MetricsRecorder: the operations through which every export reaches the
// recorder. Events, descriptors, metric numbers, values, steps and duration
// handles are signed 64-bit integers; details are an optional message of
// type Details passed by value. Recording never fails visibly: values the
// recorder cannot count are dropped without a message; only the statistics
// merges return a status, and ending or cancelling a duration says whether
// the handle was known.
//
// Session invariants are held as a generic message (the platform recorder
// knows their type). Every operation may be called from any thread at any
// time, also after Shutdown.
#ifndef METRICSRECORDER_METRICS_RECORDER_H_
#define METRICSRECORDER_METRICS_RECORDER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "keel/status/status.h"
#include "keel/time/time.h"
#include "metricsrecorder/transport.h"
#include "protos/drelm/orvik/metricsrecorder/statistics.pb.h"
#include "tessera/reflection/message.h"

namespace drelm::orvik::metricsrecorder {

template <typename Details>
class MetricsRecorder {
 public:
  virtual ~MetricsRecorder() = default;

  // Replaces the transport (destroying the previous one) once no export is
  // in flight.
  virtual void SetTransport(std::unique_ptr<TransportInterface> transport) = 0;
  // With `flush`, exports the queued records under the old session first.
  // A new session with a new id and start time follows, with `invariants`,
  // or with the old session's invariants when they are null.
  virtual void StartNewSession(std::unique_ptr<tessera::Message> invariants, bool flush) = 0;
  // A copy of the current session's invariants, taken while no export,
  // merge or session change runs; owned by the caller.
  virtual std::unique_ptr<tessera::Message> GetSessionInvariants() = 0;
  // Merges `invariants` into the current session's: set fields overwrite,
  // repeated fields append (the platform recorder replaces static flags).
  virtual void MergeSessionInvariants(const tessera::Message& invariants) = 0;

  virtual void AddInstantEvent(int64_t event) = 0;
  virtual void AddInstantEventWithDetails(int64_t event, std::optional<Details> details) = 0;
  virtual void AddInstantEventWithDescriptor(int64_t event, int64_t descriptor) = 0;
  virtual void AddInstantEventWithDescriptorAndDetails(int64_t event, int64_t descriptor,
                                                       std::optional<Details> details) = 0;
  virtual void AddInstantEventWithMetric(int64_t event, int64_t metric_value) = 0;
  virtual void AddInstantEventWithMetricAndDetails(int64_t event, int64_t metric_value,
                                                   std::optional<Details> details) = 0;

  // Values of metrics without buckets, and negative values, are dropped.
  virtual void IncrementHistogram(int64_t metric, int64_t value) = 0;
  virtual void IncrementHistogramWithDetails(int64_t metric, int64_t value,
                                             std::optional<Details> details) = 0;
  virtual void IncrementSummarized(int64_t metric, int64_t value) = 0;
  virtual void IncrementSummarizedWithDetails(int64_t metric, int64_t value,
                                              std::optional<Details> details) = 0;
  // The queue's status: an error leaves what was recorded before.
  virtual keel::Status MergeSummarized(int64_t metric, StatisticsProto statistics) = 0;
  virtual keel::Status MergeSummarizedWithDetails(int64_t metric, StatisticsProto statistics,
                                                  std::optional<Details> details) = 0;

  virtual void IncrementHighFrequency(int64_t event, int64_t step) = 0;
  virtual void IncrementHighFrequencyDescriptor(int64_t event, int64_t descriptor,
                                                std::optional<Details> details, int64_t step) = 0;

  // Handles count 0, 1, 2, ... over the recorder's life.
  virtual int64_t StartDuration(int64_t event) = 0;
  // False for a handle that is not open (never issued, ended or cancelled).
  virtual bool EndDuration(int64_t handle) = 0;
  virtual bool CancelDuration(int64_t handle) = 0;
  // A finished duration; `extra` is kept with the record and never read.
  virtual void AddDurationWithExtra(int64_t event, keel::Duration duration,
                                    std::optional<keel::Duration> extra) = 0;
  virtual void AddDuration(int64_t event, keel::Duration duration) = 0;

  virtual void Shutdown() = 0;

  // A token that differs from the current one (or the first) exports the
  // queued records at once before it is stored.
  virtual void SetExperimentToken(std::string_view token) = 0;
  // Stored for later exports; nothing is exported now.
  virtual void SetCookie(std::string_view cookie) = 0;

  virtual int64_t NextSequenceNumber() = 0;
  virtual int64_t NextDurationHandle() = 0;
};

}  // namespace drelm::orvik::metricsrecorder

#endif  // METRICSRECORDER_METRICS_RECORDER_H_

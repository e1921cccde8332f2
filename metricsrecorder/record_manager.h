// RecordManager: how one queued entry becomes one record of a batch, and how
// a batch starts with its session header. The batch builder calls it once
// per batch for the header and once per entry, in its own order; the record
// manager decides nothing else. Implementations hold no state; the batch
// builder calls them on one thread at a time per batch.
#ifndef METRICSRECORDER_RECORD_MANAGER_H_
#define METRICSRECORDER_RECORD_MANAGER_H_

#include <cstddef>

#include "metricsrecorder/histogram.h"
#include "metricsrecorder/metrics_queue.h"
#include "metricsrecorder/session.h"
#include "protos/drelm/orvik/metricsrecorder/statistics.pb.h"

namespace drelm::orvik::metricsrecorder {

// A histogram entry at batch time: its header (metric as event, a sequence
// number, the cut's time, the key's details) and a copy of its counts.
struct HistogramRecord {
  InstantRecord header;
  Histogram histogram;
};

// A summary entry at batch time.
struct SummaryRecord {
  InstantRecord header;
  StatisticsProto statistics;
};

template <typename Batch, typename Details>
class RecordManager {
 public:
  virtual ~RecordManager() = default;

  // Fills the empty `batch` with the header of `session`, which must not be
  // null (a failed check: "No session provided").
  virtual void StartBatch(Batch* batch, const Session* session) = 0;
  // Makes room for `n` more records in `batch`, which is about to receive
  // about that many; changes nothing else.
  virtual void ReserveRecords(int64_t n, Batch* batch) {
    (void)n;
    (void)batch;
  }
  // Each appends one record to the batch.
  virtual void AddInstantRecord(const InstantRecord& record, Batch* batch) = 0;
  // The most bytes EncodeInstantRecord writes.
  static constexpr size_t kMaxEncodedInstantSize = 64;
  // Writes at `out`, which has room for kMaxEncodedInstantSize bytes, the
  // bytes the record AddInstantRecord would add takes in the batch's
  // encoding (as the batch's field 1: tag, length, record) and returns
  // their end; or returns null, when the record has to be built to be
  // encoded. Lets a batch that is only serialized skip building the common
  // records.
  virtual char* EncodeInstantRecord(const InstantRecord& record, char* out) {
    (void)record;
    (void)out;
    return nullptr;
  }
  virtual void AddElapsedRecord(const ElapsedRecord& record, Batch* batch) = 0;
  virtual void AddHistogramRecord(const HistogramRecord& record, Batch* batch) = 0;
  virtual void AddSummaryRecord(const SummaryRecord& record, Batch* batch) = 0;
  // A high-frequency or descriptor counter.
  virtual void AddCountRecord(const ElapsedRecord& record, Batch* batch) = 0;
};

}  // namespace drelm::orvik::metricsrecorder

#endif  // METRICSRECORDER_RECORD_MANAGER_H_

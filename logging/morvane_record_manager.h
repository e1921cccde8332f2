// MorvaneRecordManager: the platform's record manager. Every time in a
// record is whole microseconds since the Unix epoch (rounded down); an
// elapsed record's end is its start plus the steady clock's measure, so a
// change of the wall clock meanwhile does not change the recorded length.
// Details given with an entry are merged over its descriptor and metric
// value. Stateless; any thread.
#ifndef LOGGING_MORVANE_RECORD_MANAGER_H_
#define LOGGING_MORVANE_RECORD_MANAGER_H_

#include "metricsrecorder/record_manager.h"
#include "protos/logs/proto/wireless/vistrel/drelm/morvane/morvane_records.pb.h"

namespace morvane::logging {

using wireless_vistrel_drelm_morvane::MorvaneRecordBatch;
using wireless_vistrel_drelm_morvane::RecordDetails;

class MorvaneRecordManager final
    : public drelm::orvik::metricsrecorder::RecordManager<MorvaneRecordBatch, RecordDetails> {
 public:
  // session_info from the session's id and start time; the invariants only
  // when they serialize to at least one byte.
  void StartBatch(MorvaneRecordBatch* batch,
                  const drelm::orvik::metricsrecorder::Session* session) override;
  void ReserveRecords(int64_t n, MorvaneRecordBatch* batch) override;
  void AddInstantRecord(const drelm::orvik::metricsrecorder::InstantRecord& record,
                        MorvaneRecordBatch* batch) override;
  // Records without details.
  char* EncodeInstantRecord(const drelm::orvik::metricsrecorder::InstantRecord& record,
                            char* out) override;
  // An entry whose steady end lies before its start (a negative duration)
  // is recorded with length 0.
  void AddElapsedRecord(const drelm::orvik::metricsrecorder::ElapsedRecord& record,
                        MorvaneRecordBatch* batch) override;
  // The buckets that counted values, in order.
  void AddHistogramRecord(const drelm::orvik::metricsrecorder::HistogramRecord& record,
                          MorvaneRecordBatch* batch) override;
  // All four statistics fields present, an empty sketch state when the
  // entry has none.
  void AddSummaryRecord(const drelm::orvik::metricsrecorder::SummaryRecord& record,
                        MorvaneRecordBatch* batch) override;
  void AddCountRecord(const drelm::orvik::metricsrecorder::ElapsedRecord& record,
                      MorvaneRecordBatch* batch) override;
};

}  // namespace morvane::logging

#endif  // LOGGING_MORVANE_RECORD_MANAGER_H_

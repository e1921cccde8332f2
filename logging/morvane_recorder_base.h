// MorvaneRecorderBase: the generic recorder (metricsrecorder/
// metrics_recorder_base.h) over the platform's record batch and record
// details, compiled once in logging/morvane_recorder_base.cc. Its thread
// contract is the generic recorder's.
#ifndef LOGGING_MORVANE_RECORDER_BASE_H_
#define LOGGING_MORVANE_RECORDER_BASE_H_

#include "metricsrecorder/metrics_recorder_base.h"
#include "protos/logs/proto/wireless/vistrel/drelm/morvane/morvane_records.pb.h"

namespace morvane::logging {

using wireless_vistrel_drelm_morvane::MorvaneRecordBatch;
using wireless_vistrel_drelm_morvane::RecordDetails;
using MorvaneRecorderBase =
    drelm::orvik::metricsrecorder::MetricsRecorderBase<MorvaneRecordBatch, RecordDetails>;

}  // namespace morvane::logging

namespace drelm::orvik::metricsrecorder {
extern template class MetricsRecorderBase<wireless_vistrel_drelm_morvane::MorvaneRecordBatch,
                                          RecordDetails>;
}  // namespace drelm::orvik::metricsrecorder

#endif  // LOGGING_MORVANE_RECORDER_BASE_H_

/*
 * Emits the single explicit instantiation that the header's extern template declaration leaves
 * other including files to link against.
 */
#include "logging/morvane_recorder_base.h"

#include "metricsrecorder/metrics_recorder_base_impl.h"

namespace drelm::orvik::metricsrecorder {

template class MetricsRecorderBase<wireless_vistrel_drelm_morvane::MorvaneRecordBatch,
                                   RecordDetails>;

}  // namespace drelm::orvik::metricsrecorder

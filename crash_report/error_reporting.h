// The crash hand-over of the error-reporting callbacks. It runs inside the
// process that plays the system's error-reporting service, not in the
// crashed process: it reads the crashed process's registration record,
// writes the exception there, asks the handler program (which serves the
// crashed process) for the report and, once it is written, ends the
// crashed process. Nothing is shared between calls; nothing is logged.
#ifndef CRASH_REPORT_ERROR_REPORTING_H_
#define CRASH_REPORT_ERROR_REPORTING_H_

#include <cstddef>
#include <cstdint>

#include "include/sentrel/sentrel.h"

namespace crash_reporter {

// The smallest information size that reaches bIsFatal.
inline constexpr uint32_t kMinimumExceptionInformationSize = 1417;
// How long the hand-over waits for a dump the crashed process itself asked
// for, and for the crash report.
inline constexpr uint32_t kInDumpWaitMs = 1000;
// 10,000 ms unless SENTREL_WER_REPORT_WAIT_MS (read once) says otherwise.
uint32_t ReportWaitMs();

// True when the crash was handed over, its report written and the crashed
// process ended. codes, when code_count is not 0, lists the exception codes
// to claim.
bool HandleWerExceptionEvent(const uint32_t* codes, size_t code_count, void* record_address,
                             const sentrel_wer_exception_information* info);

}  // namespace crash_reporter

#endif  // CRASH_REPORT_ERROR_REPORTING_H_

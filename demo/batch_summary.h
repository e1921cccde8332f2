// A record batch at a glance, for the demo hosts: reads the text of a batch
// (what get_last_batch_debug_string gives) and writes one table of its
// records by event (name from the event-code header, kind, count), each
// histogram as a bar chart and each summarized metric's p50 / p90 / p99
// from its sketch. Text it cannot read gives a one-line reason instead;
// nothing in the text can make it crash or loop. A pure function.
#ifndef DEMO_BATCH_SUMMARY_H_
#define DEMO_BATCH_SUMMARY_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace demo {

std::string SummarizeBatchText(std::string_view text);

// The event's name in the event-code header, or "event N" for a code it
// does not list.
std::string EventName(int64_t code);

}  // namespace demo

#endif  // DEMO_BATCH_SUMMARY_H_

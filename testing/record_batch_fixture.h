// A realistic record batch for benchmarks and tests of the record path.
//
//   const std::string bytes = mv_testing::SerializedRecordBatch(10000);
//   wireless_vistrel_drelm_morvane::MorvaneRecordBatch batch;
//   batch.ParseFromString(bytes);
//
// The batch holds what a recorder cuts from a busy session: session info
// and invariants, then `records` records of mixed kinds, in proportions of
// a typical flush: instant events with a descriptor, a metric or package
// details (40%); elapsed events (15%); high-frequency counters (10%);
// histograms with 6 to 20 buckets (10%); summaries with a KLL sketch state
// (5%); and string-heavy details (20%: hardware descriptions, emulator
// exits with debug text, self-audit results, Vulkan layers, crashes). Event
// codes come from the catalogue's blocks; strings are package names,
// versions, device names and free text of 10 to 200 bytes.
//
// The result depends only on `records` and `seed`; every call builds a new
// batch on the heap. Thread-safe.
#ifndef TESTING_RECORD_BATCH_FIXTURE_H_
#define TESTING_RECORD_BATCH_FIXTURE_H_

#include <cstdint>
#include <string>

#include "protos/logs/proto/wireless/vistrel/drelm/morvane/morvane_records.pb.h"

namespace mv_testing {

wireless_vistrel_drelm_morvane::MorvaneRecordBatch MakeRecordBatch(int records, uint32_t seed = 1);

// The serialized form of MakeRecordBatch(records, seed).
std::string SerializedRecordBatch(int records, uint32_t seed = 1);

}  // namespace mv_testing

#endif  // TESTING_RECORD_BATCH_FIXTURE_H_

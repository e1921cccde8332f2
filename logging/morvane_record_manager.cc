/*
 * Turns recorder entries into records of a MorvaneRecordBatch. StartBatch clears the batch and
 * writes the session header, so it has to come before the Add calls, each of which appends one
 * record. Instant, histogram and summary entries share FillInstant, elapsed and count entries
 * share FillElapsed, and the kinds with additional data add it to the record these return.
 * EncodeInstantRecord skips the message and writes the bytes of the same record directly, so a
 * change to FillInstant has to be repeated there. Nothing is kept between calls.
 */
#include "logging/morvane_record_manager.h"

#include <limits>

#include "keel/log/check.h"
#include "keel/time/time.h"
#include "protos/dist_proc/aggregation/proto/aggregator.pb.h"
#include "tessera/wire/wire_format_lite.h"

namespace morvane::logging {
namespace {

using drelm::orvik::metricsrecorder::ElapsedRecord;
using drelm::orvik::metricsrecorder::HistogramRecord;
using drelm::orvik::metricsrecorder::InstantRecord;
using drelm::orvik::metricsrecorder::Session;
using drelm::orvik::metricsrecorder::SteadyTimeDifference;
using drelm::orvik::metricsrecorder::SummaryRecord;
using wireless_vistrel_drelm_morvane::ClientTimingInfo;
using wireless_vistrel_drelm_morvane::Record;
using WireFormat = tessera::internal::WireFormatLite;

// The returned record belongs to the batch. mutable_event_details() makes the details present
// merely by being called, so it is reached only when the entry has something for them, and a plain
// entry gets a record without details.
Record* FillInstant(const InstantRecord& entry, MorvaneRecordBatch* batch) {
  Record* record = batch->add_records();
  record->set_event_code(entry.event);
  if (entry.descriptor.has_value()) {
    record->mutable_event_details()->set_event_descriptor(*entry.descriptor);
  }
  if (entry.metric.has_value()) record->mutable_event_details()->set_metric_value(*entry.metric);
  // Details set after the descriptor and metric, so theirs win.
  if (entry.details.has_value()) record->mutable_event_details()->MergeFrom(*entry.details);
  record->mutable_client_timing_info()->mutable_instant_timing()->set_client_time_usec(
      keel::ToUnixMicros(entry.time));
  return record;
}

// Of the optional parts only the descriptor is taken over; the entry's details are not read.
// AddCountRecord adds the count to the returned record.
Record* FillElapsed(const ElapsedRecord& entry, MorvaneRecordBatch* batch) {
  Record* record = batch->add_records();
  record->set_event_code(entry.event);
  if (entry.descriptor.has_value()) {
    record->mutable_event_details()->set_event_descriptor(*entry.descriptor);
  }
  keel::Duration length = SteadyTimeDifference(entry.steady_end, entry.steady_start);
  // A negative duration (a host's negative milliseconds) has no valid end:
  // it is kept with length 0 rather than refused.
  if (length < keel::ZeroDuration()) length = keel::ZeroDuration();
  auto* timing = record->mutable_client_timing_info()->mutable_elapsed_timing();
  timing->set_start_client_time_usec(keel::ToUnixMicros(entry.time));
  // The length is added before rounding, so the end is rounded once. A start at 0.6 µs with a
  // length of 0.6 µs ends at 1, where rounding the two separately would give 0.
  timing->set_end_client_time_usec(keel::ToUnixMicros(entry.time + length));
  return record;
}

// The tags the instant encoder writes, each one byte.
constexpr uint32_t kRecordsTag = WireFormat::MakeTag(MorvaneRecordBatch::kRecordsFieldNumber,
                                                     WireFormat::WIRETYPE_LENGTH_DELIMITED);
constexpr uint32_t kEventCodeTag =
    WireFormat::MakeTag(Record::kEventCodeFieldNumber, WireFormat::WIRETYPE_VARINT);
constexpr uint32_t kTimingTag = WireFormat::MakeTag(Record::kClientTimingInfoFieldNumber,
                                                    WireFormat::WIRETYPE_LENGTH_DELIMITED);
constexpr uint32_t kInstantTimingTag = WireFormat::MakeTag(
    ClientTimingInfo::kInstantTimingFieldNumber, WireFormat::WIRETYPE_LENGTH_DELIMITED);
constexpr uint32_t kClientTimeTag = WireFormat::MakeTag(
    ClientTimingInfo::InstantTiming::kClientTimeUsecFieldNumber, WireFormat::WIRETYPE_VARINT);
constexpr uint32_t kDetailsTag =
    WireFormat::MakeTag(Record::kEventDetailsFieldNumber, WireFormat::WIRETYPE_LENGTH_DELIMITED);
constexpr uint32_t kDescriptorTag =
    WireFormat::MakeTag(RecordDetails::kEventDescriptorFieldNumber, WireFormat::WIRETYPE_VARINT);
constexpr uint32_t kMetricValueTag =
    WireFormat::MakeTag(RecordDetails::kMetricValueFieldNumber, WireFormat::WIRETYPE_VARINT);
// PutTag writes a single byte, which is a whole tag only below 0x80. A tag is the field number
// times 8 plus the wire type, so numbers up to 15 pass and a field numbered 16 stops the build
// here.
static_assert(kRecordsTag < 0x80 && kEventCodeTag < 0x80 && kTimingTag < 0x80 &&
              kInstantTimingTag < 0x80 && kClientTimeTag < 0x80 && kDetailsTag < 0x80 &&
              kDescriptorTag < 0x80 && kMetricValueTag < 0x80);
// Fields are written in number order, as the generated serializer writes them.
static_assert(Record::kEventCodeFieldNumber < Record::kClientTimingInfoFieldNumber &&
              Record::kClientTimingInfoFieldNumber < Record::kEventDetailsFieldNumber &&
              RecordDetails::kEventDescriptorFieldNumber < RecordDetails::kMetricValueFieldNumber);

// Correct only for tags below 0x80, as asserted above. Returns the position for the next byte.
char* PutTag(uint32_t tag, char* p) {
  *p++ = static_cast<char>(tag);
  return p;
}

// Writes seven bits per byte, lowest first, with the top bit set on each byte but the last: 300
// becomes AC 02. A negative number cast to 64 unsigned bits takes the full ten bytes.
char* PutVarint(uint64_t v, char* p) {
  for (; v >= 0x80; v >>= 7) *p++ = static_cast<char>(v | 0x80);
  *p++ = static_cast<char>(v);
  return p;
}

}  // namespace

// The buffer must have room for kMaxEncodedInstantSize bytes. The result points just past the last
// byte written, so a second record can follow there. With nullptr nothing has been written.
char* MorvaneRecordManager::EncodeInstantRecord(const InstantRecord& entry, char* out) {
  // Details are merged over the numbers: such a record is built.
  if (entry.details.has_value()) return nullptr;
  // The record as FillInstant builds it, written field by field: the event
  // code, the timing whose instant timing holds the time, then, with a
  // descriptor or a metric, the details holding the descriptor and the
  // metric value. Numbers take the varint of their 64 bits, as int64
  // fields do.
  // Every length is below 128, one byte: each is filled in once its
  // message is written.
  static_assert(2 + 11 + 2 + 2 + 11 + 2 + 11 + 11 <= kMaxEncodedInstantSize);
  // The outer length does not count its own tag and length byte, hence the 2. By the sum above the
  // longest record is 52 bytes, ten for each number, so that length is at most 50, and the nested
  // ones are smaller.
  static_assert(kMaxEncodedInstantSize - 2 < 128);
  char* p = PutTag(kRecordsTag, out);
  // Keeps the place of the length byte and steps over it; the length is known only at the end.
  char* const record = p++;
  p = PutTag(kEventCodeTag, p);
  p = PutVarint(static_cast<uint64_t>(entry.event), p);
  p = PutTag(kTimingTag, p);
  char* const timing = p++;
  p = PutTag(kInstantTimingTag, p);
  char* const instant = p++;
  p = PutTag(kClientTimeTag, p);
  p = PutVarint(static_cast<uint64_t>(keel::ToUnixMicros(entry.time)), p);
  *instant = static_cast<char>(p - instant - 1);
  *timing = static_cast<char>(p - timing - 1);
  // The same condition under which FillInstant makes details present. Presence is tested and not
  // the value, so a descriptor of 0 is written, while a plain entry gets no empty details message.
  if (entry.descriptor.has_value() || entry.metric.has_value()) {
    p = PutTag(kDetailsTag, p);
    char* const details = p++;
    if (entry.descriptor.has_value()) {
      p = PutTag(kDescriptorTag, p);
      p = PutVarint(static_cast<uint64_t>(*entry.descriptor), p);
    }
    if (entry.metric.has_value()) {
      p = PutTag(kMetricValueTag, p);
      p = PutVarint(static_cast<uint64_t>(*entry.metric), p);
    }
    *details = static_cast<char>(p - details - 1);
  }
  *record = static_cast<char>(p - record - 1);
  // For event 0 at the epoch without details this is ten bytes after out: the record length is 8,
  // the timing length 4 and the instant timing length 2.
  return p;
}

void MorvaneRecordManager::StartBatch(MorvaneRecordBatch* batch, const Session* session) {
  CHECK(session != nullptr) << "No session provided";
  // A batch may still hold an earlier export. Without this its records would stay, and so would
  // its invariants when the new session has none.
  batch->Clear();
  auto* info = batch->mutable_session_info();
  info->set_session_id(session->id());
  info->set_client_start_time_usec(keel::ToUnixMicros(session->start_time()));
  const tessera::Message* invariants = session->invariants();
  if (invariants != nullptr && static_cast<int32_t>(invariants->ByteSizeLong()) > 0) {
    batch->mutable_session_invariants()->MergeFrom(*invariants);
  }
}

void MorvaneRecordManager::ReserveRecords(int64_t n, MorvaneRecordBatch* batch) {
  // Added in 64 bits, so a large n cannot overflow the int that records_size() returns.
  const int64_t total = batch->records_size() + n;
  // Reserving only saves reallocations. A total that is not positive or does not fit an int is
  // skipped, and records can still be added one by one.
  if (total > 0 && total <= std::numeric_limits<int>::max()) {
    batch->mutable_records()->Reserve(static_cast<int>(total));
  }
}

void MorvaneRecordManager::AddInstantRecord(const InstantRecord& record,
                                            MorvaneRecordBatch* batch) {
  FillInstant(record, batch);
}

void MorvaneRecordManager::AddElapsedRecord(const ElapsedRecord& record,
                                            MorvaneRecordBatch* batch) {
  FillElapsed(record, batch);
}

void MorvaneRecordManager::AddHistogramRecord(const HistogramRecord& record,
                                              MorvaneRecordBatch* batch) {
  // Asking for the details makes them present even when no bucket has counted anything.
  RecordDetails* details = FillInstant(record.header, batch)->mutable_event_details();
  for (const auto& bucket : record.histogram.buckets()) {
    // Empty buckets are left out, so a gap between two listed ranges means a count of zero there.
    if (bucket.count <= 0) continue;
    auto* out = details->add_histogram_buckets();
    out->set_range_start(bucket.lower);
    out->set_range_end(bucket.upper);
    out->set_count(bucket.count);
  }
}

void MorvaneRecordManager::AddSummaryRecord(const SummaryRecord& record,
                                            MorvaneRecordBatch* batch) {
  auto* statistics =
      FillInstant(record.header, batch)->mutable_event_details()->mutable_statistics();
  // Set after FillInstant has merged the entry's details, so these values replace statistics the
  // details may have carried.
  statistics->set_num_values(record.statistics.num_values());
  statistics->set_mean(record.statistics.mean());
  statistics->set_scaled_variance(record.statistics.scaled_variance());
  *statistics->mutable_kll_sketch() = record.statistics.kll_sketch();
}

void MorvaneRecordManager::AddCountRecord(const ElapsedRecord& record, MorvaneRecordBatch* batch) {
  // The times come out as for a duration. The details are created here if the entry had no
  // descriptor.
  FillElapsed(record, batch)
      ->mutable_event_details()
      ->set_high_frequency_count(static_cast<uint64_t>(record.count));
}

}  // namespace morvane::logging

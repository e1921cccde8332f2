// The log contexts that the recorder's transport factories build, and the
// host's client information on its way into them: parsed from the host's
// bytes, then moved into field 22 of the context's ClientInfo by swapping
// contents, so that fields and enum values this schema does not know travel
// on as unknown fields.
//
// Plain functions over messages the caller owns; they keep no state and may
// run on any thread, one message per thread at a time.
#ifndef DRELMLOG_CPLUSPLUS_PROTO_LOG_CONTEXT_UTIL_H_
#define DRELMLOG_CPLUSPLUS_PROTO_LOG_CONTEXT_UTIL_H_

#include <cstdint>

#include "protos/wireless/vistrel/drelm/drelmlog/cplusplus/proto/log_context.pb.h"
#include "protos/wireless/vistrel/drelm/drelmlog/proto/clientanalytics.pb.h"
#include "protos/wireless/vistrel/drelm/drelmlog/proto/log_source_enum.pb.h"

namespace wireless_vistrel_drelm_drelmlog {
namespace cplusplus {
namespace proto {

// Clears *record and parses the `size` bytes at `data` into it. False when
// the bytes are not one well-formed message (the record then holds what was
// read), and, before any byte is read, when `size` is negative or `data` is
// null with a non-zero `size`. Unknown numbers, undeclared enum values and
// strings that are not UTF-8 are no failure: they stay in the record.
bool ParseMorvaneClientInfo(const void* data, int32_t size, MorvaneClientInfo* record);

// Makes `client_info`'s morvane_client_info present (creating an empty
// record on its arena, or the heap) and moves *record into it: the contents
// are swapped when both live on the same arena or both on the heap, which
// leaves *record empty; otherwise the target is cleared and *record copied
// in, and *record is left as it was.
void MoveMorvaneClientInfo(MorvaneClientInfo* record, ClientInfo* client_info);

// The context of a transport made for a bare log source: account_name
// present and empty, `log_source`, and a ClientInfo holding only
// client_type MORVANE. On the heap.
LogContext LogContextForLogSource(LogSourceEnum::LogSource log_source);

// The context of a transport made with the host's record: `log_source` and a
// ClientInfo with client_type MORVANE and `record` moved into field 22;
// account_name and dorrick_cookie stay absent. On the heap.
LogContext LogContextWithClientInfo(LogSourceEnum::LogSource log_source, MorvaneClientInfo record);

}  // namespace proto
}  // namespace cplusplus
}  // namespace wireless_vistrel_drelm_drelmlog

#endif  // DRELMLOG_CPLUSPLUS_PROTO_LOG_CONTEXT_UTIL_H_

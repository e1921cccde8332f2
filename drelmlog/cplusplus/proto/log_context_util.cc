#include "drelmlog/cplusplus/proto/log_context_util.h"

#include <utility>

namespace wireless_vistrel_drelm_drelmlog {
namespace cplusplus {
namespace proto {

bool ParseMorvaneClientInfo(const void* data, int32_t size, MorvaneClientInfo* record) {
  record->Clear();
  // The host's count is refused before any byte is read.
  if (size < 0 || (data == nullptr && size != 0)) return false;
  return record->ParseFromArray(data == nullptr ? "" : data, size);
}

void MoveMorvaneClientInfo(MorvaneClientInfo* record, ClientInfo* client_info) {
  // Move assignment swaps within one arena and copies across arenas.
  *client_info->mutable_morvane_client_info() = std::move(*record);
}

LogContext LogContextForLogSource(LogSourceEnum::LogSource log_source) {
  LogContext context;
  context.set_account_name("");
  context.set_log_source(log_source);
  context.mutable_client_info()->set_client_type(ClientInfo::MORVANE);
  return context;
}

LogContext LogContextWithClientInfo(LogSourceEnum::LogSource log_source, MorvaneClientInfo record) {
  LogContext context;
  context.set_log_source(log_source);
  ClientInfo* client_info = context.mutable_client_info();
  client_info->set_client_type(ClientInfo::MORVANE);
  MoveMorvaneClientInfo(&record, client_info);
  return context;
}

}  // namespace proto
}  // namespace cplusplus
}  // namespace wireless_vistrel_drelm_drelmlog

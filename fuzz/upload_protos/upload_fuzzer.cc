// Parses arbitrary bytes as the upload messages that come from outside the
// process (the service's LogResponse, the host's MorvaneClientInfo) and as
// the others of the upload schemas (tessera2 and tessera3), flat and in
// chunks whose size the first byte picks. Any crash, any disagreement
// between flat and chunked input, and any accepted message whose bytes do
// not parse back to the same bytes (through a parse, a heap copy, an arena
// copy and a merge) is a finding.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protos/vandrel/api/http.pb.h"
#include "protos/vandrel/internal/identity/signedoutstate/v1/signed_out_state.pb.h"
#include "protos/wireless/vistrel/drelm/drelmlog/cplusplus/proto/log_context.pb.h"
#include "protos/wireless/vistrel/drelm/drelmlog/proto/clientanalytics.pb.h"
#include "tessera/arena/arena.h"
#include "tessera/wire/lite_fixture_for_testing.h"

namespace {

template <typename T>
void Check(const std::string& bytes, int block) {
  T flat;
  const bool flat_ok = flat.ParseFromString(bytes);
  tessera::testing::ChunkedInputStream input(bytes, {block});
  T chunked;
  const bool chunked_ok = chunked.ParseFromZeroCopyStream(&input);
  if (flat_ok != chunked_ok) std::abort();
  if (!flat_ok) return;
  const std::string once = flat.SerializeAsString();
  if (chunked.SerializeAsString() != once) std::abort();

  T again;
  if (!again.ParseFromString(once) || again.SerializeAsString() != once) std::abort();
  const T copy(flat);
  if (copy.SerializeAsString() != once) std::abort();
  T merged;
  merged.MergeFrom(flat);
  if (merged.SerializeAsString() != once) std::abort();
  tessera::Arena arena;
  T* on_arena = tessera::Arena::Create<T>(&arena, flat);
  if (on_arena->SerializeAsString() != once) std::abort();
  if (on_arena->ByteSizeLong() != once.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int block = 1 + data[0] % 40;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch ((data[0] / 40) % 6) {
    case 0:
      Check<wireless_vistrel_drelm_drelmlog::LogResponse>(bytes, block);
      break;
    case 1:
      Check<wireless_vistrel_drelm_drelmlog::MorvaneClientInfo>(bytes, block);
      break;
    case 2:
      Check<wireless_vistrel_drelm_drelmlog::LogRequest>(bytes, block);
      break;
    case 3:
      Check<wireless_vistrel_drelm_drelmlog::cplusplus::proto::LogContext>(bytes, block);
      break;
    case 4:
      Check<vandrel::internal::identity::signedoutstate::v1::SignedOutStateResponse>(bytes, block);
      break;
    default:
      Check<vandrel::api::HttpRule>(bytes, block);
      break;
  }
  return 0;
}

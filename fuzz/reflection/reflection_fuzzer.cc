// Parses arbitrary bytes as a generated class and as a dynamic message of
// the same descriptor (the run-time parse table and the reflection-driven
// wire format), flat and from chunked input whose block size the first byte
// picks. Any crash, any disagreement on success, on the bytes written back,
// on the size or on initialization, and any reflective copy that does not
// give the same bytes, is a finding.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "protos/logs/proto/wireless/vistrel/drelm/morvane/morvane_records.pb.h"
#include "protos/net/tessera/proto/descriptor.pb.h"
#include "protos/wireless/vistrel/drelm/drelmlog/proto/clientanalytics.pb.h"
#include "tessera/arena/arena.h"
#include "tessera/reflection/dynamic_message.h"
#include "tessera/wire/lite_fixture_for_testing.h"

namespace {

tessera::DynamicMessageFactory& Factory() {
  static auto* factory = new tessera::DynamicMessageFactory;
  return *factory;
}

template <typename T>
void Check(const std::string& bytes, int block) {
  T generated;
  const bool generated_ok = generated.ParseFromString(bytes);

  const tessera::Message* prototype = Factory().GetPrototype(T::descriptor());
  std::unique_ptr<tessera::Message> dynamic(prototype->New());
  const bool dynamic_ok = dynamic->ParseFromString(bytes);
  if (generated_ok != dynamic_ok) std::abort();

  tessera::testing::ChunkedInputStream input(bytes, {block});
  tessera::Arena arena;
  tessera::Message* chunked = prototype->New(&arena);
  if (chunked->ParseFromZeroCopyStream(&input) != dynamic_ok) std::abort();
  if (!generated_ok) return;

  const std::string once = generated.SerializeAsString();
  if (dynamic->SerializeAsString() != once) std::abort();
  if (chunked->SerializeAsString() != once) std::abort();
  if (dynamic->ByteSizeLong() != once.size()) std::abort();
  if (dynamic->IsInitialized() != generated.IsInitialized()) std::abort();

  // Reflective copies in both directions.
  std::unique_ptr<tessera::Message> copy(prototype->New());
  copy->CopyFrom(generated);
  if (copy->SerializeAsString() != once) std::abort();
  T back;
  static_cast<tessera::Message&>(back).CopyFrom(*dynamic);
  if (back.SerializeAsString() != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int block = 1 + data[0] % 40;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch ((data[0] / 40) % 4) {
    case 0:
    case 1:
      Check<wireless_vistrel_drelm_morvane::MorvaneRecordBatch>(bytes, block);
      break;
    case 2:
      Check<wireless_vistrel_drelm_drelmlog::LogRequest>(bytes, block);
      break;
    default:
      Check<tessera::FileDescriptorProto>(bytes, block);
      break;
  }
  return 0;
}

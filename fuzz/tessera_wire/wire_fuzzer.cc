// Parses arbitrary bytes as unknown fields, flat and in chunks whose size
// the first byte picks, into a lite message and into an unknown-field set,
// and through the eager verifier. Any crash, any disagreement between flat
// and chunked input, any difference from the fields re-encoded one by one,
// and any serialization that does not parse back to itself is a finding.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tessera/wire/lite_fixture_for_testing.h"
#include "tessera/wire/parse_context.h"
#include "tessera/wire/unknown_field_set.h"
#include "tessera/wire/wire_format_verify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int block = 1 + data[0] % 40;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  tessera::testing::UnknownOnlyMessage flat;
  const bool flat_ok = flat.ParseFromString(bytes);
  tessera::testing::ChunkedInputStream input(bytes, {block});
  tessera::testing::UnknownOnlyMessage chunked;
  const bool chunked_ok = chunked.ParseFromZeroCopyStream(&input);
  if (flat_ok != chunked_ok) std::abort();
  if (flat_ok && flat.unknown() != chunked.unknown()) std::abort();
  if (flat_ok && flat.SerializeAsString() != flat.unknown()) std::abort();
  for (int b : {0, block}) {
    // The bytes kept are the fields re-encoded one by one, and so is what
    // the set holds (whole runs are copied where that is the same).
    std::string reencoded;
    tessera::testing::ContextOver over(bytes, b);
    tessera::testing::ReencodingSink sink(&reencoded);
    const bool ok = tessera::internal::WireFormatParser(sink, over.ptr, over.ctx()) != nullptr;
    tessera::testing::ContextOver again(bytes, b);
    std::string kept;
    tessera::internal::UnknownFieldLiteSink lite(&kept);
    if ((tessera::internal::WireFormatParser(lite, again.ptr, again.ctx()) != nullptr) != ok) {
      std::abort();
    }
    if (ok && kept != reencoded) std::abort();
    tessera::testing::ContextOver third(bytes, b);
    tessera::UnknownFieldSet records;
    if ((tessera::internal::UnknownFieldSetParse(&records, third.ptr, third.ctx()) != nullptr) !=
        ok) {
      std::abort();
    }
    std::string from_set;
    records.SerializeToString(&from_set);
    if (ok && from_set != reencoded) std::abort();
  }

  tessera::UnknownFieldSet set;
  if (set.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    std::string once, twice;
    set.SerializeToString(&once);
    tessera::UnknownFieldSet again;
    if (!again.ParseFromArray(once.data(), static_cast<int>(once.size()))) std::abort();
    again.SerializeToString(&twice);
    if (once != twice) std::abort();
  }

  for (int b : {0, block}) {
    tessera::testing::ContextOver over(bytes, b);
    tessera::internal::EagerVerifySkipAllFieldsNested(over.ptr, over.ctx());
  }
  return 0;
}

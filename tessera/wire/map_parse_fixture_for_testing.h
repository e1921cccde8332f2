// Test fixture of the map-field and lazy-message parsers: a lite message
// with map fields of every key kind and value kind the parser handles, a
// lazily held sub-message, and parse tables in the runtime layout (the
// lazy field through its fast entry, or every field through the lookup).
#ifndef TESSERA_WIRE_MAP_PARSE_FIXTURE_FOR_TESTING_H_
#define TESSERA_WIRE_MAP_PARSE_FIXTURE_FOR_TESTING_H_

#include <cstdint>
#include <string>

#include "tessera/arena/arena.h"
#include "tessera/wire/generated_message_tctable_decl.h"
#include "tessera/wire/lazy_field.h"
#include "tessera/wire/lite_fixture_for_testing.h"
#include "tessera/wire/map.h"
#include "tessera/wire/message_lite.h"

namespace tessera {
namespace testing {

// Field numbers: 1 map<int32, int32>; 2 map<string, string> with UTF-8
// enforced; 3 map<int32, closed enum {0, 1, 2, 5}>; 4 map<string, string>
// with UTF-8 marked but not enforced; 5 map<uint64, message>; 6 lazy
// message; 7 map<sint64, fixed32>; 8 map<bool, fixed64>; 9 a map the
// parser does not support.
class MapFix final : public MessageLite {
 public:
  using InternalArenaConstructable_ = void;

  MapFix() : MapFix(nullptr) {}
  explicit MapFix(Arena* arena);
  ~MapFix() override;

  MapFix* New(Arena* arena) const override { return Arena::Create<MapFix>(arena); }
  void Clear() override;
  void CheckTypeAndMergeFrom(const MessageLite&) override {}
  size_t ByteSizeLong() const override { return 0; }
  const char* _InternalParse(const char* ptr, internal::ParseContext* ctx) override;
  const internal::ClassData* GetClassData() const override;
  uint8_t* _InternalSerialize(uint8_t* ptr, io::EpsCopyOutputStream*) const override { return ptr; }

  const std::string& unknown() const {
    return _internal_metadata_.unknown_fields<std::string>(&internal::GetEmptyStringAlreadyInited);
  }

  // Which table parses: with the lazy field's fast entry, or mini only.
  static bool use_fast_lazy;

  uint32_t has_bits[1] = {};
  Map<int32_t, int32_t> ints;
  Map<std::string, std::string> strict;
  Map<int32_t, int32_t> enums;
  Map<std::string, std::string> loose;
  Map<uint64_t, UnknownOnlyMessage> messages;
  internal::LazyField lazy;
  Map<int64_t, uint32_t> zigzag;
  Map<bool, uint64_t> bools;
  Map<int32_t, int32_t> unsupported;
  mutable uint32_t cached_size = 0;
};

const internal::TcParseTableBase* MapFixTable(bool fast_lazy);

}  // namespace testing
}  // namespace tessera

#endif  // TESSERA_WIRE_MAP_PARSE_FIXTURE_FOR_TESTING_H_

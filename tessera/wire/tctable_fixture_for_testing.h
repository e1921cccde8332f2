// Test fixture of the table-driven parser: a lite message with a field of
// every kind the parser handles, and a builder that lays out its parse
// table in the runtime layout with a chosen number of fast entries (or none,
// so that every field goes through the field lookup). Dump() renders every
// field, every has-bit and the unknown bytes, so that two parses can be
// compared whole.
#ifndef TESSERA_WIRE_TCTABLE_FIXTURE_FOR_TESTING_H_
#define TESSERA_WIRE_TCTABLE_FIXTURE_FOR_TESTING_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "keel/cord/cord.h"
#include "tessera/arena/arena.h"
#include "tessera/arena/arena_string_ptr.h"
#include "tessera/arena/repeated_field.h"
#include "tessera/arena/repeated_ptr_field.h"
#include "tessera/arena/string_piece_field.h"
#include "tessera/wire/generated_message_tctable_decl.h"
#include "tessera/wire/generated_message_tctable_impl.h"
#include "tessera/wire/message_lite.h"

namespace tessera {
namespace testing {

// The out-of-line part of a split message.
struct FixSplit {
  int32_t sv = 0;
  int32_t pad = 0;
  void* srep = nullptr;  // RepeatedField<int32_t>*, or the shared zero block
};

class Fix final : public MessageLite {
 public:
  using InternalArenaConstructable_ = void;

  Fix() : Fix(nullptr) {}
  explicit Fix(Arena* arena);
  ~Fix() override;

  Fix* New(Arena* arena) const override { return Arena::Create<Fix>(arena); }
  void Clear() override;
  void CheckTypeAndMergeFrom(const MessageLite&) override {}
  // Sizes and writes only i32, i64, str, child, children, ri32, rstr and
  // the unknown bytes, as a generated class would.
  size_t ByteSizeLong() const override;
  const char* _InternalParse(const char* ptr, internal::ParseContext* ctx) override;
  const internal::ClassData* GetClassData() const override;
  uint8_t* _InternalSerialize(uint8_t* ptr, io::EpsCopyOutputStream* stream) const override;

  // Every field, has-bit and unknown byte as text.
  std::string Dump() const;
  const std::string& unknown() const {
    return _internal_metadata_.unknown_fields<std::string>(&internal::GetEmptyStringAlreadyInited);
  }

  static const Fix& default_instance();
  // The table every Fix (and its sub-messages) parses with.
  static const internal::TcParseTableBase* table;

  uint32_t has_bits[2] = {};
  int32_t i32 = 0;
  int64_t i64 = 0;
  int32_t s32 = 0;
  int64_t s64 = 0;
  bool b = false;
  uint32_t f32 = 0;
  uint64_t f64 = 0;
  int32_t e_range = 0;
  int32_t e_valid = 0;
  int32_t e_r1 = 0;
  internal::ArenaStringPtr str;
  internal::ArenaStringPtr utf8;
  std::string istr;
  keel::Cord cord;
  Fix* child = nullptr;
  RepeatedPtrField<Fix> children;
  Fix* group = nullptr;
  RepeatedField<int32_t> ri32;
  RepeatedField<int32_t> packed;
  RepeatedField<int32_t> renum;
  RepeatedField<uint64_t> rf64;
  RepeatedPtrField<std::string> rstr;
  internal::StringPieceField piece;
  RepeatedField<int32_t> penum;
  RepeatedField<keel::Cord> rcord;
  RepeatedPtrField<internal::StringPieceField> rpiece;
  RepeatedPtrField<Fix> rgroup;
  int32_t far40 = 0;
  int32_t far999 = 0;
  uint32_t oneof_case = 0;
  union Pick {
    Pick() : oi(0) {}
    ~Pick() {}
    int32_t oi;
    keel::Cord* ocord;
    Fix* omsg;
    internal::ArenaStringPtr ostr;
    internal::StringPieceField* opiece;
  } pick;
  FixSplit* split;
  mutable uint32_t cached_size = 0;

 private:
  void ClearOneof();
};

// Field numbers of the fixture.
enum FixField : uint32_t {
  kI32 = 1,
  kI64 = 2,
  kS32 = 3,
  kS64 = 4,
  kB = 5,
  kF32 = 6,
  kF64 = 7,
  kERange = 8,
  kEValid = 9,
  kER1 = 10,
  kStr = 11,
  kUtf8 = 12,
  kIStr = 13,
  kCord = 14,
  kChild = 15,
  kChildren = 16,
  kGroup = 17,
  kRI32 = 18,
  kPacked = 19,
  kREnum = 20,
  kRF64 = 21,
  kRStr = 22,
  kPiece = 23,
  kOI = 24,
  kOCord = 25,
  kOMsg = 26,
  kOStr = 27,
  kOPiece = 28,
  kSplitV = 29,
  kSplitRep = 30,
  kPEnum = 31,
  kRCord = 32,
  kRPiece = 33,
  kRGroup = 34,
  kFar40 = 40,
  kFar999 = 999,
};

// How the table's fast entries are laid out: `fast_log2` gives 2^n entries;
// `use_fast` false leaves every entry to the field lookup (the mini path).
struct TableOptions {
  int fast_log2 = 5;
  bool use_fast = true;
};

// Builds (and keeps alive) the fixture's table in the runtime layout.
const internal::TcParseTableBase* BuildFixTable(TableOptions options);

// Wire-format writers for test inputs.
std::string Varint(uint64_t v);
std::string Tag(uint32_t number, int wire_type);
std::string VarintField(uint32_t number, uint64_t v);
std::string LenField(uint32_t number, const std::string& bytes);
std::string Fixed32Field(uint32_t number, uint32_t v);
std::string Fixed64Field(uint32_t number, uint64_t v);

}  // namespace testing
}  // namespace tessera

#endif  // TESSERA_WIRE_TCTABLE_FIXTURE_FOR_TESTING_H_

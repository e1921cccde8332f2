// Parse-table generation: what the table-driven parser's table for a message
// type holds (fast slots and their functions, type cards, has-bits,
// auxiliary entries, the number lookup and the field-name block), decided
// from the type's descriptor. The schema compiler applies the same rules
// when it writes the tables of generated classes; reflection lays the
// result out in memory for types without generated parsing code
// (doc/parse_tables.md describes the layout).
//
// Pure computation over immutable descriptors: safe from any thread.
#ifndef TESSERA_REFLECTION_GENERATED_MESSAGE_TCTABLE_GEN_H_
#define TESSERA_REFLECTION_GENERATED_MESSAGE_TCTABLE_GEN_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tessera/wire/generated_message_tctable_decl.h"

namespace tessera {

class Descriptor;
class EnumDescriptor;
class FieldDescriptor;

namespace internal {

// Indexes of the table-driven parser's fast functions. A two-byte-tag
// function is even; the one-byte-tag form of the same field is one less.
enum class TcParseFunctionIndex : uint8_t {
  kNone = 0,
  kFastBoolSingular2 = 2,
  kFastVarint32Singular2 = 8,
  kFastVarint64Singular2 = 14,
  kFastZigZag32Singular2 = 20,
  kFastZigZag64Singular2 = 26,
  kFastFixed32Singular2 = 32,
  kFastFixed64Singular2 = 38,
  kFastEnumValidatedSingular2 = 44,
  kFastEnumRangeSingular2 = 50,
  kFastEnumRange0Singular2 = 56,
  kFastEnumRange1Singular2 = 62,
  kFastBytesSingular2 = 68,
  kFastUtf8VerifiedSingular2 = 72,
  kFastUtf8StringSingular2 = 76,
  kFastInlinedBytesSingular2 = 80,
  kFastCordBytesSingular2 = 86,
  kFastGroupByDefaultSingular2 = 92,
  kFastGroupByTableSingular2 = 96,
  kFastMessageByDefaultSingular2 = 100,
  kFastMessageByTableSingular2 = 104,
  kFastLazyMessageSingular2 = 108,
  kFastEndGroup1 = 109,
  kFastEndGroup2 = 110,
};

// The parser function of a fast-function index (1 to 110), or null.
TcParseFunction ToTcParseFunctionPointer(int index);

struct TailCallTableInfo {
  struct MessageOptions {
    bool is_lite;
    bool uses_codegen;
    bool cluster_hot_subtables;
  };

  struct PerFieldOptions {
    float presence_probability;
    uint16_t lazy_opt;  // 0, field_layout::kTvEager or field_layout::kTvLazy
    bool is_string_inlined;
    bool is_implicitly_weak;
    bool use_direct_tcparser_table;
    bool should_split;
  };

  class OptionProvider {
   public:
    virtual PerFieldOptions GetForField(const FieldDescriptor* field) const = 0;

   protected:
    ~OptionProvider() = default;
  };

  struct FastFieldInfo {
    enum Kind : uint8_t { kEmpty, kField, kNonField };
    Kind kind = kEmpty;
    uint8_t func = 0;  // TcParseFunctionIndex
    uint16_t coded_tag = 0;
    const FieldDescriptor* field = nullptr;
    uint8_t hasbit_idx = 0;
    uint8_t aux_idx = 0;
    uint16_t nonfield_data = 0;
  };

  struct FieldEntryInfo {
    const FieldDescriptor* field;
    int32_t hasbit_idx;
    int32_t inlined_string_idx;
    uint16_t aux_idx;
    uint16_t type_card;
  };

  enum AuxType : uint32_t {
    kNothing = 0,
    kInlinedStringDonatedOffset = 1,
    kSplitOffset = 2,
    kSplitSizeof = 3,
    kSubMessage = 4,
    kSubTable = 5,
    kSubMessageWeak = 6,
    kMessageVerifyFunc = 7,
    kEnumRange = 8,
    kEnumValidator = 9,
    kNumericOffset = 10,
    kMapAuxInfo = 11,
    kCreateInArena = 12,
  };

  struct AuxEntry {
    AuxType type = kNothing;
    const FieldDescriptor* field = nullptr;    // kinds 4-7, 9, 11
    const Descriptor* message_type = nullptr;  // kind 12
    int16_t enum_first = 0;                    // kind 8
    uint16_t enum_count = 0;
    int32_t offset = 0;  // kind 10
  };

  struct SkipEntry16 {
    uint16_t skipmap;
    uint16_t field_entry_offset;
  };
  struct SkipEntryBlock {
    uint32_t first_fnum;
    std::vector<SkipEntry16> entries;
  };
  struct NumToEntryTable {
    uint32_t skipmap32 = 0xFFFFFFFFu;
    std::vector<SkipEntryBlock> blocks;
    // Bytes of the laid-out lookup table: per block 4 + 2 + 4 per entry,
    // then 4 of terminator.
    uint16_t size16() const;
  };

  // Builds the table of `descriptor` from its fields in increasing number
  // order. `has_bit_indices` and `inlined_string_indices` are indexed by
  // field index (an empty inlined list: no inlined strings).
  TailCallTableInfo(const Descriptor* descriptor, const MessageOptions& message_options,
                    const OptionProvider& option_provider,
                    const std::vector<const FieldDescriptor*>& ordered_fields,
                    const std::vector<int>& has_bit_indices,
                    const std::vector<int>& inlined_string_indices);

  std::vector<FastFieldInfo> fast_path_fields;
  std::vector<FieldEntryInfo> field_entries;
  std::vector<AuxEntry> aux_entries;
  NumToEntryTable num_to_entry_table;
  std::string field_name_data;
  int table_size_log2 = 0;
};

// The enum's distinct values, when they are contiguous and fit: true with
// the first value and the count.
bool GetEnumValidationRange(const EnumDescriptor* enum_type, int16_t& start, uint16_t& size);

}  // namespace internal
}  // namespace tessera

#endif  // TESSERA_REFLECTION_GENERATED_MESSAGE_TCTABLE_GEN_H_

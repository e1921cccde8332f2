// The table-driven parser: the one engine that parses every message from
// its class's parse table (layout in generated_message_tctable_decl.h and
// doc/parse_tables.md).
//
// ParseLoop reads a tag, picks a fast entry by the tag's first byte and
// calls it; a fast parser that finds another field's tag hands over to
// MiniParse, which looks the field entry up by number and dispatches on
// its type card to the general (Mp) parsers; tags without an entry go to
// the table's fallback. Every function a table points to has the
// TcParseFunction signature and returns the position after what it
// consumed, or null when the parse failed. Values stored before a failure
// stay in the message and pending has-bits are stored on every exit.
//
// The parser keeps no state; tables are immutable and shared by all
// threads. One parse runs on one thread.

#ifndef TESSERA_WIRE_GENERATED_MESSAGE_TCTABLE_IMPL_H_
#define TESSERA_WIRE_GENERATED_MESSAGE_TCTABLE_IMPL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tessera/wire/generated_message_tctable_decl.h"

namespace tessera {

class MessageLite;

namespace internal {

class ParseContext;
struct ArenaStringPtr;
struct NodeBase;
struct MapAuxInfo;
class UntypedMapBase;

// Whether `value` belongs to the closed enum whose validation data is
// `data`: word 0 the smallest value (int16) and the length of the dense run
// that starts there, word 1 the bitmap's bit count and the number of the
// remaining values, then the bitmap, then the remaining values as an
// implicit binary search tree.
bool ValidateEnum(int value, const uint32_t* data);

// A shared all-zero block: the empty container of every kind that a split
// part's repeated fields point to until first written.
extern const char kZeroBuffer[64];

#define TESSERA_TC_PARAM_DECL                                                                    \
  ::tessera::MessageLite *msg, const char *ptr, ::tessera::internal::ParseContext *ctx,          \
      ::tessera::internal::TcFieldData data, const ::tessera::internal::TcParseTableBase *table, \
      uint64_t hasbits

#define TESSERA_TC_FAST_PAIR(name)                   \
  static const char* name##1(TESSERA_TC_PARAM_DECL); \
  static const char* name##2(TESSERA_TC_PARAM_DECL)

#define TESSERA_TC_FAST_SRP(shape)             \
  TESSERA_TC_FAST_PAIR(Fast##shape##Singular); \
  TESSERA_TC_FAST_PAIR(Fast##shape##Repeated); \
  TESSERA_TC_FAST_PAIR(Fast##shape##Packed)

class TcParser final {
 public:
  // Parses fields of `msg` until the current limit, a terminating tag (the
  // context's last tag is then set) or a failure (null).
  static const char* ParseLoop(MessageLite* msg, const char* ptr, ParseContext* ctx,
                               const TcParseTableBase* table);
  // The same, for the sub-message parsers to build in.
  [[gnu::always_inline]] static inline const char* ParseLoopInlined(MessageLite* msg,
                                                                    const char* ptr,
                                                                    ParseContext* ctx,
                                                                    const TcParseTableBase* table);

  // The slow field lookup: reads the whole tag at `ptr` and dispatches to
  // the field entry's parser or to the table's fallback.
  static const char* MiniParse(TESSERA_TC_PARAM_DECL);
  // Stores the pending has-bits and fails the parse.
  static const char* Error(TESSERA_TC_PARAM_DECL);
  // Tail call to the table's fallback (slot 0 of the mini dispatch).
  static const char* MpFallback(TESSERA_TC_PARAM_DECL);

  // Fallbacks: tags without a field entry. With a null `ptr` they return
  // their message family's UnknownFieldOps (cast to a position) instead.
  static const char* GenericFallbackLite(TESSERA_TC_PARAM_DECL);
  static const char* GenericFallback(TESSERA_TC_PARAM_DECL);
  // Of tables built at run time (the reflection library): the fallback
  // parses through the message's reflection; the loop is the one fast
  // entry of MessageSet-format and weak-field types.
  static const char* ReflectionFallback(TESSERA_TC_PARAM_DECL);
  static const char* ReflectionParseLoop(TESSERA_TC_PARAM_DECL);

  // A length prefix and its bytes into a string field of a heap message.
  [[nodiscard]] static const char* ReadStringNoArena(const char* ptr, ParseContext* ctx,
                                                     ArenaStringPtr* field);

  // Appends a rejected closed-enum value to the message's unknown fields
  // through the operations the table's fallback hands out.
  static void AddUnknownEnum(MessageLite* msg, const TcParseTableBase* table, uint32_t tag,
                             int32_t value);
  // Logs a required-UTF-8 failure naming the message and the field of `tag`.
  static void ReportFastUtf8Error(uint32_t decoded_tag, const TcParseTableBase* table);

  // The unknown-field writers of lite and of full messages.
  static void WriteVarintToUnknownString(MessageLite* msg, uint32_t number, int32_t value);
  static void WriteLengthDelimitedToUnknownString(MessageLite* msg, uint32_t number,
                                                  const char* data, size_t size);
  static void WriteVarintToUnknown(MessageLite* msg, uint32_t number, int32_t value);
  static void WriteLengthDelimitedToUnknown(MessageLite* msg, uint32_t number, const char* data,
                                            size_t size);

  // Records a oneof member `field_num` as present; true when the caller must
  // create the member's storage (the member was absent or another one was
  // present, whose storage this released).
  static bool ChangeOneof(const TcParseTableBase* table, const TcParseTableBase::FieldEntry& entry,
                          uint32_t field_num, MessageLite* msg);

  // The field entry of `field_num`, or null.
  static const TcParseTableBase::FieldEntry* FindFieldEntry(const TcParseTableBase* table,
                                                            uint32_t field_num);
  // The field's name and the message's full name from the name block.
  static std::string_view MessageName(const TcParseTableBase* table);
  static std::string_view FieldName(const TcParseTableBase* table,
                                    const TcParseTableBase::FieldEntry* entry);

  // Fast parsers: shape + cardinality + tag width in bytes.
  TESSERA_TC_FAST_SRP(Bool);
  TESSERA_TC_FAST_SRP(Varint32);
  TESSERA_TC_FAST_SRP(Varint64);
  TESSERA_TC_FAST_SRP(ZigZag32);
  TESSERA_TC_FAST_SRP(ZigZag64);
  TESSERA_TC_FAST_SRP(Fixed32);
  TESSERA_TC_FAST_SRP(Fixed64);
  TESSERA_TC_FAST_SRP(EnumRange);
  TESSERA_TC_FAST_SRP(EnumValidated);
  TESSERA_TC_FAST_SRP(EnumRange0);
  TESSERA_TC_FAST_SRP(EnumRange1);
  TESSERA_TC_FAST_PAIR(FastBytesSingular);
  TESSERA_TC_FAST_PAIR(FastBytesRepeated);
  TESSERA_TC_FAST_PAIR(FastUtf8StringSingular);
  TESSERA_TC_FAST_PAIR(FastUtf8StringRepeated);
  TESSERA_TC_FAST_PAIR(FastInlinedBytesSingular);
  TESSERA_TC_FAST_PAIR(FastInlinedUtf8StringSingular);
  TESSERA_TC_FAST_PAIR(FastCordBytesSingular);
  TESSERA_TC_FAST_PAIR(FastCordUtf8StringSingular);
  TESSERA_TC_FAST_PAIR(FastMessageByDefaultSingular);
  TESSERA_TC_FAST_PAIR(FastMessageByDefaultRepeated);
  TESSERA_TC_FAST_PAIR(FastMessageByTableSingular);
  TESSERA_TC_FAST_PAIR(FastMessageByTableRepeated);
  TESSERA_TC_FAST_PAIR(FastGroupByDefaultSingular);
  TESSERA_TC_FAST_PAIR(FastGroupByDefaultRepeated);
  TESSERA_TC_FAST_PAIR(FastGroupByTableSingular);
  TESSERA_TC_FAST_PAIR(FastGroupByTableRepeated);
  TESSERA_TC_FAST_PAIR(FastEndGroup);

  // A rejected enum value met by a fast parser (`ptr` at its tag) or by a
  // mini-table parser (`ptr` at the value, tag in `data`).
  static const char* FastUnknownEnumFallback(TESSERA_TC_PARAM_DECL);
  static const char* MpUnknownEnumFallback(TESSERA_TC_PARAM_DECL);

  // Mini-table parsers (`ptr` past the tag, `data` in mini form), and
  // their split-part variants.
  static const char* MpVarint(TESSERA_TC_PARAM_DECL);
  static const char* MpPackedVarint(TESSERA_TC_PARAM_DECL);
  static const char* MpFixed(TESSERA_TC_PARAM_DECL);
  static const char* MpPackedFixed(TESSERA_TC_PARAM_DECL);
  static const char* MpString(TESSERA_TC_PARAM_DECL);
  static const char* MpMessage(TESSERA_TC_PARAM_DECL);
  static const char* MpVarintSplit(TESSERA_TC_PARAM_DECL);
  static const char* MpPackedVarintSplit(TESSERA_TC_PARAM_DECL);
  static const char* MpFixedSplit(TESSERA_TC_PARAM_DECL);
  static const char* MpPackedFixedSplit(TESSERA_TC_PARAM_DECL);
  static const char* MpStringSplit(TESSERA_TC_PARAM_DECL);
  static const char* MpMessageSplit(TESSERA_TC_PARAM_DECL);

  // Map fields: each entry is parsed straight into a node of the map
  // (generated_message_tctable_map.cc).
  static const char* MpMap(TESSERA_TC_PARAM_DECL);
  // The body of one entry, within its pushed limit; null on failure.
  static const char* ParseOneMapEntry(NodeBase* node, const char* ptr, ParseContext* ctx,
                                      const TcParseTableBase::FieldAux* aux,
                                      const TcParseTableBase* table,
                                      const TcParseTableBase::FieldEntry& entry);
  // Stores an entry whose enum value was rejected as one unknown
  // length-delimited field of the map's number.
  static void WriteMapEntryAsUnknown(MessageLite* msg, const TcParseTableBase* table, uint32_t tag,
                                     NodeBase* node, MapAuxInfo info);
  // Destroys a node the map does not keep (and frees it without an arena).
  static void DestroyMapNode(NodeBase* node, MapAuxInfo info, UntypedMapBase& map);

  // Lazily held sub-messages (generated_message_tctable_lazy.cc).
  TESSERA_TC_FAST_PAIR(FastLazyMessageSingular);
  static const char* MpLazyMessage(TESSERA_TC_PARAM_DECL);

  // Packed varint readers (`ptr` at the length prefix); null on failure.
  static const char* ReadPackedVarintBool(ParseContext* ctx, const char* ptr, void* field);
  static const char* ReadPackedVarintInt32(ParseContext* ctx, const char* ptr, void* field);
  static const char* ReadPackedVarintInt64(ParseContext* ctx, const char* ptr, void* field);
  static const char* ReadPackedVarintSInt32(ParseContext* ctx, const char* ptr, void* field);
  static const char* ReadPackedVarintSInt64(ParseContext* ctx, const char* ptr, void* field);

 private:
  // The unknown-field bytes of a lite message (created when absent).
  static std::string* MutableUnknownString(MessageLite* msg);

  template <bool kSplit>
  static const char* MpVarintT(TESSERA_TC_PARAM_DECL);
  template <bool kSplit>
  static const char* MpRepeatedVarint(TESSERA_TC_PARAM_DECL);
  template <bool kSplit>
  static const char* MpPackedVarintT(TESSERA_TC_PARAM_DECL);
  template <bool kSplit>
  static const char* MpFixedT(TESSERA_TC_PARAM_DECL);
  template <bool kSplit>
  static const char* MpRepeatedFixed(TESSERA_TC_PARAM_DECL);
  template <bool kSplit>
  static const char* MpPackedFixedT(TESSERA_TC_PARAM_DECL);
  template <bool kSplit>
  static const char* MpStringT(TESSERA_TC_PARAM_DECL);
  template <bool kSplit>
  static const char* MpRepeatedString(TESSERA_TC_PARAM_DECL);
  template <bool kSplit>
  static const char* MpMessageT(TESSERA_TC_PARAM_DECL);
  template <bool kSplit>
  static const char* MpRepeatedMessageOrGroup(TESSERA_TC_PARAM_DECL);

  template <typename FieldType, typename TagType, int kKind>
  static const char* SingularVarint(TESSERA_TC_PARAM_DECL);
  template <typename FieldType, int kKind>
  static const char* SingularVarBigint(TESSERA_TC_PARAM_DECL);
  template <typename FieldType, typename TagType, int kKind>
  static const char* RepeatedVarint(TESSERA_TC_PARAM_DECL);
  template <typename FieldType, typename TagType, int kKind>
  static const char* PackedVarint(TESSERA_TC_PARAM_DECL);
  template <typename FieldType, typename TagType>
  static const char* SingularFixed(TESSERA_TC_PARAM_DECL);
  template <typename FieldType, typename TagType>
  static const char* RepeatedFixed(TESSERA_TC_PARAM_DECL);
  template <typename FieldType, typename TagType>
  static const char* PackedFixed(TESSERA_TC_PARAM_DECL);
  template <typename TagType, int kRule>
  static const char* SingularEnum(TESSERA_TC_PARAM_DECL);
  template <typename TagType, int kRule>
  static const char* RepeatedEnum(TESSERA_TC_PARAM_DECL);
  template <typename TagType, int kRule>
  static const char* PackedEnum(TESSERA_TC_PARAM_DECL);
  template <typename TagType, int kRep, bool kUtf8>
  static const char* SingularString(TESSERA_TC_PARAM_DECL);
  template <typename TagType, bool kUtf8>
  static const char* RepeatedString(TESSERA_TC_PARAM_DECL);
  template <typename TagType, bool kGroup, bool kByTable>
  static const char* SingularMessage(TESSERA_TC_PARAM_DECL);
  template <typename TagType, bool kGroup, bool kByTable>
  static const char* RepeatedMessage(TESSERA_TC_PARAM_DECL);
  template <typename TagType>
  static const char* EndGroup(TESSERA_TC_PARAM_DECL);

  static const char* TagDispatch(TESSERA_TC_PARAM_DECL);
  static const char* ToTagDispatch(TESSERA_TC_PARAM_DECL);
  static const char* ToParseLoop(TESSERA_TC_PARAM_DECL);
};

#undef TESSERA_TC_FAST_SRP
#undef TESSERA_TC_FAST_PAIR

}  // namespace internal
}  // namespace tessera

#endif  // TESSERA_WIRE_GENERATED_MESSAGE_TCTABLE_IMPL_H_

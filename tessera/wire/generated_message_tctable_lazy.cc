// The lazy-message parsers of the table-driven parser: a lazily held
// sub-message's bytes go to its LazyField, which keeps them unparsed (or
// parses them, as the context's mode and the field's state decide).

#include <cstdint>

#include "tessera/arena/arena.h"
#include "tessera/wire/generated_message_tctable_decl.h"
#include "tessera/wire/generated_message_tctable_impl.h"
#include "tessera/wire/lazy_field.h"
#include "tessera/wire/message_lite.h"
#include "tessera/wire/parse_context.h"
#include "tessera/wire/wire_format_lite.h"

namespace tessera {
namespace internal {

namespace {

using FieldEntry = TcParseTableBase::FieldEntry;
using FieldAux = TcParseTableBase::FieldAux;

void StoreHasbits(MessageLite* msg, uint64_t hasbits, const TcParseTableBase* table) {
  if (table->has_bits_offset != 0) {
    *reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(msg) + table->has_bits_offset) |=
        static_cast<uint32_t>(hasbits);
  }
}

// The aux entry after the prototype holds the field's verify function.
LazyEagerVerifyFnType VerifyFunctionOf(const FieldAux* aux) {
  return reinterpret_cast<LazyEagerVerifyFnType>(static_cast<uintptr_t>(aux[1].data));
}

// Reads the length, hands the bytes to the field and restores limit and
// depth; the verify hook is set for this one field. Null on failure.
const char* ParseLazyBody(LazyField* field, const FieldAux* aux, MessageLite* msg, const char* ptr,
                          ParseContext* ctx) {
  ctx->set_lazy_eager_verify_func(VerifyFunctionOf(aux));
  int old_limit;
  ptr = ctx->ReadSizeAndPushLimitAndDepth(ptr, &old_limit);
  if (ptr != nullptr) {
    ptr = field->ParseIntoCord(*aux[0].message_default, msg->GetArena(), ptr, ctx);
    ctx->set_depth(ctx->depth() + 1);
    if (!ctx->PopLimit(old_limit)) ptr = nullptr;
  }
  ctx->set_lazy_eager_verify_func(nullptr);
  return ptr;
}

template <typename TagType>
const char* FastLazySingular(MessageLite* msg, const char* ptr, ParseContext* ctx, TcFieldData data,
                             const TcParseTableBase* table, uint64_t hasbits) {
  ptr += sizeof(TagType);
  hasbits |= uint64_t{1} << (data.hasbit_idx() & 63);
  auto* field = reinterpret_cast<LazyField*>(reinterpret_cast<char*>(msg) + data.offset());
  ptr = ParseLazyBody(field, table->field_aux(data.aux_idx()), msg, ptr, ctx);
  StoreHasbits(msg, hasbits, table);
  return ptr;
}

}  // namespace

const char* TcParser::FastLazyMessageSingular1(TESSERA_TC_PARAM_DECL) {
  if (data.coded_tag<uint8_t>() != 0) return MiniParse(msg, ptr, ctx, data, table, hasbits);
  return FastLazySingular<uint8_t>(msg, ptr, ctx, data, table, hasbits);
}

const char* TcParser::FastLazyMessageSingular2(TESSERA_TC_PARAM_DECL) {
  if (data.coded_tag<uint16_t>() != 0) return MiniParse(msg, ptr, ctx, data, table, hasbits);
  return FastLazySingular<uint16_t>(msg, ptr, ctx, data, table, hasbits);
}

const char* TcParser::MpLazyMessage(TESSERA_TC_PARAM_DECL) {
  const auto& entry = *reinterpret_cast<const FieldEntry*>(reinterpret_cast<const char*>(table) +
                                                           data.entry_offset());
  const uint16_t card = entry.type_card;
  // Lazy fields without aux data, and lazy fields in the split part (which
  // the compiler never lays out), go to the fallback.
  if (entry.aux_idx == 0xFFFF || (card & field_layout::kSplitMask) != 0 ||
      (data.tag() & 7) != WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
    return MpFallback(msg, ptr, ctx, data, table, hasbits);
  }
  void* const slot = reinterpret_cast<char*>(msg) + entry.offset;
  LazyField* field;
  if ((card & field_layout::kFcMask) == field_layout::kFcOneof) {
    LazyField*& member = *static_cast<LazyField**>(slot);
    if (ChangeOneof(table, entry, data.tag() >> 3, msg)) {
      Arena* arena = msg->GetArena();
      member = arena == nullptr ? new LazyField() : Arena::Create<LazyField>(arena);
    }
    field = member;
  } else {
    if ((card & field_layout::kFcMask) == field_layout::kFcOptional) {
      const auto idx = static_cast<uint32_t>(entry.has_idx);
      *reinterpret_cast<uint32_t*>(static_cast<char*>(static_cast<void*>(msg)) + (idx >> 5) * 4) |=
          uint32_t{1} << (idx & 31);
    }
    field = static_cast<LazyField*>(slot);
  }
  const bool nested_mode = (card & field_layout::kTvMask) == field_layout::kTvLazy;
  const int32_t saved_mode = ctx->lazy_parse_mode();
  if (nested_mode) ctx->set_lazy_parse_mode(ParseContext::kLazyNested);
  ptr = ParseLazyBody(field, table->field_aux(entry.aux_idx), msg, ptr, ctx);
  if (nested_mode) ctx->set_lazy_parse_mode(saved_mode);
  if (ptr == nullptr) return Error(msg, ptr, ctx, data, table, hasbits);
  StoreHasbits(msg, hasbits, table);
  return ptr;
}

}  // namespace internal
}  // namespace tessera

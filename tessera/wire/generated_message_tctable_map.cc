// The map-field parser of the table-driven parser: entries are parsed
// straight into nodes of the field's map, never into entry messages.

#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "tessera/arena/arena.h"
#include "tessera/io/coded_stream.h"
#include "tessera/io/zero_copy_stream_impl.h"
#include "tessera/wire/generated_message_tctable_decl.h"
#include "tessera/wire/generated_message_tctable_impl.h"
#include "tessera/wire/map.h"
#include "tessera/wire/message_lite.h"
#include "tessera/wire/parse_context.h"
#include "tessera/wire/wire_format_lite.h"
#include "util/coding/utf8.h"

namespace tessera {
namespace internal {

namespace {

using FieldEntry = TcParseTableBase::FieldEntry;
using FieldAux = TcParseTableBase::FieldAux;

// Constructs a map's value message in place: (arena, address).
using MapValueConstructor = void (*)(Arena* arena, void* address);

void* KeyOfNode(NodeBase* node) { return node->GetVoidKey(); }
// The offset counts from the start of the node, not from its key.
void* ValueOfNode(NodeBase* node, MapAuxInfo info) {
  return reinterpret_cast<char*>(node) + info.value_offset();
}

void StoreHasbits(MessageLite* msg, uint64_t hasbits, const TcParseTableBase* table) {
  // A zero offset means the table has no has-bits word. The bits are OR-ed in, so those set
  // earlier stay, and only the low 32 are stored.
  if (table->has_bits_offset != 0) {
    *reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(msg) + table->has_bits_offset) |=
        static_cast<uint32_t>(hasbits);
  }
}

// The initial value of one side of a new node.
void InitializeSlot(void* slot, MapTypeCard card, Arena* arena, const FieldAux* aux) {
  // An entry may omit its key or its value, so both slots need a default before parsing starts.
  // Scalars are zeroed by width, whatever their declared type.
  switch (card.storage()) {
    case MapTypeCard::kBool:
      *static_cast<bool*>(slot) = false;
      break;
    case MapTypeCard::k32:
      *static_cast<uint32_t*>(slot) = 0;
      break;
    case MapTypeCard::k64:
      *static_cast<uint64_t*>(slot) = 0;
      break;
    case MapTypeCard::kString: {
      // The string is built in raw node memory. On an arena its destructor is handed to the arena;
      // on the heap DestroyMapNode runs it.
      auto* s = ::new (slot) std::string();
      if (arena != nullptr) arena->OwnDestructor(s);
      break;
    }
    case MapTypeCard::kMessage:
      // For message values aux[1] holds the address of a constructor function. MpMap reads the
      // same slot as enum data when the value is a validated enum.
      reinterpret_cast<MapValueConstructor>(static_cast<uintptr_t>(aux[1].data))(arena, slot);
      break;
  }
}

// Inserts by the key's stored type; the node of an equal key, or null.
NodeBase* InsertOrReplace(UntypedMapBase* map, MapTypeCard key_card, NodeBase* node) {
  // Keys are handled by stored width, so a signed key goes in as its unsigned bit pattern: a
  // 32-bit -3 is 0xFFFFFFFD. The node must have been built with the same card. A returned node has
  // left the map, and the caller must dispose of it.
  switch (key_card.storage()) {
    case MapTypeCard::kBool:
      return static_cast<KeyMapBase<bool>*>(map)->InsertOrReplaceNode(
          static_cast<KeyMapBase<bool>::KeyNodeT*>(node));
    case MapTypeCard::k32:
      return static_cast<KeyMapBase<uint32_t>*>(map)->InsertOrReplaceNode(
          static_cast<KeyMapBase<uint32_t>::KeyNodeT*>(node));
    case MapTypeCard::k64:
      return static_cast<KeyMapBase<uint64_t>*>(map)->InsertOrReplaceNode(
          static_cast<KeyMapBase<uint64_t>::KeyNodeT*>(node));
    default:
      return static_cast<KeyMapBase<std::string>*>(map)->InsertOrReplaceNode(
          static_cast<KeyMapBase<std::string>::KeyNodeT*>(node));
  }
}

// One scalar of an entry into its slot; null when malformed.
const char* ParseVarintSlot(const char* ptr, void* slot, MapTypeCard card) {
  uint64_t v;
  ptr = VarintParse(ptr, &v);
  if (ptr == nullptr) return nullptr;
  switch (card.storage()) {
    // The flag has two uses: zigzag decoding for varints here, and the UTF-8 check for strings in
    // ParseOneMapEntry.
    case MapTypeCard::k64:
      *static_cast<uint64_t*>(slot) =
          card.is_zigzag_utf8() ? static_cast<uint64_t>(WireFormatLite::ZigZagDecode64(v)) : v;
      break;
    case MapTypeCard::k32: {
      // A negative int32 arrives sign-extended to 64 bits, so the upper half is dropped:
      // 0xFFFFFFFFFFFFFFFD becomes 0xFFFFFFFD, which is -3. With zigzag, 3 becomes -2.
      const uint32_t low = static_cast<uint32_t>(v);
      *static_cast<uint32_t*>(slot) =
          card.is_zigzag_utf8() ? static_cast<uint32_t>(WireFormatLite::ZigZagDecode32(low)) : low;
      break;
    }
    default:
      *static_cast<bool*>(slot) = v != 0;
      break;
  }
  return ptr;
}

}  // namespace

// Fills a node whose two slots are already initialized. Key and value may come in any order,
// repeated or not at all: a later scalar overwrites an earlier one, and a missing one leaves the
// default. Returns where the entry stopped, or null on failure; the caller still has to check that
// the entry ended at its limit.
const char* TcParser::ParseOneMapEntry(NodeBase* node, const char* ptr, ParseContext* ctx,
                                       const FieldAux* aux, const TcParseTableBase* table,
                                       const FieldEntry& entry) {
  const MapAuxInfo info{aux[0].data};
  const MapTypeCard key_card = info.key_type_card();
  const MapTypeCard value_card = info.value_type_card();
  // Field numbers 1 and 2 keep both tags in a single byte: a varint key gives 8, a string key 10,
  // a varint value 16.
  const uint8_t key_tag = static_cast<uint8_t>(1 << 3 | key_card.wiretype());
  const uint8_t value_tag = static_cast<uint8_t>(2 << 3 | value_card.wiretype());
  while (!ctx->Done(&ptr)) {
    uint32_t tag;
    const uint8_t first = static_cast<uint8_t>(*ptr);
    if (first == key_tag || first == value_tag) {
      tag = first;
      ++ptr;
    } else {
      ptr = ReadTag(ptr, &tag);
      if (ptr == nullptr) return nullptr;
    }
    MapTypeCard card;
    void* slot;
    if (tag == key_tag) {
      card = key_card;
      slot = KeyOfNode(node);
    } else if (tag == value_tag) {
      card = value_card;
      slot = ValueOfNode(node, info);
    } else {
      // A zero or end-group tag returns a non-null pointer. The recorded tag makes PopLimit in
      // MpMap fail, which is what rejects the entry.
      if (tag == 0 || (tag & 7) == 4) {
        ctx->SetLastTag(tag);
        return ptr;
      }
      // Other fields inside an entry are dropped.
      ptr = UnknownFieldParse(tag, nullptr, ptr, ctx);
      if (ptr == nullptr) return nullptr;
      continue;
    }
    switch (card.wiretype()) {
      case WireFormatLite::WIRETYPE_VARINT:
        ptr = ParseVarintSlot(ptr, slot, card);
        if (ptr == nullptr) return nullptr;
        break;
      case WireFormatLite::WIRETYPE_FIXED64:
        // Copied with memcpy because ptr may have any alignment.
        std::memcpy(slot, ptr, 8);
        ptr += 8;
        break;
      case WireFormatLite::WIRETYPE_FIXED32:
        std::memcpy(slot, ptr, 4);
        ptr += 4;
        break;
      default:
        // Strings and messages share one wire type, so the storage tells them apart.
        if (card.storage() == MapTypeCard::kString) {
          auto* s = static_cast<std::string*>(slot);
          const int size = ReadSize(&ptr);
          if (ptr == nullptr) return nullptr;
          ptr = ctx->ReadString(ptr, size, s);
          if (ptr == nullptr) return nullptr;
          // Rejection needs both the card's flag and the map's fail_on_utf8; with only one of them
          // set the string is kept unchecked.
          if (card.is_zigzag_utf8() && info.fail_on_utf8() && !utf8::IsStructurallyValid(*s)) {
            PrintUTF8ErrorLog(MessageName(table), FieldName(table, &entry), "parsing", false);
            return nullptr;
          }
        } else {
          // The slot already holds a constructed message, so a repeated value field merges into
          // it.
          ptr = ctx->ParseMessage(static_cast<MessageLite*>(slot), ptr);
          if (ptr == nullptr) return nullptr;
        }
        break;
    }
  }
  return ptr;
}

void TcParser::WriteMapEntryAsUnknown(MessageLite* msg, const TcParseTableBase* table, uint32_t tag,
                                      NodeBase* node, MapAuxInfo info) {
  std::string serialized;
  {
    // The inner scope destroys both streams before the string is read, since written bytes may
    // still be buffered in them.
    io::StringOutputStream string_output(&serialized);
    io::CodedOutputStream coded_output(&string_output);
    const MapTypeCard key = info.key_type_card();
    const void* k = node->GetVoidKey();
    switch (key.wiretype()) {
      case WireFormatLite::WIRETYPE_VARINT:
        if (key.storage() == MapTypeCard::kBool) {
          WireFormatLite::WriteBool(1, *static_cast<const bool*>(k), &coded_output);
        } else if (key.storage() == MapTypeCard::k32) {
          const uint32_t v = *static_cast<const uint32_t*>(k);
          if (key.is_zigzag_utf8()) {
            WireFormatLite::WriteSInt32(1, static_cast<int32_t>(v), &coded_output);
          } else if (key.is_signed()) {
            // The signed writer extends a negative key to ten bytes, as int32 requires; the
            // unsigned one would write -1 in five.
            WireFormatLite::WriteInt32(1, static_cast<int32_t>(v), &coded_output);
          } else {
            WireFormatLite::WriteUInt32(1, v, &coded_output);
          }
        } else {
          const uint64_t v = *static_cast<const uint64_t*>(k);
          if (key.is_zigzag_utf8()) {
            WireFormatLite::WriteSInt64(1, static_cast<int64_t>(v), &coded_output);
          } else {
            // At 64 bits signed and unsigned varints have the same bytes, so signedness needs no
            // case of its own.
            WireFormatLite::WriteUInt64(1, v, &coded_output);
          }
        }
        break;
      case WireFormatLite::WIRETYPE_FIXED64:
        WireFormatLite::WriteFixed64(1, *static_cast<const uint64_t*>(k), &coded_output);
        break;
      case WireFormatLite::WIRETYPE_FIXED32:
        WireFormatLite::WriteFixed32(1, *static_cast<const uint32_t*>(k), &coded_output);
        break;
      default:
        WireFormatLite::WriteString(1, *static_cast<const std::string*>(k), &coded_output);
        break;
    }
    // MpMap calls this for a validated enum, so the value slot holds an int32.
    WireFormatLite::WriteInt32(2, *static_cast<const int32_t*>(ValueOfNode(node, info)),
                               &coded_output);
  }
  // Called with null arguments, the fallback parses nothing and returns a table of unknown-field
  // functions, cast to a character pointer.
  const auto* ops = reinterpret_cast<const UnknownFieldOps*>(
      table->fallback(nullptr, nullptr, nullptr, TcFieldData(), nullptr, 0));
  ops->write_length_delimited(msg, tag >> 3, serialized.data(), serialized.size());
}

// For heap nodes that are not, or no longer, in the map. On an arena the string destructors are
// already registered, so running them here would destroy the strings twice.
void TcParser::DestroyMapNode(NodeBase* node, MapAuxInfo info, UntypedMapBase& map) {
  if (info.key_type_card().storage() == MapTypeCard::kString) {
    static_cast<std::string*>(KeyOfNode(node))->~basic_string();
  }
  void* value = ValueOfNode(node, info);
  if (info.value_type_card().storage() == MapTypeCard::kMessage) {
    static_cast<MessageLite*>(value)->~MessageLite();
  } else if (info.value_type_card().storage() == MapTypeCard::kString) {
    static_cast<std::string*>(value)->~basic_string();
  }
  map.DeallocNode(node, info.node_size());
}

// Parses a run of consecutive entries of one map field. Each entry is read into a new node, which
// is linked into the map only once it is complete, so a failure never leaves a half-read entry
// behind. Until then this function owns the node and, on the heap, must destroy it on every path
// that does not insert it.
const char* TcParser::MpMap(TESSERA_TC_PARAM_DECL) {
  const auto& entry = *reinterpret_cast<const FieldEntry*>(reinterpret_cast<const char*>(table) +
                                                           data.entry_offset());
  const FieldAux* aux = table->field_aux(entry.aux_idx);
  const MapAuxInfo info{aux[0].data};
  // Map fields in the split part are not laid out by the compiler; they go
  // to the fallback (the unknown fields) with the unsupported ones.
  if (!info.is_supported() || (data.tag() & 7) != WireFormatLite::WIRETYPE_LENGTH_DELIMITED ||
      (entry.type_card & field_layout::kSplitMask) != 0) {
    return MpFallback(msg, ptr, ctx, data, table, hasbits);
  }
  void* field = reinterpret_cast<char*>(msg) + entry.offset;
  UntypedMapBase* map;
  if (info.use_direct()) {
    map = static_cast<UntypedMapBase*>(field);
  } else {
    // A reflection-synchronised field: its first function brings the map
    // up to date and returns it.
    using SyncFn = UntypedMapBase* (*)(void* field, bool is_mutable);
    // The first word of the field points to an array of functions. Passing true asks for the map
    // in order to change it.
    map = (*static_cast<const SyncFn* const*>(field))[0](field, true);
  }
  Arena* const arena = map->arena();
  const uint32_t tag = data.tag();
  for (;;) {
    NodeBase* node = map->AllocNode(info.node_size());
    InitializeSlot(KeyOfNode(node), info.key_type_card(), arena, aux);
    InitializeSlot(ValueOfNode(node, info), info.value_type_card(), arena, aux);

    int old_limit;
    ptr = ctx->ReadSizeAndPushLimitAndDepth(ptr, &old_limit);
    if (ptr != nullptr) {
      ptr = ParseOneMapEntry(node, ptr, ctx, aux, table, entry);
      // Gives back the nesting level taken by the push, whether or not the entry parsed.
      ctx->set_depth(ctx->depth() + 1);
      if (!ctx->PopLimit(old_limit)) ptr = nullptr;
    }
    if (ptr == nullptr) {
      // Entries inserted in earlier rounds stay in the map; only the current node is dropped.
      if (arena == nullptr) DestroyMapNode(node, info, *map);
      return Error(msg, ptr, ctx, data, table, hasbits);
    }

    // Checked after the whole entry, so only the last of several values counts, and a missing
    // value is tested as 0.
    if (info.value_is_validated_enum() &&
        !ValidateEnum(*static_cast<const int32_t*>(ValueOfNode(node, info)), aux[1].enum_data)) {
      WriteMapEntryAsUnknown(msg, table, tag, node, info);
      if (arena == nullptr) DestroyMapNode(node, info, *map);
    } else {
      // An equal key makes the new node win; the old one comes back and is freed here unless an
      // arena owns it.
      NodeBase* replaced = InsertOrReplace(map, info.key_type_card(), node);
      if (replaced != nullptr && arena == nullptr) DestroyMapNode(replaced, info, *map);
    }

    if (!ctx->DataAvailable(ptr)) break;
    uint32_t next_tag;
    // The next tag is only peeked at. Unless it matches, ptr stays in front of it, so the dispatch
    // loop reads it again and handles another field or a malformed tag.
    const char* after = ReadTag(ptr, &next_tag);
    if (after == nullptr || next_tag != tag) break;
    ptr = after;
  }
  // Back to the loop, which dispatches the next tag.
  StoreHasbits(msg, hasbits, table);
  return ptr;
}

}  // namespace internal
}  // namespace tessera

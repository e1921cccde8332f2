// A small hand-written lite message for the extension tests: field 1 is an
// int32 `a`, everything else is kept as unknown bytes. A value of -1 in `a`
// stands for a missing required field (IsInitialized answers false).
#ifndef TESSERA_WIRE_EXTENSION_SET_TEST_MESSAGE_H_
#define TESSERA_WIRE_EXTENSION_SET_TEST_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "tessera/arena/arena.h"
#include "tessera/arena/arena_string_ptr.h"
#include "tessera/wire/message_lite.h"
#include "tessera/wire/metadata_lite.h"
#include "tessera/wire/parse_context.h"
#include "tessera/wire/wire_format_lite.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace tessera {
namespace testing {

// Holds one optional int32 with a presence flag and keeps the bytes of other fields in the
// internal metadata, so parsing and then serializing carries them through. Parsing, merging and
// set_a raise has_a together with the value, and sizing, serializing and merging consult has_a
// rather than the value. Serialization writes field 1 first and the kept bytes after it, whatever
// order they arrived in.
class ExtTestMessage final : public MessageLite {
 public:
  using InternalArenaConstructable_ = void;

  ExtTestMessage() : ExtTestMessage(nullptr) {}
  explicit ExtTestMessage(Arena* arena) : MessageLite(arena) {}
  ~ExtTestMessage() override { _internal_metadata_.Delete<std::string>(); }

  static const ExtTestMessage& default_instance() {
    // Allocated once and never deleted, so the reference stays usable while other statics are
    // being destroyed.
    static const ExtTestMessage* const instance = new ExtTestMessage();
    return *instance;
  }

  ExtTestMessage* New(Arena* arena) const override { return Arena::Create<ExtTestMessage>(arena); }
  void Clear() override {
    a = 0;
    has_a = false;
    _internal_metadata_.Clear<std::string>();
  }
  // Looks at the value alone: an absent field (a is 0) counts as initialized, and a parsed or
  // merged -1 does not.
  bool IsInitialized() const override { return a != -1; }
  void CheckTypeAndMergeFrom(const MessageLite& other) override {
    // Unchecked cast: the caller must pass an ExtTestMessage.
    const auto& from = static_cast<const ExtTestMessage&>(other);
    // Without the has_a test, an unset source would overwrite this value with 0.
    if (from.has_a) set_a(from.a);
    _internal_metadata_.MergeFrom<std::string>(from._internal_metadata_);
  }
  size_t ByteSizeLong() const override {
    size_t size = has_a ? 1 + internal::WireFormatLite::Int32Size(a) : 0;
    size += unknown().size();
    cached_size_ = static_cast<uint32_t>(size);
    return size;
  }
  const char* _InternalParse(const char* ptr, internal::ParseContext* ctx) override {
    while (!ctx->Done(&ptr)) {
      uint32_t tag;
      ptr = internal::ReadTag(ptr, &tag);
      if (ptr == nullptr) return nullptr;
      // Tag 8 is field 1 with wire type 0 (1 << 3 | 0). Field 1 with another wire type, such as
      // tag 10, is kept as unknown. If field 1 repeats, the last value wins.
      if (tag == 8) {
        uint64_t v;
        ptr = internal::VarintParse(ptr, &v);
        if (ptr == nullptr) return nullptr;
        set_a(static_cast<int32_t>(v));
        continue;
      }
      // A zero tag or an end-group tag (wire type 4) ends this message; the tag is recorded so
      // that the caller can check it.
      if (tag == 0 || (tag & 7) == 4) {
        ctx->SetLastTag(tag);
        return ptr;
      }
      std::string* unknown = _internal_metadata_.mutable_unknown_fields<std::string>();
      ptr = internal::UnknownFieldParse(tag, unknown, ptr, ctx);
      if (ptr == nullptr) return nullptr;
    }
    return ptr;
  }
  const internal::ClassData* GetClassData() const override { return kClassData.base(); }
  uint8_t* _InternalSerialize(uint8_t* ptr, io::EpsCopyOutputStream* stream) const override {
    if (has_a) {
      ptr = stream->EnsureSpace(ptr);
      ptr = internal::WireFormatLite::WriteInt32ToArray(1, a, ptr);
    }
    const std::string& bytes = unknown();
    return stream->WriteRaw(bytes.data(), static_cast<int>(bytes.size()), ptr);
  }

  void set_a(int32_t v) {
    a = v;
    has_a = true;
  }
  const std::string& unknown() const {
    return _internal_metadata_.unknown_fields<std::string>(&internal::GetEmptyStringAlreadyInited);
  }
  internal::InternalMetadata* metadata() { return &_internal_metadata_; }

  // Assigning this directly leaves has_a unchanged, so an unset field would still be skipped on
  // output; use set_a.
  int32_t a = 0;
  bool has_a = false;

 private:
  static const internal::ClassDataLite<sizeof("tessera.testing.ExtTestMessage")> kClassData;
  mutable uint32_t cached_size_ = 0;
};

// Defined outside the class because offsetof needs the complete type.
inline const internal::ClassDataLite<sizeof("tessera.testing.ExtTestMessage")>
    ExtTestMessage::kClassData = {
        {nullptr, nullptr, nullptr, static_cast<uint32_t>(offsetof(ExtTestMessage, cached_size_)),
         true},
        "tessera.testing.ExtTestMessage"};

}  // namespace testing
}  // namespace tessera

#pragma GCC diagnostic pop

#endif  // TESSERA_WIRE_EXTENSION_SET_TEST_MESSAGE_H_

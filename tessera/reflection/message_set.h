// tessera::bridge::MessageSet: a message without fields whose whole content
// is an extension set in the MessageSet wire format. Every extension is a
// message, written as one item group {type id = the extension number, the
// message's bytes}; payload schemas hang their messages on it by declaring
// message extensions of it.
//
// Items whose type id has no registered extension are kept as
// length-delimited unknown fields and written back as items after the
// extensions. Unknown fields of other wire types are kept but neither
// written nor counted in the size. Like every message, one writer at a time.
#ifndef TESSERA_REFLECTION_MESSAGE_SET_H_
#define TESSERA_REFLECTION_MESSAGE_SET_H_

#include <cstddef>
#include <cstdint>

#include "tessera/arena/arena.h"
#include "tessera/reflection/message.h"
#include "tessera/wire/extension_identifier.h"
#include "tessera/wire/extension_set.h"
#include "tessera/wire/generated_message_util.h"
#include "tessera/wire/unknown_field_set.h"

namespace tessera {
namespace internal {
struct TableStructs_net_tessera_bridge_proto_message_set_proto;
}  // namespace internal

namespace bridge {

class MessageSet final : public Message {
 public:
  using InternalArenaConstructable_ = void;
  using DestructorSkippable_ = void;

  MessageSet() : MessageSet(nullptr) {}
  // The constant default instance's constructor.
  explicit constexpr MessageSet(internal::ConstantInitialized) {}
  explicit MessageSet(Arena* arena);
  // A copy of `from` on `arena` (null: the heap).
  MessageSet(Arena* arena, const MessageSet& from);
  ~MessageSet() override;

  static const MessageSet& default_instance();

  MessageSet* New(Arena* arena) const override;
  void Clear() override;
  bool IsInitialized() const override;
  size_t ByteSizeLong() const override;
  const char* _InternalParse(const char* ptr, internal::ParseContext* ctx) override;
  const internal::ClassData* GetClassData() const override;
  uint8_t* _InternalSerialize(uint8_t* target, io::EpsCopyOutputStream* stream) const override;
  // The descriptor of net/tessera/bridge/proto/message_set.proto's
  // MessageSet, assigned on first use.
  Metadata GetMetadata() const override;

  void MergeFrom(const MessageSet& from);
  using Message::MergeFrom;

  // Checks MessageSet bytes without parsing them: the verify function of
  // lazily held MessageSet values and of MessageSet fields.
  static const char* InternalVerify(const char* ptr, internal::ParseContext* ctx);

  // Slot 10: extensions present plus the distinct numbers among the unknown fields.
  virtual int item_count() const;
  // Slot 11: no extension present and no unknown field.
  virtual bool empty() const;

  internal::ExtensionSet& extensions() { return _extensions_; }
  const internal::ExtensionSet& extensions() const { return _extensions_; }

  // Typed access to the payloads registered as extensions of MessageSet.
  TESSERA_EXTENSION_ACCESSORS(MessageSet, _extensions_)

 private:
  // The schema file's layout table names the members below.
  friend struct internal::TableStructs_net_tessera_bridge_proto_message_set_proto;
  static void MergeImpl(MessageLite& to, const MessageLite& from);

  internal::ExtensionSet _extensions_;
  mutable uint32_t _cached_size_ = 0;
};

// The default instance, constant-initialised under the name generated code
// uses, so that parse tables of messages holding a MessageSet can point at
// it. A union member: never destroyed.
struct MessageSetDefaultTypeInternal {
  constexpr MessageSetDefaultTypeInternal() : _instance(internal::ConstantInitialized{}) {}
  ~MessageSetDefaultTypeInternal() {}
  union {
    MessageSet _instance;
  };
};
extern MessageSetDefaultTypeInternal _MessageSet_default_instance_;

}  // namespace bridge
}  // namespace tessera

#endif  // TESSERA_REFLECTION_MESSAGE_SET_H_

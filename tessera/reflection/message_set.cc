/*
 * Implements a message whose content sits in two stores: the extension set for registered items
 * and the unknown fields in the metadata for the rest. Parsing fills both, and merging, clearing,
 * sizing and serializing each handle both, so a change to one path usually needs its counterpart
 * in the others. The default instance is passed to the extension calls as the extendee. Sizes must
 * be computed before serializing, because the extension writer relies on cached ones.
 */
#include "tessera/reflection/message_set.h"

#include <cstddef>

#include "keel/container/btree_set.h"
#include "tessera/io/coded_stream.h"
#include "tessera/reflection/generated_message_reflection.h"
#include "tessera/wire/parse_context.h"
#include "tessera/wire/wire_format.h"
#include "tessera/wire/wire_format_verify.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

// The file record of message_set.proto (its generated source).
extern ::tessera::Metadata file_level_metadata_net_tessera_bridge_proto_message_set_proto[];
extern ::keel::once_flag descriptor_table_net_tessera_bridge_proto_message_set_proto_once;
const ::tessera::internal::DescriptorTable*
descriptor_table_net_tessera_bridge_proto_message_set_proto_getter();

namespace tessera {
namespace bridge {

MessageSet::MessageSet(Arena* arena) : Message(arena), _extensions_(arena) {}

// Delegation first builds an empty set on `arena`, so the merges below fill storage tied to that
// arena, not to the one `from` lives on.
MessageSet::MessageSet(Arena* arena, const MessageSet& from) : MessageSet(arena) {
  _internal_metadata_.MergeFrom<UnknownFieldSet>(from._internal_metadata_);
  _extensions_.MergeFrom(&default_instance(), from._extensions_);
}

// Only the unknown fields need an explicit delete; `_extensions_` is torn down by its own
// destructor afterwards.
MessageSet::~MessageSet() { _internal_metadata_.Delete<UnknownFieldSet>(); }

// `constinit` rules out dynamic initialization, so other static initializers can use this instance
// whatever their order.
constinit MessageSetDefaultTypeInternal _MessageSet_default_instance_;

const MessageSet& MessageSet::default_instance() { return _MessageSet_default_instance_._instance; }

Metadata MessageSet::GetMetadata() const {
  return internal::AssignDescriptors(
      &::descriptor_table_net_tessera_bridge_proto_message_set_proto_getter,
      &::descriptor_table_net_tessera_bridge_proto_message_set_proto_once,
      ::file_level_metadata_net_tessera_bridge_proto_message_set_proto[0]);
}

MessageSet* MessageSet::New(Arena* arena) const { return Arena::Create<MessageSet>(arena); }

void MessageSet::Clear() {
  _extensions_.Clear();
  _internal_metadata_.Clear<UnknownFieldSet>();
}

bool MessageSet::IsInitialized() const { return _extensions_.IsInitialized(&default_instance()); }

// The casts are unchecked: both arguments must really be MessageSet objects.
void MessageSet::MergeImpl(MessageLite& to, const MessageLite& from) {
  auto& self = static_cast<MessageSet&>(to);
  const auto& other = static_cast<const MessageSet&>(from);
  self._extensions_.MergeFrom(&default_instance(), other._extensions_);
  self._internal_metadata_.MergeFrom<UnknownFieldSet>(other._internal_metadata_);
}

void MessageSet::MergeFrom(const MessageSet& from) { MergeImpl(*this, from); }

size_t MessageSet::ByteSizeLong() const {
  size_t total = _extensions_.MessageSetByteSize();
  if (_internal_metadata_.have_unknown_fields()) {
    total += internal::ComputeUnknownMessageSetItemsSize(unknown_fields());
  }
  // `_cached_size_` is mutable so that this const method can store the total.
  _cached_size_ = static_cast<uint32_t>(total);
  return total;
}

const char* MessageSet::InternalVerify(const char* ptr, internal::ParseContext* ctx) {
  return internal::EagerVerifyMessageSet(ptr, ctx, &default_instance());
}

const char* MessageSet::_InternalParse(const char* ptr, internal::ParseContext* ctx) {
  // Set before parsing starts, so the context already carries the verifier while items are read.
  ctx->set_lazy_eager_verify_func(&InternalVerify);
  return _extensions_.ParseMessageSet(ptr, &default_instance(), &_internal_metadata_, ctx);
}

const internal::ClassData* MessageSet::GetClassData() const {
  // The class isn't standard-layout, hence the silenced offsetof warning around this code.
  static constexpr internal::ClassDataLite<sizeof("tessera.bridge.MessageSet")> kData = {
      {&MessageSet::MergeImpl, nullptr, nullptr,
       static_cast<uint32_t>(offsetof(MessageSet, _cached_size_)), false},
      "tessera.bridge.MessageSet"};
  return kData.base();
}

uint8_t* MessageSet::_InternalSerialize(uint8_t* target, io::EpsCopyOutputStream* stream) const {
  target =
      _extensions_.InternalSerializeMessageSetWithCachedSizes(&default_instance(), target, stream);
  // Continues at the position the extension writer returned, so unknown items follow the
  // extensions.
  return internal::InternalSerializeUnknownMessageSetItemsToArray(unknown_fields(), target, stream);
}

int MessageSet::item_count() const {
  // The set collapses repeats: with two extensions and unknown numbers 5, 5 and 9, the result is 2
  // + 2 = 4.
  keel::btree_set<uint32_t> numbers;
  const UnknownFieldSet& unknown = unknown_fields();
  for (int i = 0; i < unknown.field_count(); ++i) numbers.insert(unknown.field(i).number());
  return _extensions_.NumExtensions() + static_cast<int>(numbers.size());
}

bool MessageSet::empty() const {
  // Unknown fields of any wire type count here, so a set that serializes to nothing can still be
  // non-empty.
  return _extensions_.NumExtensions() == 0 && unknown_fields().empty();
}

}  // namespace bridge
}  // namespace tessera

#pragma GCC diagnostic pop

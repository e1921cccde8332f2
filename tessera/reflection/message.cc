/*
 * Gives full messages their default operations, mostly by forwarding to a table of function
 * pointers that the reflection library installs at run time. The indirection lets this code link
 * without that library; an operation that needs the table while it is absent ends the process,
 * whereas the type-name and missing-field queries first test for it and degrade. Merging and
 * copying try the class's own merge function before the table. Messages without fields bypass the
 * table for parsing, sizing, serializing and merging, working directly on their unknown fields.
 * The parse-table fallback likewise sends tags to the extension set or the unknown fields.
 */
#include "tessera/reflection/message.h"

#include <atomic>

#include "keel/log/check.h"
#include "keel/log/log.h"
#include "tessera/io/coded_stream.h"
#include "tessera/wire/extension_set.h"
#include "tessera/wire/generated_message_tctable_impl.h"
#include "tessera/wire/parse_context.h"
#include "tessera/wire/unknown_field_set.h"
#include "tessera/wire/wire_format.h"

namespace tessera {

namespace {

// Constant-initialised to null, so a pointer installed by a static initialiser elsewhere is not
// overwritten during startup.
std::atomic<const internal::ReflectiveMessageOps*> reflective_ops{nullptr};

// Without the reflection library, operations that need it end the process
// with a clear report instead of guessing.
const internal::ReflectiveMessageOps& Ops(const char* operation) {
  // Pairs with the release store in InstallReflectiveMessageOps: a thread that sees the pointer
  // also sees the filled-in table behind it.
  const internal::ReflectiveMessageOps* ops = reflective_ops.load(std::memory_order_acquire);
  if (ops == nullptr) {
    LOG(FATAL) << operation << " needs the reflection library, which is not linked";
  }
  return *ops;
}

// Lets callers choose a fallback before they reach Ops, which would end the process. The table
// alone is not enough, since a class may report a null descriptor.
bool HaveReflection(const Message& msg) {
  return reflective_ops.load(std::memory_order_acquire) != nullptr &&
         msg.GetMetadata().descriptor != nullptr;
}

// The downcast is valid only while kDescriptorMethods is placed in the class data of types derived
// from Message.
std::string TypeNameViaDescriptor(const MessageLite& msg) {
  return static_cast<const Message&>(msg).GetTypeName();
}

std::string InitializationErrorsViaReflection(const MessageLite& msg) {
  return static_cast<const Message&>(msg).InitializationErrorString();
}

}  // namespace

namespace internal {

// Keeps the pointer, not a copy, so the table must outlive every message operation that may use
// it.
void InstallReflectiveMessageOps(const ReflectiveMessageOps* ops) {
  reflective_ops.store(ops, std::memory_order_release);
}

}  // namespace internal

const internal::DescriptorMethods Message::kDescriptorMethods = {
    &TypeNameViaDescriptor,
    &InitializationErrorsViaReflection,
};

void Message::MergeFrom(const Message& from) {
  const internal::ClassData* data = GetClassData();
  // Equal class-data addresses stand for the same class, which makes the direct merge's downcasts
  // valid. A null merge_to_from sends even messages of one class through the table.
  if (data != nullptr && data == from.GetClassData() && data->merge_to_from != nullptr) {
    data->merge_to_from(*this, from);
    return;
  }
  Ops("MergeFrom between different classes").merge(from, this);
}

void Message::CopyFrom(const Message& from) {
  // Must come before Clear, which would otherwise empty the source as well as the target.
  if (&from == this) return;
  const internal::ClassData* data = GetClassData();
  if (data != nullptr && data == from.GetClassData() && data->merge_to_from != nullptr) {
    Clear();
    data->merge_to_from(*this, from);
    return;
  }
  Ops("CopyFrom between different classes").copy(from, this);
}

// Note the swapped order: this takes (to, from) to fit the class data's merge slot, while the
// table's merge takes (from, to).
void Message::MergeImplViaReflection(MessageLite& to, const MessageLite& from) {
  Ops("MergeFrom through reflection")
      .merge(static_cast<const Message&>(from), static_cast<Message*>(&to));
}

void Message::Clear() { Ops("Clear").clear(this); }

bool Message::IsInitialized() const { return Ops("IsInitialized").is_initialized(*this); }

size_t Message::ByteSizeLong() const { return Ops("ByteSizeLong").byte_size(*this); }

const char* Message::_InternalParse(const char* ptr, internal::ParseContext* ctx) {
  return Ops("_InternalParse").parse(this, ptr, ctx);
}

uint8_t* Message::_InternalSerialize(uint8_t* target, io::EpsCopyOutputStream* stream) const {
  return Ops("_InternalSerialize").serialize(*this, target, stream);
}

void Message::FindInitializationErrors(std::vector<std::string>* errors) const {
  // Without descriptors nothing can be named; the parse still fails.
  if (!HaveReflection(*this)) return;
  // The caller's list may already hold entries, so success is judged by growth, not by the list
  // being non-empty.
  const size_t before = errors->size();
  Ops("FindInitializationErrors").find_initialization_errors(*this, std::string(), errors);
  // Keeps a failed check from yielding no explanation: if the walk named no path yet the message
  // is still uninitialized, a general text is added instead.
  if (errors->size() == before && !IsInitialized()) {
    errors->push_back(
        "Failed to find error, but the message is not initialized.  The message probably "
        "contains a proto1 message that contains a 'weak' submessage that contains a missing "
        "required field somewhere.  Try calling FindInitializationError() instead if you have a "
        "proto1 object.");
  }
}

std::string Message::InitializationErrorString() const {
  std::vector<std::string> errors;
  FindInitializationErrors(&errors);
  std::string joined;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += errors[i];
  }
  return joined;
}

std::string Message::GetTypeName() const {
  if (!HaveReflection(*this)) {
    // A class without descriptors may still carry its name after its data.
    if (GetClassData()->descriptor_methods == nullptr) return MessageLite::GetTypeName();
    // The lite version reads the name through the descriptor methods, and TypeNameViaDescriptor
    // leads back here; an empty name avoids that loop.
    return std::string();
  }
  return Ops("GetTypeName").type_name(*this);
}

size_t Message::SpaceUsedLong() const { return Ops("SpaceUsedLong").space_used(*this); }

const UnknownFieldSet& Message::unknown_fields() const {
  return _internal_metadata_.unknown_fields<UnknownFieldSet>(&UnknownFieldSet::default_instance);
}

UnknownFieldSet* Message::mutable_unknown_fields() {
  return _internal_metadata_.mutable_unknown_fields<UnknownFieldSet>();
}

size_t Message::ComputeUnknownFieldsSize(const Message& msg, size_t total_size,
                                         uint32_t* cached_size) {
  if (msg._internal_metadata_.have_unknown_fields()) {
    total_size += internal::WireFormat::ComputeUnknownFieldsSize(msg.unknown_fields());
  }
  *cached_size = static_cast<uint32_t>(total_size);
  return total_size;
}

namespace internal {

ZeroFieldsBase::~ZeroFieldsBase() { _internal_metadata_.Delete<UnknownFieldSet>(); }

void ZeroFieldsBase::Clear() { _internal_metadata_.Clear<UnknownFieldSet>(); }

size_t ZeroFieldsBase::ByteSizeLong() const {
  // With no declared fields the sum starts at 0, so the result is just the size of the unknown
  // fields.
  return ComputeUnknownFieldsSize(*this, 0, &_cached_size_);
}

const char* ZeroFieldsBase::_InternalParse(const char* ptr, ParseContext* ctx) {
  while (!ctx->Done(&ptr)) {
    uint32_t tag;
    ptr = ReadTag(ptr, &tag);
    if (ptr == nullptr) return nullptr;
    // The low three bits are the wire type, and 4 is end-group: tag 12 (field 1, type 4) stops
    // here, while tag 10 (field 1, type 2) is kept as unknown. The stopping tag is recorded so
    // that the caller can judge whether the end was expected.
    if (tag == 0 || (tag & 7) == 4) {
      ctx->SetLastTag(tag);
      return ptr;
    }
    ptr = UnknownFieldParse(tag, mutable_unknown_fields(), ptr, ctx);
    if (ptr == nullptr) return nullptr;
  }
  return ptr;
}

const ClassData* ZeroFieldsBase::GetClassData() const {
  // GetClassData is final, so classes derived from this base share this one object, and MergeFrom
  // between them takes MergeImpl directly.
  static constexpr ClassData kData = {&ZeroFieldsBase::MergeImpl, nullptr,
                                      &Message::kDescriptorMethods,
                                      static_cast<uint32_t>(sizeof(void*) * 2), false};
  return &kData;
}

uint8_t* ZeroFieldsBase::_InternalSerialize(uint8_t* target,
                                            io::EpsCopyOutputStream* stream) const {
  if (!_internal_metadata_.have_unknown_fields()) return target;
  return WireFormat::InternalSerializeUnknownFieldsToArray(unknown_fields(), target, stream);
}

void ZeroFieldsBase::MergeImpl(MessageLite& to, const MessageLite& from) {
  auto& dst = static_cast<ZeroFieldsBase&>(to);
  const auto& src = static_cast<const ZeroFieldsBase&>(from);
  dst._internal_metadata_.MergeFrom<UnknownFieldSet>(src._internal_metadata_);
}

}  // namespace internal

// ---------------------------------------------------------------------------
// The fallback of full messages' parse tables.

namespace internal {

const char* TcParser::GenericFallback(TESSERA_TC_PARAM_DECL) {
  static constexpr UnknownFieldOps kOps = {&WriteVarintToUnknown, &WriteLengthDelimitedToUnknown};
  // A null ptr is not a parse call but a request for the unknown-field writers, returned disguised
  // as a char pointer. It must be answered before msg, table or data are used.
  if (ptr == nullptr) return reinterpret_cast<const char*>(&kOps);
  // Presence bits gathered during parsing live in a parameter until stored, so they are written
  // before any return below. OR keeps bits already set in the message; offset 0 means the type has
  // no such word.
  if (table->has_bits_offset != 0) {
    *reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(msg) + table->has_bits_offset) |=
        static_cast<uint32_t>(hasbits);
  }
  const uint32_t tag = data.tag();
  if (tag == 0 || (tag & 7) == 4) {
    ctx->SetLastTag(tag);
    return ptr;
  }
  // Offset 0 means no extension set. Otherwise that set receives the tag, along with the metadata
  // word.
  if (table->extension_offset != 0) {
    return reinterpret_cast<ExtensionSet*>(reinterpret_cast<char*>(msg) + table->extension_offset)
        ->ParseFieldWithPool(tag, ptr, table->default_instance, &msg->_internal_metadata_, ctx);
  }
  return UnknownFieldParse(tag, static_cast<Message*>(msg)->mutable_unknown_fields(), ptr, ctx);
}

void TcParser::WriteVarintToUnknown(MessageLite* msg, uint32_t number, int32_t value) {
  // Widening through int64_t keeps the sign: -1 becomes 0xFFFFFFFFFFFFFFFF, the form a negative
  // int32 or enum has on the wire, rather than 0xFFFFFFFF.
  static_cast<Message*>(msg)->mutable_unknown_fields()->AddVarint(
      number, static_cast<uint64_t>(int64_t{value}));
}

void TcParser::WriteLengthDelimitedToUnknown(MessageLite* msg, uint32_t number, const char* data,
                                             size_t size) {
  static_cast<Message*>(msg)->mutable_unknown_fields()->AddLengthDelimited(number)->assign(data,
                                                                                           size);
}

}  // namespace internal
}  // namespace tessera

namespace tessera {
// Being defined out of line, the destructor gives the class's vtable a single home under ABIs that
// emit it with the first non-inline virtual function.
MessageFactory::~MessageFactory() = default;
}  // namespace tessera

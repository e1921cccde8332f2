// Extension-set operations that need descriptors, message factories or the
// full runtime: message access by descriptor, listing and space, the pool
// finder of reflective parses, the lazy holder, the three laziness flags and
// the crumple-zone allowlist.

#include "tessera/reflection/extension_set_heavy.h"

#include <string>
#include <vector>

#include "keel/flags/flag.h"
#include "keel/log/check.h"
#include "tessera/descriptor/descriptor.h"
#include "tessera/flags/tessera_flags.h"
#include "tessera/reflection/message.h"
#include "tessera/reflection/reflection_internal.h"
#include "tessera/wire/extension_set.h"
#include "tessera/wire/implicit_weak_message.h"
#include "tessera/wire/lazy_field.h"
#include "tessera/wire/parse_context.h"
#include "tessera/wire/wire_format_lite.h"

namespace tessera::internal {

namespace {

// The holder of a lazily parsed message extension, over a lazy field.
class LazyMessageExtensionImpl final : public ExtensionSet::LazyMessageExtension {
 public:
  LazyMessageExtensionImpl() = default;
  // Runs for heap holders only. A holder on an arena gets just the callback registered in Make.
  ~LazyMessageExtensionImpl() override { field_.Destroy(); }

  // A holder on the heap, or on an arena that runs only the bytes'
  // destructor (the message belongs to the arena).
  static LazyMessageExtensionImpl* Make(Arena* arena) {
    // A heap holder belongs to the caller, who deletes it; UnsafeArenaReleaseMessage does so
    // below.
    if (arena == nullptr) return new LazyMessageExtensionImpl();
    void* mem = arena->AllocateAligned(sizeof(LazyMessageExtensionImpl));
    auto* holder = new (mem) LazyMessageExtensionImpl();
    // The arena hands back memory without running destructors, so the cleanup is registered by
    // hand. It must not go through the full destructor, which would also release a message that is
    // the arena's own. The lambda captures nothing, so it can serve as a plain function pointer.
    arena->OwnCustomDestructor(holder, [](void* object) {
      static_cast<LazyMessageExtensionImpl*>(object)->field_.ClearBytes();
    });
    return holder;
  }

  // Lets code that knows only the base class make another holder of the same kind. The new one is
  // empty and takes nothing from this object.
  LazyMessageExtension* New(Arena* arena) const override { return Make(arena); }
  // The holder does not know its message type, so the caller passes a prototype to say what the
  // kept bytes are to be parsed into.
  const MessageLite& GetMessage(const MessageLite& prototype, Arena* arena) const override {
    return field_.GetDynamic(prototype, arena);
  }
  MessageLite* MutableMessage(const MessageLite& prototype, Arena* arena) override {
    return field_.Mutable(prototype, arena);
  }
  void SetAllocatedMessage(MessageLite* message, Arena* arena) override {
    field_.SetAllocated(message, arena);
  }
  void UnsafeArenaSetAllocatedMessage(MessageLite* message, Arena* arena) override {
    field_.UnsafeArenaSetAllocated(message, arena);
  }
  MessageLite* ReleaseMessage(const MessageLite& prototype, Arena* arena) override {
    return field_.Release(prototype, arena);
  }
  MessageLite* UnsafeArenaReleaseMessage(const MessageLite& prototype, Arena* arena) override {
    return field_.UnsafeArenaRelease(prototype, arena);
  }
  // Without a prototype the kept bytes cannot be parsed to look for missing required fields, so
  // the answer is true.
  bool IsInitialized(const MessageLite* prototype, Arena* arena) const override {
    if (prototype == nullptr) return true;
    return field_.IsInitializedChecked(*prototype, arena);
  }
  // Includes the length prefix but not the tag, unlike the ByteSizeLong of a message. A payload of
  // 300 bytes gives 302, since the length 300 takes two varint bytes.
  size_t ByteSizeLong() const override {
    const size_t size = field_.ByteSizeLong();
    return size + WireFormatLite::UInt32Size(static_cast<uint32_t>(size));
  }
  size_t SpaceUsedLong() const override {
    // sizeof(*this) already covers the embedded field_, so the helper is the form that leaves the
    // field itself out.
    return sizeof(*this) + LazyFieldSpaceUsedExcludingSelfLong(field_);
  }
  void MergeFrom(const MessageLite* prototype, const LazyMessageExtension& other,
                 Arena* arena) override {
    // The downcast is unchecked: other must be of this class too. That holds for holders made by
    // New or NewLazyExtension, which create nothing else.
    field_.MergeFrom(prototype, static_cast<const LazyMessageExtensionImpl&>(other).field_, arena);
  }
  void MergeFromMessage(const MessageLite& message, Arena* arena) override {
    field_.MergeFromMessage(message, arena, /*keep_lazy=*/true);
  }
  void Clear() override { field_.Clear(); }
  const char* _InternalParse(const MessageLite& prototype, Arena* arena, const char* ptr,
                             ParseContext* ctx) override {
    return field_.ParseIntoCord(prototype, arena, ptr, ctx);
  }
  uint8_t* WriteMessageToArray(const MessageLite* prototype, int number, uint8_t* target,
                               io::EpsCopyOutputStream* stream) const override {
    return field_.WriteMessageToArray(prototype, number, target, stream);
  }

 private:
  LazyField field_;
};

ExtensionSet::LazyMessageExtension* NewLazyExtension(Arena* arena) {
  return LazyMessageExtensionImpl::Make(arena);
}

// Both flags are read again at each call and not cached, so a change at run time counts from the
// next time the hook is asked.
bool ReadEagerExtensionsFlag() { return keel::GetFlag(FLAGS_eagerly_parse_extensions); }
bool ReadEagerMessageSetsFlag() { return keel::GetFlag(FLAGS_eagerly_parse_message_sets); }

// The check for enum extensions found through a pool. The arg must be the EnumDescriptor that Find
// stores beside this function; a number the enum does not declare gives false.
bool ValidateEnumUsingDescriptor(const void* arg, int number) {
  return static_cast<const EnumDescriptor*>(arg)->FindValueByNumber(number) != nullptr;
}

bool FindInPool(const MessageLite* extendee, int number, const ParseContext* ctx,
                ExtensionInfo* out) {
  // The cast is unchecked: extendee has to be a full Message, as a lite one has no descriptor.
  // Pool and factory come from the parse context, so each parse can resolve extensions against its
  // own pool.
  const Descriptor* containing = static_cast<const Message*>(extendee)->GetDescriptor();
  DescriptorPoolExtensionFinder finder{ctx->data().pool, ctx->data().factory, containing};
  return finder.Find(number, out);
}

// Filled by position, so the order has to follow the members of ReflectionHooks. The last two
// functions have the same signature, and swapping them would still compile. The table is static
// because its address is handed to ExtensionSet.
const ExtensionSet::ReflectionHooks kHooks = {
    &FindInPool,
    &NewLazyExtension,
    &ReadEagerExtensionsFlag,
    &ReadEagerMessageSetsFlag,
};

}  // namespace

// Returns false and leaves the output untouched when the pool has no such extension. Otherwise the
// output borrows the descriptor, the prototype and the enum type, so pool and factory must outlive
// its use.
bool DescriptorPoolExtensionFinder::Find(int number, ExtensionInfo* output) const {
  const FieldDescriptor* extension = pool->FindExtensionByNumber(containing_type, number);
  if (extension == nullptr) return false;
  output->type = static_cast<uint8_t>(extension->type());
  output->is_repeated = extension->is_repeated();
  output->is_packed = extension->is_packed();
  output->descriptor = extension;
  if (extension->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    output->message_info.prototype = factory->GetPrototype(extension->message_type());
    // A factory without a prototype ends the program here, with the extension's name, and not
    // later in the middle of a parse.
    CHECK(output->message_info.prototype != nullptr)
        << "Extension factory's GetPrototype() returned nullptr; extension: "
        << extension->full_name();
    // Only an explicit option decides: lazy=true gives kLazy and lazy=false gives kEager. When the
    // option is absent, is_lazy keeps the value it came with.
    if (extension->options().has_lazy()) {
      output->is_lazy =
          extension->options().lazy() ? LazyAnnotation::kLazy : LazyAnnotation::kEager;
    }
  } else if (extension->cpp_type() == FieldDescriptor::CPPTYPE_ENUM) {
    output->enum_validity_check.func = &ValidateEnumUsingDescriptor;
    output->enum_validity_check.arg = extension->enum_type();
  }
  return true;
}

ExtensionSet::LazyMessageExtension* CreateLazyExtensionForMerge(Arena* arena) {
  // The flag is looked up for each holder requested, and null leaves the merge to store an
  // ordinary message.
  if (!keel::GetFlag(FLAGS_lazy_fields_after_merge)) return nullptr;
  return NewLazyExtension(arena);
}

// Each call stores the same two addresses, so repeating it changes nothing.
void InstallExtensionReflectionHooks() {
  ExtensionSet::maybe_create_lazy_extension_ = &CreateLazyExtensionForMerge;
  ExtensionSet::InstallReflectionHooks(&kHooks);
}

// ---------------------------------------------------------------- ExtensionSet

const MessageLite& ExtensionSet::GetMessage(int number, const Descriptor* type,
                                            MessageFactory* factory) const {
  // An absent extension and a cleared one look the same to the caller: both give the factory's
  // prototype, although a cleared entry may still hold an object. The factory must know the type,
  // because its result is dereferenced without a check.
  const Extension* ext = FindOrNull(number);
  if (ext == nullptr || ext->is_cleared()) return *factory->GetPrototype(type);
  if (ext->is_lazy())
    return ext->lazymessage_value->GetMessage(*factory->GetPrototype(type), arena_);
  return *ext->message_value;
}

MessageLite* ExtensionSet::MutableMessage(const FieldDescriptor* descriptor,
                                          MessageFactory* factory) {
  bool is_new;
  // A new entry has none of its fields set, so the block below fills in all of them. An entry that
  // already exists keeps its type and its kind of storage.
  Extension* ext = MaybeNewExtension(descriptor->number(), descriptor, &is_new);
  if (is_new) {
    ext->type = static_cast<uint8_t>(descriptor->type());
    ext->is_repeated = false;
    ext->is_packed = false;
    // is_lazy() tells which of message_value and lazymessage_value is valid. A message created for
    // writing has no bytes to defer, so it is stored directly.
    ext->set_lazy(false);
    const MessageLite* prototype = factory->GetPrototype(descriptor->message_type());
    ext->message_value = prototype->New(arena_);
    ext->set_cleared(false);
    return ext->message_value;
  }
  // An entry cleared earlier becomes present again and its kept object is handed out instead of a
  // new one.
  ext->set_cleared(false);
  if (ext->is_lazy()) {
    return ext->lazymessage_value->MutableMessage(
        *factory->GetPrototype(descriptor->message_type()), arena_);
  }
  return ext->message_value;
}

// Hands out the stored pointer without copying it. When the set lives on an arena, the message
// still belongs to that arena and the caller must not delete it.
MessageLite* ExtensionSet::UnsafeArenaReleaseMessage(const FieldDescriptor* descriptor,
                                                     MessageFactory* factory) {
  Extension* ext = FindOrNull(descriptor->number());
  if (ext == nullptr) return nullptr;
  MessageLite* result;
  if (ext->is_lazy()) {
    result = ext->lazymessage_value->UnsafeArenaReleaseMessage(
        *factory->GetPrototype(descriptor->message_type()), arena_);
    // The message has already been taken out, so only the empty holder is freed. On an arena the
    // holder's memory belongs to the arena.
    if (arena_ == nullptr) delete ext->lazymessage_value;
  } else {
    result = ext->message_value;
  }
  // Comes last, because ext points into the entry that is removed here.
  RemoveEntry(descriptor->number());
  return result;
}

MessageLite* ExtensionSet::AddMessage(const FieldDescriptor* descriptor, MessageFactory* factory) {
  // The false stands for packed: messages have no packed form.
  Extension* ext = MaybeNewRepeated(descriptor->number(), static_cast<uint8_t>(descriptor->type()),
                                    false, descriptor);
  auto& base = ext->repeated_message_value->InternalBase();
  // The first live element serves as the prototype, which saves a factory lookup on each later
  // add.
  const MessageLite* prototype =
      base.size() > 0 ? static_cast<const MessageLite*>(base.RawElement(0)) : nullptr;
  // The factory is needed only when a new object must be made. After two adds and a clear, the
  // size is 0 and the allocated size 2, so prototype stays null and the lambda below is not
  // called. For a new field 0 >= 0 holds and the factory is asked.
  if (prototype == nullptr && base.size() >= base.allocated_size()) {
    prototype = factory->GetPrototype(descriptor->message_type());
    CHECK(prototype != nullptr) << "prototype != nullptr";
  }
  // A cleared element kept beyond the size is taken back first.
  return static_cast<MessageLite*>(
      base.AddInternal([prototype](Arena* arena) -> void* { return prototype->New(arena); }));
}

template <typename F>
void ExtensionSet::VisitAll(F&& f) const {
  // map_ holds either a pointer to a large map or a flat array, and is_large() decides which
  // member may be read. The callback must not add or remove entries, as it runs in the middle of
  // the iteration.
  if (is_large()) {
    for (const auto& kv : *map_.large) f(kv.first, kv.second);
    return;
  }
  for (const KeyValue *it = map_.flat, *end = map_.flat + flat_size_; it != end; ++it) {
    f(it->first, it->second);
  }
}

void ExtensionSet::AppendToList(const Descriptor* extendee, const DescriptorPool* pool,
                                std::vector<const FieldDescriptor*>* output) const {
  VisitAll([&](int number, const Extension& ext) {
    // Cleared entries stay in the set for reuse, so being stored is not the same as being present.
    // A repeated extension counts when it has elements, a singular one when it is not marked
    // cleared.
    const bool present = ext.is_repeated ? ext.GetSize() > 0 : !ext.is_cleared();
    if (!present) return;
    const FieldDescriptor* descriptor = ext.descriptor;
    if (descriptor == nullptr) descriptor = pool->FindExtensionByNumber(extendee, number);
    // Unknown to the pool: left out of the list (it still serializes), so
    // printers and merges never meet a null descriptor.
    if (descriptor != nullptr) output->push_back(descriptor);
  });
}

size_t ExtensionSet::SpaceUsedExcludingSelfLong() const {
  // A large map is charged for the entries it holds, the flat array for its whole capacity, used
  // or not.
  size_t total = is_large() ? Size() * sizeof(KeyValue) : flat_capacity_ * sizeof(KeyValue);
  VisitAll([&](int, const Extension& ext) {
    if (ext.is_repeated) {
      switch (ExtensionTypeToCppType(ext.type)) {
// The container is a separate object reached through a pointer, so its own size is added to what
// it allocates. The macro pairs each C++ type with the member that is valid for it.
#define REPEATED_SPACE(CPP, MEMBER)                                          \
  case CPP:                                                                  \
    total += sizeof(*ext.MEMBER) + ext.MEMBER->SpaceUsedExcludingSelfLong(); \
    break;
        REPEATED_SPACE(kCppInt32, repeated_int32_value)
        REPEATED_SPACE(kCppEnum, repeated_enum_value)
        REPEATED_SPACE(kCppInt64, repeated_int64_value)
        REPEATED_SPACE(kCppUInt32, repeated_uint32_value)
        REPEATED_SPACE(kCppUInt64, repeated_uint64_value)
        REPEATED_SPACE(kCppFloat, repeated_float_value)
        REPEATED_SPACE(kCppDouble, repeated_double_value)
        REPEATED_SPACE(kCppBool, repeated_bool_value)
#undef REPEATED_SPACE
        case kCppString: {
          const auto& strings = *ext.repeated_string_value;
          total += sizeof(strings);
          for (const std::string& s : strings) {
            total += sizeof(std::string) + StringSpaceUsedExcludingSelfLong(s);
          }
          break;
        }
        case kCppMessage: {
          const auto& base = ext.repeated_message_value->InternalBase();
          total += sizeof(*ext.repeated_message_value);
          // While the pointers fit inside the container, sizeof above has counted them. Otherwise
          // the separate array adds one pointer per slot plus 8 bytes: 40 for a capacity of 4 with
          // 8-byte pointers.
          if (!base.using_sso_for_testing()) {
            total += sizeof(void*) * static_cast<size_t>(base.Capacity()) + 8;
          }
          // Goes up to the allocated size, not the current size, because cleared elements kept for
          // reuse still take memory.
          for (int i = 0; i < base.allocated_size(); ++i) {
            total += static_cast<const Message*>(base.RawElement(i))->SpaceUsedLong();
          }
          break;
        }
      }
      return;
    }
    // There is no test for cleared entries: a cleared message or string is still allocated and has
    // to be counted.
    switch (ExtensionTypeToCppType(ext.type)) {
      case kCppMessage:
        if (ext.is_lazy()) {
          total += ext.lazymessage_value->SpaceUsedLong();
        } else {
          total += static_cast<const Message*>(ext.message_value)->SpaceUsedLong();
        }
        break;
      case kCppString:
        total += sizeof(std::string) + StringSpaceUsedExcludingSelfLong(*ext.string_value);
        break;
      // Numbers, bools and enums are stored inside the Extension itself, which the KeyValue size
      // at the top already covers.
      default:
        break;
    }
  });
  return total;
}

}  // namespace tessera::internal

#include "tessera/reflection/map_field.h"

#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "keel/hash/hash.h"
#include "keel/log/check.h"
#include "keel/log/log.h"
#include "tessera/arena/arena.h"
#include "tessera/descriptor/descriptor.h"
#include "tessera/reflection/message.h"

namespace tessera {

namespace {

constexpr const char* kTypeNames[] = {"ERROR", "int32", "int64", "uint32", "uint64", "double",
                                      "float", "bool",  "enum",  "string", "message"};

const char* TypeName(uint32_t type) { return type <= 10 ? kTypeNames[type] : "ERROR"; }

[[noreturn]] void TypeMismatch(const char* method, uint32_t expected, uint32_t actual) {
  LOG(FATAL) << "Tessera map usage error:\n"
             << method << " type does not match\n"
             << "  Expected : " << TypeName(expected) << "\n"
             << "  Actual   : " << TypeName(actual);
  __builtin_unreachable();
}

// Values held by pointer to their own small block: every kind but strings
// and messages.
bool IsScalar(uint32_t type) { return type != map_type::kString && type != map_type::kMessage; }

// The bytes of a scalar value of that kind.
size_t ScalarSize(uint32_t type) {
  switch (type) {
    case map_type::kBool:
      return 1;
    case map_type::kInt64:
    case map_type::kUInt64:
    case map_type::kDouble:
      return 8;
    default:
      return 4;
  }
}

}  // namespace

// ---------------------------------------------------------------- MapKey

MapKey::~MapKey() {
  if (type_ == map_type::kString) val_.string_value.~basic_string();
}

uint32_t MapKey::type() const {
  if (type_ == map_type::kNone) {
    LOG(FATAL) << "Tessera map usage error:\n"
               << "MapKey::type MapKey is not initialized. "
               << "Call set methods to initialize MapKey.";
  }
  return type_;
}

void MapKey::SetType(uint32_t type) {
  if (type_ == type) return;
  if (type_ == map_type::kString) val_.string_value.~basic_string();
  type_ = type;
  if (type_ == map_type::kString) new (&val_.string_value) std::string;
}

void MapKey::CheckType(uint32_t expected, const char* method) const {
  const uint32_t actual = type();
  if (actual != expected) TypeMismatch(method, expected, actual);
}

void MapKey::SetInt64Value(int64_t value) {
  SetType(map_type::kInt64);
  val_.int64_value = value;
}
void MapKey::SetUInt64Value(uint64_t value) {
  SetType(map_type::kUInt64);
  val_.uint64_value = value;
}
void MapKey::SetInt32Value(int32_t value) {
  SetType(map_type::kInt32);
  val_.int64_value = 0;
  val_.int32_value = value;
}
void MapKey::SetUInt32Value(uint32_t value) {
  SetType(map_type::kUInt32);
  val_.uint64_value = 0;
  val_.uint32_value = value;
}
void MapKey::SetBoolValue(bool value) {
  SetType(map_type::kBool);
  val_.uint64_value = 0;
  val_.bool_value = value;
}
void MapKey::SetStringValue(std::string value) {
  SetType(map_type::kString);
  val_.string_value = std::move(value);
}

int64_t MapKey::GetInt64Value() const {
  CheckType(map_type::kInt64, "MapKey::GetInt64Value");
  return val_.int64_value;
}
uint64_t MapKey::GetUInt64Value() const {
  CheckType(map_type::kUInt64, "MapKey::GetUInt64Value");
  return val_.uint64_value;
}
int32_t MapKey::GetInt32Value() const {
  CheckType(map_type::kInt32, "MapKey::GetInt32Value");
  return val_.int32_value;
}
uint32_t MapKey::GetUInt32Value() const {
  CheckType(map_type::kUInt32, "MapKey::GetUInt32Value");
  return val_.uint32_value;
}
bool MapKey::GetBoolValue() const {
  CheckType(map_type::kBool, "MapKey::GetBoolValue");
  return val_.bool_value;
}
const std::string& MapKey::GetStringValue() const {
  CheckType(map_type::kString, "MapKey::GetStringValue");
  return val_.string_value;
}

template <typename Compare>
bool MapKey::CompareValues(const MapKey& other, Compare compare) const {
  if (type_ != other.type_) LOG(FATAL) << "Unsupported: type mismatch";
  switch (type()) {
    case map_type::kDouble:
    case map_type::kFloat:
    case map_type::kEnum:
    case map_type::kMessage:
      LOG(FATAL) << "Unsupported";
      return false;
    case map_type::kString:
      return compare(val_.string_value, other.val_.string_value);
    case map_type::kInt64:
      return compare(val_.int64_value, other.val_.int64_value);
    case map_type::kInt32:
      return compare(val_.int32_value, other.val_.int32_value);
    case map_type::kUInt64:
      return compare(val_.uint64_value, other.val_.uint64_value);
    case map_type::kUInt32:
      return compare(val_.uint32_value, other.val_.uint32_value);
    case map_type::kBool:
      return compare(val_.bool_value, other.val_.bool_value);
  }
  LOG(FATAL) << "Can't get here.";
  return false;
}

bool MapKey::operator<(const MapKey& other) const {
  return CompareValues(other, [](const auto& a, const auto& b) { return a < b; });
}

bool MapKey::operator==(const MapKey& other) const {
  return CompareValues(other, [](const auto& a, const auto& b) { return a == b; });
}

void MapKey::CopyFrom(const MapKey& other) {
  if (this == &other) return;
  SetType(other.type());
  switch (type_) {
    case map_type::kDouble:
    case map_type::kFloat:
    case map_type::kEnum:
    case map_type::kMessage:
      LOG(FATAL) << "Unsupported";
      break;
    case map_type::kString:
      val_.string_value = other.val_.string_value;
      break;
    case map_type::kInt64:
    case map_type::kUInt64:
    case map_type::kInt32:
    case map_type::kUInt32:
    case map_type::kBool:
      val_.uint64_value = other.val_.uint64_value;
      break;
    default:
      LOG(FATAL) << "Can't get here.";
  }
}

// ---------------------------------------------------------------- values

uint32_t MapValueConstRef::type() const {
  if (type_ == map_type::kNone || data_ == nullptr) {
    LOG(FATAL) << "Tessera map usage error:\n"
               << "MapValueConstRef::type MapValueConstRef is not initialized.";
  }
  return type_;
}

void MapValueConstRef::CheckType(uint32_t expected, const char* method) const {
  const uint32_t actual = type();
  if (actual != expected) TypeMismatch(method, expected, actual);
}

#define TESSERA_MAP_VALUE_GETTER(Name, Type, Code)                    \
  Type MapValueConstRef::Get##Name##Value() const {                   \
    CheckType(map_type::Code, "MapValueConstRef::Get" #Name "Value"); \
    return *static_cast<const Type*>(data_);                          \
  }                                                                   \
  void MapValueRef::Set##Name##Value(Type value) {                    \
    CheckType(map_type::Code, "MapValueRef::Set" #Name "Value");      \
    *static_cast<Type*>(data_) = value;                               \
  }
TESSERA_MAP_VALUE_GETTER(Int64, int64_t, kInt64)
TESSERA_MAP_VALUE_GETTER(UInt64, uint64_t, kUInt64)
TESSERA_MAP_VALUE_GETTER(Int32, int32_t, kInt32)
TESSERA_MAP_VALUE_GETTER(UInt32, uint32_t, kUInt32)
TESSERA_MAP_VALUE_GETTER(Bool, bool, kBool)
TESSERA_MAP_VALUE_GETTER(Float, float, kFloat)
TESSERA_MAP_VALUE_GETTER(Double, double, kDouble)
#undef TESSERA_MAP_VALUE_GETTER

int MapValueConstRef::GetEnumValue() const {
  CheckType(map_type::kEnum, "MapValueConstRef::GetEnumValue");
  return *static_cast<const int*>(data_);
}
void MapValueRef::SetEnumValue(int value) {
  CheckType(map_type::kEnum, "MapValueRef::SetEnumValue");
  *static_cast<int*>(data_) = value;
}
const std::string& MapValueConstRef::GetStringValue() const {
  CheckType(map_type::kString, "MapValueConstRef::GetStringValue");
  return *static_cast<const std::string*>(data_);
}
void MapValueRef::SetStringValue(std::string_view value) {
  CheckType(map_type::kString, "MapValueRef::SetStringValue");
  static_cast<std::string*>(data_)->assign(value.data(), value.size());
}
const Message& MapValueConstRef::GetMessageValue() const {
  CheckType(map_type::kMessage, "MapValueConstRef::GetMessageValue");
  return *static_cast<const Message*>(data_);
}
Message* MapValueRef::MutableMessageValue() {
  CheckType(map_type::kMessage, "MapValueRef::MutableMessageValue");
  return static_cast<Message*>(data_);
}

void MapValueRef::DeleteData() {
  if (data_ == nullptr) return;
  if (type_ == map_type::kString) {
    delete static_cast<std::string*>(data_);
  } else if (type_ == map_type::kMessage) {
    delete static_cast<Message*>(data_);
  } else if (type_ != map_type::kNone) {
    ::operator delete(data_);
  }
  data_ = nullptr;
}

// ---------------------------------------------------------------- iterator

MapIterator::MapIterator(Message* message, const FieldDescriptor* field)
    : MapIterator(message->GetReflection()->MutableMapData(message, field), field->message_type()) {
}

MapIterator::MapIterator(internal::MapFieldBase* map, const Descriptor* entry) : map_(map) {
  key_.SetType(entry->map_key()->cpp_type());
  value_.SetType(entry->map_value()->cpp_type());
}

MapIterator& MapIterator::operator=(const MapIterator& other) {
  if (this == &other) return *this;
  iter_ = other.iter_;
  map_ = other.map_;
  key_.CopyFrom(other.key_);
  value_.CopyFrom(other.value_);
  return *this;
}

MapIterator& MapIterator::operator++() {
  map_->IncreaseIterator(this);
  return *this;
}

MapValueRef* MapIterator::MutableValueRef() {
  map_->MutableMap();
  return &value_;
}

namespace internal {

VariantKey MapKeyToVariantKey(const MapKey& key) {
  switch (key.type()) {
    case map_type::kString:
      return VariantKey(std::string_view(key.GetStringValue()));
    case map_type::kInt64:
      return VariantKey(static_cast<uint64_t>(key.GetInt64Value()));
    case map_type::kInt32:
      return VariantKey(static_cast<uint64_t>(int64_t{key.GetInt32Value()}));
    case map_type::kUInt64:
      return VariantKey(key.GetUInt64Value());
    case map_type::kUInt32:
      return VariantKey(uint64_t{key.GetUInt32Value()});
    case map_type::kBool:
      return VariantKey(uint64_t{key.GetBoolValue() ? 1u : 0u});
  }
  LOG(FATAL) << "Can't get here.";
  return VariantKey(uint64_t{0});
}

uint64_t KeyView<MapKey>::Hash(const MapKey& key) {
  if (key.type() == map_type::kString) {
    return keel::hash_internal::MixingHashState::hash(std::string_view(key.GetStringValue()));
  }
  return MapKeyToVariantKey(key).integral;
}

bool KeyView<MapKey>::Equal(const MapKey& a, const MapKey& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case map_type::kString:
      return a.GetStringValue() == b.GetStringValue();
    default:
      return MapKeyToVariantKey(a).integral == MapKeyToVariantKey(b).integral;
  }
}

// ---------------------------------------------------------------- MapFieldBase

MapFieldBase::~MapFieldBase() {
  ReflectionPayload* p = maybe_payload();
  if (p == nullptr) return;
  // Arena payloads die with their arena.
  if (p->repeated_field.GetArena() == nullptr) delete p;
}

Arena* MapFieldBase::arena() const {
  const uintptr_t word = payload_.load(std::memory_order_acquire);
  if ((word & 1) != 0)
    return reinterpret_cast<ReflectionPayload*>(word - 1)->repeated_field.GetArena();
  return reinterpret_cast<Arena*>(word);
}

MapFieldBase::State MapFieldBase::state_for_testing() const {
  ReflectionPayload* p = maybe_payload();
  return p == nullptr ? STATE_MAP_DIRTY : p->state.load();
}

MapFieldBase::ReflectionPayload& MapFieldBase::PayloadSlow() const {
  uintptr_t word = payload_.load(std::memory_order_acquire);
  if ((word & 1) != 0) return *reinterpret_cast<ReflectionPayload*>(word - 1);
  Arena* arena = reinterpret_cast<Arena*>(word);
  ReflectionPayload* fresh = Arena::Create<ReflectionPayload>(arena, arena);
  const uintptr_t tagged = reinterpret_cast<uintptr_t>(fresh) + 1;
  if (payload_.compare_exchange_strong(word, tagged, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
    return *fresh;
  }
  // Another thread installed its payload first.
  if (arena == nullptr) delete fresh;
  return *reinterpret_cast<ReflectionPayload*>(word - 1);
}

const UntypedMapBase& MapFieldBase::GetMapImpl(const MapFieldBase& map, bool is_mutable) {
  map.SyncMapWithRepeatedField();
  if (is_mutable) const_cast<MapFieldBase&>(map).SetMapDirty();
  return map.map_base();
}

void MapFieldBase::Clear() {
  if (ReflectionPayload* p = maybe_payload(); p != nullptr && p->repeated_field.size() > 0) {
    p->repeated_field.Clear();
  }
  vtable_->clear_map_no_sync(*this);
  SetMapDirty();
}

bool MapFieldBase::IsMapValid() const {
  ReflectionPayload* p = maybe_payload();
  return p == nullptr || p->state.load(std::memory_order_acquire) != STATE_REPEATED_DIRTY;
}

bool MapFieldBase::IsRepeatedFieldValid() const {
  ReflectionPayload* p = maybe_payload();
  return p != nullptr && p->state.load(std::memory_order_acquire) != STATE_MAP_DIRTY;
}

const RepeatedPtrFieldBase& MapFieldBase::GetRepeatedField() const {
  SyncRepeatedFieldWithMap();
  return reinterpret_cast<const RepeatedPtrFieldBase&>(payload().repeated_field);
}

RepeatedPtrFieldBase* MapFieldBase::MutableRepeatedField() {
  SyncRepeatedFieldWithMap();
  SetRepeatedDirty();
  return reinterpret_cast<RepeatedPtrFieldBase*>(&payload().repeated_field);
}

size_t MapFieldBase::SpaceUsedExcludingSelfLong() const {
  ReflectionPayload* p = maybe_payload();
  if (p == nullptr) return 0;
  keel::MutexLock lock(&p->mutex);
  return vtable_->space_used_excluding_self_nolock(*this);
}

void MapFieldBase::SyncMapWithRepeatedField() const {
  ReflectionPayload* p = maybe_payload();
  if (p == nullptr || p->state.load(std::memory_order_acquire) != STATE_REPEATED_DIRTY) return;
  keel::MutexLock lock(&p->mutex);
  if (p->state.load(std::memory_order_relaxed) == STATE_REPEATED_DIRTY) {
    SyncMapWithRepeatedFieldNoLock();
    p->state.store(STATE_CLEAN, std::memory_order_release);
  }
}

void MapFieldBase::SyncRepeatedFieldWithMap() const {
  ReflectionPayload* p = maybe_payload();
  if (p != nullptr && p->state.load(std::memory_order_acquire) != STATE_MAP_DIRTY) return;
  ReflectionPayload& payload = this->payload();
  keel::MutexLock lock(&payload.mutex);
  if (payload.state.load(std::memory_order_relaxed) == STATE_MAP_DIRTY) {
    SyncRepeatedFieldWithMapNoLock();
    payload.state.store(STATE_CLEAN, std::memory_order_release);
  }
}

namespace {

// Writes a key (MapKey) or a value (MapValueConstRef) into the field of an
// entry message. Keys have no floating, enum or message kinds.
template <typename Source>
void SetEntryField(const Reflection* reflection, Message* entry, const FieldDescriptor* field,
                   const Source& source) {
  constexpr bool kIsValue = !std::is_same_v<Source, MapKey>;
  switch (source.type()) {
    case map_type::kInt32:
      reflection->SetInt32(entry, field, source.GetInt32Value());
      return;
    case map_type::kInt64:
      reflection->SetInt64(entry, field, source.GetInt64Value());
      return;
    case map_type::kUInt32:
      reflection->SetUInt32(entry, field, source.GetUInt32Value());
      return;
    case map_type::kUInt64:
      reflection->SetUInt64(entry, field, source.GetUInt64Value());
      return;
    case map_type::kBool:
      reflection->SetBool(entry, field, source.GetBoolValue());
      return;
    case map_type::kString:
      reflection->SetString(entry, field, source.GetStringValue());
      return;
  }
  if constexpr (kIsValue) {
    switch (source.type()) {
      case map_type::kFloat:
        reflection->SetFloat(entry, field, source.GetFloatValue());
        return;
      case map_type::kDouble:
        reflection->SetDouble(entry, field, source.GetDoubleValue());
        return;
      case map_type::kEnum:
        reflection->SetEnumValue(entry, field, source.GetEnumValue());
        return;
      case map_type::kMessage:
        reflection->MutableMessage(entry, field)->CopyFrom(source.GetMessageValue());
        return;
    }
  } else {
    LOG(FATAL) << "Can't get here.";
  }
}

// Reads the field of an entry message into a key (MapKey) or a value
// (MapValueRef).
template <typename Target>
void GetEntryField(const Reflection* reflection, const Message& entry, const FieldDescriptor* field,
                   Target* target) {
  constexpr bool kIsValue = !std::is_same_v<Target, MapKey>;
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      target->SetInt32Value(reflection->GetInt32(entry, field));
      return;
    case FieldDescriptor::CPPTYPE_INT64:
      target->SetInt64Value(reflection->GetInt64(entry, field));
      return;
    case FieldDescriptor::CPPTYPE_UINT32:
      target->SetUInt32Value(reflection->GetUInt32(entry, field));
      return;
    case FieldDescriptor::CPPTYPE_UINT64:
      target->SetUInt64Value(reflection->GetUInt64(entry, field));
      return;
    case FieldDescriptor::CPPTYPE_BOOL:
      target->SetBoolValue(reflection->GetBool(entry, field));
      return;
    case FieldDescriptor::CPPTYPE_STRING:
      target->SetStringValue(reflection->GetString(entry, field));
      return;
    default:
      break;
  }
  if constexpr (kIsValue) {
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_FLOAT:
        target->SetFloatValue(reflection->GetFloat(entry, field));
        return;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        target->SetDoubleValue(reflection->GetDouble(entry, field));
        return;
      case FieldDescriptor::CPPTYPE_ENUM:
        target->SetEnumValue(reflection->GetEnumValue(entry, field));
        return;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        target->MutableMessageValue()->CopyFrom(reflection->GetMessage(entry, field));
        return;
      default:
        break;
    }
  } else {
    LOG(FATAL) << "Can't get here.";
  }
}

}  // namespace

void MapFieldBase::SyncRepeatedFieldWithMapNoLock() const {
  const Message* prototype = vtable_->get_prototype(*this);
  const Metadata meta = prototype->GetMetadata();
  const FieldDescriptor* key_field = meta.descriptor->map_key();
  const FieldDescriptor* value_field = meta.descriptor->map_value();
  auto& repeated = payload().repeated_field;
  if (repeated.size() > 0) repeated.Clear();
  MapIterator it(const_cast<MapFieldBase*>(this), meta.descriptor);
  for (MapBegin(&it); !it.iter_.Equals(UntypedMapIterator()); IncreaseIterator(&it)) {
    Message* entry = static_cast<Message*>(prototype->New(repeated.GetArena()));
    reinterpret_cast<RepeatedPtrFieldBase&>(repeated)
        .UnsafeArenaAddAllocated<GenericTypeHandler<Message>>(entry);
    SetEntryField(meta.reflection, entry, key_field, it.GetKey());
    SetEntryField(meta.reflection, entry, value_field, it.GetValueRef());
  }
}

void MapFieldBase::SyncMapWithRepeatedFieldNoLock() const {
  auto& self = const_cast<MapFieldBase&>(*this);
  vtable_->clear_map_no_sync(self);
  const auto& repeated = payload().repeated_field;
  if (repeated.size() == 0) return;
  const Reflection* reflection = repeated.Get(0).GetReflection();
  const Descriptor* entry_type = repeated.Get(0).GetDescriptor();
  const FieldDescriptor* key_field = entry_type->map_key();
  const FieldDescriptor* value_field = entry_type->map_value();
  for (const Message& entry : repeated) {
    MapKey key;
    GetEntryField(reflection, entry, key_field, &key);
    MapValueRef value;
    value.SetType(value_field->cpp_type());
    vtable_->insert_or_lookup_no_sync(self, key, &value);
    GetEntryField(reflection, entry, value_field, &value);
  }
}

void MapFieldBase::MapBegin(MapIterator* it) const {
  const UntypedMapBase& map = GetMap();
  it->iter_ = UntypedMapIterator(&map);
  vtable_->set_map_iterator_value(it);
}

void MapFieldBase::MapEnd(MapIterator* it) const { it->iter_ = UntypedMapIterator(); }

void MapFieldBase::IncreaseIterator(MapIterator* it) const {
  it->iter_.PlusPlus();
  vtable_->set_map_iterator_value(it);
}

void MapFieldBase::SwapPayload(MapFieldBase& other) {
  if (arena() == other.arena()) {
    const uintptr_t mine = payload_.load(std::memory_order_relaxed);
    payload_.store(other.payload_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    other.payload_.store(mine, std::memory_order_relaxed);
    return;
  }
  if (maybe_payload() == nullptr && other.maybe_payload() == nullptr) return;
  ReflectionPayload& a = payload();
  ReflectionPayload& b = other.payload();
  a.repeated_field.Swap(&b.repeated_field);
  const State sa = a.state.load(std::memory_order_relaxed);
  a.state.store(b.state.load(std::memory_order_relaxed), std::memory_order_relaxed);
  b.state.store(sa, std::memory_order_relaxed);
}

// ---------------------------------------------------------------- DynamicMapField

const MapFieldBase::VTable DynamicMapField::kVTable = {
    &MapFieldBase::GetMapImpl,
    &DynamicMapField::LookupMapValueImpl,
    &DynamicMapField::DeleteMapValueImpl,
    &DynamicMapField::SetMapIteratorValueImpl,
    &DynamicMapField::InsertOrLookupNoSyncImpl,
    &DynamicMapField::ClearMapNoSyncImpl,
    &DynamicMapField::MergeFromImpl,
    &DynamicMapField::SwapImpl,
    &DynamicMapField::SwapImpl,
    &DynamicMapField::SpaceUsedExcludingSelfNoLockImpl,
    &DynamicMapField::GetPrototypeImpl,
};

DynamicMapField::DynamicMapField(const Message* default_entry, Arena* arena)
    : MapFieldBase(&kVTable, arena), default_entry_(default_entry), map_(arena) {}

DynamicMapField::~DynamicMapField() {
  // Arena fields are never destroyed one by one.
  if (map_.arena() == nullptr) ReleaseAll();
}

void DynamicMapField::ArenaDestruct(void* object) {
  // On an arena only the payload's mutex and key strings need their
  // destructors; the arena frees the memory.
  auto* field = static_cast<DynamicMapField*>(object);
  if (field->map_.num_buckets() != kGlobalEmptyTableSize) {
    UntypedMapIterator it(&field->map_);
    while (it.node() != nullptr) {
      Node* node = static_cast<Node*>(it.node());
      it.PlusPlus();
      node->key.~MapKey();
    }
  }
}

void DynamicMapField::ReleaseAll() {
  const bool heap = map_.arena() == nullptr;
  if (map_.num_buckets() != kGlobalEmptyTableSize) {
    UntypedMapIterator it(&map_);
    while (it.node() != nullptr) {
      Node* node = static_cast<Node*>(it.node());
      it.PlusPlus();
      if (heap) node->value.DeleteData();
      node->key.~MapKey();
    }
    map_.ClearTable(ClearInput{0, sizeof(Node), 0, false, nullptr});
  }
  map_.InitEmpty();
}

const Message* DynamicMapField::GetPrototypeImpl(const MapFieldBase& base) {
  return static_cast<const DynamicMapField&>(base).default_entry_;
}

bool DynamicMapField::LookupMapValueImpl(const MapFieldBase& base, const MapKey& key,
                                         MapValueConstRef* out) {
  const auto& self = static_cast<const DynamicMapField&>(base);
  self.SyncMapWithRepeatedField();
  NodeBase* node = self.map_.FindHelper(key).first;
  if (node == nullptr) return false;
  if (out != nullptr) out->CopyFrom(static_cast<Node*>(node)->value);
  return true;
}

void DynamicMapField::FreeNode(Node* node) {
  if (map_.arena() != nullptr) return;
  node->value.DeleteData();
  node->key.~MapKey();
  map_.DeallocNode(node, sizeof(Node));
}

bool DynamicMapField::DeleteMapValueImpl(MapFieldBase& base, const MapKey& key) {
  auto& self = static_cast<DynamicMapField&>(base);
  self.SyncMapWithRepeatedField();
  self.SetMapDirty();
  auto found = self.map_.FindHelper(key);
  if (found.first == nullptr) return false;
  Node* node = static_cast<Node*>(found.first);
  self.map_.EraseNoDestroy(found.second, reinterpret_cast<Map::KeyNodeT*>(node));
  self.FreeNode(node);
  return true;
}

void DynamicMapField::SetMapIteratorValueImpl(MapIterator* it) {
  if (it->iter_.node() == nullptr) return;
  Node* node = static_cast<Node*>(it->iter_.node());
  it->key_.CopyFrom(node->key);
  it->value_.CopyFrom(node->value);
}

void DynamicMapField::AllocateMapValue(MapValueRef* value) const {
  const FieldDescriptor* value_field = default_entry_->GetDescriptor()->map_value();
  const uint32_t type = value_field->cpp_type();
  value->SetType(type);
  Arena* arena = map_.arena();
  if (IsScalar(type)) {
    const size_t size = ScalarSize(type);
    void* mem = arena == nullptr ? ::operator new(size) : arena->AllocateAligned(8);
    std::memset(mem, 0, arena == nullptr ? size : 8);
    value->SetValueOrCopy(mem);
    return;
  }
  switch (type) {
    case map_type::kString: {
      std::string* s =
          arena == nullptr ? new std::string : new (arena->AllocateFromStringBlock()) std::string;
      value->SetValueOrCopy(s);
      break;
    }
    case map_type::kMessage: {
      const Message& prototype =
          default_entry_->GetReflection()->GetMessage(*default_entry_, value_field);
      value->SetValueOrCopy(prototype.New(arena));
      break;
    }
  }
}

void DynamicMapField::CopyValue(const MapValueConstRef& from, MapValueRef* to) {
  switch (from.type()) {
    case map_type::kString:
      to->SetStringValue(from.GetStringValue());
      break;
    case map_type::kMessage:
      to->MutableMessageValue()->CopyFrom(from.GetMessageValue());
      break;
    default:
      std::memcpy(to->data_, from.data_, ScalarSize(from.type()));
  }
}

DynamicMapField::Node* DynamicMapField::InsertNew(const MapKey& key) {
  auto res = map_.TryEmplaceInternal(key, [&] {
    Node* node = static_cast<Node*>(map_.AllocNode(sizeof(Node)));
    new (&node->key) MapKey(key);
    new (&node->value) MapValueRef();
    AllocateMapValue(&node->value);
    return reinterpret_cast<Map::KeyNodeT*>(node);
  });
  return static_cast<Node*>(res.first);
}

bool DynamicMapField::InsertOrLookupNoSyncImpl(MapFieldBase& base, const MapKey& key,
                                               MapValueRef* out) {
  auto& self = static_cast<DynamicMapField&>(base);
  NodeBase* found = self.map_.FindHelper(key).first;
  const bool inserted = found == nullptr;
  Node* node = inserted ? self.InsertNew(key) : static_cast<Node*>(found);
  out->CopyFrom(node->value);
  return inserted;
}

void DynamicMapField::ClearMapNoSyncImpl(MapFieldBase& base) {
  static_cast<DynamicMapField&>(base).ReleaseAll();
}

void DynamicMapField::MergeFromImpl(MapFieldBase& base, const MapFieldBase& other_base) {
  auto& self = static_cast<DynamicMapField&>(base);
  const auto& other = static_cast<const DynamicMapField&>(other_base);
  self.SyncMapWithRepeatedField();
  self.SetMapDirty();
  if (other.map_.num_buckets() == kGlobalEmptyTableSize) return;
  for (UntypedMapIterator it(&other.map_); it.node() != nullptr; it.PlusPlus()) {
    const Node* from = static_cast<const Node*>(it.node());
    NodeBase* found = self.map_.FindHelper(from->key).first;
    Node* to = found != nullptr ? static_cast<Node*>(found) : self.InsertNew(from->key);
    CopyValue(from->value, &to->value);
  }
}

void DynamicMapField::SwapImpl(MapFieldBase& lhs_base, MapFieldBase& rhs_base) {
  auto& lhs = static_cast<DynamicMapField&>(lhs_base);
  auto& rhs = static_cast<DynamicMapField&>(rhs_base);
  lhs.SwapPayload(rhs);
  if (lhs.map_.arena() == rhs.map_.arena()) {
    lhs.map_.InternalSwapBase(&rhs.map_);
    return;
  }
  // Different arenas: each side receives copies of the other's nodes,
  // keeping the value storage of its entry.
  auto copy_nodes = [](const DynamicMapField& from, DynamicMapField& to) {
    if (from.map_.num_buckets() == kGlobalEmptyTableSize) return;
    for (UntypedMapIterator it(&from.map_); it.node() != nullptr; it.PlusPlus()) {
      const Node* src = static_cast<const Node*>(it.node());
      NodeBase* found = to.map_.FindHelper(src->key).first;
      Node* dst = found != nullptr ? static_cast<Node*>(found) : to.InsertNew(src->key);
      CopyValue(src->value, &dst->value);
    }
  };
  DynamicMapField tmp(lhs.default_entry_, lhs.map_.arena());
  copy_nodes(lhs, tmp);
  lhs.ReleaseAll();
  copy_nodes(rhs, lhs);
  rhs.ReleaseAll();
  copy_nodes(tmp, rhs);
  // `tmp` on an arena is left to it; on the heap its destructor frees it.
  if (tmp.map_.arena() != nullptr) ArenaDestruct(&tmp);
}

size_t DynamicMapField::SpaceUsedExcludingSelfNoLockImpl(const MapFieldBase& base) {
  const auto& self = static_cast<const DynamicMapField&>(base);
  size_t total = 0;
  if (ReflectionPayload* p = self.maybe_payload(); p != nullptr) {
    const auto& repeated = reinterpret_cast<const RepeatedPtrFieldBase&>(p->repeated_field);
    if (repeated.Capacity() > 1 || repeated.allocated_size() > 1) {
      total += sizeof(void*) * repeated.Capacity() + 8;
    }
    for (int i = 0; i < repeated.allocated_size(); ++i) {
      total += static_cast<const Message*>(repeated.RawElement(i))->SpaceUsedLong();
    }
  }
  const size_t n = self.map_.size();
  if (n == 0) return total;
  UntypedMapIterator it(&self.map_);
  const Node* first = static_cast<const Node*>(it.node());
  total += n * (sizeof(MapKey) + sizeof(MapValueRef));
  if (first->key.type() == map_type::kString) total += n * sizeof(std::string);
  const uint32_t value_type = first->value.type();
  if (IsScalar(value_type)) return total + n * ScalarSize(value_type);
  switch (value_type) {
    case map_type::kString:
      total += n * sizeof(std::string);
      break;
    case map_type::kMessage:
      for (; it.node() != nullptr; it.PlusPlus()) {
        total += static_cast<const Node*>(it.node())->value.GetMessageValue().SpaceUsedLong();
      }
      break;
  }
  return total;
}

}  // namespace internal
}  // namespace tessera

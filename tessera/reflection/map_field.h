// Map fields as reflection sees them: keys and value references of any
// type, the iterator, and the map field object that keeps two views of one
// map in step.
//
// A map field holds a hash map (the map view: lookup, insertion and
// deletion by key) and, created on first need, a payload with a repeated
// field of entry messages (the repeated view: what reflection, the wire
// format and the text printer treat as a repeated message field). A state
// word says which view is newer; each is rebuilt from the other on demand.
// DynamicMapField is the kind that messages laid out at run time use; it
// keys its map by MapKey and keeps each value in storage of its own.
//
// Thread safety: the payload is installed once by compare-and-swap, and
// both rebuilds run under the payload's mutex after a second look at the
// state, so concurrent readers of a const message rebuild a view once and
// never see a half-built one. Writers need exclusive access to the message.
// Misuse (reading an uninitialised key or value, or one of another type)
// ends the process with "Tessera map usage error:" and the details.
#ifndef TESSERA_REFLECTION_MAP_FIELD_H_
#define TESSERA_REFLECTION_MAP_FIELD_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "keel/synchronization/mutex.h"
#include "tessera/arena/repeated_ptr_field.h"
#include "tessera/wire/map.h"

namespace tessera {

class Descriptor;
class FieldDescriptor;
class MapIterator;
class Message;
class Reflection;

namespace internal {
class DynamicMapField;
class MapFieldBase;
class MapKeySorter;
}  // namespace internal

// Value kinds of map keys and values: the field descriptor's cpp types;
// 0 = not initialised.
namespace map_type {
inline constexpr uint32_t kNone = 0;
inline constexpr uint32_t kInt32 = 1;
inline constexpr uint32_t kInt64 = 2;
inline constexpr uint32_t kUInt32 = 3;
inline constexpr uint32_t kUInt64 = 4;
inline constexpr uint32_t kDouble = 5;
inline constexpr uint32_t kFloat = 6;
inline constexpr uint32_t kBool = 7;
inline constexpr uint32_t kEnum = 8;
inline constexpr uint32_t kString = 9;
inline constexpr uint32_t kMessage = 10;
}  // namespace map_type

// A key of a map field: int32, int64, uint32, uint64, bool or string.
class MapKey {
 public:
  MapKey() : type_(map_type::kNone) { val_.int64_value = 0; }
  MapKey(const MapKey& other) : MapKey() { CopyFrom(other); }
  MapKey& operator=(const MapKey& other) {
    CopyFrom(other);
    return *this;
  }
  ~MapKey();

  // The key's kind; an uninitialised key ends the process.
  uint32_t type() const;

  void SetInt64Value(int64_t value);
  void SetUInt64Value(uint64_t value);
  void SetInt32Value(int32_t value);
  void SetUInt32Value(uint32_t value);
  void SetBoolValue(bool value);
  void SetStringValue(std::string value);

  int64_t GetInt64Value() const;
  uint64_t GetUInt64Value() const;
  int32_t GetInt32Value() const;
  uint32_t GetUInt32Value() const;
  bool GetBoolValue() const;
  const std::string& GetStringValue() const;

  // Keys of one kind only ("Unsupported: type mismatch" otherwise).
  bool operator<(const MapKey& other) const;
  bool operator==(const MapKey& other) const;

  // Takes `other`'s kind and value (a string is copied).
  void CopyFrom(const MapKey& other);

 private:
  friend class MapIterator;
  friend class internal::DynamicMapField;
  friend class internal::MapFieldBase;
  void SetType(uint32_t type);
  void CheckType(uint32_t expected, const char* method) const;
  // compare(this value, other's value) for keys of one kind.
  template <typename Compare>
  bool CompareValues(const MapKey& other, Compare compare) const;

  union KeyValue {
    KeyValue() {}
    ~KeyValue() {}
    std::string string_value;
    int64_t int64_value;
    int32_t int32_value;
    uint64_t uint64_value;
    uint32_t uint32_value;
    bool bool_value;
  } val_;
  uint32_t type_;
};

// A read-only reference to a map value.
class MapValueConstRef {
 public:
  MapValueConstRef() : data_(nullptr), type_(map_type::kNone) {}

  int64_t GetInt64Value() const;
  uint64_t GetUInt64Value() const;
  int32_t GetInt32Value() const;
  uint32_t GetUInt32Value() const;
  bool GetBoolValue() const;
  int GetEnumValue() const;
  const std::string& GetStringValue() const;
  float GetFloatValue() const;
  double GetDoubleValue() const;
  const Message& GetMessageValue() const;

  // The value's kind; an uninitialised reference ends the process.
  uint32_t type() const;

 protected:
  friend class internal::DynamicMapField;
  friend class internal::MapFieldBase;
  friend class MapIterator;
  friend class Reflection;

  void SetValueOrCopy(const void* value) { data_ = const_cast<void*>(value); }
  void SetType(uint32_t type) { type_ = type; }
  void CopyFrom(const MapValueConstRef& other) {
    type_ = other.type_;
    data_ = other.data_;
  }
  void CheckType(uint32_t expected, const char* method) const;

  void* data_;
  uint32_t type_;
};

// A writable reference to a map value.
class MapValueRef final : public MapValueConstRef {
 public:
  MapValueRef() = default;

  void SetInt64Value(int64_t value);
  void SetUInt64Value(uint64_t value);
  void SetInt32Value(int32_t value);
  void SetUInt32Value(uint32_t value);
  void SetBoolValue(bool value);
  void SetEnumValue(int value);
  void SetStringValue(std::string_view value);
  void SetFloatValue(float value);
  void SetDoubleValue(double value);
  Message* MutableMessageValue();

 private:
  friend class internal::DynamicMapField;
  // Frees the value's heap storage (heap fields only).
  void DeleteData();
};

// Walks a map field in bucket order; any insertion or deletion through the
// map invalidates it.
class MapIterator {
 public:
  MapIterator(Message* message, const FieldDescriptor* field);
  MapIterator(const MapIterator& other) { *this = other; }
  MapIterator& operator=(const MapIterator& other);

  friend bool operator==(const MapIterator& a, const MapIterator& b) {
    return a.iter_.Equals(b.iter_);
  }
  friend bool operator!=(const MapIterator& a, const MapIterator& b) { return !(a == b); }
  MapIterator& operator++();
  MapIterator operator++(int) {
    MapIterator old(*this);
    ++*this;
    return old;
  }

  const MapKey& GetKey() const { return key_; }
  const MapValueRef& GetValueRef() const { return value_; }
  MapValueRef* MutableValueRef();

 private:
  friend class Reflection;
  friend class internal::DynamicMapField;
  friend class internal::MapFieldBase;

  // Bound to `map`, whose entries are of type `entry`; not positioned.
  MapIterator(internal::MapFieldBase* map, const Descriptor* entry);

  internal::UntypedMapIterator iter_;
  internal::MapFieldBase* map_;
  MapKey key_;
  MapValueRef value_;
};

namespace internal {

// The map key as the table orders and hashes it.
VariantKey MapKeyToVariantKey(const MapKey& key);

}  // namespace internal

namespace internal {
template <>
struct KeyView<MapKey> {
  using type = const MapKey&;
  static constexpr bool kCustom = true;
  static VariantKey ToVariantKey(const MapKey& key) { return MapKeyToVariantKey(key); }
  static uint64_t Hash(const MapKey& key);
  static bool Equal(const MapKey& a, const MapKey& b);
};
}  // namespace internal

namespace internal {

// The part of a map field that does not depend on its key and value types.
class MapFieldBase {
 public:
  enum State : uint32_t {
    STATE_MAP_DIRTY = 0,       // the map is newer
    STATE_REPEATED_DIRTY = 1,  // the repeated view is newer
    STATE_CLEAN = 2,           // both agree
  };

  // What a map-field kind supplies.
  struct VTable {
    const UntypedMapBase& (*get_map)(const MapFieldBase& map, bool is_mutable);
    bool (*lookup_map_value)(const MapFieldBase& map, const MapKey& key, MapValueConstRef* out);
    bool (*delete_map_value)(MapFieldBase& map, const MapKey& key);
    void (*set_map_iterator_value)(MapIterator* it);
    bool (*insert_or_lookup_no_sync)(MapFieldBase& map, const MapKey& key, MapValueRef* out);
    void (*clear_map_no_sync)(MapFieldBase& map);
    void (*merge_from)(MapFieldBase& map, const MapFieldBase& other);
    void (*swap)(MapFieldBase& lhs, MapFieldBase& rhs);
    void (*unsafe_shallow_swap)(MapFieldBase& lhs, MapFieldBase& rhs);
    size_t (*space_used_excluding_self_nolock)(const MapFieldBase& map);
    const Message* (*get_prototype)(const MapFieldBase& map);
  };

  MapFieldBase(const MapFieldBase&) = delete;
  MapFieldBase& operator=(const MapFieldBase&) = delete;

  // The map, the repeated view first merged into it when newer; writers
  // (`is_mutable`) mark the map as the newer view.
  const UntypedMapBase& GetMap() const { return vtable_->get_map(*this, false); }
  UntypedMapBase* MutableMap() {
    return const_cast<UntypedMapBase*>(&vtable_->get_map(*this, true));
  }
  int size() const { return static_cast<int>(GetMap().size()); }
  void Clear();
  bool IsMapValid() const;
  bool IsRepeatedFieldValid() const;
  // The repeated view, rebuilt from the map first when the map is newer;
  // the mutable form marks the repeated view as the newer one.
  const RepeatedPtrFieldBase& GetRepeatedField() const;
  RepeatedPtrFieldBase* MutableRepeatedField();

  bool LookupMapValue(const MapKey& key, MapValueConstRef* value) const {
    return vtable_->lookup_map_value(*this, key, value);
  }
  bool ContainsMapKey(const MapKey& key) const { return LookupMapValue(key, nullptr); }
  bool DeleteMapValue(const MapKey& key) { return vtable_->delete_map_value(*this, key); }
  // The value of `key`, inserted when absent; true when inserted. The map
  // must have been asked for writing first (MutableMap).
  bool InsertOrLookupMapValueNoSync(const MapKey& key, MapValueRef* value) {
    return vtable_->insert_or_lookup_no_sync(*this, key, value);
  }
  // Both maps must be valid (IsMapValid).
  void MergeFrom(const MapFieldBase& other) { vtable_->merge_from(*this, other); }
  void Swap(MapFieldBase* other) { vtable_->swap(*this, *other); }
  void UnsafeShallowSwap(MapFieldBase* other) { vtable_->unsafe_shallow_swap(*this, *other); }
  size_t SpaceUsedExcludingSelfLong() const;
  const Message* GetPrototype() const { return vtable_->get_prototype(*this); }

  void MapBegin(MapIterator* it) const;
  void MapEnd(MapIterator* it) const;
  void IncreaseIterator(MapIterator* it) const;

  Arena* arena() const;
  State state_for_testing() const;
  bool has_payload_for_testing() const { return (payload_.load() & 1) != 0; }

 protected:
  struct ReflectionPayload {
    explicit ReflectionPayload(Arena* arena) : repeated_field(arena) {}
    RepeatedPtrField<Message> repeated_field;
    keel::Mutex mutex;
    std::atomic<State> state{STATE_MAP_DIRTY};
  };

  MapFieldBase(const VTable* vtable, Arena* arena)
      : vtable_(vtable), payload_(reinterpret_cast<uintptr_t>(arena)) {}
  ~MapFieldBase();

  static const UntypedMapBase& GetMapImpl(const MapFieldBase& map, bool is_mutable);

  ReflectionPayload* maybe_payload() const {
    const uintptr_t word = payload_.load(std::memory_order_acquire);
    return (word & 1) != 0 ? reinterpret_cast<ReflectionPayload*>(word - 1) : nullptr;
  }
  ReflectionPayload& payload() const {
    ReflectionPayload* p = maybe_payload();
    return p != nullptr ? *p : PayloadSlow();
  }
  ReflectionPayload& PayloadSlow() const;
  void SetMapDirty() { payload().state.store(STATE_MAP_DIRTY, std::memory_order_relaxed); }
  void SetRepeatedDirty() {
    payload().state.store(STATE_REPEATED_DIRTY, std::memory_order_relaxed);
  }
  void SyncMapWithRepeatedField() const;
  void SyncRepeatedFieldWithMap() const;
  void SyncMapWithRepeatedFieldNoLock() const;
  void SyncRepeatedFieldWithMapNoLock() const;
  void SwapPayload(MapFieldBase& other);

  virtual const UntypedMapBase& map_base() const = 0;
  UntypedMapBase& mutable_map_base() { return const_cast<UntypedMapBase&>(map_base()); }

  const VTable* vtable_;
  mutable std::atomic<uintptr_t> payload_;

  friend class tessera::MapIterator;
  friend class tessera::Reflection;
};

// The map field of messages laid out at run time: keys as MapKey, values
// in storage of their own referenced by MapValueRef.
class DynamicMapField final : public MapFieldBase {
 public:
  explicit DynamicMapField(const Message* default_entry)
      : DynamicMapField(default_entry, nullptr) {}
  DynamicMapField(const Message* default_entry, Arena* arena);
  ~DynamicMapField();

  // For the arena's cleanup of a field it does not destroy one by one.
  static void ArenaDestruct(void* object);

 private:
  struct Node : NodeBase {
    MapKey key;
    MapValueRef value;
  };
  using Map = KeyMapBase<MapKey>;

  const UntypedMapBase& map_base() const override { return map_; }

  static bool LookupMapValueImpl(const MapFieldBase& base, const MapKey& key,
                                 MapValueConstRef* out);
  static bool DeleteMapValueImpl(MapFieldBase& base, const MapKey& key);
  static void SetMapIteratorValueImpl(MapIterator* it);
  static bool InsertOrLookupNoSyncImpl(MapFieldBase& base, const MapKey& key, MapValueRef* out);
  static void ClearMapNoSyncImpl(MapFieldBase& base);
  static void MergeFromImpl(MapFieldBase& base, const MapFieldBase& other);
  static void SwapImpl(MapFieldBase& lhs, MapFieldBase& rhs);
  static size_t SpaceUsedExcludingSelfNoLockImpl(const MapFieldBase& base);
  static const Message* GetPrototypeImpl(const MapFieldBase& base);

  static const VTable kVTable;

  // Inserts a node for a copy of `key` with fresh value storage.
  Node* InsertNew(const MapKey& key);
  void AllocateMapValue(MapValueRef* value) const;
  // Copies a value into the storage of another of the same kind.
  static void CopyValue(const MapValueConstRef& from, MapValueRef* to);
  void FreeNode(Node* node);
  // Releases every node (heap: values too); the map returns to the shared
  // empty table.
  void ReleaseAll();

  const Message* default_entry_;
  Map map_;
};

}  // namespace internal
}  // namespace tessera

#endif  // TESSERA_REFLECTION_MAP_FIELD_H_

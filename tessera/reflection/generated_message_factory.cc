// Descriptor assignment of compiled-in files and the generated message
// factory with its lock-free type map.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "keel/hash/hash.h"
#include "keel/log/check.h"
#include "keel/log/log.h"
#include "tessera/descriptor/descriptor.h"
#include "tessera/reflection/generated_message_reflection.h"

namespace tessera {
namespace internal {

// ---------------------------------------------------------------- type map

struct LockFreeTypeMap::Node {
  // Fixed when the node is built and not written again, so a reader can follow it without atomics
  // while Insert puts new nodes in front.
  Node* next;
  uint8_t kind;  // 1 value node, 0 link node
  uint32_t refcount;
  const void* key;       // value nodes
  const Message* value;  // value nodes
  // A link node lets a value appear in a new chain while its own `next` still serves the old one.
  // Lookup and Grow go through `target` to reach the key.
  const Node* target;    // link nodes
};

struct LockFreeTypeMap::Buckets {
  uint64_t count;
  uint64_t mask;
  // The struct is allocated with room for `count` heads; with 8-byte pointers four buckets take 16
  // + 4 * 8 = 48 bytes.
  std::atomic<Node*> heads[1];  // `count` entries in reality
};

// The count must be a power of two, because `count - 1` serves as the bit mask that picks a
// bucket: 8 buckets give mask 7, the low three bits of the hash.
LockFreeTypeMap::Buckets* LockFreeTypeMap::NewBuckets(uint64_t count) {
  CHECK(count >= 1u) << "max_size >= 1u";
  CHECK(((count - 1) & count) == 0u) << "(max_size - 1) & max_size == 0u";
  const size_t bytes = offsetof(Buckets, heads) + sizeof(std::atomic<Node*>) * count;
  auto* buckets = static_cast<Buckets*>(::operator new(bytes));
  buckets->count = count;
  buckets->mask = count - 1;
  for (uint64_t i = 0; i < count; ++i) new (&buckets->heads[i]) std::atomic<Node*>(nullptr);
  return buckets;
}

LockFreeTypeMap::LockFreeTypeMap() : current_(NewBuckets(uint64_t{1} << 2)) {}

uint64_t LockFreeTypeMap::Hash(const void* key) {
  return keel::Hash<uintptr_t>()(reinterpret_cast<uintptr_t>(key));
}

const LockFreeTypeMap::Node* LockFreeTypeMap::Lookup(const Buckets* buckets, const void* key) {
  // The acquire load pairs with the release store in Insert, so a node seen here has its fields
  // filled in.
  for (const Node* node = buckets->heads[Hash(key) & buckets->mask].load(std::memory_order_acquire);
       node != nullptr; node = node->next) {
    const Node* value = node->kind == 1 ? node : node->target;
    if (value->key == key) return value;
  }
  return nullptr;
}

// A null result stands for a missing key, and a key stored with a null value would read the same
// way.
const Message* LockFreeTypeMap::Find(const void* key) const {
  const Node* node = Lookup(current_.load(std::memory_order_acquire), key);
  return node == nullptr ? nullptr : node->value;
}

// The first lookup turns away known keys without the mutex. The second, under the mutex, catches a
// key that another writer added in between.
bool LockFreeTypeMap::Insert(const void* key, const Message* value) {
  if (Lookup(current_.load(std::memory_order_acquire), key) != nullptr) return false;
  keel::MutexLock lock(&writer_mutex_);
  if (Lookup(current_.load(std::memory_order_relaxed), key) != nullptr) return false;
  Buckets* buckets = current_.load(std::memory_order_relaxed);
  // Growth is decided before the new node goes in, at 70% load. With 4 buckets the limit is 2.8,
  // so the fourth insert finds 3 entries and doubles the array to 8.
  if (static_cast<double>(count_.load(std::memory_order_relaxed)) >=
      0.7 * static_cast<double>(buckets->count)) {
    Grow();
    buckets = current_.load(std::memory_order_relaxed);
  }
  std::atomic<Node*>& head = buckets->heads[Hash(key) & buckets->mask];
  Node* node = new Node{head.load(std::memory_order_relaxed), 1, 1, key, value, nullptr};
  head.store(node, std::memory_order_release);
  count_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Rehashes into an array of twice the size without changing any `next` a reader may be following.
// The old array goes to `retired_arrays_`, since a reader that loaded it earlier can still be
// walking it.
void LockFreeTypeMap::Grow() {
  Buckets* old = current_.load(std::memory_order_relaxed);
  Buckets* fresh = NewBuckets(old->count * 2);
  for (uint64_t b = 0; b < old->count; ++b) {
    for (Node* node = old->heads[b].load(std::memory_order_relaxed); node != nullptr;
         node = node->next) {
      Node* value = node->kind == 1 ? node : const_cast<Node*>(node->target);
      std::atomic<Node*>& head = fresh->heads[Hash(value->key) & fresh->mask];
      Node* current = head.load(std::memory_order_relaxed);
      // Readers of the old array may still walk `value`'s chain, so its
      // successor stays; a link node carries it into the new chain.
      if (current == nullptr && value->next == nullptr) {
        // The node itself can be reused only as the sole entry of an empty chain: its `next` is
        // null and must stay so.
        head.store(value, std::memory_order_relaxed);
      } else {
        head.store(new Node{current, 0, 1, nullptr, nullptr, value}, std::memory_order_relaxed);
      }
      ++value->refcount;
    }
  }
  retired_arrays_.push_back(old);
  // Publishes the relaxed stores above: a reader that acquires the new array also sees its heads
  // and link nodes.
  current_.store(fresh, std::memory_order_release);
}

size_t LockFreeTypeMap::bucket_count_for_testing() const {
  return current_.load(std::memory_order_acquire)->count;
}

LockFreeTypeMap::~LockFreeTypeMap() {
  // Nodes are shared between the current and retired arrays; each is freed
  // once, however many chains reach it.
  std::vector<Node*> all;
  // Link targets need no visit of their own: a value node sits directly in the array it was
  // inserted into, and that array is either current or retired.
  auto collect = [&all](Buckets* buckets) {
    for (uint64_t b = 0; b < buckets->count; ++b) {
      for (Node* node = buckets->heads[b].load(std::memory_order_relaxed); node != nullptr;
           node = node->next) {
        all.push_back(node);
      }
    }
  };
  collect(current_.load(std::memory_order_relaxed));
  for (Buckets* buckets : retired_arrays_) collect(buckets);
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  for (Node* node : all) delete node;
  ::operator delete(current_.load(std::memory_order_relaxed));
  for (Buckets* buckets : retired_arrays_) ::operator delete(buckets);
}

// ---------------------------------------------------------------- factory

GeneratedMessageFactory* GeneratedMessageFactory::singleton() {
  // Never destroyed: prototypes are handed out for the process lifetime.
  static GeneratedMessageFactory* const factory = new GeneratedMessageFactory();
  return factory;
}

void GeneratedMessageFactory::RegisterType(const Descriptor* descriptor, const Message* prototype) {
  mutex_.AssertHeld();
  if (!type_map_.Insert(descriptor, prototype)) {
    LOG(ERROR) << "Type is already registered: " << descriptor->full_name();
  }
}

// Registers a whole file at once, so one miss in GetPrototype pays for its sibling types too.
// Assignment must come first, as it fills the metadata slots read below.
void GeneratedMessageFactory::RegisterAllTypes(const DescriptorTable* table) {
  AssignDescriptorsForTable(table);
  for (int32_t i = 0; i < table->num_messages; ++i) {
    const Metadata& metadata = table->file_level_metadata[i];
    if (type_map_.Find(metadata.descriptor) != nullptr) continue;
    RegisterType(metadata.descriptor, metadata.reflection->schema().default_instance);
  }
}

// A hit ends at the first lookup, without a lock. A miss finds the type's file by name and
// registers it under the mutex; the second lookup covers a thread that did so while this one
// waited.
const Message* GeneratedMessageFactory::GetPrototype(const Descriptor* type) {
  if (const Message* found = type_map_.Find(type)) return found;
  if (type->file()->pool() != DescriptorPool::generated_pool()) return nullptr;
  const DescriptorTable* table = FindRegisteredDescriptorTable(type->file()->name());
  if (table == nullptr) {
    LOG(ERROR) << "File appears to be in generated pool but wasn't registered: "
               << type->file()->name();
    return nullptr;
  }
  keel::MutexLock lock(&mutex_);
  if (const Message* found = type_map_.Find(type)) return found;
  RegisterAllTypes(table);
  if (const Message* found = type_map_.Find(type)) return found;
  LOG(ERROR) << "Type appears to be in generated pool but wasn't "
             << "registered: " << type->full_name();
  return nullptr;
}

}  // namespace internal

MessageFactory* MessageFactory::generated_factory() {
  return internal::GeneratedMessageFactory::singleton();
}

// ---------------------------------------------------------------- assignment

namespace internal {

namespace {

// The cursor of one file's walk.
struct AssignCursor {
  const DescriptorTable* table;
  // Advances after the nested types are done, so it follows post-order: for A { B { C } D } and
  // then E the slots are C 0, B 1, D 2, A 3, E 4.
  int message;  // index into schemas / default_instances / file_level_metadata
  int enum_index;
};

// Eight fixed words precede the per-field offsets in the shared `offsets` array. With
// `offsets_index` 20 the fixed words are entries 20 to 27 and the field offsets start at 28.
ReflectionSchema MakeSchema(const DescriptorTable* table, int index) {
  const MigrationSchema& row = table->schemas[index];
  const uint32_t* words = table->offsets + row.offsets_index;
  ReflectionSchema schema;
  schema.default_instance = table->default_instances[index];
  schema.has_bits_offset = static_cast<int32_t>(words[0]);
  schema.metadata_offset = static_cast<int32_t>(words[1]);
  schema.extensions_offset = static_cast<int32_t>(words[2]);
  schema.oneof_case_offset = static_cast<int32_t>(words[3]);
  schema.weak_field_map_offset = static_cast<int32_t>(words[4]);
  schema.inlined_string_donated_offset = static_cast<int32_t>(words[5]);
  schema.split_offset = static_cast<int32_t>(words[6]);
  schema.sizeof_split = static_cast<int32_t>(words[7]);
  schema.offsets = words + 8;
  schema.has_bit_indices = table->offsets + row.has_bit_indices_index;
  schema.inlined_string_indices = table->offsets + row.inlined_string_indices_index;
  schema.object_size = row.object_size;
  return schema;
}

// The visiting order must match the order of the generated tables, because schemas and default
// instances are picked by the cursor alone. Enums of nested types likewise come before those of
// the enclosing message.
void AssignMessage(const Descriptor* descriptor, AssignCursor* cursor) {
  for (int i = 0; i < descriptor->nested_type_count(); ++i) {
    AssignMessage(descriptor->nested_type(i), cursor);
  }
  const DescriptorTable* table = cursor->table;
  Metadata& metadata = table->file_level_metadata[cursor->message];
  metadata.descriptor = descriptor;
  metadata.reflection = new Reflection(descriptor, MakeSchema(table, cursor->message),
                                       DescriptorPool::internal_generated_pool(),
                                       MessageFactory::generated_factory());
  for (int i = 0; i < descriptor->enum_type_count(); ++i) {
    table->file_level_enum_descriptors[cursor->enum_index++] = descriptor->enum_type(i);
  }
  ++cursor->message;
}

bool IsDone(keel::once_flag* once) {
  return keel::base_internal::ControlWord(once)->load(std::memory_order_acquire) ==
         keel::base_internal::kOnceDone;
}

// Runs inside the once of `table`. In eager mode the dependencies are assigned first, each under
// its own once, and `true` is passed on so that their dependencies follow.
void AssignDescriptorsImpl(const DescriptorTable* table, bool eager) {
  AddDescriptors(table);
  if (eager) {
    for (int32_t i = 0; i < table->num_deps; ++i) {
      const DescriptorTable* dep = table->deps[i];
      if (dep == nullptr || IsDone(dep->once)) continue;
      keel::call_once(*dep->once, [dep] { AssignDescriptorsImpl(dep, true); });
    }
  }
  const FileDescriptor* file =
      DescriptorPool::internal_generated_pool()->FindFileByName(table->filename);
  CHECK(file != nullptr) << "file != nullptr";
  AssignCursor cursor{table, 0, 0};
  for (int i = 0; i < file->message_type_count(); ++i)
    AssignMessage(file->message_type(i), &cursor);
  // Top-level enums take the slots after those of the messages, continuing the same index.
  for (int i = 0; i < file->enum_type_count(); ++i) {
    table->file_level_enum_descriptors[cursor.enum_index++] = file->enum_type(i);
  }
  if (file->options().cc_generic_services() && table->file_level_service_descriptors != nullptr) {
    for (int i = 0; i < file->service_count(); ++i) {
      table->file_level_service_descriptors[i] = file->service(i);
    }
  }
}

// Called for its effect alone; the returned pool is dropped.
void TouchGeneratedPool(const DescriptorTable* table) {
  if (!cpp::IsLazilyInitializedFile(table->filename)) (void)DescriptorPool::generated_pool();
}

}  // namespace

// `once` has to be the word of the getter's own table, since AssignDescriptorsForTable guards the
// same slots through `table->once`.
Metadata AssignDescriptors(const DescriptorTable* (*table_getter)(), keel::once_flag* once,
                           const Metadata& metadata) {
  if (!IsDone(once)) {
    keel::call_once(*once, [table_getter] {
      const DescriptorTable* table = table_getter();
      TouchGeneratedPool(table);
      AssignDescriptorsImpl(table, table->is_eager);
    });
  }
  // `metadata` refers to the slot itself and is copied only here, after the once has completed; a
  // copy taken at the call could still be empty.
  return metadata;
}

void AssignDescriptorsForTable(const DescriptorTable* table) {
  TouchGeneratedPool(table);
  if (IsDone(table->once)) return;
  keel::call_once(*table->once, [table] { AssignDescriptorsImpl(table, table->is_eager); });
}

}  // namespace internal
}  // namespace tessera

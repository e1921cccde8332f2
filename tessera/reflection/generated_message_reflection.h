// What generated classes call to reach their descriptors, and the message
// factory of the compiled-in types.
//
// Nothing is built at load. The first GetMetadata of any message of a file
// (or the first request for one of its enum descriptors) builds the file in
// the generated pool and creates one Reflection per message type, exactly
// once; later calls cost one comparison of the file's once word. The
// generated factory maps descriptors of generated types to their default
// instances; a lookup that hits takes no lock. Everything here is safe from
// any thread.
#ifndef TESSERA_REFLECTION_GENERATED_MESSAGE_REFLECTION_H_
#define TESSERA_REFLECTION_GENERATED_MESSAGE_REFLECTION_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "keel/base/call_once.h"
#include "keel/synchronization/mutex.h"
#include "tessera/descriptor/generated_file_registry.h"
#include "tessera/reflection/message.h"

namespace tessera {

class EnumDescriptor;

namespace internal {

// Makes sure the descriptors of `table_getter()`'s file are assigned (once)
// and returns the class's slot of the file's metadata.
Metadata AssignDescriptors(const DescriptorTable* (*table_getter)(), keel::once_flag* once,
                           const Metadata& metadata);
// The same for the enum-descriptor getters of a file.
void AssignDescriptorsForTable(const DescriptorTable* table);

// The type map of the generated factory: descriptor -> prototype, read
// without locks. Inserts and growth hold the writer mutex; readers may walk
// an old bucket array, so arrays and nodes are retired, never freed, while
// the map lives.
class LockFreeTypeMap {
 public:
  LockFreeTypeMap();
  LockFreeTypeMap(const LockFreeTypeMap&) = delete;
  LockFreeTypeMap& operator=(const LockFreeTypeMap&) = delete;
  ~LockFreeTypeMap();

  // The prototype of `key`, or null.
  const Message* Find(const void* key) const;
  // Inserts unless present; true when inserted. An existing entry stays.
  bool Insert(const void* key, const Message* value);
  size_t size() const { return count_.load(std::memory_order_relaxed); }
  size_t bucket_count_for_testing() const;

 private:
  struct Node;
  struct Buckets;
  static Buckets* NewBuckets(uint64_t count);
  static uint64_t Hash(const void* key);
  static const Node* Lookup(const Buckets* buckets, const void* key);
  void Grow() KEEL_EXCLUSIVE_LOCKS_REQUIRED(writer_mutex_);

  keel::Mutex writer_mutex_;
  std::vector<Buckets*> retired_arrays_ KEEL_GUARDED_BY(writer_mutex_);
  std::atomic<uint64_t> count_{0};
  std::atomic<Buckets*> current_;
};

// The message factory of the compiled-in types.
class GeneratedMessageFactory final : public MessageFactory {
 public:
  static GeneratedMessageFactory* singleton();

  // The default instance of a generated type; null for a type of another
  // pool (no log) or of a file that never registered (an ERROR line).
  const Message* GetPrototype(const Descriptor* type) override;
  // Adds (descriptor, prototype); the factory mutex must be held.
  void RegisterType(const Descriptor* descriptor, const Message* prototype)
      KEEL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  size_t registered_types_for_testing() const { return type_map_.size(); }

 private:
  GeneratedMessageFactory() = default;
  void RegisterAllTypes(const DescriptorTable* table) KEEL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  keel::Mutex mutex_;
  LockFreeTypeMap type_map_;
};

// Installs what the message base and the extension set take from the
// reflection library (idempotent; also done at load).
void InstallReflectionLibrary();

}  // namespace internal
}  // namespace tessera

#endif  // TESSERA_REFLECTION_GENERATED_MESSAGE_REFLECTION_H_

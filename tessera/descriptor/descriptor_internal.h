// The descriptor pool's internals, shared by the pool, the builder and the
// copy and lookup code: the Symbol handle, the per-file lookup tables, the
// pool's Tables with checkpoints and rollback, and the built-in tables of
// the builder. Nothing here is for code outside tessera's descriptor files.
//
// Thread safety: FileDescriptorTables may be read from any thread once its
// file is finished (its lazy maps are built under once-flags, its unknown
// enum values under its own mutex). Tables is guarded by its pool's mutex.
#ifndef TESSERA_DESCRIPTOR_DESCRIPTOR_INTERNAL_H_
#define TESSERA_DESCRIPTOR_DESCRIPTOR_INTERNAL_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keel/base/call_once.h"
#include "keel/container/btree_map.h"
#include "keel/container/flat_hash_map.h"
#include "keel/container/flat_hash_set.h"
#include "keel/hash/hash.h"
#include "keel/synchronization/mutex.h"
#include "tessera/descriptor/descriptor.h"

namespace tessera {

namespace internal {

// A proper prefix of a package ("a" and "a.b" of "a.b.c"): its length and
// the file that first declared it.
struct SubpackageSymbol : SymbolBase {
  int name_size;
  const FileDescriptor* file;
};

}  // namespace internal

// One pointer to an object whose first byte is its kind. The null symbol
// points to a static zero byte, so the kind of any symbol can be read.
class Symbol {
 public:
  enum Type : uint8_t {
    NULL_SYMBOL = 0,
    MESSAGE = 1,
    FIELD = 2,
    ONEOF = 3,
    ENUM = 4,
    ENUM_VALUE = 5,
    ENUM_VALUE_OTHER_PARENT = 6,
    SERVICE = 7,
    METHOD = 8,
    FULL_PACKAGE = 9,
    SUB_PACKAGE = 10,
  };

  Symbol() : ptr_(&kNull) {}
  explicit Symbol(const Descriptor* d) : ptr_(d) {}
  explicit Symbol(const FieldDescriptor* d) : ptr_(d) {}
  explicit Symbol(const OneofDescriptor* d) : ptr_(d) {}
  explicit Symbol(const EnumDescriptor* d) : ptr_(d) {}
  // As a sibling of its enum (kind 5) or as a member of it (kind 6).
  Symbol(const EnumValueDescriptor* d, bool as_member_of_enum);
  explicit Symbol(const ServiceDescriptor* d) : ptr_(d) {}
  explicit Symbol(const MethodDescriptor* d) : ptr_(d) {}
  // A file standing for its whole package.
  explicit Symbol(const FileDescriptor* d) : ptr_(d) {}
  explicit Symbol(const internal::SubpackageSymbol* d) : ptr_(d) {}

  Type type() const { return static_cast<Type>(ptr_->symbol_type_); }
  bool IsNull() const { return type() == NULL_SYMBOL; }
  bool IsType() const { return type() == MESSAGE || type() == ENUM; }
  bool IsAggregate() const { return IsType() || IsPackage() || type() == SERVICE; }
  bool IsPackage() const { return type() == FULL_PACKAGE || type() == SUB_PACKAGE; }

  const Descriptor* descriptor() const {
    return type() == MESSAGE ? static_cast<const Descriptor*>(ptr_) : nullptr;
  }
  const FieldDescriptor* field_descriptor() const {
    return type() == FIELD ? static_cast<const FieldDescriptor*>(ptr_) : nullptr;
  }
  const OneofDescriptor* oneof_descriptor() const {
    return type() == ONEOF ? static_cast<const OneofDescriptor*>(ptr_) : nullptr;
  }
  const EnumDescriptor* enum_descriptor() const {
    return type() == ENUM ? static_cast<const EnumDescriptor*>(ptr_) : nullptr;
  }
  // The value under either of its two kinds.
  const EnumValueDescriptor* enum_value_descriptor() const;
  const ServiceDescriptor* service_descriptor() const {
    return type() == SERVICE ? static_cast<const ServiceDescriptor*>(ptr_) : nullptr;
  }
  const MethodDescriptor* method_descriptor() const {
    return type() == METHOD ? static_cast<const MethodDescriptor*>(ptr_) : nullptr;
  }
  const FileDescriptor* file_descriptor() const {
    return type() == FULL_PACKAGE ? static_cast<const FileDescriptor*>(ptr_) : nullptr;
  }
  const internal::SubpackageSymbol* sub_package_file_descriptor() const {
    return type() == SUB_PACKAGE ? static_cast<const internal::SubpackageSymbol*>(ptr_) : nullptr;
  }

  // The file the symbol belongs to (none for the null symbol and kind 6).
  const FileDescriptor* GetFile() const;
  // Kinds 1-5, 7-10; anything else is a failed check.
  std::string_view full_name() const;
  // (parent, simple name); package kinds are a failed check.
  std::pair<const void*, std::string_view> parent_name_key() const;

  bool operator==(const Symbol& other) const { return ptr_ == other.ptr_; }

 private:
  static const internal::SymbolBase kNull;
  const internal::SymbolBase* ptr_;
};

namespace internal {

struct SymbolByFullNameHash {
  using is_transparent = void;
  size_t operator()(const Symbol& s) const { return (*this)(s.full_name()); }
  size_t operator()(std::string_view name) const { return keel::Hash<std::string_view>{}(name); }
};
struct SymbolByFullNameEq {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return Key(a) == Key(b);
  }
  static std::string_view Key(const Symbol& s) { return s.full_name(); }
  static std::string_view Key(std::string_view s) { return s; }
};
using SymbolsByNameSet = keel::flat_hash_set<Symbol, SymbolByFullNameHash, SymbolByFullNameEq>;

using ParentNameKey = std::pair<const void*, std::string_view>;
struct ParentNameHash {
  using is_transparent = void;
  size_t operator()(const Symbol& s) const { return (*this)(s.parent_name_key()); }
  size_t operator()(const ParentNameKey& k) const { return keel::HashOf(k.first, k.second); }
};
struct ParentNameEq {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return Key(a) == Key(b);
  }
  static ParentNameKey Key(const Symbol& s) { return s.parent_name_key(); }
  static ParentNameKey Key(const ParentNameKey& k) { return k; }
};
using SymbolsByParentSet = keel::flat_hash_set<Symbol, ParentNameHash, ParentNameEq>;

// Keys of the by-number tables: (parent object, number).
using ParentNumberKey = std::pair<const void*, int>;

// One declared extension of an options message.
struct ExtensionDeclaration {
  int number;
  std::string_view full_name;  // with a leading '.'
  std::string_view type;
  bool repeated;
  bool reserved;
};
// Extendee full name -> number -> declaration.
using ExtensionDeclarationsMap =
    keel::flat_hash_map<std::string, keel::flat_hash_map<int, ExtensionDeclaration>>;

// Adds `declarations` under `extendee`; a number given twice is a failed
// check ("result.second").
void InsertExtensionDeclarations(ExtensionDeclarationsMap& map, std::string_view extendee,
                                 const std::vector<ExtensionDeclaration>& declarations);
// The process-wide map, built once from the built-in lists.
const ExtensionDeclarationsMap& ExtensionDeclarations();

// The 18 option types that tessera3 files may extend.
const keel::flat_hash_set<std::string>& AllowedTessera3Extendees();

// True for an extension whose number the allowlist exempts from needing a
// declaration (529999999 of tessera.FileOptions and of the test message).
bool IsCrumpleZoneAllowlisted(const FieldDescriptor* field);

// The second row of the allowlist: the test message of the builder's
// declaration tests.
inline constexpr char kCrumpleZoneTestMessageName[] = "tessera_unittest.TestCrumpleZoneAllowlist";

}  // namespace internal

// The lookup tables of one file: children by (parent, simple name), fields
// and enum values by number outside their dense runs, lazily built
// by-lowercase and by-camel-case field maps, source locations by path, and
// the enum values created for unknown numbers.
class alignas(8) FileDescriptorTables {
 public:
  FileDescriptorTables();
  ~FileDescriptorTables();
  FileDescriptorTables(const FileDescriptorTables&) = delete;
  FileDescriptorTables& operator=(const FileDescriptorTables&) = delete;

  // The tables of placeholder files: empty, built once.
  static const FileDescriptorTables& GetEmptyInstance();

  Symbol FindNestedSymbol(const void* parent, std::string_view name) const;
  const FieldDescriptor* FindFieldByNumber(const Descriptor* parent, int number) const;
  const FieldDescriptor* FindFieldByLowercaseName(const void* parent,
                                                  std::string_view lowercase_name) const;
  const FieldDescriptor* FindFieldByCamelcaseName(const void* parent,
                                                  std::string_view camelcase_name) const;
  const EnumValueDescriptor* FindEnumValueByNumber(const EnumDescriptor* parent, int number) const;
  const EnumValueDescriptor* FindValueByNumberCreatingIfUnknown(const EnumDescriptor* parent,
                                                                int number) const;
  const SourceCodeInfo_Location* GetSourceLocation(const std::vector<int>& path,
                                                   const SourceCodeInfo* info) const;

  // Registration by the builder; false when the key is taken.
  bool AddAliasUnderParent(const void* parent, std::string_view name, Symbol symbol);
  bool AddFieldByNumber(FieldDescriptor* field);
  bool AddEnumValueByNumber(EnumValueDescriptor* value);

 private:
  using FieldsByNameMap = keel::flat_hash_map<internal::ParentNameKey, const FieldDescriptor*>;
  struct FieldByNumberHash {
    using is_transparent = void;
    size_t operator()(const FieldDescriptor* f) const;
    size_t operator()(const internal::ParentNumberKey& k) const {
      return keel::HashOf(k.first, k.second);
    }
  };
  struct FieldByNumberEq {
    using is_transparent = void;
    bool operator()(const FieldDescriptor* a, const FieldDescriptor* b) const;
    bool operator()(const FieldDescriptor* a, const internal::ParentNumberKey& b) const;
    bool operator()(const internal::ParentNumberKey& a, const FieldDescriptor* b) const {
      return (*this)(b, a);
    }
  };
  struct EnumValueByNumberHash {
    using is_transparent = void;
    size_t operator()(const EnumValueDescriptor* v) const;
    size_t operator()(const internal::ParentNumberKey& k) const {
      return keel::HashOf(k.first, k.second);
    }
  };
  struct EnumValueByNumberEq {
    using is_transparent = void;
    bool operator()(const EnumValueDescriptor* a, const EnumValueDescriptor* b) const;
    bool operator()(const EnumValueDescriptor* a, const internal::ParentNumberKey& b) const;
    bool operator()(const internal::ParentNumberKey& a, const EnumValueDescriptor* b) const {
      return (*this)(b, a);
    }
  };

  const FieldsByNameMap* BuildFieldsByName(bool camel_case) const;

  internal::SymbolsByParentSet symbols_by_parent_;
  mutable keel::once_flag fields_by_lowercase_name_once_;
  mutable keel::once_flag fields_by_camelcase_name_once_;
  mutable std::atomic<const FieldsByNameMap*> fields_by_lowercase_name_{nullptr};
  mutable std::atomic<const FieldsByNameMap*> fields_by_camelcase_name_{nullptr};
  keel::flat_hash_set<const FieldDescriptor*, FieldByNumberHash, FieldByNumberEq> fields_by_number_;
  keel::flat_hash_set<const EnumValueDescriptor*, EnumValueByNumberHash, EnumValueByNumberEq>
      enum_values_by_number_;
  mutable keel::flat_hash_set<const EnumValueDescriptor*, EnumValueByNumberHash,
                              EnumValueByNumberEq>
      unknown_enum_values_by_number_ KEEL_GUARDED_BY(unknown_enum_values_mu_);
  mutable keel::once_flag locations_by_path_once_;
  mutable keel::flat_hash_map<std::string, const SourceCodeInfo_Location*> locations_by_path_;
  mutable keel::Mutex unknown_enum_values_mu_;
};

namespace internal {
struct FlatAllocationDeleter {
  void operator()(FlatAllocation* allocation) const;
};
// Per storage kind of a flat allocation (see flat_allocator.h).
inline constexpr int kFlatAllocationKinds = 14;
}  // namespace internal

// Everything a pool owns and indexes. Guarded by the pool's mutex.
class DescriptorPool::Tables {
 public:
  Tables();
  ~Tables();
  Tables(const Tables&) = delete;
  Tables& operator=(const Tables&) = delete;

  // Names of the files whose build is in progress, innermost last.
  std::vector<std::string> pending_files_;
  // Names the fallback database could not supply (or that failed to
  // build), kept from the start of one public lookup to the next.
  keel::flat_hash_set<std::string> known_bad_files_;
  keel::flat_hash_set<std::string> known_bad_symbols_;
  // Extendees whose extensions were all loaded from the fallback database.
  keel::flat_hash_set<const Descriptor*> extensions_loaded_from_db_;
  // Full name -> well-known type.
  keel::flat_hash_map<std::string, Descriptor::WellKnownType> well_known_types_;

  // A checkpoint remembers the sizes of what was registered, so that a
  // failed build can be undone.
  void AddCheckpoint();
  // Drops the last checkpoint; with none left, forgets what it recorded.
  void ClearLastCheckpoint();
  // Undoes everything since the last checkpoint and drops it.
  void RollbackToLastCheckpoint();

  // While one lives, what is registered and allocated stays when the
  // checkpoints open at its start are rolled back: a lazy step of a
  // finished file, or a file loaded from the fallback database, outlives
  // the build it ran inside, whether that build succeeds or not. Nested
  // checkpoints taken inside it work as usual.
  class PermanentScope;

  Symbol FindSymbol(std::string_view key) const;
  // The core of every by-name lookup of `pool`: under the reader lock when
  // nothing is known bad, else the writer lock, the underlay and the
  // fallback database.
  static Symbol FindByNameHelper(const DescriptorPool* pool, std::string_view name);
  const FileDescriptor* FindFile(std::string_view key) const;
  const FieldDescriptor* FindExtension(const Descriptor* extendee, int number) const;
  void FindAllExtensions(const Descriptor* extendee,
                         std::vector<const FieldDescriptor*>* out) const;

  // False on a duplicate (nothing changes then).
  bool AddSymbol(std::string_view full_name, Symbol symbol);
  bool AddFile(const FileDescriptor* file);
  bool AddExtension(const FieldDescriptor* field);

  // The pool's one copy of a feature set equal (by bytes) to `features`.
  const FeatureSet* InternFeatureSet(FeatureSet&& features);

  // size bytes that live as long as the tables (8-byte aligned).
  void* AllocateBytes(int size);
  // One block for the totals of the fourteen storage kinds, owned by the
  // tables from now on.
  internal::FlatAllocation* CreateFlatAlloc(
      const std::array<int, internal::kFlatAllocationKinds>& totals);

  size_t flat_allocation_count_for_testing() const { return flat_allocs_.size(); }
  size_t symbol_count_for_testing() const { return symbols_by_name_.size(); }

 private:
  struct CheckPoint {
    int flat_allocations_before_checkpoint;
    int misc_allocs_before_checkpoint;
    int pending_symbols_before_checkpoint;
    int pending_files_before_checkpoint;
    int pending_extensions_before_checkpoint;
  };
  struct MiscDeleter {
    void operator()(char* p) const { ::operator delete(p); }
  };
  struct FileByNameHash {
    using is_transparent = void;
    size_t operator()(const FileDescriptor* f) const { return (*this)(f->name()); }
    size_t operator()(std::string_view n) const { return keel::Hash<std::string_view>{}(n); }
  };
  struct FileByNameEq {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return Key(a) == Key(b);
    }
    static std::string_view Key(const FileDescriptor* f) { return f->name(); }
    static std::string_view Key(std::string_view n) { return n; }
  };

  std::vector<std::unique_ptr<char, MiscDeleter>> misc_allocs_;
  std::vector<std::unique_ptr<internal::FlatAllocation, internal::FlatAllocationDeleter>>
      flat_allocs_;
  internal::SymbolsByNameSet symbols_by_name_;
  keel::flat_hash_set<const FileDescriptor*, FileByNameHash, FileByNameEq> files_by_name_;
  keel::btree_map<std::pair<const Descriptor*, int>, const FieldDescriptor*> extensions_;
  keel::flat_hash_map<std::string, std::unique_ptr<FeatureSet>> feature_set_cache_;
  std::vector<CheckPoint> checkpoints_;
  std::vector<Symbol> symbols_after_checkpoint_;
  std::vector<const FileDescriptor*> files_after_checkpoint_;
  std::vector<std::pair<const Descriptor*, int>> extensions_after_checkpoint_;
};

class DescriptorPool::Tables::PermanentScope {
 public:
  explicit PermanentScope(Tables* tables);
  ~PermanentScope();
  PermanentScope(const PermanentScope&) = delete;
  PermanentScope& operator=(const PermanentScope&) = delete;

 private:
  Tables* const tables_;
  std::vector<CheckPoint> checkpoints_;
  std::vector<Symbol> symbols_;
  std::vector<const FileDescriptor*> files_;
  std::vector<std::pair<const Descriptor*, int>> extensions_;
  size_t flat_allocs_at_start_ = 0;
  size_t misc_allocs_at_start_ = 0;
};

// Holds the pool's mutex exclusively. The thread that holds it already
// (a build, and whatever the build calls: the option interpreter, the text
// parser, a lazy step of a finished file, a file loaded from the fallback
// database) takes it again instead of waiting for itself. The mutex comes
// before the once-flag of any lazy step of the pool's descriptors.
class KEEL_SCOPED_LOCKABLE PoolMutexLock {
 public:
  explicit PoolMutexLock(const DescriptorPool* pool) KEEL_EXCLUSIVE_LOCK_FUNCTION(pool->mutex_);
  ~PoolMutexLock() KEEL_UNLOCK_FUNCTION();
  PoolMutexLock(const PoolMutexLock&) = delete;
  PoolMutexLock& operator=(const PoolMutexLock&) = delete;

  // Whether this thread holds the pool's mutex exclusively.
  static bool HeldByThisThread(const DescriptorPool* pool);

 private:
  const DescriptorPool* const pool_;
};

// Holds the pool's mutex shared, or nothing on the thread that holds it
// exclusively.
class KEEL_SCOPED_LOCKABLE PoolReaderMutexLock {
 public:
  explicit PoolReaderMutexLock(const DescriptorPool* pool) KEEL_SHARED_LOCK_FUNCTION(pool->mutex_);
  ~PoolReaderMutexLock() KEEL_UNLOCK_FUNCTION();
  PoolReaderMutexLock(const PoolReaderMutexLock&) = delete;
  PoolReaderMutexLock& operator=(const PoolReaderMutexLock&) = delete;

 private:
  keel::Mutex* mu_;
};

}  // namespace tessera

#endif  // TESSERA_DESCRIPTOR_DESCRIPTOR_INTERNAL_H_

/*
 * Answers lookups on schema descriptors and runs the pool that builds, stores and frees them. A
 * pool lookup tries the pool's own tables, then its underlay, then its fallback database, whose
 * file is built on the spot and entered in the tables. Descriptors live in flat blocks owned by
 * the tables, and checkpoints let a failed build take its blocks and entries out again. Types,
 * default enum values and dependencies may stay as names until first use; then they are resolved
 * once under the pool's re-entrant mutex, with placeholders for names that cannot be found.
 */
#include "tessera/descriptor/descriptor.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "keel/log/check.h"
#include "keel/log/log.h"
#include "keel/strings/escaping.h"
#include "keel/strings/str_cat.h"
#include "keel/strings/str_format.h"
#include "keel/strings/str_join.h"
#include "protos/third_party/tessera/cpp_features.pb.h"
#include "tessera/descriptor/descriptor_builder.h"
#include "tessera/descriptor/descriptor_database.h"
#include "tessera/descriptor/descriptor_internal.h"
#include "tessera/descriptor/feature_resolver.h"
#include "tessera/descriptor/flat_allocator.h"
#include "tessera/descriptor/generated_file_registry.h"
#include "tessera/io/tokenizer.h"

namespace tessera {

// --- symbols -----------------------------------------------------------------

const internal::SymbolBase Symbol::kNull = {0};

// An enum value can be filed under two parents, so it carries two SymbolBaseN subobjects, each
// with its own type tag. The flag selects the one that ptr_ addresses: base 1 for the value as a
// member of its enum, base 0 for the value as a sibling of the enum. The cast goes through a
// numbered base because a direct cast to SymbolBase would be ambiguous.
Symbol::Symbol(const EnumValueDescriptor* d, bool as_member_of_enum)
    : ptr_(as_member_of_enum ? static_cast<const internal::SymbolBase*>(
                                   static_cast<const internal::SymbolBaseN<1>*>(d))
                             : static_cast<const internal::SymbolBase*>(
                                   static_cast<const internal::SymbolBaseN<0>*>(d))) {}

// Casts back through the same numbered base that the constructor used, since the two subobjects
// have different addresses. Other symbol kinds give null, which lets callers test the kind and
// fetch the pointer in one step.
const EnumValueDescriptor* Symbol::enum_value_descriptor() const {
  switch (type()) {
    case ENUM_VALUE:
      return static_cast<const EnumValueDescriptor*>(
          static_cast<const internal::SymbolBaseN<0>*>(ptr_));
    case ENUM_VALUE_OTHER_PARENT:
      return static_cast<const EnumValueDescriptor*>(
          static_cast<const internal::SymbolBaseN<1>*>(ptr_));
    default:
      return nullptr;
  }
}

// Oneofs, enum values and methods reach their file through the message, enum or service they
// belong to. ENUM_VALUE_OTHER_PARENT gives null just as the null symbol does, so callers must hold
// the ENUM_VALUE form.
const FileDescriptor* Symbol::GetFile() const {
  switch (type()) {
    case MESSAGE:
      return descriptor()->file();
    case FIELD:
      return field_descriptor()->file();
    case ONEOF:
      return oneof_descriptor()->containing_type()->file();
    case ENUM:
      return enum_descriptor()->file();
    case ENUM_VALUE:
      return enum_value_descriptor()->type()->file();
    case SERVICE:
      return service_descriptor()->file();
    case METHOD:
      return method_descriptor()->service()->file();
    case FULL_PACKAGE:
      return file_descriptor();
    case SUB_PACKAGE:
      return sub_package_file_descriptor()->file;
    default:
      return nullptr;
  }
}

// The result views text held by the descriptor and lasts only as long as the descriptor does. A
// null symbol or one of kind ENUM_VALUE_OTHER_PARENT fails the CHECK, so the kind must be known to
// have a full name here.
std::string_view Symbol::full_name() const {
  switch (type()) {
    case MESSAGE:
      return descriptor()->full_name();
    case FIELD:
      return field_descriptor()->full_name();
    case ONEOF:
      return oneof_descriptor()->full_name();
    case ENUM:
      return enum_descriptor()->full_name();
    case ENUM_VALUE:
      return enum_value_descriptor()->full_name();
    case SERVICE:
      return service_descriptor()->full_name();
    case METHOD:
      return method_descriptor()->full_name();
    case FULL_PACKAGE:
      return file_descriptor()->package();
    case SUB_PACKAGE:
      // A package prefix stores only its length: for the package "a.b.c" a name_size of 3 yields
      // "a.b". The text is shared with the file's own package string.
      return std::string_view(sub_package_file_descriptor()->file->package())
          .substr(0, static_cast<size_t>(sub_package_file_descriptor()->name_size));
    default:
      CHECK(false);
  }
  return {};
}

// Gives the key under which a file's tables hold a symbol: the enclosing scope and the simple
// name. Top-level symbols use their file as scope. For value RED of enum Color in message M, the
// ENUM_VALUE form gives (M, "RED") and the other form (Color, "RED"). Packages have no such key
// and fail the CHECK.
std::pair<const void*, std::string_view> Symbol::parent_name_key() const {
  const auto or_file = [](const void* p, const FileDescriptor* file) -> const void* {
    return p == nullptr ? file : p;
  };
  switch (type()) {
    case MESSAGE:
      return {or_file(descriptor()->containing_type(), descriptor()->file()), descriptor()->name()};
    case FIELD: {
      const FieldDescriptor* f = field_descriptor();
      // An extension belongs to the scope it was declared in. Its containing_type() is the message
      // it extends and would be the wrong parent here.
      return {or_file(f->is_extension() ? f->extension_scope() : f->containing_type(), f->file()),
              f->name()};
    }
    case ONEOF:
      return {oneof_descriptor()->containing_type(), oneof_descriptor()->name()};
    case ENUM:
      return {or_file(enum_descriptor()->containing_type(), enum_descriptor()->file()),
              enum_descriptor()->name()};
    case ENUM_VALUE: {
      const EnumValueDescriptor* v = enum_value_descriptor();
      return {or_file(v->type()->containing_type(), v->type()->file()), v->name()};
    }
    case ENUM_VALUE_OTHER_PARENT:
      return {enum_value_descriptor()->type(), enum_value_descriptor()->name()};
    case SERVICE:
      return {service_descriptor()->file(), service_descriptor()->name()};
    case METHOD:
      return {method_descriptor()->service(), method_descriptor()->name()};
    default:
      CHECK(false);
  }
  return {};
}

// --- built-in tables ---------------------------------------------------------

namespace internal {

// The map entry is made before the loop, so an extendee with an empty list still gets a key. A
// number declared twice for one extendee fails the CHECK, since the second try_emplace inserts
// nothing.
void InsertExtensionDeclarations(ExtensionDeclarationsMap& map, std::string_view extendee,
                                 const std::vector<ExtensionDeclaration>& declarations) {
  auto& by_number = map[std::string(extendee)];
  for (const ExtensionDeclaration& d : declarations) {
    const auto result = by_number.try_emplace(d.number, d);
    CHECK(result.second);
  }
}

const ExtensionDeclarationsMap& ExtensionDeclarations() {
  // The declared extensions of the options messages: the compiled-in
  // schema files' own options numbered where declarations are required.
  static const ExtensionDeclarationsMap* const map = [] {
    // Allocated once and never deleted, so the returned reference stays valid even for code that
    // runs during static destruction.
    auto* m = new ExtensionDeclarationsMap;
    for (const char* extendee :
         {"tessera.EnumOptions", "tessera.EnumValueOptions", "tessera.ExtensionRangeOptions",
          "tessera.FieldOptions", "tessera.FileOptions", "tessera.MessageOptions",
          "tessera.MethodOptions", "tessera.ServiceOptions", "tessera.StreamOptions"}) {
      InsertExtensionDeclarations(*m, extendee, {});
    }
    InsertExtensionDeclarations(*m, "tessera.OneofOptions",
                                {{525000013, ".proto_best_practices.oneof_optouts",
                                  ".proto_best_practices.FindingOptouts", false, false}});
    return m;
  }();
  return *map;
}

// Each options message is listed under both package names, so a lookup by full name succeeds with
// either of them.
const keel::flat_hash_set<std::string>& AllowedTessera3Extendees() {
  static const keel::flat_hash_set<std::string>* const set = [] {
    auto* s = new keel::flat_hash_set<std::string>;
    s->reserve(15);
    for (const char* name :
         {"FileOptions", "MessageOptions", "FieldOptions", "EnumOptions", "EnumValueOptions",
          "ServiceOptions", "MethodOptions", "OneofOptions", "ExtensionRangeOptions"}) {
      s->insert(keel::StrCat("vandrel.tessera.", name));
      s->insert(keel::StrCat("tessera.", name));
    }
    return s;
  }();
  return *set;
}

// --- flat allocation -------------------------------------------------------

namespace {

// Turns the list of element kinds into a table of sizes at compile time. A kind's place in
// FlatKinds, its size here and its slot in the end offsets therefore agree, and reordering the
// list moves all three together.
template <typename... U>
constexpr std::array<int, kFlatAllocationKinds> ElementSizes(FlatTypeList<U...>) {
  return {static_cast<int>(sizeof(U))...};
}
constexpr std::array<int, kFlatAllocationKinds> kElementSizes = ElementSizes(FlatKinds());
// Kind 0 is raw char storage: its count is a number of bytes, and the code below neither
// constructs nor destroys it.
static_assert(kElementSizes[0] == 1);

// The fold over the comma operator visits the kinds strictly from left to right, and kind goes up
// by one with each, which keeps the type U matched with its region. Counting starts at 1 because
// the leading char kind needs no constructor. An empty kind has a null start and a count of zero,
// so its loop does nothing.
template <typename... U>
void ConstructAll(FlatAllocation* alloc, const std::array<int, kFlatAllocationKinds>& counts,
                  FlatTypeList<char, U...>) {
  int kind = 1;
  (
      [&] {
        U* p = reinterpret_cast<U*>(alloc->Begin(kind));
        for (int i = 0; i < counts[static_cast<size_t>(kind)]; ++i) new (p + i) U();
        ++kind;
      }(),
      ...);
}

// Recovers each element count from the offsets: a region from offset 200 to 296 with 32-byte
// elements holds (296 - 200) / 32 = 3 objects. It must run while the header with those offsets is
// still alive.
template <typename... U>
void DestroyAll(FlatAllocation* alloc, FlatTypeList<char, U...>) {
  int kind = 1;
  (
      [&] {
        U* p = reinterpret_cast<U*>(alloc->Begin(kind));
        const uint32_t start = alloc->end_offset(kind - 1);
        const int n = static_cast<int>((alloc->end_offset(kind) - start) / sizeof(U));
        for (int i = 0; i < n; ++i) p[i].~U();
        ++kind;
      }(),
      ...);
}

}  // namespace

// Lays out one block as the header followed by one array per kind; ends[k] is the offset just
// behind kind k. With a 64-byte header, 8 chars and two 32-byte objects of the next kind, the
// first two ends would be 72 and 136. The offsets are summed in a local array because the block
// can only be allocated once its total size is known. They are copied into the header before
// construction, since Begin() reads them there.
FlatAllocation* FlatAllocation::Create(const std::array<int, kFlatAllocationKinds>& totals) {
  uint32_t offset = sizeof(FlatAllocation);
  uint32_t ends[kFlatAllocationKinds];
  for (int k = 0; k < kFlatAllocationKinds; ++k) {
    offset += static_cast<uint32_t>(totals[static_cast<size_t>(k)]) *
              static_cast<uint32_t>(kElementSizes[static_cast<size_t>(k)]);
    ends[k] = offset;
  }
  void* block = ::operator new(offset);
  auto* alloc = new (block) FlatAllocation();
  std::memcpy(alloc->ends_, ends, sizeof(ends));
  ConstructAll(alloc, totals, FlatKinds());
  return alloc;
}

// A kind starts where the previous one ends, and kind 0 starts right behind the header. Equal
// start and end mean that nothing was planned for the kind; that gives null rather than a pointer
// to the next kind's storage.
char* FlatAllocation::Begin(int kind) {
  const uint32_t start = kind == 0 ? sizeof(FlatAllocation) : ends_[kind - 1];
  if (start == ends_[kind]) return nullptr;
  return reinterpret_cast<char*>(this) + start;
}

// The objects go first, then the header whose offsets locate them, then the raw block. The block
// came from a plain operator new with a size beyond that of the class, so it is taken apart by
// hand instead of with a delete expression.
void FlatAllocation::Destroy() {
  DestroyAll(this, FlatKinds());
  this->~FlatAllocation();
  ::operator delete(this);
}

void FlatAllocationDeleter::operator()(FlatAllocation* allocation) const { allocation->Destroy(); }

const std::string* FlatAllocator::AllocateStrings(std::string_view value) {
  std::string* s = AllocateArray<std::string>(1);
  s->assign(value.data(), value.size());
  return s;
}

// The two strings are neighbours, simple name first and full name second. Descriptors keep just
// the pointer to the first one in all_names_, so the order matters.
const std::string* FlatAllocator::AllocateStrings(std::string_view name,
                                                  std::string_view full_name) {
  std::string* s = AllocateArray<std::string>(2);
  s[0].assign(name.data(), name.size());
  s[1].assign(full_name.data(), full_name.size());
  return s;
}

// Ends the planning phase: the planned totals become one block, and pointers_ take the start of
// each kind. The tables own the block from the start, so a rollback frees it even if a build stops
// halfway. The CHECK allows this step once per allocator.
void FlatAllocator::FinalizePlanning(DescriptorPool::Tables* tables) {
  CHECK(!has_allocated());
  FlatAllocation* alloc = tables->CreateFlatAlloc(total_.values);
  for (int k = 0; k < kFlatAllocationKinds; ++k)
    pointers_[static_cast<size_t>(k)] = alloc->Begin(k);
  CHECK(has_allocated());
}

}  // namespace internal

// --- per-file tables ---------------------------------------------------------

FileDescriptorTables::FileDescriptorTables() = default;

// The name maps are made on first use, so either pointer may still be null here, which delete
// accepts.
FileDescriptorTables::~FileDescriptorTables() {
  delete fields_by_lowercase_name_.load(std::memory_order_acquire);
  delete fields_by_camelcase_name_.load(std::memory_order_acquire);
}

// One shared instance that is never deleted. Placeholder files use it, as they enter nothing in
// their tables.
const FileDescriptorTables& FileDescriptorTables::GetEmptyInstance() {
  static const FileDescriptorTables* const empty = new FileDescriptorTables;
  return *empty;
}

// Hashes a descriptor by way of its (parent, number) key, so that a stored pointer and a bare key
// with the same parts hash alike. This lets find() work with a key when no descriptor is at hand;
// the equality overloads must compare the same two parts.
size_t FileDescriptorTables::FieldByNumberHash::operator()(const FieldDescriptor* f) const {
  return (*this)(internal::ParentNumberKey{f->containing_type(), f->number()});
}
bool FileDescriptorTables::FieldByNumberEq::operator()(const FieldDescriptor* a,
                                                       const FieldDescriptor* b) const {
  return a->containing_type() == b->containing_type() && a->number() == b->number();
}
bool FileDescriptorTables::FieldByNumberEq::operator()(const FieldDescriptor* a,
                                                       const internal::ParentNumberKey& b) const {
  return a->containing_type() == b.first && a->number() == b.second;
}
size_t FileDescriptorTables::EnumValueByNumberHash::operator()(const EnumValueDescriptor* v) const {
  return (*this)(internal::ParentNumberKey{v->type(), v->number()});
}
bool FileDescriptorTables::EnumValueByNumberEq::operator()(const EnumValueDescriptor* a,
                                                           const EnumValueDescriptor* b) const {
  return a->type() == b->type() && a->number() == b->number();
}
bool FileDescriptorTables::EnumValueByNumberEq::operator()(
    const EnumValueDescriptor* a, const internal::ParentNumberKey& b) const {
  return a->type() == b.first && a->number() == b.second;
}

// The parent can be a message, an enum, a service or a file, compared by address. A miss gives the
// null symbol, which callers turn into a null descriptor by chaining a typed accessor.
Symbol FileDescriptorTables::FindNestedSymbol(const void* parent, std::string_view name) const {
  const auto it = symbols_by_parent_.find(internal::ParentNameKey{parent, name});
  return it == symbols_by_parent_.end() ? Symbol() : *it;
}

// Extensions that went through AddFieldByNumber() are keyed by the message they extend, so callers
// that want plain fields have to filter the result.
const FieldDescriptor* FileDescriptorTables::FindFieldByNumber(const Descriptor* parent,
                                                               int number) const {
  // Fields inside the sequential run are found by index, never here.
  if (parent != nullptr && number >= 1 && number <= parent->sequential_field_limit_) {
    const FieldDescriptor* f = parent->field(number - 1);
    return f;
  }
  const auto it = fields_by_number_.find(internal::ParentNumberKey{parent, number});
  return it == fields_by_number_.end() ? nullptr : *it;
}

// Walks the symbols of the file and keeps just the fields, extensions included. The parent follows
// the same rule as Symbol::parent_name_key(): the declaring message or file for an extension, the
// containing message otherwise.
const FileDescriptorTables::FieldsByNameMap* FileDescriptorTables::BuildFieldsByName(
    bool camel_case) const {
  auto* map = new FieldsByNameMap;
  for (const Symbol& symbol : symbols_by_parent_) {
    const FieldDescriptor* field = symbol.field_descriptor();
    if (field == nullptr) continue;
    const void* parent;
    if (field->is_extension()) {
      parent = field->extension_scope() == nullptr
                   ? static_cast<const void*>(field->file())
                   : static_cast<const void*>(field->extension_scope());
    } else {
      parent = field->containing_type();
    }
    const std::string& name = camel_case ? field->camelcase_name() : field->lowercase_name();
    (*map)[internal::ParentNameKey{parent, name}] = field;
  }
  return map;
}

const FieldDescriptor* FileDescriptorTables::FindFieldByLowercaseName(
    const void* parent, std::string_view lowercase_name) const {
  // The map is built on the first lookup, so files never searched this way do not pay for it. A
  // symbol entered after that moment would not show up, so these lookups belong after the file is
  // built.
  keel::call_once(fields_by_lowercase_name_once_, [this] {
    fields_by_lowercase_name_.store(BuildFieldsByName(false), std::memory_order_release);
  });
  const FieldsByNameMap* map = fields_by_lowercase_name_.load(std::memory_order_acquire);
  const auto it = map->find(internal::ParentNameKey{parent, lowercase_name});
  return it == map->end() ? nullptr : it->second;
}

const FieldDescriptor* FileDescriptorTables::FindFieldByCamelcaseName(
    const void* parent, std::string_view camelcase_name) const {
  // A separate once-flag, so that asking for one spelling does not build the map for the other.
  keel::call_once(fields_by_camelcase_name_once_, [this] {
    fields_by_camelcase_name_.store(BuildFieldsByName(true), std::memory_order_release);
  });
  const FieldsByNameMap* map = fields_by_camelcase_name_.load(std::memory_order_acquire);
  const auto it = map->find(internal::ParentNameKey{parent, camelcase_name});
  return it == map->end() ? nullptr : it->second;
}

// Sees only what AddEnumValueByNumber() stored. EnumDescriptor::FindValueByNumber() deals with the
// values found by index before it comes here.
const EnumValueDescriptor* FileDescriptorTables::FindEnumValueByNumber(const EnumDescriptor* parent,
                                                                       int number) const {
  const auto it = enum_values_by_number_.find(internal::ParentNumberKey{parent, number});
  return it == enum_values_by_number_.end() ? nullptr : *it;
}

// Gives a number without a declared value a made-up descriptor, and the same one on each later
// call. The set is searched under the shared lock and again under the exclusive one, because
// another thread may have added the number between the two.
const EnumValueDescriptor* FileDescriptorTables::FindValueByNumberCreatingIfUnknown(
    const EnumDescriptor* parent, int number) const {
  if (const EnumValueDescriptor* v = parent->FindValueByNumber(number)) return v;
  const internal::ParentNumberKey key{parent, number};
  {
    keel::ReaderMutexLock lock(&unknown_enum_values_mu_);
    const auto it = unknown_enum_values_by_number_.find(key);
    if (it != unknown_enum_values_by_number_.end()) return *it;
  }
  keel::MutexLock lock(&unknown_enum_values_mu_);
  const auto it = unknown_enum_values_by_number_.find(key);
  if (it != unknown_enum_values_by_number_.end()) return *it;

  // For number 42 of enum pkg.Color the name is UNKNOWN_ENUM_VALUE_Color_42 and the full name is
  // pkg.Color.UNKNOWN_ENUM_VALUE_Color_42. Unlike a declared value, it is named below the enum and
  // not beside it.
  const std::string name = keel::StrFormat("UNKNOWN_ENUM_VALUE_%s_%d", parent->name(), number);
  // Created in the generated pool's storage whichever pool the enum is of:
  // it must live as long as the enum and the generated pool lives for ever.
  DescriptorPool* pool = DescriptorPool::internal_generated_pool();
  EnumValueDescriptor* result;
  {
    PoolMutexLock pool_lock(pool);
    // Kept when a build running on this thread fails: the table of a
    // finished file holds it.
    DescriptorPool::Tables::PermanentScope keep(pool->tables_.get());
    internal::FlatAllocator alloc;
    alloc.PlanArray<EnumValueDescriptor>(1);
    alloc.PlanArray<std::string>(2);
    alloc.FinalizePlanning(pool->tables_.get());
    result = alloc.AllocateArray<EnumValueDescriptor>(1);
    result->all_names_ = alloc.AllocateStrings(name, keel::StrCat(parent->full_name(), ".", name));
  }
  // Both tags must be set, one for each form in which a Symbol can present an enum value.
  static_cast<internal::SymbolBaseN<0>*>(result)->symbol_type_ = Symbol::ENUM_VALUE;
  static_cast<internal::SymbolBaseN<1>*>(result)->symbol_type_ = Symbol::ENUM_VALUE_OTHER_PARENT;
  result->number_ = number;
  result->type_ = parent;
  result->options_ = &EnumValueOptions::default_instance();
  result->proto_features_ = &FeatureSet::default_instance();
  result->merged_features_ = &FeatureSet::default_instance();
  // Inserted last: the set hashes the type and number read from the descriptor, so both have to be
  // in place by now.
  unknown_enum_values_by_number_.insert(result);
  return result;
}

bool FileDescriptorTables::AddAliasUnderParent(const void* parent, std::string_view name,
                                               Symbol symbol) {
  (void)parent;
  (void)name;
  // The symbol's own per-parent key is (parent, name).
  return symbols_by_parent_.insert(symbol).second;
}

// False reports a number that is already taken. Inside the sequential run a field passes only if
// it is the very one at its index: with a limit of 2, a later field that also uses number 1 is
// compared with field(0) and refused. An extension numbered inside the run is refused outright,
// because a field of the message holds that number.
bool FileDescriptorTables::AddFieldByNumber(FieldDescriptor* field) {
  // Fields inside the sequential run are found by index and not stored.
  const Descriptor* parent = field->containing_type();
  if (parent != nullptr && field->number() >= 1 &&
      field->number() <= parent->sequential_field_limit_) {
    if (field->is_extension()) return false;
    return parent->field(field->number() - 1) == field;
  }
  return fields_by_number_.insert(field).second;
}

bool FileDescriptorTables::AddEnumValueByNumber(EnumValueDescriptor* value) {
  return enum_values_by_number_.insert(value).second;
}

// The path index is built on the first call only, so info must be the same object each time and
// must outlive the lookups, which return pointers into it. Paths are compared as text: {4, 0, 2,
// 1} becomes "4,0,2,1". If a path occurs twice, the later location wins.
const SourceCodeInfo_Location* FileDescriptorTables::GetSourceLocation(
    const std::vector<int>& path, const SourceCodeInfo* info) const {
  keel::call_once(locations_by_path_once_, [this, info] {
    for (const SourceCodeInfo_Location& location : info->location()) {
      locations_by_path_[keel::StrJoin(location.path(), ",")] = &location;
    }
  });
  const auto it = locations_by_path_.find(keel::StrJoin(path, ","));
  return it == locations_by_path_.end() ? nullptr : it->second;
}

// --- the pool's mutex ---------------------------------------------------------

namespace {

// Its address tells the threads apart.
thread_local const char this_thread_marker = 0;

}  // namespace

// A relaxed load is enough: a thread sees its own stores in order, and any value other than its
// own marker, however stale, gives false.
bool PoolMutexLock::HeldByThisThread(const DescriptorPool* pool) {
  // Only the holder writes its own marker: another thread never reads it.
  return pool->mutex_holder_.load(std::memory_order_relaxed) == &this_thread_marker;
}

// Makes the pool's mutex re-entrant: the first lock on a thread takes it and sets the count to 1,
// and nested ones just raise the count. The count needs no atomic, because it is touched only
// while the mutex is held. A pool without a mutex is not locked at all.
PoolMutexLock::PoolMutexLock(const DescriptorPool* pool) KEEL_NO_THREAD_SAFETY_ANALYSIS
    : pool_(pool) {
  if (pool_->mutex_ == nullptr) return;
  if (HeldByThisThread(pool_)) {
    ++pool_->mutex_hold_count_;
    return;
  }
  pool_->mutex_->Lock();
  pool_->mutex_holder_.store(&this_thread_marker, std::memory_order_relaxed);
  pool_->mutex_hold_count_ = 1;
}

// Only the outermost lock, which brings the count back to 0, releases the mutex. The holder mark
// is cleared before Unlock(): afterwards the next owner may already have stored its own mark,
// which a late clear would wipe out.
PoolMutexLock::~PoolMutexLock() KEEL_NO_THREAD_SAFETY_ANALYSIS {
  if (pool_->mutex_ == nullptr || --pool_->mutex_hold_count_ > 0) return;
  pool_->mutex_holder_.store(nullptr, std::memory_order_relaxed);
  pool_->mutex_->Unlock();
}

// A thread that already holds the pool exclusively takes no reader lock, since it would wait for
// itself. A null mu_ stands for that case and for a pool without a mutex, and the destructor then
// releases nothing.
PoolReaderMutexLock::PoolReaderMutexLock(const DescriptorPool* pool) KEEL_NO_THREAD_SAFETY_ANALYSIS
    : mu_(PoolMutexLock::HeldByThisThread(pool) ? nullptr : pool->mutex_) {
  if (mu_ != nullptr) mu_->ReaderLock();
}

PoolReaderMutexLock::~PoolReaderMutexLock() KEEL_NO_THREAD_SAFETY_ANALYSIS {
  if (mu_ != nullptr) mu_->ReaderUnlock();
}

// --- the pool's tables -----------------------------------------------------

DescriptorPool::Tables::Tables() {
  // The keys are full message names without a leading dot, the form that Descriptor::full_name()
  // has.
  static constexpr std::pair<const char*, Descriptor::WellKnownType> kWellKnownTypes[] = {
      {"vandrel.tessera.DoubleValue", Descriptor::WELLKNOWNTYPE_DOUBLEVALUE},
      {"vandrel.tessera.FloatValue", Descriptor::WELLKNOWNTYPE_FLOATVALUE},
      {"vandrel.tessera.Int64Value", Descriptor::WELLKNOWNTYPE_INT64VALUE},
      {"vandrel.tessera.UInt64Value", Descriptor::WELLKNOWNTYPE_UINT64VALUE},
      {"vandrel.tessera.Int32Value", Descriptor::WELLKNOWNTYPE_INT32VALUE},
      {"vandrel.tessera.UInt32Value", Descriptor::WELLKNOWNTYPE_UINT32VALUE},
      {"vandrel.tessera.StringValue", Descriptor::WELLKNOWNTYPE_STRINGVALUE},
      {"vandrel.tessera.BytesValue", Descriptor::WELLKNOWNTYPE_BYTESVALUE},
      {"vandrel.tessera.BoolValue", Descriptor::WELLKNOWNTYPE_BOOLVALUE},
      {"vandrel.tessera.Any", Descriptor::WELLKNOWNTYPE_ANY},
      {"vandrel.tessera.FieldMask", Descriptor::WELLKNOWNTYPE_FIELDMASK},
      {"vandrel.tessera.Duration", Descriptor::WELLKNOWNTYPE_DURATION},
      {"vandrel.tessera.Timestamp", Descriptor::WELLKNOWNTYPE_TIMESTAMP},
      {"vandrel.tessera.Value", Descriptor::WELLKNOWNTYPE_VALUE},
      {"vandrel.tessera.ListValue", Descriptor::WELLKNOWNTYPE_LISTVALUE},
      {"vandrel.tessera.Struct", Descriptor::WELLKNOWNTYPE_STRUCT},
  };
  for (const auto& [name, type] : kWellKnownTypes) well_known_types_.emplace(name, type);
}

DescriptorPool::Tables::~Tables() {
  // Descriptors point into the flat allocations; drop those last.
  feature_set_cache_.clear();
  flat_allocs_.clear();
  misc_allocs_.clear();
}

// Records the present sizes of the allocation lists and of the lists of new entries. A rollback
// cuts back to those sizes, so checkpoints nest like a stack and end from the innermost outwards.
void DescriptorPool::Tables::AddCheckpoint() {
  checkpoints_.push_back(CheckPoint{static_cast<int>(flat_allocs_.size()),
                                    static_cast<int>(misc_allocs_.size()),
                                    static_cast<int>(symbols_after_checkpoint_.size()),
                                    static_cast<int>(files_after_checkpoint_.size()),
                                    static_cast<int>(extensions_after_checkpoint_.size())});
}

// Accepts what was done since the last checkpoint. While an outer checkpoint remains, the recorded
// entries stay listed, because a rollback to that one must still find and remove them.
void DescriptorPool::Tables::ClearLastCheckpoint() {
  CHECK(!checkpoints_.empty());
  checkpoints_.pop_back();
  if (checkpoints_.empty()) {
    // Nothing left to roll back to: what was recorded is permanent.
    symbols_after_checkpoint_.clear();
    files_after_checkpoint_.clear();
    extensions_after_checkpoint_.clear();
  }
}

// Takes back the symbols, files, extensions and allocations added since the last checkpoint. With
// 5 symbols recorded before it and 8 now, entries 5 to 7 leave the name table and the record
// shrinks to 5. The table entries must go before the allocations, because erasing reads names from
// descriptors that live in those blocks.
void DescriptorPool::Tables::RollbackToLastCheckpoint() {
  CHECK(!checkpoints_.empty());
  const CheckPoint& checkpoint = checkpoints_.back();
  for (size_t i = static_cast<size_t>(checkpoint.pending_symbols_before_checkpoint);
       i < symbols_after_checkpoint_.size(); ++i) {
    symbols_by_name_.erase(symbols_after_checkpoint_[i].full_name());
  }
  for (size_t i = static_cast<size_t>(checkpoint.pending_files_before_checkpoint);
       i < files_after_checkpoint_.size(); ++i) {
    files_by_name_.erase(files_after_checkpoint_[i]->name());
  }
  for (size_t i = static_cast<size_t>(checkpoint.pending_extensions_before_checkpoint);
       i < extensions_after_checkpoint_.size(); ++i) {
    extensions_.erase(extensions_after_checkpoint_[i]);
  }
  symbols_after_checkpoint_.resize(
      static_cast<size_t>(checkpoint.pending_symbols_before_checkpoint));
  files_after_checkpoint_.resize(static_cast<size_t>(checkpoint.pending_files_before_checkpoint));
  extensions_after_checkpoint_.resize(
      static_cast<size_t>(checkpoint.pending_extensions_before_checkpoint));
  flat_allocs_.resize(static_cast<size_t>(checkpoint.flat_allocations_before_checkpoint));
  misc_allocs_.resize(static_cast<size_t>(checkpoint.misc_allocs_before_checkpoint));
  checkpoints_.pop_back();
}

// Moves the open checkpoints and their records aside, so that work done inside the scope is
// handled as if no build were running. The sizes of the allocation lists mark where the scope's
// own blocks begin. Without open checkpoints there is nothing to set aside, and the scope stays
// idle.
DescriptorPool::Tables::PermanentScope::PermanentScope(Tables* tables) : tables_(tables) {
  if (tables_->checkpoints_.empty()) return;
  checkpoints_.swap(tables_->checkpoints_);
  symbols_.swap(tables_->symbols_after_checkpoint_);
  files_.swap(tables_->files_after_checkpoint_);
  extensions_.swap(tables_->extensions_after_checkpoint_);
  flat_allocs_at_start_ = tables_->flat_allocs_.size();
  misc_allocs_at_start_ = tables_->misc_allocs_.size();
}

DescriptorPool::Tables::PermanentScope::~PermanentScope() {
  if (checkpoints_.empty()) return;
  // Checkpoints opened inside the scope must be closed again by now, or putting back the outer
  // ones would overwrite them.
  CHECK(tables_->checkpoints_.empty());
  // What was allocated inside moves below the outermost open checkpoint,
  // where no rollback reaches it.
  auto keep_below = [this](auto& allocs, size_t start, int CheckPoint::*count) {
    const int added = static_cast<int>(allocs.size() - start);
    // Example: the list is A B C D, the outermost checkpoint stands at 1 and the scope began at 3.
    // The rotation gives A D B C and the checkpoint goes up to 2, so a rollback to it frees B and
    // C but not D. Inner checkpoints rise by the same amount and keep their place among the older
    // blocks.
    std::rotate(allocs.begin() + checkpoints_.front().*count,
                allocs.begin() + static_cast<std::ptrdiff_t>(start), allocs.end());
    for (CheckPoint& checkpoint : checkpoints_) checkpoint.*count += added;
  };
  keep_below(tables_->flat_allocs_, flat_allocs_at_start_,
             &CheckPoint::flat_allocations_before_checkpoint);
  keep_below(tables_->misc_allocs_, misc_allocs_at_start_,
             &CheckPoint::misc_allocs_before_checkpoint);
  // Registered inside is permanent: the open checkpoints get back only what
  // they recorded themselves.
  tables_->symbols_after_checkpoint_ = std::move(symbols_);
  tables_->files_after_checkpoint_ = std::move(files_);
  tables_->extensions_after_checkpoint_ = std::move(extensions_);
  tables_->checkpoints_ = std::move(checkpoints_);
}

Symbol DescriptorPool::Tables::FindSymbol(std::string_view key) const {
  const auto it = symbols_by_name_.find(key);
  return it == symbols_by_name_.end() ? Symbol() : *it;
}

// Tries the cheap way first: a shared lock and a look into the tables. The look is repeated under
// the exclusive lock, as another thread may have built the symbol in the meantime. The underlay
// comes next and the fallback database last; a successful build from there enters its symbols in
// these tables, hence the final FindSymbol().
Symbol DescriptorPool::Tables::FindByNameHelper(const DescriptorPool* pool, std::string_view name) {
  Tables& tables = *pool->tables_;
  if (pool->mutex_ != nullptr) {
    PoolReaderMutexLock lock(pool);
    if (tables.known_bad_symbols_.empty() && tables.known_bad_files_.empty()) {
      const Symbol result = tables.FindSymbol(name);
      if (!result.IsNull()) return result;
    }
  }
  PoolMutexLock lock(pool);
  if (pool->fallback_database_ != nullptr) {
    // Earlier failures are forgotten at the start of a lookup, so a file that the database could
    // not supply before gets another chance.
    tables.known_bad_symbols_.clear();
    tables.known_bad_files_.clear();
  }
  Symbol result = tables.FindSymbol(name);
  if (result.IsNull() && pool->underlay_ != nullptr) {
    result = FindByNameHelper(pool->underlay_, name);
  }
  if (result.IsNull() && pool->TryFindSymbolInFallbackDatabase(name)) {
    result = tables.FindSymbol(name);
  }
  return result;
}

const FileDescriptor* DescriptorPool::Tables::FindFile(std::string_view key) const {
  const auto it = files_by_name_.find(key);
  return it == files_by_name_.end() ? nullptr : *it;
}

const FieldDescriptor* DescriptorPool::Tables::FindExtension(const Descriptor* extendee,
                                                             int number) const {
  const auto it = extensions_.find({extendee, number});
  return it == extensions_.end() ? nullptr : it->second;
}

// The map is ordered by extendee and then by number, so the smallest int leads to the extendee's
// first entry, and its extensions come out in rising number order. Results are appended; what out
// already holds stays.
void DescriptorPool::Tables::FindAllExtensions(const Descriptor* extendee,
                                               std::vector<const FieldDescriptor*>* out) const {
  for (auto it = extensions_.lower_bound({extendee, std::numeric_limits<int>::min()});
       it != extensions_.end() && it->first.first == extendee; ++it) {
    out->push_back(it->second);
  }
}

// Only a real insertion is recorded for rollback. If a refused duplicate were recorded too, a
// rollback would erase the earlier symbol that owns the name.
bool DescriptorPool::Tables::AddSymbol(std::string_view full_name, Symbol symbol) {
  (void)full_name;  // the symbol's own full name is the key
  if (!symbols_by_name_.insert(symbol).second) return false;
  symbols_after_checkpoint_.push_back(symbol);
  return true;
}

bool DescriptorPool::Tables::AddFile(const FileDescriptor* file) {
  if (!files_by_name_.insert(file).second) return false;
  files_after_checkpoint_.push_back(file);
  return true;
}

// The key pairs the extended message with the number, so two extensions of one message clash on
// the number even if they come from different files. The key alone is recorded, which is all a
// rollback needs.
bool DescriptorPool::Tables::AddExtension(const FieldDescriptor* field) {
  const std::pair<const Descriptor*, int> key(field->containing_type(), field->number());
  if (!extensions_.insert({key, field}).second) return false;
  extensions_after_checkpoint_.push_back(key);
  return true;
}

// Equal feature sets share one object, found by its serialized bytes. The object sits behind a
// unique_ptr, so its address stays the same when the cache grows. The argument is moved from only
// if its content is new to the cache. A rollback leaves the cache as it is.
const FeatureSet* DescriptorPool::Tables::InternFeatureSet(FeatureSet&& features) {
  std::unique_ptr<FeatureSet>& slot = feature_set_cache_[features.SerializeAsString()];
  if (slot == nullptr) {
    slot = std::make_unique<FeatureSet>();
    internal::MoveFeatureSet(&features, slot.get());
  }
  return slot.get();
}

// Puts 8 bytes in front of the returned memory and stores the size there: a request for 12 bytes
// allocates 20 and returns offset 8. The list keeps the start of the block, not the returned
// pointer. A zero size allocates nothing and gives null.
void* DescriptorPool::Tables::AllocateBytes(int size) {
  if (size == 0) return nullptr;
  char* block = static_cast<char*>(::operator new(static_cast<size_t>(size) + 8));
  std::memcpy(block, &size, sizeof(size));
  misc_allocs_.emplace_back(block);
  return block + 8;
}

// The tables own the block from here on. The caller gets a plain pointer that ends with a rollback
// or with the tables.
internal::FlatAllocation* DescriptorPool::Tables::CreateFlatAlloc(
    const std::array<int, internal::kFlatAllocationKinds>& totals) {
  internal::FlatAllocation* alloc = internal::FlatAllocation::Create(totals);
  flat_allocs_.emplace_back(alloc);
  return alloc;
}

// --- message types -----------------------------------------------------------

int Descriptor::index() const {
  // Siblings lie next to each other in one array, so the position is the distance from the array's
  // start: the third nested type is at nested_types_ + 2 and gets 2. The right array has to be
  // chosen first, because subtracting pointers into different arrays is undefined.
  return containing_type_ == nullptr ? static_cast<int>(this - file_->message_types_)
                                     : static_cast<int>(this - containing_type_->nested_types_);
}
int Descriptor::ExtensionRange::index() const {
  return static_cast<int>(this - containing_type_->extension_ranges_);
}
// The accessors by position do no range check: index must lie between 0 and the matching count
// minus 1.
const FieldDescriptor* Descriptor::field(int index) const { return fields_ + index; }
const OneofDescriptor* Descriptor::oneof_decl(int index) const { return oneof_decls_ + index; }
const Descriptor* Descriptor::nested_type(int index) const { return nested_types_ + index; }
const EnumDescriptor* Descriptor::enum_type(int index) const { return enum_types_ + index; }
const Descriptor::ExtensionRange* Descriptor::extension_range(int index) const {
  return extension_ranges_ + index;
}
const FieldDescriptor* Descriptor::extension(int index) const { return extensions_ + index; }
const Descriptor::ReservedRange* Descriptor::reserved_range(int index) const {
  return reserved_ranges_ + index;
}
const std::string& Descriptor::reserved_name(int index) const { return *reserved_names_[index]; }

// The limit counts the leading fields numbered 1, 2, 3 and so on: with a limit of 3, number 2 is
// field(1), while number 10 goes to the file's tables. An extension found there is not a field of
// this message and becomes null.
const FieldDescriptor* Descriptor::FindFieldByNumber(int number) const {
  const FieldDescriptor* result;
  if (number >= 1 && number <= sequential_field_limit_) {
    result = fields_ == nullptr ? nullptr : field(number - 1);
  } else {
    result = file_->tables_->FindFieldByNumber(this, number);
  }
  return result == nullptr || result->is_extension() ? nullptr : result;
}

// Fields and the extensions declared inside this message share one scope, so the symbol found may
// be an extension that merely lives here; such a hit counts as a miss. FindExtensionByName()
// applies the opposite test.
const FieldDescriptor* Descriptor::FindFieldByName(std::string_view name) const {
  const FieldDescriptor* f = file_->tables_->FindNestedSymbol(this, name).field_descriptor();
  return f != nullptr && !f->is_extension() ? f : nullptr;
}

const FieldDescriptor* Descriptor::FindFieldByLowercaseName(std::string_view name) const {
  const FieldDescriptor* f = file_->tables_->FindFieldByLowercaseName(this, name);
  return f != nullptr && !f->is_extension() ? f : nullptr;
}

const FieldDescriptor* Descriptor::FindFieldByCamelcaseName(std::string_view name) const {
  const FieldDescriptor* f = file_->tables_->FindFieldByCamelcaseName(this, name);
  return f != nullptr && !f->is_extension() ? f : nullptr;
}

const OneofDescriptor* Descriptor::FindOneofByName(std::string_view name) const {
  return file_->tables_->FindNestedSymbol(this, name).oneof_descriptor();
}
const Descriptor* Descriptor::FindNestedTypeByName(std::string_view name) const {
  return file_->tables_->FindNestedSymbol(this, name).descriptor();
}
const EnumDescriptor* Descriptor::FindEnumTypeByName(std::string_view name) const {
  return file_->tables_->FindNestedSymbol(this, name).enum_descriptor();
}
const EnumValueDescriptor* Descriptor::FindEnumValueByName(std::string_view name) const {
  const Symbol s = file_->tables_->FindNestedSymbol(this, name);
  // The kind is tested as well because enum_value_descriptor() would also accept the form that is
  // filed under the enum.
  return s.type() == Symbol::ENUM_VALUE ? s.enum_value_descriptor() : nullptr;
}
const FieldDescriptor* Descriptor::FindExtensionByName(std::string_view name) const {
  const FieldDescriptor* f = file_->tables_->FindNestedSymbol(this, name).field_descriptor();
  return f != nullptr && f->is_extension() ? f : nullptr;
}
const FieldDescriptor* Descriptor::FindExtensionByLowercaseName(std::string_view name) const {
  const FieldDescriptor* f = file_->tables_->FindFieldByLowercaseName(this, name);
  return f != nullptr && f->is_extension() ? f : nullptr;
}
const FieldDescriptor* Descriptor::FindExtensionByCamelcaseName(std::string_view name) const {
  const FieldDescriptor* f = file_->tables_->FindFieldByCamelcaseName(this, name);
  return f != nullptr && f->is_extension() ? f : nullptr;
}

// Ranges are half-open: start 100 and end 200 cover 100 to 199. The scan is linear, and null means
// that no range takes in the number.
const Descriptor::ExtensionRange* Descriptor::FindExtensionRangeContainingNumber(int number) const {
  for (int i = 0; i < extension_range_count_; ++i) {
    const ExtensionRange* r = extension_range(i);
    if (number >= r->start_ && number < r->end_) return r;
  }
  return nullptr;
}

// The end is left out, as in extension ranges. The reserved ranges of an enum include theirs.
const Descriptor::ReservedRange* Descriptor::FindReservedRangeContainingNumber(int number) const {
  for (int i = 0; i < reserved_range_count_; ++i) {
    const ReservedRange* r = reserved_range(i);
    if (number >= r->start && number < r->end) return r;
  }
  return nullptr;
}

bool Descriptor::IsReservedName(std::string_view name) const {
  for (int i = 0; i < reserved_name_count_; ++i) {
    if (reserved_name(i) == name) return true;
  }
  return false;
}

// Key and value are fields 0 and 1 of a map entry message, taken by position and not by name or
// number. A message without the map_entry option gives null, and so does an entry with too few
// fields.
const FieldDescriptor* Descriptor::map_key() const {
  if (!options().map_entry() || field_count_ < 1) return nullptr;
  return field(0);
}
const FieldDescriptor* Descriptor::map_value() const {
  if (!options().map_entry() || field_count_ < 2) return nullptr;
  return field(1);
}

// --- fields ------------------------------------------------------------------

namespace {

// Indexed by the Type value; slot 0 is filler, since types start at 1. Several wire types fold
// into one C++ type: INT32, SFIXED32 and SINT32 all become CPPTYPE_INT32, groups count as messages
// and bytes as strings. The order must follow the Type enum.
constexpr FieldDescriptor::CppType kTypeToCppType[FieldDescriptor::MAX_TYPE + 1] = {
    static_cast<FieldDescriptor::CppType>(0),
    FieldDescriptor::CPPTYPE_DOUBLE,   // DOUBLE
    FieldDescriptor::CPPTYPE_FLOAT,    // FLOAT
    FieldDescriptor::CPPTYPE_INT64,    // INT64
    FieldDescriptor::CPPTYPE_UINT64,   // UINT64
    FieldDescriptor::CPPTYPE_INT32,    // INT32
    FieldDescriptor::CPPTYPE_UINT64,   // FIXED64
    FieldDescriptor::CPPTYPE_UINT32,   // FIXED32
    FieldDescriptor::CPPTYPE_BOOL,     // BOOL
    FieldDescriptor::CPPTYPE_STRING,   // STRING
    FieldDescriptor::CPPTYPE_MESSAGE,  // GROUP
    FieldDescriptor::CPPTYPE_MESSAGE,  // MESSAGE
    FieldDescriptor::CPPTYPE_STRING,   // BYTES
    FieldDescriptor::CPPTYPE_UINT32,   // UINT32
    FieldDescriptor::CPPTYPE_ENUM,     // ENUM
    FieldDescriptor::CPPTYPE_INT32,    // SFIXED32
    FieldDescriptor::CPPTYPE_INT64,    // SFIXED64
    FieldDescriptor::CPPTYPE_INT32,    // SINT32
    FieldDescriptor::CPPTYPE_INT64,    // SINT64
};

constexpr const char* kTypeNames[FieldDescriptor::MAX_TYPE + 1] = {
    "ERROR",   "double",   "float",    "int64",  "uint64",  "int32", "fixed64",
    "fixed32", "bool",     "string",   "group",  "message", "bytes", "uint32",
    "enum",    "sfixed32", "sfixed64", "sint32", "sint64",
};

constexpr const char* kCppTypeNames[FieldDescriptor::MAX_CPPTYPE + 1] = {
    "ERROR", "int32", "int64", "uint32", "uint64",  "double",
    "float", "bool",  "enum",  "string", "message",
};

constexpr const char* kLabelNames[FieldDescriptor::MAX_LABEL + 1] = {"ERROR", "optional",
                                                                     "required", "repeated"};

}  // namespace

// These lookups index the tables directly, so the argument must be a declared enum value.
FieldDescriptor::CppType FieldDescriptor::TypeToCppType(Type type) { return kTypeToCppType[type]; }
const char* FieldDescriptor::TypeName(Type type) { return kTypeNames[type]; }
const char* FieldDescriptor::CppTypeName(CppType cpp_type) { return kCppTypeNames[cpp_type]; }
const char* FieldDescriptor::LabelName(Label label) { return kLabelNames[label]; }

namespace {

// A lazy step of a pool's descriptor runs once, with the pool's mutex taken
// before the step's once-flag. A build holds that mutex and may need a lazy
// part of a finished file: it must never wait for a step that waits for the
// build.
template <typename Step, typename... Args>
void RunLazyStepOnce(const DescriptorPool* pool, keel::once_flag& flag, Step&& step,
                     Args&&... args) {
  // Once the step is done, the flag alone answers and no mutex is touched. The acquire load makes
  // the fields written by the step visible to this thread.
  if (keel::base_internal::ControlWord(&flag)->load(std::memory_order_acquire) ==
      keel::base_internal::kOnceDone) {
    return;
  }
  // This lock has to be re-entrant, because the step can be reached from a build on this thread
  // that already holds the mutex.
  PoolMutexLock lock(pool);
  keel::call_once(flag, std::forward<Step>(step), std::forward<Args>(args)...);
}

}  // namespace

// A type known at build time has no once-flag and is returned directly. Otherwise the first call
// resolves the stored name, which may build another file. Code that needs type_descriptor_ or the
// enum default must come through here first.
FieldDescriptor::Type FieldDescriptor::type() const {
  if (type_once_ != nullptr) {
    RunLazyStepOnce(file()->pool(), *type_once_, &FieldDescriptor::TypeOnceInit, this);
  }
  return static_cast<Type>(type_);
}

int FieldDescriptor::index() const {
  // Three arrays are possible: the fields of the message, the extensions declared in a message,
  // and the extensions declared at file level. The field's address has to be measured against the
  // one it lives in.
  if (!is_extension_) return static_cast<int>(this - containing_type_->fields_);
  if (scope_.extension_scope != nullptr) {
    return static_cast<int>(this - scope_.extension_scope->extensions_);
  }
  return static_cast<int>(this - file_->extensions_);
}

const Descriptor* FieldDescriptor::extension_scope() const {
  CHECK(is_extension_);
  return scope_.extension_scope;
}

// A oneof that exists only for a single tessera3 optional field is synthetic and counts as no
// oneof here.
const OneofDescriptor* FieldDescriptor::real_containing_oneof() const {
  const OneofDescriptor* oneof = containing_oneof();
  return oneof != nullptr && !oneof->is_synthetic() ? oneof : nullptr;
}

// Relies on the members of a oneof lying next to each other in the field array. The field must
// belong to a oneof.
int FieldDescriptor::index_in_oneof() const {
  return static_cast<int>(this - containing_oneof()->field(0));
}

// type() comes first, since it may still have to fill type_descriptor_. The test of the kind then
// keeps an enum pointer from being read as a message.
const Descriptor* FieldDescriptor::message_type() const {
  const Type t = type();
  return t == TYPE_MESSAGE || t == TYPE_GROUP ? type_descriptor_.message_type : nullptr;
}

const EnumDescriptor* FieldDescriptor::enum_type() const {
  return type() == TYPE_ENUM ? type_descriptor_.enum_type : nullptr;
}

// type() is called for its side effect: resolving a lazy enum type also picks the default value.
const EnumValueDescriptor* FieldDescriptor::default_value_enum() const {
  (void)type();
  return default_value_enum_;
}

bool FieldDescriptor::is_required() const {
  return features().field_presence() == FeatureSet::LEGACY_REQUIRED;
}

// Only repeated scalars and enums can be packed. Strings, bytes, messages and groups need a length
// or an end mark for each element.
bool FieldDescriptor::is_packable() const {
  if (!is_repeated()) return false;
  const Type t = type();
  return t != TYPE_STRING && t != TYPE_GROUP && t != TYPE_MESSAGE && t != TYPE_BYTES;
}

bool FieldDescriptor::is_packed() const {
  if (!is_packable()) return false;
  return features().repeated_field_encoding() == FeatureSet::PACKED;
}

// Reads type_ directly and so does not start the lazy resolution; a type that is still only a name
// has to be resolved through type() beforehand.
bool FieldDescriptor::is_map_message_type() const {
  // The type slot holds an enum for enum fields: only a message type has
  // options to read.
  return (type_ == TYPE_MESSAGE || type_ == TYPE_GROUP) &&
         type_descriptor_.message_type != nullptr &&
         type_descriptor_.message_type->options().map_entry();
}

// Among singular fields, messages and oneof members track presence whatever the features say.
// Other fields do so unless their feature is IMPLICIT.
bool FieldDescriptor::has_presence() const {
  if (is_repeated()) return false;
  const Type t = type();
  return t == TYPE_MESSAGE || t == TYPE_GROUP || is_oneof_ ||
         features().field_presence() != FeatureSet::IMPLICIT;
}

// In tessera2 the answer follows from the label, except for oneof members, which are labelled
// optional without the keyword. For other syntaxes only the recorded flag counts.
bool FieldDescriptor::has_optional_keyword() const {
  return tessera3_optional_ || (file_->syntax() == FileDescriptor::SYNTAX_TESSERA2 &&
                                label() == LABEL_OPTIONAL && containing_oneof() == nullptr);
}

bool FieldDescriptor::requires_utf8_validation() const {
  return type() == TYPE_STRING && features().utf8_validation() == FeatureSet::VERIFY;
}

// The C++ feature is asked first, as it can make a field closed although its enum is open. Without
// it the enum decides.
bool FieldDescriptor::legacy_enum_field_treated_as_closed() const {
  if (type() != TYPE_ENUM) return false;
  if (internal::CppFeaturesOf(features()).legacy_closed_enum()) return true;
  return enum_type()->is_closed();
}

// A MessageSet extension declared inside its own message type goes by the name of that type: an
// optional extension ext of type pkg.Foo, declared in pkg.Foo, gives "pkg.Foo" and not
// "pkg.Foo.ext". DescriptorPool::FindExtensionByPrintableName() understands this form.
const std::string& FieldDescriptor::PrintableNameForExtension() const {
  const bool is_message_set_extension = is_extension() && containing_type() != nullptr &&
                                        containing_type()->options().message_set_wire_format() &&
                                        type() == TYPE_MESSAGE && is_optional() &&
                                        extension_scope() == message_type();
  return is_message_set_extension ? message_type()->full_name() : full_name();
}

void FieldDescriptor::TypeOnceInit(const FieldDescriptor* to_init) {
  to_init->InternalTypeOnceInit();
}

void FieldDescriptor::InternalTypeOnceInit() const {
  CHECK(file()->finished_building_ == true);
  // The once-flag and two NUL-terminated names share one block: the type name directly behind the
  // flag, then the name of the default enum value, which is empty if none was given.
  const char* lazy_type_name = reinterpret_cast<const char*>(type_once_ + 1);
  const char* lazy_default_value_enum_name = lazy_type_name + std::strlen(lazy_type_name) + 1;
  // The stored type serves as a hint: it decides whether a name that cannot be found gets an enum
  // or a message placeholder. The kind of the symbol that comes back then settles the real type.
  const Symbol result = file()->pool()->CrossLinkOnDemandHelper(lazy_type_name, type_ == TYPE_ENUM);
  if (result.type() == Symbol::MESSAGE) {
    // A group (or a delimited message) keeps its wire form.
    if (type_ != TYPE_GROUP) type_ = TYPE_MESSAGE;
    type_descriptor_.message_type = result.descriptor();
  } else if (result.type() == Symbol::ENUM) {
    type_ = TYPE_ENUM;
    const EnumDescriptor* enum_type = result.enum_descriptor();
    type_descriptor_.enum_type = enum_type;
    default_value_enum_ = nullptr;
    if (lazy_default_value_enum_name[0] != '\0') {
      // Enum values are siblings of their enum.
      std::string name = enum_type->full_name();
      // For enum pkg.Color and default RED the name becomes pkg.RED; for an enum whose full name
      // has no dot it is just RED.
      const size_t last_dot = name.rfind('.');
      if (last_dot != std::string::npos) {
        name = keel::StrCat(std::string_view(name).substr(0, last_dot), ".",
                            lazy_default_value_enum_name);
      } else {
        name = lazy_default_value_enum_name;
      }
      default_value_enum_ =
          file()->pool()->CrossLinkOnDemandHelper(name, true).enum_value_descriptor();
    }
    // Reached without a default name, or with one that led to no enum value. The first declared
    // value takes over, so the enum must have at least one; a placeholder enum meets this with its
    // single value.
    if (default_value_enum_ == nullptr) {
      CHECK(enum_type->value_count());
      default_value_enum_ = enum_type->value(0);
    }
  }
}

// The field must have a default value. Quoted strings and bytes are escaped, unquoted bytes are
// escaped as well, but an unquoted string comes back raw. A message field logs an error and then
// ends the process at the fatal log line.
std::string FieldDescriptor::DefaultValueAsString(bool quote_string_type) const {
  CHECK(has_default_value()) << "No default value";
  switch (cpp_type()) {
    case CPPTYPE_INT32:
      return keel::StrCat(default_value_int32());
    case CPPTYPE_INT64:
      return keel::StrCat(default_value_int64());
    case CPPTYPE_UINT32:
      return keel::StrCat(default_value_uint32());
    case CPPTYPE_UINT64:
      return keel::StrCat(default_value_uint64());
    case CPPTYPE_FLOAT:
      return io::SimpleFtoa(default_value_float());
    case CPPTYPE_DOUBLE:
      return io::SimpleDtoa(default_value_double());
    case CPPTYPE_BOOL:
      return default_value_bool() ? "true" : "false";
    case CPPTYPE_STRING:
      if (quote_string_type) return keel::StrCat("\"", keel::CEscape(default_value_string()), "\"");
      if (type() == TYPE_BYTES) return keel::CEscape(default_value_string());
      return default_value_string();
    case CPPTYPE_ENUM:
      return default_value_enum()->name();
    case CPPTYPE_MESSAGE:
      LOG(ERROR) << "Messages can't have default values!";
      break;
  }
  LOG(FATAL) << "Can't get here: failed to get default value as string";
  return "";
}

// --- oneofs, enums, services -------------------------------------------------

int OneofDescriptor::index() const {
  return static_cast<int>(this - containing_type_->oneof_decls_);
}
const FieldDescriptor* OneofDescriptor::field(int index) const { return fields_ + index; }
bool OneofDescriptor::is_synthetic() const {
  return field_count_ == 1 && fields_[0].tessera3_optional_;
}

int EnumDescriptor::index() const {
  return containing_type_ == nullptr ? static_cast<int>(this - file_->enum_types_)
                                     : static_cast<int>(this - containing_type_->enum_types_);
}
const EnumValueDescriptor* EnumDescriptor::value(int index) const { return values_ + index; }
const EnumDescriptor::ReservedRange* EnumDescriptor::reserved_range(int index) const {
  return reserved_ranges_ + index;
}
const std::string& EnumDescriptor::reserved_name(int index) const {
  return *reserved_names_[index];
}

bool EnumDescriptor::is_closed() const { return features().enum_type() == FeatureSet::CLOSED; }

// Searches with the enum itself as parent and so meets the member form of each value. The same
// value under the enum's enclosing scope is what FindEnumValueByName() of a message or file finds.
const EnumValueDescriptor* EnumDescriptor::FindValueByName(std::string_view name) const {
  return file_->tables_->FindNestedSymbol(this, name).enum_value_descriptor();
}

// Values in an unbroken run from the first one are found by index: with first number 5 and a limit
// of 2, the numbers 5, 6 and 7 are values 0, 1 and 2. The sum is done in 64 bits, as base plus
// limit could overflow an int. A number outside the run goes to the file's tables.
const EnumValueDescriptor* EnumDescriptor::FindValueByNumber(int number) const {
  if (value_count_ > 0) {
    const int64_t base = value(0)->number();
    if (number >= base && static_cast<int64_t>(number) <= base + sequential_value_limit_) {
      return value(static_cast<int>(number - base));
    }
  }
  return file_->tables_->FindEnumValueByNumber(this, number);
}

const EnumValueDescriptor* EnumDescriptor::FindValueByNumberCreatingIfUnknown(int number) const {
  return file_->tables_->FindValueByNumberCreatingIfUnknown(this, number);
}

// The end is included here: start 5 and end 9 cover 5 to 9, and a single number has equal start
// and end.
const EnumDescriptor::ReservedRange* EnumDescriptor::FindReservedRangeContainingNumber(
    int number) const {
  for (int i = 0; i < reserved_range_count_; ++i) {
    const ReservedRange* r = reserved_range(i);
    if (number >= r->start && number <= r->end) return r;
  }
  return nullptr;
}

bool EnumDescriptor::IsReservedName(std::string_view name) const {
  for (int i = 0; i < reserved_name_count_; ++i) {
    if (reserved_name(i) == name) return true;
  }
  return false;
}

int EnumValueDescriptor::index() const { return static_cast<int>(this - type_->values_); }

int ServiceDescriptor::index() const { return static_cast<int>(this - file_->services_); }
const MethodDescriptor* ServiceDescriptor::method(int index) const { return methods_ + index; }
const MethodDescriptor* ServiceDescriptor::FindMethodByName(std::string_view name) const {
  return file_->tables_->FindNestedSymbol(this, name).method_descriptor();
}

int MethodDescriptor::index() const { return static_cast<int>(this - service_->methods_); }
const FileDescriptor* MethodDescriptor::file() const { return service_->file(); }

namespace internal {

// The descriptor is either set outright, with no once-flag, or left as a name by SetLazy(). The
// CHECKs in both methods refuse a mix.
void LazyDescriptor::Set(const Descriptor* descriptor) {
  CHECK(!once_);
  descriptor_ = descriptor;
}

// May run only while the file is being built, in a pool that builds its dependencies lazily. The
// name is copied right behind the once-flag into a block owned by the pool's tables, where Get()
// reads it later, so the caller's text may go away after this call.
void LazyDescriptor::SetLazy(std::string_view name, const FileDescriptor* file) {
  CHECK(!descriptor_);
  CHECK(!once_);
  CHECK(file && file->pool_);
  CHECK(file->pool_->lazily_build_dependencies_);
  CHECK(!file->finished_building_);
  auto* tables = const_cast<DescriptorPool::Tables*>(file->pool_->tables_.get());
  char* block = static_cast<char*>(tables->AllocateBytes(static_cast<int>(name.size()) + 5));
  once_ = new (block) keel::once_flag;
  char* text = reinterpret_cast<char*>(once_ + 1);
  std::memcpy(text, name.data(), name.size());
  text[name.size()] = '\0';
}

// Without a once-flag the descriptor was set during the build and is returned at once. Otherwise
// the first caller resolves the name and later callers reuse the result. The service leads to the
// file and pool, which this object does not store itself.
const Descriptor* LazyDescriptor::Get(const ServiceDescriptor* service) const {
  if (once_ != nullptr) {
    RunLazyStepOnce(service->file()->pool(), *once_, [&] {
      const FileDescriptor* file = service->file();
      CHECK(file->finished_building_);
      const char* name = reinterpret_cast<const char*>(once_ + 1);
      descriptor_ = file->pool_->CrossLinkOnDemandHelper(name, false).descriptor();
    });
  }
  return descriptor_;
}

}  // namespace internal

// --- files -------------------------------------------------------------------

void FileDescriptor::ResolveDependencies() const {
  if (dependencies_once_ != nullptr) {
    RunLazyStepOnce(pool_, *dependencies_once_, &FileDescriptor::DependenciesOnceInit, this);
  }
}

// Each access resolves the dependencies first, because the array may hold unfilled slots until
// then.
const FileDescriptor* FileDescriptor::dependency(int index) const {
  ResolveDependencies();
  return dependencies_[index];
}
// Public and weak dependencies are stored as positions in the dependency list: if the first entry
// is 2, the first public dependency is dependency(2).
const FileDescriptor* FileDescriptor::public_dependency(int index) const {
  return dependency(public_dependencies_[index]);
}
const FileDescriptor* FileDescriptor::weak_dependency(int index) const {
  return dependency(weak_dependencies_[index]);
}
const Descriptor* FileDescriptor::message_type(int index) const { return message_types_ + index; }
const EnumDescriptor* FileDescriptor::enum_type(int index) const { return enum_types_ + index; }
const ServiceDescriptor* FileDescriptor::service(int index) const { return services_ + index; }
const FieldDescriptor* FileDescriptor::extension(int index) const { return extensions_ + index; }

const Descriptor* FileDescriptor::FindMessageTypeByName(std::string_view name) const {
  return tables_->FindNestedSymbol(this, name).descriptor();
}
const EnumDescriptor* FileDescriptor::FindEnumTypeByName(std::string_view name) const {
  return tables_->FindNestedSymbol(this, name).enum_descriptor();
}
const EnumValueDescriptor* FileDescriptor::FindEnumValueByName(std::string_view name) const {
  const Symbol s = tables_->FindNestedSymbol(this, name);
  return s.type() == Symbol::ENUM_VALUE ? s.enum_value_descriptor() : nullptr;
}
const ServiceDescriptor* FileDescriptor::FindServiceByName(std::string_view name) const {
  return tables_->FindNestedSymbol(this, name).service_descriptor();
}
const FieldDescriptor* FileDescriptor::FindExtensionByName(std::string_view name) const {
  const FieldDescriptor* f = tables_->FindNestedSymbol(this, name).field_descriptor();
  return f != nullptr && f->is_extension() ? f : nullptr;
}

void FileDescriptor::DependenciesOnceInit(const FileDescriptor* to_init) {
  to_init->InternalDependenciesOnceInit();
}

// The names lie behind the once-flag, one NUL-terminated string per slot and in slot order. An
// empty name means that its slot keeps what it holds. If slot 0 has an empty name and slot 1 has
// "b.proto", only slot 1 is looked up and filled.
void FileDescriptor::InternalDependenciesOnceInit() const {
  CHECK(finished_building_ == true);
  const char* names = reinterpret_cast<const char*>(dependencies_once_ + 1);
  for (int i = 0; i < dependency_count_; ++i) {
    const char* name = names;
    names += std::strlen(name) + 1;
    if (name[0] == '\0') continue;
    const FileDescriptor* file = pool_->FindFileByName(name);
    // A file still being built (on this very thread) may fail yet.
    if (file == nullptr || !file->finished_building_) file = pool_->NewPlaceholderFile(name);
    dependencies_[i] = file;
  }
}

// --- the pool ----------------------------------------------------------------

void DescriptorPool::ErrorCollector::RecordWarning(std::string_view, std::string_view,
                                                   const Message*, ErrorLocation,
                                                   std::string_view) {}

// The cast picks the constructor that takes a database; a bare nullptr would fit the underlay
// constructor just as well.
DescriptorPool::DescriptorPool() : DescriptorPool(static_cast<DescriptorDatabase*>(nullptr)) {}

// The other constructors end up here. The pool keeps the given database and collector by pointer,
// so both must remain usable as long as the pool does.
DescriptorPool::DescriptorPool(DescriptorDatabase* fallback_database,
                               ErrorCollector* error_collector)
    : mutex_(new keel::Mutex),
      fallback_database_(fallback_database),
      default_error_collector_(error_collector),
      underlay_(nullptr),
      tables_(new Tables),
      enforce_dependencies_(true),
      lazily_build_dependencies_(false),
      allow_unknown_(false),
      enforce_weak_(false),
      enforce_extension_declarations_(false),
      disallow_enforce_utf8_(false),
      deprecated_legacy_json_field_conflicts_(false),
      build_started_(false),
      extension_declarations_(&internal::ExtensionDeclarations()) {}

// Lookups that miss in this pool go on to the underlay and return its descriptors, so the underlay
// must outlive this pool.
DescriptorPool::DescriptorPool(const DescriptorPool* underlay) : DescriptorPool() {
  underlay_ = underlay;
}

// The tables go first, while the mutex still exists. The mutex is held by a plain pointer and has
// to be deleted by hand.
DescriptorPool::~DescriptorPool() {
  tables_.reset();
  delete mutex_;
}

namespace {

// The database of compiled-in files is the fallback, so a schema file is built only when something
// asks for it, and its imports can wait longer still.
DescriptorPool* NewGeneratedPool() {
  auto* pool = new DescriptorPool(DescriptorPool::GeneratedDatabase());
  pool->InternalSetLazilyBuildDependencies();
  return pool;
}

// The generated pool itself, created on first use by whichever comes first
// (registration, generated_pool(), internal_generated_pool()).
DescriptorPool* GeneratedPoolInstance() {
  // The function-local static makes the creation happen once, whichever thread comes first. The
  // pool is never deleted, which other code relies on for descriptors that must live for ever.
  static DescriptorPool* const pool = NewGeneratedPool();
  return pool;
}

void AddGeneratedFileFromRegistry(const char* data, int size) {
  DescriptorPool::InternalAddGeneratedFile(data, size);
}

// Every compiled-in schema file reaches the generated database at load, in
// registration order: files registered before this initialiser runs are
// replayed by the registry, later ones are handed over as they come.
[[maybe_unused]] const bool generated_files_hooked =
    (internal::SetAddedFileHook(&AddGeneratedFileFromRegistry), true);

}  // namespace

EncodedDescriptorDatabase* DescriptorPool::GeneratedDatabase() {
  static EncodedDescriptorDatabase* const db = new EncodedDescriptorDatabase;
  return db;
}

// Adding takes the pool's mutex, because lookups read the same database while holding it. A file
// that the database refuses ends the process.
void DescriptorPool::InternalAddGeneratedFile(const void* encoded_file_descriptor, int size) {
  DescriptorPool* pool = GeneratedPoolInstance();
  PoolMutexLock lock(pool);
  CHECK(GeneratedDatabase()->Add(encoded_file_descriptor, size));
}

DescriptorPool* DescriptorPool::internal_generated_pool() {
  DescriptorPool* pool = GeneratedPoolInstance();
  // Files registered before the pool existed, and every later one, reach
  // the database through the registry's hook.
  static const bool hooked = (internal::SetAddedFileHook(&AddGeneratedFileFromRegistry), true);
  (void)hooked;
  return pool;
}

// The metadata calls and the two builds run once, inside the initialiser of a static. Code reached
// from there must use internal_generated_pool(), because a call to this function would re-enter
// that same initialiser.
const DescriptorPool* DescriptorPool::generated_pool() {
  DescriptorPool* pool = internal_generated_pool();
  static const bool bootstrapped = [pool] {
    // Asking the metadata registers the two schema files of descriptors
    // and features; then they are built.
    (void)DescriptorProto::default_instance().GetMetadata();
    (void)::tsr::CppFeatures::default_instance().GetMetadata();
    pool->FindFileByName("net/tessera/proto/descriptor.proto");
    pool->FindFileByName("third_party/tessera/cpp_features.proto");
    return true;
  }();
  (void)bootstrapped;
  return pool;
}

// Looks at the pool's own files, then at the underlay, then at the database. Success from the
// database means that the file was just built into the tables, so the result is read from there.
const FileDescriptor* DescriptorPool::FindFileByName(std::string_view name) const {
  PoolMutexLock lock(this);
  if (fallback_database_ != nullptr) {
    tables_->known_bad_symbols_.clear();
    tables_->known_bad_files_.clear();
  }
  const FileDescriptor* result = tables_->FindFile(name);
  if (result != nullptr) return result;
  if (underlay_ != nullptr) {
    result = underlay_->FindFileByName(name);
    if (result != nullptr) return result;
  }
  if (TryFindFileInFallbackDatabase(name)) return tables_->FindFile(name);
  return nullptr;
}

const FileDescriptor* DescriptorPool::FindFileContainingSymbol(std::string_view symbol_name) const {
  const Symbol result = Tables::FindByNameHelper(this, symbol_name);
  return result.IsNull() ? nullptr : result.GetFile();
}

const Descriptor* DescriptorPool::FindMessageTypeByName(std::string_view name) const {
  return Tables::FindByNameHelper(this, name).descriptor();
}
// Fields and extensions come back through the same accessor and have to be told apart afterwards:
// this lookup rejects extensions, and the next one accepts nothing else.
const FieldDescriptor* DescriptorPool::FindFieldByName(std::string_view name) const {
  const FieldDescriptor* f = Tables::FindByNameHelper(this, name).field_descriptor();
  return f != nullptr && !f->is_extension() ? f : nullptr;
}
const FieldDescriptor* DescriptorPool::FindExtensionByName(std::string_view name) const {
  const FieldDescriptor* f = Tables::FindByNameHelper(this, name).field_descriptor();
  return f != nullptr && f->is_extension() ? f : nullptr;
}
const OneofDescriptor* DescriptorPool::FindOneofByName(std::string_view name) const {
  return Tables::FindByNameHelper(this, name).oneof_descriptor();
}
const EnumDescriptor* DescriptorPool::FindEnumTypeByName(std::string_view name) const {
  return Tables::FindByNameHelper(this, name).enum_descriptor();
}
// A value is filed beside its enum, not below it: value RED of enum pkg.Color is found as pkg.RED.
const EnumValueDescriptor* DescriptorPool::FindEnumValueByName(std::string_view name) const {
  return Tables::FindByNameHelper(this, name).enum_value_descriptor();
}
const ServiceDescriptor* DescriptorPool::FindServiceByName(std::string_view name) const {
  return Tables::FindByNameHelper(this, name).service_descriptor();
}
const MethodDescriptor* DescriptorPool::FindMethodByName(std::string_view name) const {
  return Tables::FindByNameHelper(this, name).method_descriptor();
}

// A message without extension ranges cannot be extended, so nothing is searched for it. The other
// steps follow the order of FindByNameHelper(), with the database asked by full name and number.
// The last FindExtension() can still give null if the file that was built does not hold the
// extension.
const FieldDescriptor* DescriptorPool::FindExtensionByNumber(const Descriptor* extendee,
                                                             int number) const {
  if (extendee->extension_range_count() == 0) return nullptr;
  if (mutex_ != nullptr) {
    PoolReaderMutexLock lock(this);
    if (const FieldDescriptor* result = tables_->FindExtension(extendee, number)) return result;
  }
  PoolMutexLock lock(this);
  if (fallback_database_ != nullptr) {
    tables_->known_bad_symbols_.clear();
    tables_->known_bad_files_.clear();
  }
  if (const FieldDescriptor* result = tables_->FindExtension(extendee, number)) return result;
  if (underlay_ != nullptr) {
    if (const FieldDescriptor* result = underlay_->FindExtensionByNumber(extendee, number)) {
      return result;
    }
  }
  if (TryFindExtensionInFallbackDatabase(extendee, number)) {
    return tables_->FindExtension(extendee, number);
  }
  return nullptr;
}

// Takes no lock and never asks the database, neither here nor in the underlay. The caller has to
// make sure that no other thread changes the tables meanwhile.
const FieldDescriptor* DescriptorPool::InternalFindExtensionByNumberNoLock(
    const Descriptor* extendee, int number) const {
  if (extendee->extension_range_count() == 0) return nullptr;
  if (const FieldDescriptor* result = tables_->FindExtension(extendee, number)) return result;
  if (underlay_ != nullptr) return underlay_->InternalFindExtensionByNumberNoLock(extendee, number);
  return nullptr;
}

// The name is first taken as an ordinary extension name, and the result counts only if it extends
// this very message. For a MessageSet the name is then tried as a message type, whose nested
// extensions are searched for an optional one of that same type.
const FieldDescriptor* DescriptorPool::FindExtensionByPrintableName(
    const Descriptor* extendee, std::string_view printable_name) const {
  if (extendee->extension_range_count() == 0) return nullptr;
  const FieldDescriptor* result = FindExtensionByName(printable_name);
  if (result != nullptr && result->containing_type() == extendee) return result;
  if (extendee->options().message_set_wire_format()) {
    // A MessageSet item is named by its message type.
    if (const Descriptor* type = FindMessageTypeByName(printable_name)) {
      for (int i = 0; i < type->extension_count(); ++i) {
        const FieldDescriptor* extension = type->extension(i);
        if (extension->containing_type() == extendee &&
            extension->type() == FieldDescriptor::TYPE_MESSAGE && extension->is_optional() &&
            extension->message_type() == type) {
          return extension;
        }
      }
    }
  }
  return nullptr;
}

void DescriptorPool::FindAllExtensions(const Descriptor* extendee,
                                       std::vector<const FieldDescriptor*>* out) const {
  PoolMutexLock lock(this);
  if (fallback_database_ != nullptr) {
    tables_->known_bad_symbols_.clear();
    tables_->known_bad_files_.clear();
    // Ask the database for every number once per extendee.
    if (!tables_->extensions_loaded_from_db_.contains(extendee)) {
      std::vector<int> numbers;
      if (fallback_database_->FindAllExtensionNumbers(extendee->full_name(), &numbers)) {
        for (int number : numbers) {
          // An earlier number in this loop may have built a file that holds this extension too, so
          // the tables are checked before the database is asked again.
          if (tables_->FindExtension(extendee, number) == nullptr) {
            TryFindExtensionInFallbackDatabase(extendee, number);
          }
        }
        // Marked only if the database could answer. After a failure the next call asks again.
        tables_->extensions_loaded_from_db_.insert(extendee);
      }
    }
  }
  tables_->FindAllExtensions(extendee, out);
  if (underlay_ != nullptr) underlay_->FindAllExtensions(extendee, out);
}

// Tests the shorter prefixes of the name from left to right. For pkg.Outer.Missing it finds the
// package pkg and goes on, then finds the message pkg.Outer and returns true. A prefix that does
// not exist ends the walk in this pool, and the underlay is asked next. The full name itself is
// not tested.
bool DescriptorPool::IsSubSymbolOfBuiltType(std::string_view name) const {
  for (size_t pos = name.find('.'); pos != std::string_view::npos; pos = name.find('.', pos + 1)) {
    const Symbol symbol = tables_->FindSymbol(name.substr(0, pos));
    if (symbol.IsNull()) break;
    if (!symbol.IsPackage()) return true;
  }
  if (underlay_ != nullptr) return underlay_->IsSubSymbolOfBuiltType(name);
  return false;
}

// Both kinds of failure are noted, a name unknown to the database and a file that does not build.
// Until a lookup clears the list, the same name is then refused without asking the database again.
bool DescriptorPool::TryFindFileInFallbackDatabase(std::string_view name) const {
  if (fallback_database_ == nullptr) return false;
  if (tables_->known_bad_files_.contains(name)) return false;
  FileDescriptorProto file_proto;
  if (!fallback_database_->FindFileByName(std::string(name), &file_proto) ||
      BuildFileFromDatabase(file_proto) == nullptr) {
    tables_->known_bad_files_.emplace(name);
    return false;
  }
  return true;
}

// The order of the conditions matters: the second fills file_proto, which the third and fourth
// use. If the file is already in the tables, building it again could not supply the symbol, which
// the callers have searched for there, so the name is noted as bad.
bool DescriptorPool::TryFindSymbolInFallbackDatabase(std::string_view name) const {
  if (fallback_database_ == nullptr) return false;
  if (tables_->known_bad_symbols_.contains(name)) return false;
  FileDescriptorProto file_proto;
  // A name below a type that exists is never looked for in a database: it
  // would only find the same type's file again, or another definition.
  if (IsSubSymbolOfBuiltType(name) ||
      !fallback_database_->FindFileContainingSymbol(name, &file_proto) ||
      tables_->FindFile(file_proto.name()) != nullptr ||
      BuildFileFromDatabase(file_proto) == nullptr) {
    tables_->known_bad_symbols_.emplace(name);
    return false;
  }
  return true;
}

// Keeps no list of failures. If the database names a file that is already in the tables, that file
// has nothing new to offer and the answer is false.
bool DescriptorPool::TryFindExtensionInFallbackDatabase(const Descriptor* containing_type,
                                                        int field_number) const {
  if (fallback_database_ == nullptr) return false;
  FileDescriptorProto file_proto;
  if (!fallback_database_->FindFileContainingExtension(containing_type->full_name(), field_number,
                                                       &file_proto)) {
    return false;
  }
  if (tables_->FindFile(file_proto.name()) != nullptr) return false;
  return BuildFileFromDatabase(file_proto) != nullptr;
}

const FileDescriptor* DescriptorPool::BuildFileFromDatabase(
    const FileDescriptorProto& proto) const {
  // The caller must hold the pool's mutex. Setting build_started_ comes before the outcome is
  // known, so even a failed build bars later calls of SetFeatureSetDefaults().
  if (mutex_ != nullptr) mutex_->AssertHeld();
  build_started_ = true;
  if (tables_->known_bad_files_.contains(proto.name())) return nullptr;
  // In a pool that builds lazily a file loaded while another build runs
  // stays, however that build ends: lazy steps of finished files, run from
  // inside the build, may point into it.
  std::optional<Tables::PermanentScope> keep;
  // The scope has to last until BuildFile() has returned, hence the optional at function level; an
  // object declared inside the if would end too early.
  if (lazily_build_dependencies_) keep.emplace(tables_.get());
  const FileDescriptor* result =
      DescriptorBuilder(this, tables_.get(), default_error_collector_).BuildFile(proto);
  if (result == nullptr) tables_->known_bad_files_.insert(proto.name());
  return result;
}

const FileDescriptor* DescriptorPool::BuildFile(const FileDescriptorProto& proto) {
  return BuildFileWith(proto, default_error_collector_);
}

const FileDescriptor* DescriptorPool::BuildFileCollectingErrors(const FileDescriptorProto& proto,
                                                                ErrorCollector* error_collector) {
  return BuildFileWith(proto, error_collector);
}

// Both public build calls end here and differ only in the collector that receives the errors.
const FileDescriptor* DescriptorPool::BuildFileWith(const FileDescriptorProto& proto,
                                                    ErrorCollector* error_collector) {
  // Files of a database pool come from its database, so that the database
  // stays the one source of truth.
  CHECK(fallback_database_ == nullptr)
      << "Cannot build into a descriptor pool that has a fallback database.";
  PoolMutexLock lock(this);
  build_started_ = true;
  return DescriptorBuilder(this, tables_.get(), error_collector).BuildFile(proto);
}

void DescriptorPool::AddUnusedImportTrackFile(std::string_view file_name, bool is_error) {
  unused_import_track_files_[std::string(file_name)] = is_error;
}

void DescriptorPool::ClearUnusedImportTrackFiles() { unused_import_track_files_.clear(); }

// Refused once a build was tried, so that the files of a pool are built with the same defaults. A
// range with equal ends is valid. On either error the earlier setting stays.
keel::Status DescriptorPool::SetFeatureSetDefaults(FeatureSetDefaults spec) {
  if (build_started_) {
    return keel::FailedPreconditionError(
        "Feature set defaults can't be changed once the pool has started building.");
  }
  if (spec.minimum_edition() > spec.maximum_edition()) {
    return keel::InvalidArgumentError(keel::StrCat("Invalid edition range ",
                                                   ShortEditionName(spec.minimum_edition()), " to ",
                                                   ShortEditionName(spec.maximum_edition()), "."));
  }
  feature_set_defaults_spec_ = std::make_unique<FeatureSetDefaults>(std::move(spec));
  return keel::OkStatus();
}

// --- placeholders -------------------------------------------------------------

namespace {

// A name that can stand for a type: letters, digits, '_' and single dots
// between components (a leading dot allowed).
bool ValidQualifiedName(std::string_view name) {
  // The names ".pkg.Foo" and "Foo" pass, while "a..b", "Foo.", "." and the empty name fail. A
  // component may begin with a digit, as only the character set is tested.
  bool last_was_period = false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || ('0' <= c && c <= '9') || c == '_') {
      last_was_period = false;
    } else if (c == '.') {
      if (last_was_period) return false;
      last_was_period = true;
    } else {
      return false;
    }
  }
  return !name.empty() && !last_was_period;
}

}  // namespace

Symbol DescriptorPool::NewPlaceholder(std::string_view name, int placeholder_type) const {
  PoolMutexLock lock(this);
  // Made for a finished file's lazy step: it stays when a build running on
  // this thread fails.
  Tables::PermanentScope keep(tables_.get());
  return NewPlaceholderWithMutexHeld(name, placeholder_type);
}

// Makes a file that holds a single enum or message for a name that was not found. For ".pkg.Foo"
// the file is pkg.Foo.placeholder.proto, the package is pkg and the simple name is Foo. The symbol
// is returned but not entered in the pool's tables, so a lookup by name still misses it. An
// invalid name gives the null symbol.
Symbol DescriptorPool::NewPlaceholderWithMutexHeld(std::string_view name,
                                                   int placeholder_type) const {
  if (mutex_ != nullptr) mutex_->AssertHeld();
  if (!ValidQualifiedName(name)) return Symbol();
  std::string_view full_name = name;
  if (!full_name.empty() && full_name[0] == '.') full_name.remove_prefix(1);
  const size_t dot = full_name.rfind('.');
  const std::string_view package =
      dot == std::string_view::npos ? std::string_view() : full_name.substr(0, dot);
  const std::string_view simple =
      dot == std::string_view::npos ? full_name : full_name.substr(dot + 1);

  internal::FlatAllocator alloc;
  // The plan must match the allocations below. An enum takes six strings: the package, the file
  // name, two names of the enum and two of its value. A message takes four, as it has no value.
  alloc.PlanArray<FileDescriptor>(1);
  if (placeholder_type == DescriptorBuilder::PLACEHOLDER_ENUM) {
    alloc.PlanArray<EnumDescriptor>(1);
    alloc.PlanArray<EnumValueDescriptor>(1);
    alloc.PlanArray<std::string>(6);
  } else {
    alloc.PlanArray<Descriptor>(1);
    alloc.PlanArray<std::string>(4);
    if (placeholder_type == DescriptorBuilder::PLACEHOLDER_EXTENDABLE_MESSAGE) {
      alloc.PlanArray<Descriptor::ExtensionRange>(1);
    }
  }
  alloc.FinalizePlanning(tables_.get());

  const std::string* placeholder_package = alloc.AllocateStrings(package);
  FileDescriptor* placeholder_file = const_cast<FileDescriptor*>(
      NewPlaceholderFileWithMutexHeld(keel::StrCat(full_name, ".placeholder.proto"), alloc));
  placeholder_file->package_ = placeholder_package;
  // A leading dot marks a fully qualified name; without it the name may have been meant relative
  // to some scope. Reading name[0] is possible because an empty name was refused above.
  const bool unqualified = name[0] != '.';

  if (placeholder_type == DescriptorBuilder::PLACEHOLDER_ENUM) {
    placeholder_file->enum_type_count_ = 1;
    EnumDescriptor* e = placeholder_file->enum_types_ = alloc.AllocateArray<EnumDescriptor>(1);
    e->symbol_type_ = Symbol::ENUM;
    e->all_names_ = alloc.AllocateStrings(simple, full_name);
    e->file_ = placeholder_file;
    e->options_ = &EnumOptions::default_instance();
    e->proto_features_ = &FeatureSet::default_instance();
    e->merged_features_ = &FeatureSet::default_instance();
    e->is_placeholder_ = true;
    e->is_unqualified_placeholder_ = unqualified;
    // With -1 the run found by index is empty, since base - 1 lies below base, so
    // FindValueByNumber() goes on to the file's tables.
    e->sequential_value_limit_ = -1;
    e->value_count_ = 1;
    EnumValueDescriptor* v = e->values_ = alloc.AllocateArray<EnumValueDescriptor>(1);
    static_cast<internal::SymbolBaseN<0>*>(v)->symbol_type_ = Symbol::ENUM_VALUE;
    static_cast<internal::SymbolBaseN<1>*>(v)->symbol_type_ = Symbol::ENUM_VALUE_OTHER_PARENT;
    // Values are siblings of their enum.
    v->all_names_ = alloc.AllocateStrings(
        "PLACEHOLDER_VALUE", package.empty() ? std::string("PLACEHOLDER_VALUE")
                                             : keel::StrCat(package, ".PLACEHOLDER_VALUE"));
    v->number_ = 0;
    v->type_ = e;
    v->options_ = &EnumValueOptions::default_instance();
    v->proto_features_ = &FeatureSet::default_instance();
    v->merged_features_ = &FeatureSet::default_instance();
    return Symbol(e);
  }
  placeholder_file->message_type_count_ = 1;
  Descriptor* m = placeholder_file->message_types_ = alloc.AllocateArray<Descriptor>(1);
  m->symbol_type_ = Symbol::MESSAGE;
  m->all_names_ = alloc.AllocateStrings(simple, full_name);
  m->file_ = placeholder_file;
  m->options_ = &MessageOptions::default_instance();
  m->proto_features_ = &FeatureSet::default_instance();
  m->merged_features_ = &FeatureSet::default_instance();
  m->is_placeholder_ = true;
  m->is_unqualified_placeholder_ = unqualified;
  if (placeholder_type == DescriptorBuilder::PLACEHOLDER_EXTENDABLE_MESSAGE) {
    m->extension_range_count_ = 1;
    Descriptor::ExtensionRange* r = m->extension_ranges_ =
        alloc.AllocateArray<Descriptor::ExtensionRange>(1);
    r->start_ = 1;
    // The end is exclusive, so the + 1 brings in the highest field number, and the range covers 1
    // to kMaxNumber.
    r->end_ = FieldDescriptor::kMaxNumber + 1;
    r->options_ = &ExtensionRangeOptions::default_instance();
    r->containing_type_ = m;
    r->proto_features_ = &FeatureSet::default_instance();
    r->merged_features_ = &FeatureSet::default_instance();
  }
  return Symbol(m);
}

const FileDescriptor* DescriptorPool::NewPlaceholderFile(std::string_view name) const {
  PoolMutexLock lock(this);
  Tables::PermanentScope keep(tables_.get());
  internal::FlatAllocator alloc;
  alloc.PlanArray<FileDescriptor>(1);
  // Plans exactly what the helper takes: one file and one string for its name.
  alloc.PlanArray<std::string>(1);
  alloc.FinalizePlanning(tables_.get());
  return NewPlaceholderFileWithMutexHeld(name, alloc);
}

// The caller plans and passes the allocator, so that a placeholder type and its file share one
// block. Options, features, tables and source info point to shared default objects, which gives
// the accessors something to return.
const FileDescriptor* DescriptorPool::NewPlaceholderFileWithMutexHeld(
    std::string_view name, internal::FlatAllocator& alloc) const {
  if (mutex_ != nullptr) mutex_->AssertHeld();
  FileDescriptor* placeholder = alloc.AllocateArray<FileDescriptor>(1);
  placeholder->symbol_type_ = Symbol::FULL_PACKAGE;
  placeholder->name_ = alloc.AllocateStrings(name);
  placeholder->package_ = &internal::GetEmptyStringAlreadyInited();
  placeholder->pool_ = this;
  placeholder->options_ = &FileOptions::default_instance();
  placeholder->proto_features_ = &FeatureSet::default_instance();
  placeholder->merged_features_ = &FeatureSet::default_instance();
  placeholder->tables_ = &FileDescriptorTables::GetEmptyInstance();
  placeholder->source_code_info_ = &SourceCodeInfo::default_instance();
  placeholder->is_placeholder_ = true;
  placeholder->syntax_ = FileDescriptor::SYNTAX_UNKNOWN;
  placeholder->edition_ = EDITION_UNKNOWN;
  // Marked finished at once, as no build will complete it later and the lazy steps check this
  // flag.
  placeholder->finished_building_ = true;
  return placeholder;
}

// Resolves a name for a lazy step. The lookup needs the name without its leading dot, but the
// placeholder gets the original name, because the dot decides whether it counts as unqualified.
Symbol DescriptorPool::CrossLinkOnDemandHelper(std::string_view name, bool expecting_enum) const {
  std::string_view lookup_name = name;
  if (!lookup_name.empty() && lookup_name[0] == '.') lookup_name.remove_prefix(1);
  Symbol result = Tables::FindByNameHelper(this, lookup_name);
  // A file still being built (only ever seen by the thread building it)
  // may fail yet; a finished file never points into it.
  if (!result.IsNull() && !result.GetFile()->finished_building_) result = Symbol();
  if (result.IsNull()) {
    result = NewPlaceholder(name, expecting_enum ? DescriptorBuilder::PLACEHOLDER_ENUM
                                                 : DescriptorBuilder::PLACEHOLDER_MESSAGE);
  }
  return result;
}

namespace internal {
namespace cpp {

// The cc_open_enum option settles the answer before the closedness of field or enum is looked at.
// Without that option, a field that is not an enum gives false.
bool HasPreservingUnknownEnumSemantics(const FieldDescriptor* field) {
  if (field->options().cc_open_enum()) return true;
  if (field->legacy_enum_field_treated_as_closed()) return false;
  if (field->type() != FieldDescriptor::TYPE_ENUM || field->enum_type() == nullptr) return false;
  return field->enum_type()->features().enum_type() != FeatureSet::CLOSED;
}

// False for repeated fields, for members of a real oneof and for implicit fields that are not
// messages. A field in a synthetic oneof qualifies, and so does a message field under IMPLICIT,
// but the weak option rules out each of them.
bool HasHasbit(const FieldDescriptor* field) {
  if (field->is_repeated()) return false;
  if (field->containing_oneof() != nullptr) {
    if (!field->containing_oneof()->is_synthetic()) return false;
  } else if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE &&
             field->features().field_presence() == FeatureSet::IMPLICIT) {
    return false;
  }
  return !field->options().weak();
}

// Maps with a string key or value count like string fields, and the features of the map field
// itself decide for them. VERIFY gives kStrict for lite and full code alike. Otherwise lite code
// checks nothing, and full code checks only if the file's option asks for it.
Utf8CheckMode GetUtf8CheckMode(const FieldDescriptor* field, bool is_lite) {
  bool checked = field->type() == FieldDescriptor::TYPE_STRING;
  if (!checked && field->is_map()) {
    const Descriptor* entry = field->message_type();
    checked =
        (entry->map_key() != nullptr && entry->map_key()->type() == FieldDescriptor::TYPE_STRING) ||
        (entry->map_value() != nullptr &&
         entry->map_value()->type() == FieldDescriptor::TYPE_STRING);
  }
  if (!checked) return Utf8CheckMode::kNone;
  if (field->features().utf8_validation() == FeatureSet::VERIFY) return Utf8CheckMode::kStrict;
  if (is_lite) return Utf8CheckMode::kNone;
  return field->file()->options().cc_utf8_verification() ? Utf8CheckMode::kVerify
                                                         : Utf8CheckMode::kNone;
}

// Each of the two built-in schema files is known under two paths. The whole path is compared, so
// both have to be listed.
bool IsLazilyInitializedFile(std::string_view filename) {
  return filename == "vandrel/tessera/descriptor.proto" ||
         filename == "net/tessera/proto/descriptor.proto" ||
         filename == "vandrel/tessera/cpp_features.proto" ||
         filename == "third_party/tessera/cpp_features.proto";
}

}  // namespace cpp
}  // namespace internal

}  // namespace tessera

// Flat storage of one file's descriptors: a two-phase allocator and the one
// block it hands pieces of.
//
// A build first plans everything the file will need, per storage kind
// (PlanArray), then obtains one block of exactly that size from the pool's
// tables (FinalizePlanning), then takes pieces in any order
// (AllocateArray, AllocateStrings) and finally checks that the plan was
// used up exactly (ExpectConsumed). The block belongs to the tables: it
// lives as long as the pool, or until a failed build's rollback frees it.
//
// Storage kinds, in the order of the block's regions: characters (every
// object without a destructor: descriptors, ranges, arrays of pointers and
// integers, counted in bytes rounded up to 8 per request), strings, source
// info, file tables, feature sets, then the options messages of messages,
// fields, enums, enum values, extension ranges, oneofs, services, methods
// and files. The block starts with fourteen 32-bit end offsets, one per
// kind (doc/descriptor_pool.md).
//
// Every misuse (planning after finalizing, finalizing twice or without a
// character, allocating before finalizing or beyond the plan, a plan not
// used up) is a failed check that ends the process: it is a programming
// error of the planning code, never bad input. One allocator belongs to one
// build on one thread.
#ifndef TESSERA_DESCRIPTOR_FLAT_ALLOCATOR_H_
#define TESSERA_DESCRIPTOR_FLAT_ALLOCATOR_H_

#include <array>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

#include "keel/log/check.h"
#include "tessera/descriptor/descriptor_internal.h"

namespace tessera {
namespace internal {

template <typename... T>
struct FlatTypeList {};

// The fourteen storage kinds in block order; char stands for every type
// that is not listed.
using FlatKinds =
    FlatTypeList<char, std::string, SourceCodeInfo, FileDescriptorTables, FeatureSet,
                 MessageOptions, FieldOptions, EnumOptions, EnumValueOptions, ExtensionRangeOptions,
                 OneofOptions, ServiceOptions, MethodOptions, FileOptions>;

template <typename U, typename List>
struct FlatKindIndexOf;
template <typename U>
struct FlatKindIndexOf<U, FlatTypeList<>> {
  static constexpr int value = -1;
};
template <typename U, typename First, typename... Rest>
struct FlatKindIndexOf<U, FlatTypeList<First, Rest...>> {
  static constexpr int next = FlatKindIndexOf<U, FlatTypeList<Rest...>>::value;
  static constexpr int value = std::is_same_v<U, First> ? 0 : (next < 0 ? -1 : next + 1);
};

// The storage kind of `U`: its index in FlatKinds, else 0 (characters).
template <typename U>
inline constexpr int kFlatKind =
    FlatKindIndexOf<U, FlatKinds>::value < 0 ? 0 : FlatKindIndexOf<U, FlatKinds>::value;

// One value per storage kind, reached by type.
template <typename V>
struct FlatKindMap {
  template <typename U>
  V& Get() {
    return values[kFlatKind<U>];
  }
  template <typename U>
  const V& Get() const {
    return values[kFlatKind<U>];
  }
  std::array<V, kFlatAllocationKinds> values{};
};

inline constexpr int RoundUpTo8(int n) { return (n + 7) & ~7; }

// The block: the header of end offsets, then the regions without gaps.
class FlatAllocation {
 public:
  // Sizes: bytes for characters, element counts for the other kinds.
  static FlatAllocation* Create(const std::array<int, kFlatAllocationKinds>& totals);
  // Destroys the objects of kinds 1 to 13 and frees the block.
  void Destroy();

  // The start of kind `kind`'s region, or null when it is empty.
  char* Begin(int kind);
  uint32_t end_offset(int kind) const { return ends_[kind]; }

 private:
  FlatAllocation() = default;
  uint32_t ends_[kFlatAllocationKinds];
};
static_assert(sizeof(FlatAllocation) % 8 == 0, "regions start on 8-byte boundaries");

class FlatAllocator {
 public:
  FlatAllocator() = default;
  FlatAllocator(const FlatAllocator&) = delete;
  FlatAllocator& operator=(const FlatAllocator&) = delete;

  template <typename U>
  void PlanArray(int array_size) {
    CHECK(!has_allocated());
    if constexpr (kFlatKind<U> == 0) {
      total_.template Get<char>() += RoundUpTo8(static_cast<int>(sizeof(U)) * array_size);
    } else {
      total_.template Get<U>() += array_size;
    }
  }

  template <typename U>
  U* AllocateArray(int array_size) {
    using TypeToUse = std::conditional_t<kFlatKind<U> == 0, char, U>;
    CHECK(has_allocated());
    int& used = used_.template Get<TypeToUse>();
    const int start = used;
    if constexpr (kFlatKind<U> == 0) {
      used += RoundUpTo8(static_cast<int>(sizeof(U)) * array_size);
    } else {
      used += array_size;
    }
    CHECK_LE(used, total_.template Get<TypeToUse>());
    TypeToUse* data = reinterpret_cast<TypeToUse*>(pointers_[kFlatKind<U>]);
    if (data == nullptr) return nullptr;  // an empty region: nothing was planned
    data += start;
    if constexpr (kFlatKind<U> == 0) {
      U* res = reinterpret_cast<U*>(data);
      // Value-initialised: descriptors start all zero.
      for (int i = 0; i < array_size; ++i) new (res + i) U();
      return res;
    } else {
      return data;
    }
  }

  // One or two strings (a name; a simple name and a full name), or n empty
  // ones for the caller to fill.
  const std::string* AllocateStrings(std::string_view value);
  const std::string* AllocateStrings(std::string_view name, std::string_view full_name);
  std::string* AllocateEmptyStrings(int n) { return AllocateArray<std::string>(n); }

  // Obtains the block for the plan from `tables`.
  void FinalizePlanning(DescriptorPool::Tables* tables);
  // Every kind was used exactly as planned.
  void ExpectConsumed() const { ExpectConsumedKinds(FlatKinds()); }

  bool has_allocated() const { return pointers_[0] != nullptr; }

  int planned_for_testing(int kind) const { return total_.values[kind]; }
  int used_for_testing(int kind) const { return used_.values[kind]; }

 private:
  template <typename... U>
  void ExpectConsumedKinds(FlatTypeList<U...>) const {
    (ExpectConsumedKind<U>(), ...);
  }
  template <typename U>
  void ExpectConsumedKind() const {
    CHECK_EQ(total_.template Get<U>(), used_.template Get<U>());
  }

  std::array<char*, kFlatAllocationKinds> pointers_{};
  FlatKindMap<int> total_;
  FlatKindMap<int> used_;
};

}  // namespace internal

// The plans of a file's elements: each adds to `alloc` exactly what the
// builder takes for the list (recursively for nested messages): per
// element its descriptor and name strings, one options object when it has
// options, and its ranges, reserved names and oneofs. Equal field-name
// forms share one string.
void PlanAllocationSize(const RepeatedPtrField<DescriptorProto>& messages,
                        internal::FlatAllocator& alloc);
void PlanAllocationSize(const RepeatedPtrField<EnumDescriptorProto>& enums,
                        internal::FlatAllocator& alloc);
void PlanAllocationSize(const RepeatedPtrField<FieldDescriptorProto>& fields,
                        internal::FlatAllocator& alloc);
// The whole file: the file descriptor, its name and package, its tables,
// options and source information, services and methods, the lists above
// and the import arrays.
void PlanFileAllocationSize(const FileDescriptorProto& proto, internal::FlatAllocator& alloc);

}  // namespace tessera

#endif  // TESSERA_DESCRIPTOR_FLAT_ALLOCATOR_H_

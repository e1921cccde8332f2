// The nodes of a cord: the common header, flats, external and substring
// nodes, and their reference counting.
//
// A node is immutable while shared: it may be changed in place only while
// its reference count says the caller holds the one reference. Counts are
// atomic, so nodes may be shared by cords on different threads.
#ifndef KEEL_CORD_INTERNAL_CORD_REP_H_
#define KEEL_CORD_INTERNAL_CORD_REP_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

namespace keel::cord_internal {

// Node kinds, by tag.
enum CordRepKind : uint8_t {
  SUBSTRING = 1,
  CRC = 2,
  BTREE = 3,
  EXTERNAL = 5,
  FLAT = 6,
  MAX_FLAT_TAG = 248,
};

// Flat sizes and limits.
inline constexpr size_t kFlatOverhead = 13;
inline constexpr size_t kMinFlatSize = 32;
inline constexpr size_t kMaxFlatSize = 4096;
inline constexpr size_t kMaxLargeFlatSize = 256 * 1024;
inline constexpr size_t kMaxFlatLength = kMaxFlatSize - kFlatOverhead;  // 4083
inline constexpr size_t kMinFlatLength = kMinFlatSize - kFlatOverhead;  // 19
// Sources up to this size are copied rather than shared when appended.
inline constexpr size_t kMaxBytesToCopy = 511;

// Allocated size of a flat from its tag, and back.
constexpr size_t TagToAllocatedSize(uint8_t tag) {
  return tag <= 66    ? size_t{8} * tag - 16
         : tag <= 186 ? size_t{64} * tag - 3712
                      : size_t{4096} * tag - 753664;
}
constexpr uint8_t AllocatedSizeToTag(size_t size) {
  return static_cast<uint8_t>(size <= 512    ? 2 + size / 8
                              : size <= 8192 ? 58 + size / 64
                                             : 184 + size / 4096);
}
// Rounds a requested flat size up to a size its tag can state exactly.
constexpr size_t RoundUpForTag(size_t size) {
  return size <= 512    ? (size + 7) & ~size_t{7}
         : size <= 8192 ? (size + 63) & ~size_t{63}
                        : (size + 4095) & ~size_t{4095};
}

struct CordRepSubstring;
struct CordRepExternal;
struct CordRepFlat;
class CordRepBtree;

// The 16-byte header of every node. One reference counts 2; bit 0 of the
// count is reserved.
struct CordRep {
  CordRep() = default;
  explicit CordRep(size_t len, uint8_t kind) : length(len), tag(kind) {}

  size_t length = 0;
  std::atomic<int32_t> refcount{2};
  uint8_t tag = 0;
  // Kind-specific: a tree keeps height, begin and end here; a flat's data
  // starts at the first of these bytes.
  uint8_t storage[3] = {0, 0, 0};

  bool IsSubstring() const { return tag == SUBSTRING; }
  bool IsExternal() const { return tag == EXTERNAL; }
  bool IsBtree() const { return tag == BTREE; }
  bool IsFlat() const { return tag >= FLAT; }
  bool IsCrc() const { return tag == CRC; }

  inline CordRepSubstring* substring();
  inline const CordRepSubstring* substring() const;
  inline CordRepExternal* external();
  inline const CordRepExternal* external() const;
  inline CordRepFlat* flat();
  inline const CordRepFlat* flat() const;
  inline CordRepBtree* btree();
  inline const CordRepBtree* btree() const;

  // True when the caller holds the only reference.
  bool refcount_is_one() const { return refcount.load(std::memory_order_acquire) == 2; }

  static CordRep* Ref(CordRep* rep) {
    rep->refcount.fetch_add(2, std::memory_order_relaxed);
    return rep;
  }
  // Drops one reference and destroys the node with the last one. A count
  // that reads one reference needs no atomic update: nobody else can take
  // a reference to a node they do not hold.
  static void Unref(CordRep* rep) {
    if (rep == nullptr) return;
    if (rep->refcount_is_one() || rep->refcount.fetch_sub(2, std::memory_order_acq_rel) == 2) {
      Destroy(rep);
    }
  }
  // Frees a node whose last reference is gone.
  static void Destroy(CordRep* rep);
};
static_assert(sizeof(CordRep) == 16);

struct CordRepSubstring : CordRep {
  size_t start = 0;
  CordRep* child = nullptr;

  // A node for `n` bytes of `rep` from `offset`, consuming the caller's
  // reference to `rep`. A substring of a substring points at the inner child;
  // the whole of `rep` is `rep` itself. `rep` must be a flat, external or
  // substring node and the range must lie within it.
  static CordRep* Substring(CordRep* rep, size_t offset, size_t n);
};
static_assert(sizeof(CordRepSubstring) == 32);

// Bytes owned elsewhere. The release function gets the node and must
// release the bytes and free the node.
struct CordRepExternal : CordRep {
  using Releaser = void (*)(CordRepExternal*);
  const char* base = nullptr;
  Releaser releaser_invoker = nullptr;

  static void Delete(CordRepExternal* rep) { rep->releaser_invoker(rep); }
};

// An external node that also holds the caller's releaser object.
template <typename R>
struct CordRepExternalImpl final : CordRepExternal {
  explicit CordRepExternalImpl(R&& r) : releaser(std::forward<R>(r)) {
    releaser_invoker = &Release;
  }
  static void Release(CordRepExternal* rep) {
    auto* self = static_cast<CordRepExternalImpl*>(rep);
    std::string_view data(self->base, self->length);
    if constexpr (std::is_invocable_v<std::decay_t<R>&, std::string_view>) {
      self->releaser(data);
    } else {
      self->releaser();
    }
    delete self;
  }
  std::decay_t<R> releaser;
};

// A node holding its bytes inline, from byte 13 of the node. The tag states
// the allocated size.
struct CordRepFlat : CordRep {
  struct Large {};

  // A flat with room for at least `len` bytes (at least 19), up to the
  // ordinary limit of 4083 or, for large flats, 256 KiB minus 13. The new
  // flat holds one reference and has length 0.
  static CordRepFlat* New(size_t len) { return NewImpl(len, kMaxFlatSize); }
  static CordRepFlat* New(Large, size_t len) { return NewImpl(len, kMaxLargeFlatSize); }
  static void Delete(CordRepFlat* rep) { ::operator delete(static_cast<void*>(rep)); }

  char* Data() { return reinterpret_cast<char*>(this) + kFlatOverhead; }
  const char* Data() const { return reinterpret_cast<const char*>(this) + kFlatOverhead; }
  size_t AllocatedSize() const { return TagToAllocatedSize(tag); }
  size_t Capacity() const { return AllocatedSize() - kFlatOverhead; }

 private:
  static CordRepFlat* NewImpl(size_t len, size_t max_size) {
    size_t size = len > max_size - kFlatOverhead ? max_size : len + kFlatOverhead;
    if (size < kMinFlatSize) size = kMinFlatSize;
    size = RoundUpForTag(size);
    void* mem = ::operator new(size);
    auto* flat = ::new (mem) CordRepFlat();
    flat->tag = AllocatedSizeToTag(size);
    return flat;
  }
};

inline CordRepSubstring* CordRep::substring() { return static_cast<CordRepSubstring*>(this); }
inline const CordRepSubstring* CordRep::substring() const {
  return static_cast<const CordRepSubstring*>(this);
}
inline CordRepExternal* CordRep::external() { return static_cast<CordRepExternal*>(this); }
inline const CordRepExternal* CordRep::external() const {
  return static_cast<const CordRepExternal*>(this);
}
inline CordRepFlat* CordRep::flat() { return static_cast<CordRepFlat*>(this); }
inline const CordRepFlat* CordRep::flat() const { return static_cast<const CordRepFlat*>(this); }

// True for the nodes that hold bytes directly: flat, external, or a
// substring of one of them.
inline bool IsDataEdge(const CordRep* rep) {
  return rep->IsFlat() || rep->IsExternal() || rep->IsSubstring();
}

// The bytes of a data edge.
inline std::string_view EdgeData(const CordRep* rep) {
  size_t offset = 0;
  size_t length = rep->length;
  if (rep->IsSubstring()) {
    offset = rep->substring()->start;
    rep = rep->substring()->child;
  }
  const char* base = rep->IsFlat() ? rep->flat()->Data() : rep->external()->base;
  return std::string_view(base + offset, length);
}

// A flat holding a copy of `data` (at most 4083 bytes), sized exactly for it
// plus `extra` spare bytes where the size classes allow.
CordRepFlat* NewFlatCopy(std::string_view data, size_t extra = 0);

// An external node over `data`, releasing it with `releaser`.
template <typename Releaser>
CordRep* NewExternalRep(std::string_view data, Releaser&& releaser) {
  auto* rep = new CordRepExternalImpl<Releaser>(std::forward<Releaser>(releaser));
  rep->length = data.size();
  rep->tag = EXTERNAL;
  rep->base = data.data();
  return rep;
}

// Estimated heap bytes of the tree below `rep`, counting shared nodes in
// full.
size_t GetEstimatedMemoryUsage(const CordRep* rep);

// Reports a fatal misuse at `file`:`line` through the internal-log hook and
// ends the process.
[[noreturn]] void FatalError(const char* file, int line, const std::string_view text);

}  // namespace keel::cord_internal

#endif  // KEEL_CORD_INTERNAL_CORD_REP_H_

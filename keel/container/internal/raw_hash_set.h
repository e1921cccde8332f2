// raw_hash_set: the open-addressing table behind keel::flat_hash_map,
// keel::flat_hash_set and their node variants.
//
// Layout of the backing array (one heap block):
//   [growth-left: uint64][control bytes: capacity + 1 + 15][pad][slots]
// Control bytes are EMPTY (-128), DELETED (-2), the SENTINEL (-1) at index
// `capacity`, or FULL with the low 7 bits of the hash (H2). The 15 bytes
// after the sentinel mirror bytes 0..14 so a 16-byte group read from any
// slot index stays inside the block. The capacity is 0 or 2^k - 1 and
// doubles as the probe mask; at most 7/8 of it is filled.
//
// Not synchronised: one writer at a time, and readers only while nobody
// writes. Hash values come from keel::Hash and are per process.
#ifndef KEEL_CONTAINER_INTERNAL_RAW_HASH_SET_H_
#define KEEL_CONTAINER_INTERNAL_RAW_HASH_SET_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include "keel/container/internal/container_memory.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSSE3__)
#include <tmmintrin.h>
#endif

namespace keel::container_internal {

using ctrl_t = int8_t;
using h2_t = uint8_t;

// The three special values are negative while FULL bytes are 0 to 127, so the sign tells them
// apart. EMPTY and DELETED both lie below the sentinel, which lets one signed comparison find free
// slots. ConvertSpecialToEmptyAndFullToDeleted also relies on the bit patterns 0x80 and 0xFE.
inline constexpr ctrl_t kEmpty = -128;
inline constexpr ctrl_t kDeleted = -2;
inline constexpr ctrl_t kSentinel = -1;

inline constexpr size_t kGroupWidth = 16;
// A probe may start at any index up to `capacity`, and a 16-byte read from there ends at capacity
// + 15, the last control byte.
inline constexpr size_t kNumClonedBytes = kGroupWidth - 1;

// 16 zero bytes (read as growth-left 0 and padding), the sentinel, then
// fifteen EMPTY bytes.
alignas(16) extern const ctrl_t kEmptyGroup[32];
// The array behind this pointer is const, so code that writes control bytes or growth-left must
// first make sure that the capacity is not 0.
inline ctrl_t* EmptyGroup() { return const_cast<ctrl_t*>(kEmptyGroup + 16); }

inline bool IsEmpty(ctrl_t c) { return c == kEmpty; }
inline bool IsFull(ctrl_t c) { return c >= 0; }
inline bool IsDeleted(ctrl_t c) { return c == kDeleted; }
// The strict comparison leaves the sentinel out, so a skip over free slots stops there.
inline bool IsEmptyOrDeleted(ctrl_t c) { return c < kSentinel; }

// Picks the probe start from the hash bits that H2 does not use. The address of the control bytes
// is mixed in, so the same hash may start elsewhere in another array, and an index found in one
// array means nothing in the next.
inline size_t H1(size_t hash, const ctrl_t* ctrl) {
  return (hash >> 7) ^ (reinterpret_cast<uintptr_t>(ctrl) >> 12);
}
// The result is 0 to 127, so as a ctrl_t it never equals a special value.
inline h2_t H2(size_t hash) { return static_cast<h2_t>(hash & 0x7f); }

// True when n + 1 is a power of two: 7 & 8 is 0, while 8 & 9 is 8.
inline bool IsValidCapacity(size_t n) { return ((n + 1) & n) == 0 && n > 0; }

// The smallest valid capacity that is at least n.
inline size_t NormalizeCapacity(size_t n) { return n ? ~size_t{} >> __builtin_clzll(n) : 1; }
// Gives 7 for 7, 14 for 15 and 28 for 31. Below 8 the division yields 0 and all slots may fill; a
// lookup still ends there, because EMPTY bytes remain after the mirrored ones and each group read
// reaches them.
inline size_t CapacityToGrowth(size_t capacity) { return capacity - capacity / 8; }
// The smallest capacity (not normalised) that holds `growth` elements.
inline size_t GrowthToLowerboundCapacity(size_t growth) {
  // For 14 elements this gives 14 + 13 / 7 = 15, whose growth is exactly 14. For 15 it gives 17,
  // which normalises to 31.
  return growth == 0 ? 0 : growth + (growth - 1) / 7;
}

// A set of positions within a group, one bit per control byte.
class BitMask {
 public:
  explicit BitMask(uint32_t mask) : mask_(mask) {}
  explicit operator bool() const { return mask_ != 0; }
  // The bit scans need a non-empty mask, since __builtin_ctz and __builtin_clz are undefined for
  // 0.
  uint32_t LowestBitSet() const { return __builtin_ctz(mask_); }
  uint32_t TrailingZeros() const { return __builtin_ctz(mask_); }
  // Leading zeros counted within the 16 bits of a group.
  uint32_t LeadingZeros() const { return __builtin_clz(mask_) - 16; }
  uint32_t mask() const { return mask_; }

  // Clears the lowest set bit, 0b0110 becoming 0b0100, so a range-for visits the positions in
  // ascending order.
  BitMask& operator++() {
    mask_ &= mask_ - 1;
    return *this;
  }
  uint32_t operator*() const { return LowestBitSet(); }
  BitMask begin() const { return *this; }
  // Iteration is over once all bits have been cleared, hence the empty mask as the end.
  BitMask end() const { return BitMask(0); }
  friend bool operator!=(const BitMask& a, const BitMask& b) { return a.mask_ != b.mask_; }

 private:
  uint32_t mask_;
};

#if defined(__SSE2__)
// A copy of 16 control bytes taken at construction; later writes to the table do not show in it.
struct Group {
  // The load is the unaligned form because a probe can start at any index.
  explicit Group(const ctrl_t* pos)
      : ctrl(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pos))) {}

  // A set bit is a candidate and no more: different keys can share the 7 bits, so callers go on to
  // compare the keys.
  BitMask Match(h2_t hash) const {
    __m128i m = _mm_set1_epi8(static_cast<char>(hash));
    return BitMask(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(m, ctrl))));
  }
  BitMask MaskEmpty() const {
    __m128i m = _mm_set1_epi8(kEmpty);
    return BitMask(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(m, ctrl))));
  }
  // The signed test -1 > c holds for EMPTY and DELETED but not for the sentinel or FULL bytes.
  BitMask MaskEmptyOrDeleted() const {
    __m128i special = _mm_set1_epi8(kSentinel);
    return BitMask(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(special, ctrl))));
  }
  // Counts the free bytes at the front: mask 0x0007 gives 3 and 0xFFFF gives 16. Bit 16 bounds the
  // scan when all bytes are free.
  uint32_t CountLeadingEmptyOrDeleted() const {
    return static_cast<uint32_t>(__builtin_ctz(~MaskEmptyOrDeleted().mask() | 0x10000u));
  }
  // EMPTY and DELETED become EMPTY, FULL becomes DELETED.
  void ConvertSpecialToEmptyAndFullToDeleted(ctrl_t* dst) const {
    __m128i msbs = _mm_set1_epi8(static_cast<char>(-128));
    __m128i x126 = _mm_set1_epi8(126);
#if defined(__SSSE3__)
    // The shuffle gives 0 where the control byte has its top bit set and 126 elsewhere, as each
    // lane of x126 is the same. With 0x80 added that is 0x80 (EMPTY) or 0xFE (DELETED).
    __m128i res = _mm_or_si128(_mm_shuffle_epi8(x126, ctrl), msbs);
#else
    __m128i zero = _mm_setzero_si128();
    // All ones for special bytes, so the andnot clears 126 there and the result equals that of the
    // shuffle.
    __m128i special_mask = _mm_cmpgt_epi8(zero, ctrl);
    __m128i res = _mm_or_si128(msbs, _mm_andnot_si128(special_mask, x126));
#endif
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), res);
  }

  __m128i ctrl;
};
#else
// Portable form with the same interface and bit numbering, so callers need not know which one is
// in use.
struct Group {
  explicit Group(const ctrl_t* pos) { std::memcpy(ctrl, pos, kGroupWidth); }
  template <typename Pred>
  BitMask MaskOf(Pred pred) const {
    uint32_t m = 0;
    for (size_t i = 0; i < kGroupWidth; ++i) {
      if (pred(ctrl[i])) m |= 1u << i;
    }
    return BitMask(m);
  }
  BitMask Match(h2_t hash) const {
    return MaskOf([hash](ctrl_t c) { return c == static_cast<ctrl_t>(hash); });
  }
  BitMask MaskEmpty() const { return MaskOf(IsEmpty); }
  BitMask MaskEmptyOrDeleted() const { return MaskOf(IsEmptyOrDeleted); }
  uint32_t CountLeadingEmptyOrDeleted() const {
    return static_cast<uint32_t>(__builtin_ctz(~MaskEmptyOrDeleted().mask() | 0x10000u));
  }
  // dst may be the address the group was read from, because the bytes come from the copy in
  // `ctrl`.
  void ConvertSpecialToEmptyAndFullToDeleted(ctrl_t* dst) const {
    for (size_t i = 0; i < kGroupWidth; ++i) {
      dst[i] = ctrl[i] < 0 ? kEmpty : kDeleted;
    }
  }
  ctrl_t ctrl[kGroupWidth];
};
#endif

// The triangular probe sequence over groups.
class probe_seq {
 public:
  // The start can equal mask, the index of the sentinel; the group read there still covers
  // mirrored slots.
  probe_seq(size_t hash, size_t mask) : mask_(mask), offset_(hash & mask) {}
  size_t offset() const { return offset_; }
  // Turns a bit position in the group into a slot index. The mask folds mirror bytes back: at
  // capacity 31, offset 28 and bit 6 give 34 & 31 = 2.
  size_t offset(size_t i) const { return (offset_ + i) & mask_; }
  // The step grows by 16 each time, which reaches every group once before repeating because the
  // number of slots plus one is a power of two. With mask 127 and start 5 the offsets are 5, 21,
  // 53, 101, 37, 117, 85, 69.
  void next() {
    index_ += kGroupWidth;
    offset_ += index_;
    offset_ &= mask_;
  }
  size_t index() const { return index_; }

 private:
  size_t mask_;
  size_t offset_;
  size_t index_ = 0;
};

// The table header: four machine words.
class CommonFields {
 public:
  CommonFields() = default;
  CommonFields(const CommonFields&) = delete;
  CommonFields& operator=(const CommonFields&) = delete;
  // The source goes back to the shared empty group, so it is an empty table again and the block
  // has a single owner.
  CommonFields(CommonFields&& that) noexcept
      : control_(that.control_), slots_(that.slots_), capacity_(that.capacity_), size_(that.size_) {
    that.control_ = EmptyGroup();
    that.slots_ = nullptr;
    that.capacity_ = 0;
    that.size_ = 0;
  }

  ctrl_t* control() const { return control_; }
  void set_control(ctrl_t* c) { control_ = c; }
  void* slots() const { return slots_; }
  void set_slots(void* s) { slots_ = s; }
  size_t capacity() const { return capacity_; }
  void set_capacity(size_t c) { capacity_ = c; }

  // Bit 0 of the word is a separate flag and the count sits above it: 5 elements with the flag set
  // are stored as 11. This is why one element more or less changes the word by 2.
  size_t size() const { return size_ >> 1; }
  // Keeps the flag bit as it was.
  void set_size(size_t n) { size_ = (n << 1) | (size_ & 1); }
  void increment_size() { size_ += 2; }
  void decrement_size() { size_ -= 2; }
  bool has_sampled_bit() const { return (size_ & 1) != 0; }
  void clear_sampled_bit() { size_ &= ~size_t{1}; }
  size_t size_word() const { return size_; }

  // The count of EMPTY slots that may still be filled, stored just before
  // the control bytes (the shared empty group reads as 0).
  size_t growth_left() const {
    size_t g;
    // Copying bytes avoids reading a size_t through a pointer into the control array.
    std::memcpy(&g, reinterpret_cast<const char*>(control_) - sizeof(g), sizeof(g));
    return g;
  }
  // Needs an allocated array; with capacity 0 this would write to the const empty group.
  void set_growth_left(size_t g) {
    std::memcpy(reinterpret_cast<char*>(control_) - sizeof(g), &g, sizeof(g));
  }

  // The start of the heap block.
  void* backing_array_start() const { return reinterpret_cast<char*>(control_) - sizeof(size_t); }

  // Back to the empty state; the caller has freed the array.
  void reset() {
    control_ = EmptyGroup();
    slots_ = nullptr;
    capacity_ = 0;
    size_ = 0;
  }

  void swap(CommonFields& that) {
    std::swap(control_, that.control_);
    std::swap(slots_, that.slots_);
    std::swap(capacity_, that.capacity_);
    std::swap(size_, that.size_);
  }

 private:
  ctrl_t* control_ = EmptyGroup();
  void* slots_ = nullptr;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

// The start depends on the control address and the capacity, so a sequence must be made anew after
// either changes.
inline probe_seq probe(const CommonFields& common, size_t hash) {
  return probe_seq(H1(hash, common.control()), common.capacity());
}

// Writes h at index i and at its mirror among the cloned bytes.
inline void SetCtrl(const CommonFields& common, size_t i, ctrl_t h) {
  ctrl_t* ctrl = common.control();
  size_t capacity = common.capacity();
  ctrl[i] = h;
  // Computes the mirror without a branch. At capacity 31, index 2 gives 19 + 15 = 34, its mirror,
  // while index 20 gives 5 + 15 = 20 and simply rewrites itself. At capacity 7, index 2 gives 3 +
  // 7 = 10. A byte written without its mirror would hide the slot from probes that wrap around.
  ctrl[((i - kNumClonedBytes) & capacity) + (kNumClonedBytes & capacity)] = h;
}
inline void SetCtrl(const CommonFields& common, size_t i, h2_t h) {
  SetCtrl(common, i, static_cast<ctrl_t>(h));
}

// Offset from the block start to the slots, and the block size.
inline size_t SlotOffset(size_t capacity, size_t slot_align) {
  // The growth-left word and the control bytes take capacity + 24 bytes, rounded up to slot_align,
  // which must be a power of two. Capacity 7 with alignment 8 gives 31, rounded to 32.
  return (capacity + sizeof(size_t) + kGroupWidth + slot_align - 1) & ~(slot_align - 1);
}
inline size_t AllocSize(size_t capacity, size_t slot_size, size_t slot_align) {
  // The block is requested in units of this alignment, so its size must be a multiple of it.
  // Capacity 7 with 4-byte slots needs 32 + 28 = 60 bytes, rounded to 64.
  size_t block_align = slot_align > 8 ? slot_align : 8;
  return (SlotOffset(capacity, slot_align) + capacity * slot_size + block_align - 1) &
         ~(block_align - 1);
}

// Fills capacity + 16 control bytes with EMPTY and sets the sentinel.
inline void ResetCtrl(CommonFields& common) {
  // The capacity must be set beforehand; size and growth-left are left to the caller.
  std::memset(common.control(), static_cast<unsigned char>(kEmpty),
              common.capacity() + 1 + kNumClonedBytes);
  common.control()[common.capacity()] = kSentinel;
}

struct FindInfo {
  size_t offset;
  // Distance stepped before the group was found: 0 for the first group, otherwise a multiple of
  // 16.
  size_t probe_length;
};

// The first EMPTY or DELETED slot on the probe sequence of `hash`.
inline FindInfo find_first_non_full(const CommonFields& common, size_t hash) {
  probe_seq seq = probe(common, hash);
  const ctrl_t* ctrl = common.control();
  while (true) {
    Group g(ctrl + seq.offset());
    BitMask mask = g.MaskEmptyOrDeleted();
    if (mask) {
      // In a completely filled small table the set bit can belong to a byte past the mirror, and
      // the masked offset then names a slot that is not free. With capacity 0 it names the
      // sentinel. prepare_insert therefore checks growth-left before it trusts the result.
      return {seq.offset(mask.LowestBitSet()), seq.index()};
    }
    seq.next();
  }
}

// The type-erased slot operations of one table instance.
struct PolicyFunctions {
  // Lets the functions in raw_hash_set.cc step through the slots by bytes.
  size_t slot_size;
  // Must agree with the hash used by lookups, or rehashed elements could no longer be found.
  size_t (*hash_slot)(void* set, void* slot);
  // dst_slot must be raw storage, and src_slot is raw afterwards.
  void (*transfer)(void* set, void* dst_slot, void* src_slot);
  // Frees the backing array, which starts 8 bytes before the control bytes.
  void (*dealloc)(void* set, CommonFields& common);
};

// Marks the slot at `it` free after the caller destroyed its element:
// EMPTY when no probe window can have seen a full group around it,
// DELETED otherwise.
void EraseMetaOnly(CommonFields& common, const ctrl_t* it, size_t slot_size);

// Rehashes in place, turning every tombstone into an empty slot.
// `tmp_space` holds one slot.
void DropDeletesWithoutResize(CommonFields& common, const PolicyFunctions& policy, void* set,
                              void* tmp_space);

// Clears the control bytes after the elements were destroyed; keeps the
// array when `reuse`, else frees it and returns to the empty state.
void ClearBackingArray(CommonFields& common, const PolicyFunctions& policy, void* set, bool reuse);

// sizeof equals Alignment, so an allocator rebound to this type hands out suitably aligned storage
// and counts it in whole units.
template <size_t Alignment>
struct alignas(Alignment) AlignedType {
  char bytes[Alignment];
};

template <typename Policy, typename Hash, typename Eq, typename Alloc>
class raw_hash_set;

// For tests only: the table's raw state.
struct RawHashSetTestPeer {
  template <typename Set>
  static const CommonFields& common(const Set& s) {
    return s.common_;
  }
};

// Lookup and insertion share one probe order: hash the key, filter each group by H2, then compare
// keys. prepare_insert claims a slot by updating control byte, size and growth-left, and the
// caller then constructs the element. Erasure destroys the element before it frees the control
// byte. Between operations a FULL control byte means a live element in the slot of the same index,
// and size, tombstones and growth-left add up to CapacityToGrowth(capacity), or 0 when nothing is
// allocated.
template <typename Policy, typename Hash, typename Eq, typename Alloc>
class raw_hash_set {
  using PolicyTraits = Policy;
  using slot_type = typename Policy::slot_type;
  using SlotAlloc = typename std::allocator_traits<Alloc>::template rebind_alloc<slot_type>;
  // BlockType raises this to at least 8 so that the growth-left word at the front of the block is
  // aligned too.
  static constexpr size_t kSlotAlign = alignof(slot_type);
  using BlockType = AlignedType<(kSlotAlign > 8 ? kSlotAlign : 8)>;
  using BlockAlloc = typename std::allocator_traits<Alloc>::template rebind_alloc<BlockType>;

 public:
  using init_type = typename Policy::init_type;
  using key_type = typename Policy::key_type;
  using value_type = typename Policy::value_type;
  using size_type = size_t;
  using difference_type = ptrdiff_t;
  using hasher = Hash;
  using key_equal = Eq;
  using allocator_type = Alloc;
  using reference = value_type&;
  using const_reference = const value_type&;
  using pointer = typename std::allocator_traits<Alloc>::pointer;
  using const_pointer = typename std::allocator_traits<Alloc>::const_pointer;

 protected:
  template <typename K>
  using key_arg = typename KeyArg<IsTransparent<Eq>::value &&
                                  IsTransparent<Hash>::value>::template type<K, key_type>;

 public:
  // Moves a control pointer and a slot pointer in step. The end is a null control pointer, so a
  // default-constructed iterator equals end(), and equality needs the control pointer alone. A
  // rehash that replaces or reorders the arrays leaves existing iterators meaningless.
  class iterator {
    friend class raw_hash_set;

   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = typename raw_hash_set::value_type;
    using reference =
        std::conditional_t<Policy::kConstantIterators, const value_type&, value_type&>;
    using pointer = std::remove_reference_t<reference>*;
    using difference_type = typename raw_hash_set::difference_type;

    iterator() = default;

    reference operator*() const { return Policy::element(slot_); }
    pointer operator->() const { return &operator*(); }
    // Must not be called on end(), because the skip reads the control byte it points to.
    iterator& operator++() {
      ++ctrl_;
      ++slot_;
      skip_empty_or_deleted();
      return *this;
    }
    iterator operator++(int) {
      iterator tmp = *this;
      ++*this;
      return tmp;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.ctrl_ == b.ctrl_; }
    friend bool operator!=(const iterator& a, const iterator& b) { return !(a == b); }

   private:
    iterator(ctrl_t* ctrl, slot_type* slot) : ctrl_(ctrl), slot_(slot) {}

    void skip_empty_or_deleted() {
      // One group read covers at most 16 free slots, so longer runs take several rounds. The
      // sentinel ends the loop at the end of the array.
      while (IsEmptyOrDeleted(*ctrl_)) {
        uint32_t shift = Group(ctrl_).CountLeadingEmptyOrDeleted();
        ctrl_ += shift;
        slot_ += shift;
      }
      // Turns the sentinel position into the null form that end() returns.
      if (*ctrl_ == kSentinel) ctrl_ = nullptr;
    }

    ctrl_t* ctrl_ = nullptr;
    slot_type* slot_ = nullptr;
  };

  // Wraps an iterator so that const lookups can reuse the mutable code. The conversion goes one
  // way: a const_iterator offers no public route back.
  class const_iterator {
    friend class raw_hash_set;

   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = typename raw_hash_set::value_type;
    using reference = const value_type&;
    using pointer = const value_type*;
    using difference_type = typename raw_hash_set::difference_type;

    const_iterator() = default;
    const_iterator(iterator i) : inner_(i) {}  // NOLINT: implicit by design

    reference operator*() const { return *inner_; }
    pointer operator->() const { return inner_.operator->(); }
    const_iterator& operator++() {
      ++inner_;
      return *this;
    }
    const_iterator operator++(int) { return inner_++; }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.inner_ == b.inner_;
    }
    friend bool operator!=(const const_iterator& a, const const_iterator& b) { return !(a == b); }

   private:
    iterator inner_;
  };

  raw_hash_set() = default;
  explicit raw_hash_set(size_t bucket_count, const hasher& hash = hasher(),
                        const key_equal& eq = key_equal(),
                        const allocator_type& alloc = allocator_type())
      : hash_(hash), eq_(eq), alloc_(alloc) {
    // A count of 0 allocates nothing and leaves the table on the shared empty group.
    if (bucket_count) {
      // initialize_slots sizes the block from this capacity, so it is set first. A count of 100
      // becomes 127.
      common_.set_capacity(NormalizeCapacity(bucket_count));
      initialize_slots();
    }
  }
  raw_hash_set(size_t bucket_count, const allocator_type& alloc)
      : raw_hash_set(bucket_count, hasher(), key_equal(), alloc) {}
  explicit raw_hash_set(const allocator_type& alloc) : alloc_(alloc) {}

  template <typename InputIter>
  raw_hash_set(InputIter first, InputIter last, size_t bucket_count = 0,
               const hasher& hash = hasher(), const key_equal& eq = key_equal(),
               const allocator_type& alloc = allocator_type())
      : raw_hash_set(SelectBucketCount(first, last, bucket_count), hash, eq, alloc) {
    // Of several elements with equal keys, the first in the range is kept.
    insert(first, last);
  }
  raw_hash_set(std::initializer_list<init_type> init, size_t bucket_count = 0,
               const hasher& hash = hasher(), const key_equal& eq = key_equal(),
               const allocator_type& alloc = allocator_type())
      : raw_hash_set(init.begin(), init.end(), bucket_count, hash, eq, alloc) {}

  raw_hash_set(const raw_hash_set& that)
      : raw_hash_set(that,
                     std::allocator_traits<allocator_type>::select_on_container_copy_construction(
                         that.alloc_)) {}
  raw_hash_set(const raw_hash_set& that, const allocator_type& alloc)
      : hash_(that.hash_), eq_(that.eq_), alloc_(alloc) {
    // Makes room for the whole source at once, so growth-left cannot run out in the loop and no
    // rehash is needed there.
    reserve(that.size());
    // The source holds no duplicates, so each element only needs a slot.
    for (const auto& v : that) {
      // The hash is taken again rather than the slot index copied, because probe starts depend on
      // the new array's address and capacity.
      size_t hash = PolicyTraits::apply_hash(hash_, v);
      FindInfo target = find_first_non_full(common_, hash);
      SetCtrl(common_, target.offset, H2(hash));
      emplace_at(target.offset, v);
      common_.increment_size();
      common_.set_growth_left(common_.growth_left() - 1);
    }
  }
  raw_hash_set(raw_hash_set&& that) noexcept
      : common_(std::move(that.common_)),
        hash_(std::move(that.hash_)),
        eq_(std::move(that.eq_)),
        alloc_(std::move(that.alloc_)) {}

  raw_hash_set& operator=(const raw_hash_set& that) {
    if (this == &that) return *this;
    // The copy is complete before *this changes, so an exception while copying leaves it as it
    // was. The old elements go away with tmp.
    raw_hash_set tmp(that);
    swap(tmp);
    return *this;
  }
  raw_hash_set& operator=(raw_hash_set&& that) noexcept {
    if (this == &that) return *this;
    // The old block is freed with the old allocator, hence before alloc_ is replaced. reset() then
    // drops the stale pointers, so the swap leaves `that` in the empty state.
    destroy_slots();
    common_.reset();
    common_.swap(that.common_);
    hash_ = std::move(that.hash_);
    eq_ = std::move(that.eq_);
    alloc_ = std::move(that.alloc_);
    return *this;
  }

  ~raw_hash_set() { destroy_slots(); }

  iterator begin() {
    // Slot 0 may be free, so the skip moves on to the first element. With capacity 0 the first
    // byte is the sentinel and the result is end().
    iterator it = iterator_at(0);
    it.skip_empty_or_deleted();
    return it;
  }
  iterator end() { return iterator(); }
  const_iterator begin() const { return const_cast<raw_hash_set*>(this)->begin(); }
  const_iterator end() const { return iterator(); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }

  bool empty() const { return size() == 0; }
  size_t size() const { return common_.size(); }
  size_t capacity() const { return common_.capacity(); }
  size_t max_size() const { return std::numeric_limits<size_t>::max() >> 8; }

  void clear() {
    // Without an array there is nothing to clear, and the shared empty group must not be written.
    if (capacity() == 0) return;
    destroy_elements();
    // Arrays of up to 127 slots are kept for refilling; from 255 on they are freed and the
    // capacity drops to 0.
    ClearBackingArray(common_, GetPolicyFunctions(), this, capacity() < 128);
  }

  // Inserts `value` unless an equal key is present.
  template <typename T = init_type,
            std::enable_if_t<std::is_convertible_v<const T&, init_type>, int> = 0>
  std::pair<iterator, bool> insert(const T& value) {
    return emplace(value);
  }
  std::pair<iterator, bool> insert(init_type&& value) { return emplace(std::move(value)); }
  template <typename T = init_type,
            std::enable_if_t<std::is_convertible_v<const T&, init_type>, int> = 0>
  iterator insert(const_iterator, const T& value) {
    return insert(value).first;
  }
  iterator insert(const_iterator, init_type&& value) { return insert(std::move(value)).first; }
  template <typename InputIt>
  void insert(InputIt first, InputIt last) {
    for (; first != last; ++first) emplace(*first);
  }
  void insert(std::initializer_list<init_type> ilist) { insert(ilist.begin(), ilist.end()); }

  // Builds the element first, then inserts it when its key is new.
  template <typename... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    if constexpr (Policy::template CanDecompose<Args...>::value) {
      // The key can be read from the arguments without building the
      // element: look it up first.
      return PolicyTraits::apply(EmplaceDecomposable{*this}, std::forward<Args>(args)...);
    } else {
      // The key is not known before construction, so the element is first built in a local slot.
      alignas(slot_type) unsigned char raw[sizeof(slot_type)];
      slot_type* slot = reinterpret_cast<slot_type*>(raw);
      PolicyTraits::construct(slot, std::forward<Args>(args)...);
      const auto& elem = PolicyTraits::element(slot);
      auto res = find_or_prepare_insert(PolicyTraits::key(elem));
      if (res.second) {
        // transfer leaves the local slot raw, so it needs destroying only in the other branch.
        PolicyTraits::transfer(slot_array() + res.first, slot);
      } else {
        PolicyTraits::destroy(slot);
      }
      return {iterator_at(res.first), res.second};
    }
  }
  template <typename... Args>
  iterator emplace_hint(const_iterator, Args&&... args) {
    return emplace(std::forward<Args>(args)...).first;
  }

  template <typename K = key_type>
  size_t erase(const key_arg<K>& key) {
    auto it = find(key);
    if (it == end()) return 0;
    erase_meta(it);
    return 1;
  }
  // Erases the element at `it`; iterators to other elements stay valid.
  // Returns the iterator after it.
  iterator erase(const_iterator cit) { return erase(cit.inner_); }
  // `it` must point to an element and not be end(). Nothing is moved, so `next` stays usable after
  // the slot is freed.
  iterator erase(iterator it) {
    iterator next = it;
    ++next;
    erase_meta(it);
    return next;
  }
  iterator erase(const_iterator first, const_iterator last) {
    while (first != last) first = erase(first);
    return last.inner_;
  }

  void swap(raw_hash_set& that) noexcept {
    using std::swap;
    // Exchanges headers without touching any element. Hasher and allocator go along, since each
    // array was filled with the one and obtained from the other.
    common_.swap(that.common_);
    swap(hash_, that.hash_);
    swap(eq_, that.eq_);
    swap(alloc_, that.alloc_);
  }
  friend void swap(raw_hash_set& a, raw_hash_set& b) noexcept { a.swap(b); }

  // Grows to hold at least n elements; never shrinks.
  void rehash(size_t n) {
    // ORing the two counts gives the same normalised capacity as taking the larger one. With n = 5
    // and 20 elements it is 5 | 22 = 23, so 31.
    size_t m = NormalizeCapacity(n | GrowthToLowerboundCapacity(size()));
    if (m > capacity()) resize(m);
  }
  void reserve(size_t n) {
    // This sum is what fits without a rehash; slots held by tombstones are not part of it.
    if (n > size() + common_.growth_left()) {
      // The new capacity follows from n, which exceeds size() here, so the present elements fit as
      // well. reserve(15) on an empty table gives 17, normalised to 31.
      resize(NormalizeCapacity(GrowthToLowerboundCapacity(n)));
    }
  }

  template <typename K = key_type>
  size_t count(const key_arg<K>& key) const {
    return find(key) == end() ? 0 : 1;
  }
  template <typename K = key_type>
  bool contains(const key_arg<K>& key) const {
    return find(key) != end();
  }

  // `hash` must be the value hash_ref() gives for this key; another value would probe the wrong
  // groups and miss it.
  template <typename K = key_type>
  iterator find(const key_arg<K>& key, size_t hash) {
    // An empty table has no slot array to probe.
    if (capacity() == 0) return end();
    probe_seq seq = probe(common_, hash);
    const ctrl_t* ctrl = common_.control();
    slot_type* slots = slot_array();
    // Most keys sit at or just after the probe start: fetch that slot
    // while the control bytes load.
    __builtin_prefetch(slots + seq.offset());
    while (true) {
      Group g(ctrl + seq.offset());
      // Free bytes and the sentinel are negative and never match H2, so the equality is called on
      // live elements only.
      for (uint32_t i : g.Match(H2(hash))) {
        size_t index = seq.offset(i);
        if (eq_(key, PolicyTraits::key(PolicyTraits::element(slots + index)))) {
          return iterator_at(index);
        }
      }
      // An EMPTY byte ends the search: an insertion of this key would have used a free slot in
      // this group or an earlier one. DELETED bytes do not end it, as the key may lie beyond them.
      if (g.MaskEmpty()) return end();
      seq.next();
    }
  }
  template <typename K = key_type>
  iterator find(const key_arg<K>& key) {
    return find(key, hash_ref()(key));
  }
  template <typename K = key_type>
  const_iterator find(const key_arg<K>& key, size_t hash) const {
    return const_cast<raw_hash_set*>(this)->find(key, hash);
  }
  template <typename K = key_type>
  const_iterator find(const key_arg<K>& key) const {
    return const_cast<raw_hash_set*>(this)->find(key);
  }
  template <typename K = key_type>
  std::pair<iterator, iterator> equal_range(const key_arg<K>& key) {
    auto it = find(key);
    if (it == end()) return {it, it};
    // Keys are unique, so the range holds one element at most.
    return {it, std::next(it)};
  }
  template <typename K = key_type>
  std::pair<const_iterator, const_iterator> equal_range(const key_arg<K>& key) const {
    auto it = find(key);
    if (it == end()) return {it, it};
    return {it, std::next(it)};
  }

  size_t bucket_count() const { return capacity(); }
  float load_factor() const { return capacity() ? static_cast<float>(size()) / capacity() : 0.0f; }
  float max_load_factor() const { return 1.0f; }
  // The argument is ignored; the growth limit is fixed by CapacityToGrowth.
  void max_load_factor(float) {}

  hasher hash_function() const { return hash_; }
  key_equal key_eq() const { return eq_; }
  allocator_type get_allocator() const { return allocator_type(alloc_); }

  friend bool operator==(const raw_hash_set& a, const raw_hash_set& b) {
    if (a.size() != b.size()) return false;
    const raw_hash_set* outer = &a;
    const raw_hash_set* inner = &b;
    // Walks the array with fewer slots and looks up in the other. As the sizes are equal and keys
    // unique, finding each element of one side in the other is enough.
    if (outer->capacity() > inner->capacity()) std::swap(outer, inner);
    for (const value_type& elem : *outer) {
      auto it = inner->find(PolicyTraits::key(elem));
      if (it == inner->end() || !PolicyTraits::equal_values(*it, elem)) {
        return false;
      }
    }
    return true;
  }
  friend bool operator!=(const raw_hash_set& a, const raw_hash_set& b) { return !(a == b); }

 protected:
  friend struct RawHashSetTestPeer;

  // Receives the key and the construction arguments from Policy::apply. The key may alias one of
  // the arguments, so they are forwarded only after the lookup is done with it.
  struct EmplaceDecomposable {
    template <typename K, typename... Args>
    std::pair<iterator, bool> operator()(const K& key, Args&&... args) const {
      auto res = s.find_or_prepare_insert(key);
      if (res.second) s.emplace_at(res.first, std::forward<Args>(args)...);
      return {s.iterator_at(res.first), res.second};
    }
    raw_hash_set& s;
  };

  // (slot index, true) for a newly claimed slot the caller must construct
  // into, or (index of the equal element, false).
  template <typename K>
  std::pair<size_t, bool> find_or_prepare_insert(const K& key) {
    size_t hash = hash_ref()(key);
    if (capacity() != 0) {
      probe_seq seq = probe(common_, hash);
      const ctrl_t* ctrl = common_.control();
      slot_type* slots = slot_array();
      while (true) {
        Group g(ctrl + seq.offset());
        for (uint32_t i : g.Match(H2(hash))) {
          size_t index = seq.offset(i);
          if (eq_(key, PolicyTraits::key(PolicyTraits::element(slots + index)))) {
            return {index, false};
          }
        }
        // The key is absent. The insertion slot is then searched from the probe start again,
        // because an earlier group may hold a reusable tombstone.
        if (g.MaskEmpty()) break;
        seq.next();
      }
    }
    return {prepare_insert(hash), true};
  }

  size_t prepare_insert(size_t hash) {
    FindInfo target = find_first_non_full(common_, hash);
    // A tombstone can be reused even at growth-left 0, since that leaves the number of EMPTY slots
    // unchanged. Filling an EMPTY slot at this point would exceed the load limit that lets probes
    // end.
    if (common_.growth_left() == 0 && !IsDeleted(common_.control()[target.offset])) {
      rehash_and_grow_if_necessary();
      // The rehash may have replaced the array or moved its elements, so the earlier offset no
      // longer applies.
      target = find_first_non_full(common_, hash);
    }
    common_.increment_size();
    // Reusing a tombstone costs no growth.
    if (IsEmpty(common_.control()[target.offset])) {
      common_.set_growth_left(common_.growth_left() - 1);
    }
    SetCtrl(common_, target.offset, H2(hash));
    return target.offset;
  }

  template <typename... Args>
  void emplace_at(size_t i, Args&&... args) {
    PolicyTraits::construct(slot_array() + i, std::forward<Args>(args)...);
  }

  // Control bytes and slots share one index; for capacity 0 the iterator stands on the sentinel.
  iterator iterator_at(size_t i) { return iterator(common_.control() + i, slot_array() + i); }

  slot_type* slot_array() const { return static_cast<slot_type*>(common_.slots()); }

  const hasher& hash_ref() const { return hash_; }

 private:
  template <typename InputIter>
  static size_t SelectBucketCount(InputIter first, InputIter last, size_t bucket_count) {
    if (bucket_count != 0) return bucket_count;
    // Other iterator kinds are not counted, as a single-pass range could not be walked a second
    // time; the table then grows while inserting. Ten elements give 10 + 9 / 7 = 11, which the
    // constructor rounds up to 15.
    if constexpr (std::is_base_of_v<std::random_access_iterator_tag,
                                    typename std::iterator_traits<InputIter>::iterator_category>) {
      size_t n = static_cast<size_t>(std::distance(first, last));
      return n == 0 ? 0 : GrowthToLowerboundCapacity(n);
    }
    return 0;
  }

  void erase_meta(iterator it) {
    // The element is destroyed while its slot is still marked FULL; afterwards the slot may be
    // reused.
    PolicyTraits::destroy(it.slot_);
    EraseMetaOnly(common_, it.ctrl_, sizeof(slot_type));
  }

  // Expects the new capacity in common_ and overwrites the control and slot pointers, so a caller
  // that has an old array must save them first.
  void initialize_slots() {
    size_t cap = common_.capacity();
    size_t bytes = AllocSize(cap, sizeof(slot_type), kSlotAlign);
    BlockAlloc block_alloc(alloc_);
    BlockType* block =
        std::allocator_traits<BlockAlloc>::allocate(block_alloc, bytes / sizeof(BlockType));
    char* base = reinterpret_cast<char*>(block);
    common_.set_control(reinterpret_cast<ctrl_t*>(base + sizeof(size_t)));
    common_.set_slots(base + SlotOffset(cap, kSlotAlign));
    ResetCtrl(common_);
    // During a resize the size already counts the elements about to be moved in, so they are
    // deducted here and not one by one.
    common_.set_growth_left(CapacityToGrowth(cap) - common_.size());
    common_.clear_sampled_bit();
  }

  static void DeallocateBlock(void* set, CommonFields& common) {
    auto* s = static_cast<raw_hash_set*>(set);
    // The size is recomputed from the capacity, which must still be the one the block was
    // allocated with.
    size_t bytes = AllocSize(common.capacity(), sizeof(slot_type), kSlotAlign);
    BlockAlloc block_alloc(s->alloc_);
    std::allocator_traits<BlockAlloc>::deallocate(
        block_alloc, static_cast<BlockType*>(common.backing_array_start()),
        bytes / sizeof(BlockType));
  }

  void resize(size_t new_capacity) {
    // Saved now because initialize_slots replaces these fields while the old elements still have
    // to be moved.
    ctrl_t* old_ctrl = common_.control();
    slot_type* old_slots = slot_array();
    size_t old_capacity = common_.capacity();
    void* old_block = common_.backing_array_start();

    common_.set_capacity(new_capacity);
    initialize_slots();

    slot_type* new_slots = slot_array();
    for (size_t i = 0; i != old_capacity; ++i) {
      if (IsFull(old_ctrl[i])) {
        size_t hash = PolicyTraits::apply_hash(hash_, PolicyTraits::element(old_slots + i));
        // The elements are known to be distinct, so a free slot is enough and no keys are
        // compared.
        FindInfo target = find_first_non_full(common_, hash);
        SetCtrl(common_, target.offset, H2(hash));
        PolicyTraits::transfer(new_slots + target.offset, old_slots + i);
      }
    }
    // With old capacity 0, old_block points into the shared empty group, which did not come from
    // the allocator.
    if (old_capacity != 0) {
      size_t bytes = AllocSize(old_capacity, sizeof(slot_type), kSlotAlign);
      BlockAlloc block_alloc(alloc_);
      std::allocator_traits<BlockAlloc>::deallocate(block_alloc, static_cast<BlockType*>(old_block),
                                                    bytes / sizeof(BlockType));
    }
  }

  void rehash_and_grow_if_necessary() {
    size_t cap = capacity();
    // Growth may have run out because of tombstones and not elements. At up to 25/32 full, against
    // a limit of about 28/32, purging them in place frees enough slots. At capacity 127 that means
    // up to 99 elements; from 100 on the table grows to 255. Capacities up to 15 go straight to
    // the resize.
    if (cap > kGroupWidth && size() * 32 <= cap * 25) {
      alignas(slot_type) unsigned char tmp[sizeof(slot_type)];
      DropDeletesWithoutResize(common_, GetPolicyFunctions(), this, tmp);
    } else {
      // Keeps the form 2^k - 1, starting 0, 1, 3, 7, 15.
      resize(cap * 2 + 1);
    }
  }

  void destroy_elements() {
    if constexpr (!Policy::kTriviallyDestructible) {
      const ctrl_t* ctrl = common_.control();
      slot_type* slots = slot_array();
      for (size_t i = 0; i != capacity(); ++i) {
        if (IsFull(ctrl[i])) PolicyTraits::destroy(slots + i);
      }
    }
  }

  // Leaves the header pointing at the freed block, so the caller must reset it or end the table's
  // life.
  void destroy_slots() {
    if (capacity() == 0) return;
    destroy_elements();
    DeallocateBlock(this, common_);
  }

  // Recovers the typed table and slot from the untyped pointers, so the shared code hashes with
  // this table's own hasher.
  static size_t HashSlotFn(void* set, void* slot) {
    auto* s = static_cast<raw_hash_set*>(set);
    return PolicyTraits::apply_hash(s->hash_, PolicyTraits::element(static_cast<slot_type*>(slot)));
  }
  static void TransferFn(void*, void* dst, void* src) {
    PolicyTraits::transfer(static_cast<slot_type*>(dst), static_cast<slot_type*>(src));
  }
  static const PolicyFunctions& GetPolicyFunctions() {
    // One constant per instantiation, so tables need not store these pointers.
    static constexpr PolicyFunctions kValue = {sizeof(slot_type), &raw_hash_set::HashSlotFn,
                                               &raw_hash_set::TransferFn,
                                               &raw_hash_set::DeallocateBlock};
    return kValue;
  }

  CommonFields common_;
  // Stateless functors and allocators need not take space here, so the table can be as small as
  // its header.
  [[no_unique_address]] hasher hash_;
  [[no_unique_address]] key_equal eq_;
  [[no_unique_address]] SlotAlloc alloc_;
};

}  // namespace keel::container_internal

#endif  // KEEL_CONTAINER_INTERNAL_RAW_HASH_SET_H_

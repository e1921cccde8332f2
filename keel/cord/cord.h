// keel::Cord: a byte string built from reference-counted chunks.
//
// Up to 15 bytes are stored inside the 16-byte value. Longer values are a
// tree of chunks (see keel/cord/internal/cord_rep_btree.h) that copies share;
// appending fills the spare room of privately owned chunks before it
// allocates, and copies small sources instead of sharing them.
//
// A Cord value is not synchronised: one writer at a time, and no reads
// during a write. Different cords that share chunks may be used on different
// threads freely: counts are atomic and shared chunks are never changed.
#ifndef KEEL_CORD_CORD_H_
#define KEEL_CORD_CORD_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "keel/cord/cord_buffer.h"
#include "keel/cord/internal/cord_rep.h"
#include "keel/cord/internal/cord_rep_btree.h"
#include "keel/cord/internal/cord_rep_btree_reader.h"

namespace strings {
class CordByteSink;
}  // namespace strings

namespace keel {

class Cord;
class CordTestPeer;

template <typename Releaser>
Cord MakeCordFromExternal(std::string_view data, Releaser&& releaser);
void CopyCordToString(const Cord& src, std::string* dst);
void AppendCordToString(const Cord& src, std::string* dst);

class Cord {
 private:
  template <typename T>
  using EnableIfString = std::enable_if_t<std::is_same_v<T, std::string>, int>;

 public:
  // The empty cord.
  constexpr Cord() noexcept = default;
  explicit Cord(std::string_view src);
  template <typename T, EnableIfString<T> = 0>
  explicit Cord(T&& src) : Cord(std::string_view(src)) {}

  Cord(const Cord& src) : contents_(src.contents_) {}
  Cord(Cord&& src) noexcept : contents_(std::move(src.contents_)) {}
  Cord& operator=(const Cord& src);
  Cord& operator=(Cord&& src) noexcept;
  Cord& operator=(std::string_view src);
  template <typename T, EnableIfString<T> = 0>
  Cord& operator=(T&& src) {
    return *this = std::string_view(src);
  }

  ~Cord() {
    if (contents_.is_tree()) DestroyCordSlow();
  }

  void Clear();

  void Append(const Cord& src);
  void Append(Cord&& src);
  void Append(std::string_view src) { contents_.AppendArray(src); }
  template <typename T, EnableIfString<T> = 0>
  void Append(T&& src) {
    Append(std::string_view(src));
  }
  // Appends the buffer's bytes without copying them when it owns a flat.
  void Append(CordBuffer buffer);
  // Appends up to 4083 bytes as one exactly sized chunk (or inline); more
  // are appended as by Append.
  void AppendPrecise(std::string_view src);

  void Prepend(const Cord& src);
  void Prepend(Cord&& src);
  void Prepend(std::string_view src);
  template <typename T, EnableIfString<T> = 0>
  void Prepend(T&& src) {
    Prepend(std::string_view(src));
  }
  void Prepend(CordBuffer buffer);

  // Remove bytes at the front or back; more than size() ends the process.
  void RemovePrefix(size_t n);
  void RemoveSuffix(size_t n);

  // The `new_size` bytes from `pos`, clipped to the cord; shares chunks.
  Cord Subcord(size_t pos, size_t new_size) const;

  void swap(Cord& other) noexcept { contents_.Swap(&other.contents_); }
  friend void swap(Cord& a, Cord& b) noexcept { a.swap(b); }

  size_t size() const { return contents_.size(); }
  bool empty() const { return contents_.empty(); }

  // Heap bytes held, counting shared chunks in full.
  size_t EstimatedMemoryUsage() const;

  // <0, 0 or >0 as this cord sorts before, with or after `rhs`, bytewise.
  int Compare(std::string_view rhs) const;
  int Compare(const Cord& rhs) const;
  bool StartsWith(const Cord& rhs) const;
  bool StartsWith(std::string_view rhs) const;
  bool EndsWith(const Cord& rhs) const;
  bool EndsWith(std::string_view rhs) const;

  explicit operator std::string() const;

  // The byte at index `i` (< size()).
  char operator[](size_t i) const;

  // The contents as one piece when they are already contiguous.
  std::optional<std::string_view> TryFlat() const;
  // Makes the contents contiguous (copying when needed) and views them. The
  // view is valid until the cord changes.
  std::string_view Flatten();

  // A buffer for appending that may reuse the cord's last chunk (which then
  // leaves the cord, with its bytes, until the buffer is appended back).
  CordBuffer GetAppendBuffer(size_t capacity, size_t min_capacity = 16);
  CordBuffer GetCustomAppendBuffer(size_t block_size, size_t capacity, size_t min_capacity = 16);

  // Iteration over the chunks, in order. The iterator views the cord, which
  // must outlive it and stay unchanged.
  class ChunkIterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::string_view;
    using difference_type = ptrdiff_t;
    using pointer = const value_type*;
    using reference = value_type;

    ChunkIterator() = default;

    ChunkIterator& operator++();
    ChunkIterator operator++(int) {
      ChunkIterator tmp(*this);
      operator++();
      return tmp;
    }
    bool operator==(const ChunkIterator& other) const {
      return bytes_remaining_ == other.bytes_remaining_;
    }
    bool operator!=(const ChunkIterator& other) const { return !(*this == other); }
    reference operator*() const { return current_chunk_; }
    pointer operator->() const { return &current_chunk_; }

   private:
    friend class Cord;
    friend class CharIterator;

    explicit ChunkIterator(const Cord* cord);
    void InitTree(cord_internal::CordRep* tree);
    // Moves past `n` bytes (at most bytes_remaining_) of the current and
    // following chunks.
    void AdvanceBytes(size_t n);
    // Takes the next `n` bytes (at most bytes_remaining_) as a cord.
    Cord AdvanceAndReadBytes(size_t n);
    void RemoveChunkPrefix(size_t n);
    ChunkIterator& AdvanceBtree();
    void AdvanceBytesBtree(size_t n);

    std::string_view current_chunk_;
    // The node of a single-node cord; null for inline and tree cords.
    cord_internal::CordRep* current_leaf_ = nullptr;
    size_t bytes_remaining_ = 0;
    cord_internal::CordRepBtreeReader btree_reader_;
  };

  class ChunkRange {
   public:
    explicit ChunkRange(const Cord* cord) : cord_(cord) {}
    ChunkIterator begin() const { return cord_->chunk_begin(); }
    ChunkIterator end() const { return cord_->chunk_end(); }

   private:
    const Cord* cord_;
  };

  ChunkIterator chunk_begin() const { return ChunkIterator(this); }
  ChunkIterator chunk_end() const { return ChunkIterator(); }
  ChunkRange Chunks() const { return ChunkRange(this); }

  // Iteration over the bytes.
  class CharIterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CharIterator() = default;

    CharIterator& operator++() {
      if (chunk_iterator_->size() == 1) {
        ++chunk_iterator_;
      } else {
        chunk_iterator_.RemoveChunkPrefix(1);
      }
      return *this;
    }
    CharIterator operator++(int) {
      CharIterator tmp(*this);
      operator++();
      return tmp;
    }
    bool operator==(const CharIterator& other) const {
      return chunk_iterator_ == other.chunk_iterator_;
    }
    bool operator!=(const CharIterator& other) const { return !(*this == other); }
    reference operator*() const { return *chunk_iterator_->data(); }
    pointer operator->() const { return chunk_iterator_->data(); }

   private:
    friend class Cord;
    explicit CharIterator(const Cord* cord) : chunk_iterator_(cord) {}
    ChunkIterator chunk_iterator_;
  };

  class CharRange {
   public:
    explicit CharRange(const Cord* cord) : cord_(cord) {}
    CharIterator begin() const { return cord_->char_begin(); }
    CharIterator end() const { return cord_->char_end(); }

   private:
    const Cord* cord_;
  };

  CharIterator char_begin() const { return CharIterator(this); }
  CharIterator char_end() const { return CharIterator(); }
  CharRange Chars() const { return CharRange(this); }

  // Takes the next `n_bytes` bytes (at most what is left) at `*it` as a
  // cord sharing the chunks, and moves past them.
  static Cord AdvanceAndRead(CharIterator* it, size_t n_bytes);
  // Moves past `n_bytes` bytes (at most what is left).
  static void Advance(CharIterator* it, size_t n_bytes);
  // The rest of the chunk at `it`.
  static std::string_view ChunkRemaining(const CharIterator& it) { return *it.chunk_iterator_; }

 private:
  friend class CordTestPeer;
  friend class ::strings::CordByteSink;
  template <typename Releaser>
  friend Cord MakeCordFromExternal(std::string_view data, Releaser&& releaser);
  friend void CopyCordToString(const Cord& src, std::string* dst);
  friend void AppendCordToString(const Cord& src, std::string* dst);

  // The 16-byte value: inline bytes, or a tree.
  class InlineRep {
   public:
    static constexpr size_t kMaxInline = 15;

    constexpr InlineRep() noexcept = default;
    InlineRep(const InlineRep& src);
    InlineRep(InlineRep&& src) noexcept {
      std::memcpy(data_, src.data_, sizeof(data_));
      src.ResetToEmpty();
    }
    InlineRep& operator=(const InlineRep&) = delete;

    bool is_tree() const { return (data_[0] & 1) != 0; }
    size_t inline_size() const { return data_[0] >> 1; }
    const char* inline_data() const { return reinterpret_cast<const char*>(data_ + 1); }
    char* inline_data() { return reinterpret_cast<char*>(data_ + 1); }
    cord_internal::CordRep* tree() const {
      cord_internal::CordRep* rep;
      std::memcpy(&rep, data_ + 8, sizeof(rep));
      return rep;
    }
    cord_internal::CordRep* tree_or_null() const { return is_tree() ? tree() : nullptr; }
    size_t size() const { return is_tree() ? tree()->length : inline_size(); }
    bool empty() const { return data_[0] == 0; }

    // Installs `rep` as the root (the cord's old tree is not released); a
    // null root empties the cord.
    void SetTree(cord_internal::CordRep* rep);
    // Installs a root in an empty cord.
    void EmplaceTree(cord_internal::CordRep* rep) { SetTree(rep); }
    // Replaces the root, releasing the old one.
    void ReplaceTree(cord_internal::CordRep* rep);
    void SetInline(std::string_view src);
    void set_inline_size(size_t n) { data_[0] = static_cast<uint8_t>(n << 1); }
    void ResetToEmpty() { std::memset(data_, 0, sizeof(data_)); }
    void Swap(InlineRep* other) {
      uint8_t tmp[16];
      std::memcpy(tmp, data_, 16);
      std::memcpy(data_, other->data_, 16);
      std::memcpy(other->data_, tmp, 16);
    }
    // Copies the 16 bytes of `src` (inline only).
    void CopyInlineFrom(const InlineRep& src) { std::memcpy(data_, src.data_, sizeof(data_)); }

    void AppendArray(std::string_view src);
    void AppendTree(cord_internal::CordRep* rep) { AddTree(rep, true); }
    void PrependArray(std::string_view src);
    void PrependTree(cord_internal::CordRep* rep) { AddTree(rep, false); }
    void AddTree(cord_internal::CordRep* rep, bool append);
    // The root as a tree (a data node becomes its only edge).
    cord_internal::CordRepBtree* ForceBtree();

   private:
    // byte 0: (size << 1) inline, bit 0 set for a tree; then the data or
    // (word 0 = sampling record | 1, word 1 = root).
    alignas(8) uint8_t data_[16] = {};
  };

  void DestroyCordSlow();
  template <typename C>
  static cord_internal::CordRep* TakeTree(C&& src);
  void AddBuffer(CordBuffer buffer, bool append);
  template <typename C>
  void AppendImpl(C&& src);
  template <typename C>
  void PrependImpl(C&& src);
  void CopyToArraySlowPath(char* dst) const;
  std::string_view FlattenSlowPath();
  CordBuffer GetAppendBufferSlowPath(size_t block_size, size_t capacity, size_t min_capacity);
  bool GetFlatAux(std::string_view* fragment) const;
  static bool GetFlatAux(cord_internal::CordRep* rep, std::string_view* fragment);

  InlineRep contents_;

 public:
  // Hashes as a string of the same bytes does, so that tables keyed by
  // strings and cords agree.
  template <typename H>
  friend H KeelHashValue(H state, const Cord& cord) {
    if (std::optional<std::string_view> flat = cord.TryFlat()) {
      return HashBytes(std::move(state), *flat);
    }
    const std::string copy(cord);
    return HashBytes(std::move(state), copy);
  }
  template <typename H>
  static H HashBytes(H state, std::string_view bytes) {
    return H::combine(
        H::combine_contiguous(std::move(state),
                              reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()),
        bytes.size());
  }

  // Equality, specialised to stop at the first differing size.
  friend bool operator==(const Cord& a, const Cord& b);
  friend bool operator==(const Cord& a, std::string_view b);
};

static_assert(sizeof(Cord) == 16);

bool operator==(const Cord& a, const Cord& b);
bool operator==(const Cord& a, std::string_view b);
inline bool operator!=(const Cord& a, const Cord& b) { return !(a == b); }
inline bool operator!=(const Cord& a, std::string_view b) { return !(a == b); }
inline bool operator<(const Cord& a, const Cord& b) { return a.Compare(b) < 0; }
inline bool operator>(const Cord& a, const Cord& b) { return a.Compare(b) > 0; }
inline bool operator<=(const Cord& a, const Cord& b) { return a.Compare(b) <= 0; }
inline bool operator>=(const Cord& a, const Cord& b) { return a.Compare(b) >= 0; }
inline bool operator<(const Cord& a, std::string_view b) { return a.Compare(b) < 0; }
inline bool operator>(const Cord& a, std::string_view b) { return a.Compare(b) > 0; }
inline bool operator<=(const Cord& a, std::string_view b) { return a.Compare(b) <= 0; }
inline bool operator>=(const Cord& a, std::string_view b) { return a.Compare(b) >= 0; }

std::ostream& operator<<(std::ostream& out, const Cord& cord);

// A cord over bytes owned elsewhere. `releaser` (callable with no argument
// or with the string_view) is called once the cord no longer needs them,
// at once when `data` is empty.
template <typename Releaser>
Cord MakeCordFromExternal(std::string_view data, Releaser&& releaser) {
  Cord cord;
  if (data.empty()) {
    using R = std::decay_t<Releaser>;
    R r(std::forward<Releaser>(releaser));
    if constexpr (std::is_invocable_v<R&, std::string_view>) {
      r(data);
    } else {
      r();
    }
  } else {
    cord.contents_.EmplaceTree(
        cord_internal::NewExternalRep(data, std::forward<Releaser>(releaser)));
  }
  return cord;
}

// Replace / extend `*dst` with the cord's bytes.
void CopyCordToString(const Cord& src, std::string* dst);
void AppendCordToString(const Cord& src, std::string* dst);

}  // namespace keel

#endif  // KEEL_CORD_CORD_H_

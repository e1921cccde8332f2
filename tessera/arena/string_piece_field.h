// StringPieceField: a string-view field with an owned buffer. The view
// normally points into the buffer; a parser may also point it straight into
// aliased input. The buffer lives on the field's arena (never freed one by
// one) or on the heap. Not thread-safe.
#ifndef TESSERA_ARENA_STRING_PIECE_FIELD_H_
#define TESSERA_ARENA_STRING_PIECE_FIELD_H_

#include <cstddef>
#include <string_view>
#include <utility>

namespace keel {
class Cord;
}  // namespace keel

namespace tessera {

class Arena;

namespace internal {

class StringPieceField {
 public:
  StringPieceField() = default;
  explicit StringPieceField(Arena* arena) : arena_(arena) {}
  StringPieceField(const StringPieceField&) = delete;
  StringPieceField& operator=(const StringPieceField&) = delete;
  ~StringPieceField();

  // Never a null view: writers copy it with memcpy, which must not see null.
  std::string_view Get() const { return {size_ == 0 ? "" : data_, size_}; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  Arena* arena() const { return arena_; }
  size_t capacity() const { return capacity_; }

  // Copies the bytes into the owned buffer (grown when too small) and points
  // the view at them.
  void Set(std::string_view value);
  void Set(const keel::Cord& value);
  // Empties the view; the buffer stays.
  void Clear() { size_ = 0; }
  // Empties the view and frees an owned heap buffer (an arena's stays).
  void ClearAndFreeBuffer();
  // Points the view at bytes that outlive the field (aliased input).
  void SetAliased(std::string_view value) {
    data_ = value.data();
    size_ = value.size();
  }
  // An owned buffer of at least n bytes, with the view set to its first n
  // bytes; the caller fills it.
  char* MutableBuffer(size_t n);

  size_t SpaceUsedExcludingSelfLong() const { return capacity_; }

  // Exchanges view and buffer with `other`, which must be on the same arena.
  void InternalSwap(StringPieceField* other) {
    std::swap(data_, other->data_);
    std::swap(size_, other->size_);
    std::swap(buffer_, other->buffer_);
    std::swap(capacity_, other->capacity_);
  }

 private:
  const char* data_ = nullptr;
  size_t size_ = 0;
  char* buffer_ = nullptr;
  size_t capacity_ = 0;
  Arena* arena_ = nullptr;
};
static_assert(sizeof(StringPieceField) == 40);

}  // namespace internal
}  // namespace tessera

#endif  // TESSERA_ARENA_STRING_PIECE_FIELD_H_

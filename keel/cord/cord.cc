/*
 * Implements a string that can keep up to 15 bytes inline and holds longer content in a
 * reference-counted tree of flats, substrings, external blocks and btree nodes. Edits either work
 * on the inline bytes or install a new root, and this code writes into a node directly only after
 * seeing a reference count of one, since other cords may share it. Ownership of the root is passed
 * by hand: SetTree releases nothing, so its callers release or hand over the old root themselves.
 * Comparing and streaming walk the chunk iterator, while Flatten first looks for one contiguous
 * fragment.
 */
#include "keel/cord/cord.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

namespace keel {

using cord_internal::CordRep;
using cord_internal::CordRepBtree;
using cord_internal::CordRepFlat;
using cord_internal::CordRepSubstring;
using cord_internal::kMaxBytesToCopy;
using cord_internal::kMaxFlatLength;

namespace {

constexpr char kCordFile[] = "third_party/keel/strings/cord";

// A new root holding `src` (more than 15 bytes): one flat when it fits,
// else a tree of full flats.
CordRep* NewTree(std::string_view src) {
  if (src.size() <= kMaxFlatLength) return cord_internal::NewFlatCopy(src);
  CordRepBtree* tree =
      CordRepBtree::Create(cord_internal::NewFlatCopy(src.substr(0, kMaxFlatLength)));
  return CordRepBtree::Append(tree, src.substr(kMaxFlatLength), 0);
}

// `line` is a literal chosen by the caller, so the reported number does not follow the code when
// it moves.
[[noreturn]] void SizeCheckFailed(int line, const char* what, size_t n, size_t size) {
  cord_internal::FatalError(kCordFile, line,
                            std::string("Check n <= size() failed: Requested ") + what + " size " +
                                std::to_string(n) + " exceeds Cord's size " + std::to_string(size));
}

// memcmp promises only the sign of its result, while Compare returns exactly -1, 0 or 1.
int Sign(int c) { return c < 0 ? -1 : c > 0 ? 1 : 0; }

}  // namespace

// ---------------------------------------------------------------------------
// InlineRep

Cord::InlineRep::InlineRep(const InlineRep& src) {
  if (src.is_tree()) {
    SetTree(CordRep::Ref(src.tree()));
  } else {
    std::memcpy(data_, src.data_, sizeof(data_));
  }
}

// Takes over the caller's reference to `rep` and does not release the root held before. A caller
// that still owns the old root must save it first, or use ReplaceTree. A null `rep` gives an empty
// inline cord.
void Cord::InlineRep::SetTree(CordRep* rep) {
  if (rep == nullptr) {
    ResetToEmpty();
    return;
  }
  // Word 0 is the sampling record or 1 for "not sampled"; cords here are
  // never sampled.
  const uint64_t not_sampled = 1;
  std::memcpy(data_, &not_sampled, sizeof(not_sampled));
  std::memcpy(data_ + 8, &rep, sizeof(rep));
}

// The old root is released last. If both roots are the same node, the new reference keeps it alive
// through the Unref.
void Cord::InlineRep::ReplaceTree(CordRep* rep) {
  CordRep* old = tree_or_null();
  SetTree(rep);
  CordRep::Unref(old);
}

// Precondition: src.size() is at most kMaxInline, the size of the temporary. A tree held before is
// forgotten, not released, so a caller that has one must save the root and release it afterwards.
void Cord::InlineRep::SetInline(std::string_view src) {
  // `src` may view these very bytes.
  char tmp[kMaxInline];
  std::memcpy(tmp, src.data(), src.size());
  ResetToEmpty();
  set_inline_size(src.size());
  std::memcpy(inline_data(), tmp, src.size());
}

// Precondition: the cord holds a tree. The root's reference goes to Create and the result becomes
// the new root, so nothing is released here.
CordRepBtree* Cord::InlineRep::ForceBtree() {
  CordRepBtree* btree = CordRepBtree::Create(tree());
  SetTree(btree);
  return btree;
}

// Fills spare room first, then adds flats for what is left. Only an unshared flat or btree root
// offers spare room; with a shared, substring or external root `appended` stays 0 and all of `src`
// goes through the btree append.
void Cord::InlineRep::AppendArray(std::string_view src) {
  if (src.empty()) return;
  size_t appended = 0;
  CordRep* rep = tree_or_null();
  if (rep == nullptr) {
    const size_t inline_length = inline_size();
    // With 10 bytes inline, 5 more still fit. 8 more do not, and then a flat for 18 bytes is
    // requested.
    if (src.size() <= kMaxInline - inline_length) {
      std::memcpy(inline_data() + inline_length, src.data(), src.size());
      set_inline_size(inline_length + src.size());
      return;
    }
    CordRepFlat* flat = CordRepFlat::New(inline_length + src.size());
    // The flat may hold less than was asked for, so only what fits is copied here and the rest is
    // appended below.
    appended = std::min(src.size(), flat->Capacity() - inline_length);
    std::memcpy(flat->Data(), inline_data(), inline_length);
    std::memcpy(flat->Data() + inline_length, src.data(), appended);
    flat->length = inline_length + appended;
    rep = flat;
  } else if (rep->refcount_is_one()) {
    if (rep->IsBtree()) {
      std::span<char> region = rep->btree()->GetAppendBuffer(src.size());
      if (!region.empty()) std::memcpy(region.data(), src.data(), region.size());
      appended = region.size();
    } else if (rep->IsFlat()) {
      appended = std::min(src.size(), rep->flat()->Capacity() - rep->length);
      std::memcpy(rep->flat()->Data() + rep->length, src.data(), appended);
      rep->length += appended;
    }
  }
  src.remove_prefix(appended);
  if (!src.empty()) {
    // New flats get room for a tenth of the cord's length, so that a cord
    // grown by many small appends needs few allocations.
    const size_t min_growth = std::max(rep->length / 10, src.size());
    // With 1000 bytes in the cord and 20 left to add, min_growth is 100 and the extra room asked
    // for is 80. With 300 left to add, the extra is 0.
    rep = CordRepBtree::Append(CordRepBtree::Create(rep), src, min_growth - src.size());
  }
  // `rep` is the old root or a tree that has taken over its reference, so there is nothing to
  // release.
  SetTree(rep);
}

namespace {

// Joins `rep` to the tree `tree` at the back or the front.
CordRepBtree* AddToTree(CordRepBtree* tree, CordRep* rep, bool append) {
  return append ? CordRepBtree::Append(tree, rep) : CordRepBtree::Prepend(tree, rep);
}

}  // namespace

// Takes over `rep`. An empty cord adopts it as its root; otherwise the present content and `rep`
// are joined under a btree.
void Cord::InlineRep::AddTree(CordRep* rep, bool append) {
  if (!is_tree()) {
    if (inline_size() == 0) {
      SetTree(rep);
      return;
    }
    // The inline bytes become one exactly sized flat.
    CordRepBtree* tree = CordRepBtree::Create(
        cord_internal::NewFlatCopy(std::string_view(inline_data(), inline_size())));
    SetTree(AddToTree(tree, rep, append));
    return;
  }
  SetTree(AddToTree(ForceBtree(), rep, append));
}

void Cord::InlineRep::PrependArray(std::string_view src) {
  if (src.empty()) return;
  if (!is_tree()) {
    const size_t inline_length = inline_size();
    if (src.size() <= kMaxInline - inline_length) {
      // `src` may view this cord's own inline bytes, so it is saved before the move overwrites
      // them.
      char tmp[kMaxInline];
      std::memcpy(tmp, src.data(), src.size());
      // To put 4 bytes before 6, bytes 0 to 5 first move to 4 to 9, then the new ones land at 0 to
      // 3.
      std::memmove(inline_data() + src.size(), inline_data(), inline_length);
      std::memcpy(inline_data(), tmp, src.size());
      set_inline_size(inline_length + src.size());
      return;
    }
    PrependTree(NewTree(src));
    return;
  }
  SetTree(CordRepBtree::Prepend(ForceBtree(), src));
}

// ---------------------------------------------------------------------------
// Construction and assignment

Cord::Cord(std::string_view src) {
  if (src.size() <= InlineRep::kMaxInline) {
    contents_.SetInline(src);
  } else {
    contents_.SetTree(NewTree(src));
  }
}

Cord& Cord::operator=(const Cord& src) {
  if (this == &src) return *this;
  if (src.contents_.is_tree()) {
    contents_.ReplaceTree(CordRep::Ref(src.contents_.tree()));
  } else {
    // CopyInlineFrom overwrites the root pointer, so it is saved here and released after the copy.
    CordRep* old = contents_.tree_or_null();
    contents_.CopyInlineFrom(src.contents_);
    CordRep::Unref(old);
  }
  return *this;
}

Cord& Cord::operator=(Cord&& src) noexcept {
  if (this != &src) {
    // After the swap the temporary holds this cord's old content and releases it at the end of the
    // block.
    Cord tmp(std::move(src));
    swap(tmp);
  }
  return *this;
}

// `src` may view this cord's own bytes, so on each path the old tree is released only after the
// new content has been built.
Cord& Cord::operator=(std::string_view src) {
  CordRep* tree = contents_.tree_or_null();
  if (src.size() <= InlineRep::kMaxInline) {
    contents_.SetInline(src);
    CordRep::Unref(tree);
    return *this;
  }
  // A shared flat must not be overwritten, because the other cords holding it would change too.
  if (tree != nullptr && tree->IsFlat() && tree->refcount_is_one() &&
      tree->flat()->Capacity() >= src.size()) {
    // Reuse the private flat; `src` may point into it.
    std::memmove(tree->flat()->Data(), src.data(), src.size());
    tree->length = src.size();
    return *this;
  }
  contents_.SetTree(NewTree(src));
  CordRep::Unref(tree);
  return *this;
}

// Precondition: the cord holds a tree; an inline cord has no root to release.
void Cord::DestroyCordSlow() { CordRep::Unref(contents_.tree()); }

void Cord::Clear() {
  CordRep* tree = contents_.tree_or_null();
  // Reset first, so that the cord no longer points at the tree while it is being released.
  contents_.ResetToEmpty();
  CordRep::Unref(tree);
}

// ---------------------------------------------------------------------------
// Append and prepend

// The root of the tree cord `src`: taken over from an rvalue, which is left
// empty, or shared with a new reference.
template <typename C>
CordRep* Cord::TakeTree(C&& src) {
  // For an lvalue argument C is deduced as a reference, so C&& is an lvalue reference and the
  // sharing branch is compiled.
  if constexpr (std::is_rvalue_reference_v<C&&>) {
    CordRep* rep = src.contents_.tree();
    src.contents_.ResetToEmpty();
    return rep;
  } else {
    return CordRep::Ref(src.contents_.tree());
  }
}

// Chooses between copying bytes and linking the tree. An empty cord adopts the source's root or
// copies its inline bytes; otherwise sources of up to kMaxBytesToCopy bytes are copied and larger
// ones are joined as a tree. An rvalue source is emptied only where TakeTree takes its root, so do
// not count on it being empty after the copying paths.
template <typename C>
void Cord::AppendImpl(C&& src) {
  if (src.empty()) return;
  // For a tree cord the copy holds its own reference, which keeps the chunks alive and stops
  // AppendArray from writing into the shared root while they are read.
  if (&src == this) {
    // Appending a cord to itself: append a copy.
    Append(Cord(*this));
    return;
  }
  if (empty()) {
    if (src.contents_.is_tree()) {
      contents_.SetTree(TakeTree(std::forward<C>(src)));
    } else {
      contents_.CopyInlineFrom(src.contents_);
    }
    return;
  }
  const size_t src_size = src.contents_.size();
  if (src_size <= kMaxBytesToCopy) {
    // Small sources are copied, to keep trees from fragmenting.
    CordRep* src_tree = src.contents_.tree_or_null();
    if (src_tree == nullptr) {
      contents_.AppendArray(std::string_view(src.contents_.inline_data(), src_size));
      return;
    }
    std::string_view flat;
    if (GetFlatAux(src_tree, &flat)) {
      contents_.AppendArray(flat);
      return;
    }
    for (std::string_view chunk : src.Chunks()) contents_.AppendArray(chunk);
    return;
  }
  // TakeTree needs a root, so this line relies on kMaxBytesToCopy being no smaller than
  // kMaxInline: an inline source must have returned above.
  contents_.AppendTree(TakeTree(std::forward<C>(src)));
}

void Cord::Append(const Cord& src) { AppendImpl(src); }
void Cord::Append(Cord&& src) { AppendImpl(std::move(src)); }

// Unlike AppendArray, this neither fills spare room in the cord's last flat nor asks for extra
// room: bytes that do not fit inline get a flat of their own.
void Cord::AppendPrecise(std::string_view src) {
  if (src.empty()) return;
  if (!contents_.is_tree() && src.size() <= InlineRep::kMaxInline - contents_.inline_size()) {
    contents_.AppendArray(src);
    return;
  }
  if (src.size() > kMaxFlatLength) {
    // More than one flat holds: appended the ordinary way rather than cut.
    contents_.AppendArray(src);
    return;
  }
  contents_.AppendTree(cord_internal::NewFlatCopy(src));
}

void Cord::AddBuffer(CordBuffer buffer, bool append) {
  if (buffer.length() == 0) return;
  std::string_view short_value;
  // A null result means that the bytes are in `short_value`. The buffer is taken by value and
  // lives until this function returns, so the view may point into it.
  if (CordRep* rep = buffer.ConsumeValue(short_value)) {
    contents_.AddTree(rep, append);
  } else if (append) {
    contents_.AppendArray(short_value);
  } else {
    contents_.PrependArray(short_value);
  }
}

void Cord::Append(CordBuffer buffer) { AddBuffer(std::move(buffer), true); }
void Cord::Prepend(CordBuffer buffer) { AddBuffer(std::move(buffer), false); }

template <typename C>
void Cord::PrependImpl(C&& src) {
  if (src.empty()) return;
  if (&src == this) {
    Prepend(Cord(*this));
    return;
  }
  // Only inline sources are copied. A tree source is linked whatever its size, so there is no
  // kMaxBytesToCopy test here as there is when appending.
  if (!src.contents_.is_tree()) {
    contents_.PrependArray(std::string_view(src.contents_.inline_data(), src.size()));
    return;
  }
  CordRep* rep = TakeTree(std::forward<C>(src));
  if (empty()) {
    contents_.SetTree(rep);
  } else {
    contents_.PrependTree(rep);
  }
}

void Cord::Prepend(const Cord& src) { PrependImpl(src); }
void Cord::Prepend(Cord&& src) { PrependImpl(std::move(src)); }
void Cord::Prepend(std::string_view src) { contents_.PrependArray(src); }

// ---------------------------------------------------------------------------
// Removing and copying out

void Cord::RemovePrefix(size_t n) {
  const size_t size = contents_.size();
  // Asking for more than the cord holds is fatal, not clamped; this also keeps size - n below from
  // wrapping.
  if (n > size) SizeCheckFailed(732, "prefix", n, size);
  if (n == 0) return;
  CordRep* tree = contents_.tree_or_null();
  if (tree == nullptr) {
    char* data = contents_.inline_data();
    // Removing 2 bytes from "abcde" moves "cde" to the front and zeroes the 2 bytes after it, so
    // no stale characters stay behind the new end.
    std::memmove(data, data + n, size - n);
    std::memset(data + size - n, 0, n);
    contents_.set_inline_size(size - n);
    return;
  }
  // Removing everything leaves an empty inline cord rather than a tree of length 0.
  if (n == size) {
    Clear();
    return;
  }
  if (tree->IsBtree()) {
    // SubTree does not use up the root's reference, so the old tree is released after the swap.
    // Substring in the other branch takes that reference over, so no Unref follows it.
    CordRep* rest = tree->btree()->SubTree(n, size - n);
    contents_.SetTree(rest);
    CordRep::Unref(tree);
  } else {
    contents_.SetTree(CordRepSubstring::Substring(tree, n, size - n));
  }
}

void Cord::RemoveSuffix(size_t n) {
  const size_t size = contents_.size();
  if (n > size) SizeCheckFailed(753, "suffix", n, size);
  if (n == 0) return;
  CordRep* tree = contents_.tree_or_null();
  if (tree == nullptr) {
    std::memset(contents_.inline_data() + size - n, 0, n);
    contents_.set_inline_size(size - n);
    return;
  }
  if (n >= tree->length) {
    Clear();
    return;
  }
  if (tree->IsBtree()) {
    // The btree function takes over the root's reference and returns the new root, so there is no
    // Unref here.
    contents_.SetTree(CordRepBtree::RemoveSuffix(tree->btree(), n));
  } else if (!tree->IsExternal() && tree->refcount_is_one()) {
    tree->length -= n;
  } else {
    contents_.SetTree(CordRepSubstring::Substring(tree, 0, tree->length - n));
  }
}

Cord Cord::Subcord(size_t pos, size_t new_size) const {
  Cord sub;
  const size_t length = size();
  // `pos` is clamped first, so that length - pos cannot wrap. On a 10-byte cord, Subcord(8, 5)
  // gives the last 2 bytes and Subcord(12, 5) gives an empty cord.
  if (pos > length) pos = length;
  if (new_size > length - pos) new_size = length - pos;
  if (new_size == 0) return sub;
  CordRep* tree = contents_.tree_or_null();
  if (tree == nullptr) {
    sub.contents_.SetInline(std::string_view(contents_.inline_data() + pos, new_size));
    return sub;
  }
  if (new_size <= InlineRep::kMaxInline) {
    // Short results are copied out.
    char* dst = sub.contents_.inline_data();
    ChunkIterator it = chunk_begin();
    // new_size is not 0 here, so `pos` lies below the length and the iterator still has bytes to
    // give.
    it.AdvanceBytes(pos);
    size_t left = new_size;
    while (left > 0) {
      const size_t n = std::min(left, it->size());
      std::memcpy(dst, it->data(), n);
      dst += n;
      left -= n;
      it.AdvanceBytes(n);
    }
    sub.contents_.set_inline_size(new_size);
    return sub;
  }
  if (tree->IsBtree()) {
    sub.contents_.SetTree(tree->btree()->SubTree(pos, new_size));
  } else {
    // This cord keeps its root, so Substring is given a reference of its own to take over.
    sub.contents_.SetTree(CordRepSubstring::Substring(CordRep::Ref(tree), pos, new_size));
  }
  return sub;
}

// Returns true and sets `fragment` when the bytes under `rep` lie in one contiguous block. The
// view borrows the node's memory, so it is good only while the node lives and is not changed.
bool Cord::GetFlatAux(CordRep* rep, std::string_view* fragment) {
  if (rep->length == 0) {
    *fragment = std::string_view();
    return true;
  }
  if (rep->IsFlat() || rep->IsExternal() || rep->IsSubstring()) {
    *fragment = cord_internal::EdgeData(rep);
    return true;
  }
  if (rep->IsBtree()) return rep->btree()->IsFlat(fragment);
  return false;
}

bool Cord::GetFlatAux(std::string_view* fragment) const {
  if (!contents_.is_tree()) {
    *fragment = std::string_view(contents_.inline_data(), contents_.inline_size());
    return true;
  }
  return GetFlatAux(contents_.tree(), fragment);
}

std::optional<std::string_view> Cord::TryFlat() const {
  std::string_view fragment;
  if (GetFlatAux(&fragment)) return fragment;
  return std::nullopt;
}

// The view points into the cord's own storage and must not be used after the cord is changed or
// destroyed. Once the slow path has run, later calls find a single data node and return at once.
std::string_view Cord::Flatten() {
  std::string_view fragment;
  if (GetFlatAux(&fragment)) return fragment;
  return FlattenSlowPath();
}

std::string_view Cord::FlattenSlowPath() {
  const size_t total = size();
  CordRep* rep;
  char* buffer;
  if (total <= kMaxFlatLength) {
    CordRepFlat* flat = CordRepFlat::New(total);
    flat->length = total;
    buffer = flat->Data();
    CopyToArraySlowPath(buffer);
    rep = flat;
  } else {
    // Content too long for one flat goes into a heap array owned by an external node, whose
    // releaser deletes it.
    buffer = new char[total];
    CopyToArraySlowPath(buffer);
    rep = cord_internal::NewExternalRep(std::string_view(buffer, total),
                                        [](std::string_view data) { delete[] data.data(); });
  }
  // The old tree can go only now, because the copy above read from it.
  contents_.ReplaceTree(rep);
  return std::string_view(buffer, total);
}

// Precondition: the cord holds a tree and `dst` has room for size() bytes. No terminating null is
// written.
void Cord::CopyToArraySlowPath(char* dst) const {
  std::string_view fragment;
  if (GetFlatAux(contents_.tree(), &fragment)) {
    std::memcpy(dst, fragment.data(), fragment.size());
    return;
  }
  for (std::string_view chunk : Chunks()) {
    std::memcpy(dst, chunk.data(), chunk.size());
    dst += chunk.size();
  }
}

Cord::operator std::string() const {
  std::string s;
  CopyCordToString(*this, &s);
  return s;
}

void CopyCordToString(const Cord& src, std::string* dst) {
  if (!src.contents_.is_tree()) {
    dst->assign(src.contents_.inline_data(), src.contents_.inline_size());
    return;
  }
  dst->resize(src.size());
  src.CopyToArraySlowPath(dst->data());
}

void AppendCordToString(const Cord& src, std::string* dst) {
  const size_t old = dst->size();
  if (!src.contents_.is_tree()) {
    dst->append(src.contents_.inline_data(), src.contents_.inline_size());
    return;
  }
  dst->resize(old + src.size());
  // data() is read after the resize, which may have moved the string's buffer.
  src.CopyToArraySlowPath(dst->data() + old);
}

// Precondition: i < size().
char Cord::operator[](size_t i) const {
  CordRep* rep = contents_.tree_or_null();
  if (rep == nullptr) return contents_.inline_data()[i];
  if (rep->IsBtree()) return rep->btree()->GetCharacter(i);
  return cord_internal::EdgeData(rep)[i];
}

// An inline cord counts as sizeof(Cord) alone, since its bytes lie inside the object.
size_t Cord::EstimatedMemoryUsage() const {
  size_t total = sizeof(Cord);
  if (CordRep* rep = contents_.tree_or_null()) total += cord_internal::GetEstimatedMemoryUsage(rep);
  return total;
}

// ---------------------------------------------------------------------------
// Append buffers

CordBuffer Cord::GetAppendBuffer(size_t capacity, size_t min_capacity) {
  if (empty()) return CordBuffer::CreateWithDefaultLimit(capacity);
  return GetAppendBufferSlowPath(0, capacity, min_capacity);
}

CordBuffer Cord::GetCustomAppendBuffer(size_t block_size, size_t capacity, size_t min_capacity) {
  if (empty()) return CordBuffer::CreateWithCustomLimit(block_size, capacity);
  return GetAppendBufferSlowPath(block_size, capacity, min_capacity);
}

// Where it can, this moves content out of the cord into the returned buffer, so the caller must
// append the buffer again to keep those bytes. A flat extracted from a btree, or an unshared flat
// root with at least min_capacity bytes free, is handed over as it is. Inline bytes are copied
// into a new buffer. If a tree offers no such flat, it stays in place and the buffer is new.
CordBuffer Cord::GetAppendBufferSlowPath(size_t block_size, size_t capacity, size_t min_capacity) {
  // A block_size of 0 stands for the default limit, which is what GetAppendBuffer passes.
  auto make = [block_size](size_t cap) {
    return block_size != 0 ? CordBuffer::CreateWithCustomLimit(block_size, cap)
                           : CordBuffer::CreateWithDefaultLimit(cap);
  };
  CordRep* tree = contents_.tree_or_null();
  if (tree != nullptr) {
    if (tree->IsBtree()) {
      CordRepBtree::ExtractResult result =
          CordRepBtree::ExtractAppendBuffer(tree->btree(), min_capacity);
      if (result.extracted != nullptr) {
        contents_.SetTree(result.tree);
        return CordBuffer(result.extracted->flat());
      }
    } else if (tree->IsFlat() && tree->refcount_is_one() &&
               tree->flat()->Capacity() - tree->length >= min_capacity) {
      // The buffer takes over the flat's reference, so the cord forgets its root without an Unref.
      contents_.ResetToEmpty();
      return CordBuffer(tree->flat());
    }
    return make(capacity);
  }
  const size_t size = contents_.inline_size();
  // The sum stops at the largest size_t instead of wrapping to a small number, which would request
  // too little room.
  const size_t wanted = capacity > std::numeric_limits<size_t>::max() - size
                            ? std::numeric_limits<size_t>::max()
                            : capacity + size;
  CordBuffer buffer = make(wanted);
  std::memcpy(buffer.data(), contents_.inline_data(), size);
  buffer.SetLength(size);
  contents_.ResetToEmpty();
  return buffer;
}

// ---------------------------------------------------------------------------
// Comparison

int Cord::Compare(std::string_view rhs) const {
  const size_t lhs_size = size();
  size_t pos = 0;
  for (std::string_view chunk : Chunks()) {
    // `rhs` is used up, so the rest of this cord can only decide the result through the sizes.
    if (pos == rhs.size()) break;
    const size_t n = std::min(chunk.size(), rhs.size() - pos);
    if (int c = std::memcmp(chunk.data(), rhs.data() + pos, n)) return Sign(c);
    pos += n;
  }
  // All bytes up to the shorter length are equal here, so the shorter string sorts first: "abc"
  // against "abcd" gives -1.
  return lhs_size < rhs.size() ? -1 : lhs_size > rhs.size() ? 1 : 0;
}

// Chunk borders of the two cords need not match, so each step compares as much as both current
// pieces hold. With "abc", "de" against "abcde", 3 bytes are compared, then the left side moves on
// to "de" while the right side still has "de" left.
int Cord::Compare(const Cord& rhs) const {
  ChunkIterator l = chunk_begin();
  ChunkIterator r = rhs.chunk_begin();
  const ChunkIterator end = rhs.chunk_end();
  std::string_view lc = l != end ? *l : std::string_view();
  std::string_view rc = r != end ? *r : std::string_view();
  while (!lc.empty() && !rc.empty()) {
    const size_t n = std::min(lc.size(), rc.size());
    if (int c = std::memcmp(lc.data(), rc.data(), n)) return Sign(c);
    lc.remove_prefix(n);
    rc.remove_prefix(n);
    // A side that has run out keeps its empty view, and that ends the loop.
    if (lc.empty() && ++l != end) lc = *l;
    if (rc.empty() && ++r != end) rc = *r;
  }
  const size_t a = size(), b = rhs.size();
  return a < b ? -1 : a > b ? 1 : 0;
}

bool operator==(const Cord& a, const Cord& b) {
  if (a.size() != b.size()) return false;
  // Two cords sharing one root hold the same bytes, so no comparison is needed.
  if (a.contents_.is_tree() && b.contents_.is_tree() && a.contents_.tree() == b.contents_.tree()) {
    return true;
  }
  return a.Compare(b) == 0;
}

bool operator==(const Cord& a, std::string_view b) {
  return a.size() == b.size() && a.Compare(b) == 0;
}

bool Cord::StartsWith(std::string_view rhs) const {
  return rhs.size() <= size() && Subcord(0, rhs.size()) == rhs;
}

bool Cord::StartsWith(const Cord& rhs) const {
  return rhs.size() <= size() && Subcord(0, rhs.size()) == rhs;
}

bool Cord::EndsWith(std::string_view rhs) const {
  // The size test must come first: it keeps size() - rhs.size() from wrapping.
  return rhs.size() <= size() && Subcord(size() - rhs.size(), rhs.size()) == rhs;
}

bool Cord::EndsWith(const Cord& rhs) const {
  return rhs.size() <= size() && Subcord(size() - rhs.size(), rhs.size()) == rhs;
}

std::ostream& operator<<(std::ostream& out, const Cord& cord) {
  for (std::string_view chunk : cord.Chunks())
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  return out;
}

// ---------------------------------------------------------------------------
// Iteration

Cord::ChunkIterator::ChunkIterator(const Cord* cord) {
  if (CordRep* tree = cord->contents_.tree_or_null()) {
    bytes_remaining_ = tree->length;
    InitTree(tree);
  } else {
    bytes_remaining_ = cord->contents_.inline_size();
    current_chunk_ = std::string_view(cord->contents_.inline_data(), bytes_remaining_);
  }
}

// A btree is read through btree_reader_. A single data node is one chunk and is kept in
// current_leaf_, so that AdvanceAndReadBytes can share it later.
void Cord::ChunkIterator::InitTree(CordRep* tree) {
  if (tree->IsBtree()) {
    current_chunk_ = btree_reader_.Init(tree->btree());
  } else {
    current_leaf_ = tree;
    current_chunk_ = cord_internal::EdgeData(tree);
  }
}

// bytes_remaining_ includes the current chunk. Inline and single-node cords have just one chunk,
// so they reach 0 here and only a btree goes on to the reader.
Cord::ChunkIterator& Cord::ChunkIterator::operator++() {
  bytes_remaining_ -= current_chunk_.size();
  if (bytes_remaining_ == 0) {
    current_chunk_ = std::string_view();
    return *this;
  }
  return AdvanceBtree();
}

Cord::ChunkIterator& Cord::ChunkIterator::AdvanceBtree() {
  current_chunk_ = btree_reader_.Next();
  return *this;
}

// Both fields shrink together, so that bytes_remaining_ still counts from the start of the current
// chunk.
void Cord::ChunkIterator::RemoveChunkPrefix(size_t n) {
  current_chunk_.remove_prefix(n);
  bytes_remaining_ -= n;
}

// Precondition: n is at most bytes_remaining_, since n is subtracted from it without a check.
void Cord::ChunkIterator::AdvanceBytes(size_t n) {
  if (n < current_chunk_.size()) {
    RemoveChunkPrefix(n);
    return;
  }
  if (n == current_chunk_.size()) {
    operator++();
    return;
  }
  AdvanceBytesBtree(n);
}

void Cord::ChunkIterator::AdvanceBytesBtree(size_t n) {
  // Only a tree cord has bytes past the current chunk.
  const size_t skip = n - current_chunk_.size();
  // With 4 bytes left in the chunk, 20 remaining and n = 10, `skip` is 6 and 10 bytes remain. When
  // nothing remains the reader is not asked again and the chunk becomes empty, as at the end.
  bytes_remaining_ -= n;
  current_chunk_ = bytes_remaining_ == 0 ? std::string_view() : btree_reader_.Skip(skip);
}

// Reads up to `n` bytes as a new cord and moves past them. Results that fit inline are copied,
// small reads inside one btree chunk become a fresh cord, and the others share the existing nodes.
Cord Cord::ChunkIterator::AdvanceAndReadBytes(size_t n) {
  Cord subcord;
  if (n > bytes_remaining_) n = bytes_remaining_;
  if (n == 0) return subcord;
  if (n <= InlineRep::kMaxInline) {
    char* dst = subcord.contents_.inline_data();
    size_t left = n;
    while (left > 0) {
      const size_t take = std::min(left, current_chunk_.size());
      std::memcpy(dst, current_chunk_.data(), take);
      dst += take;
      left -= take;
      AdvanceBytes(take);
    }
    subcord.contents_.set_inline_size(n);
    return subcord;
  }
  if (btree_reader_) {
    const size_t chunk_size = current_chunk_.size();
    if (n <= chunk_size && n <= kMaxBytesToCopy) {
      subcord = Cord(current_chunk_.substr(0, n));
      AdvanceBytes(n);
      return subcord;
    }
    CordRep* tree = nullptr;
    // Read moves the reader itself and returns the next current chunk, so only the byte count is
    // left to update; calling AdvanceBytes as well would skip twice.
    current_chunk_ = btree_reader_.Read(n, chunk_size, tree);
    bytes_remaining_ -= n;
    subcord.contents_.EmplaceTree(tree);
    return subcord;
  }
  // A single data node: share it whole, or take a substring of it.
  CordRep* leaf = current_leaf_;
  // The chunk may be partly consumed. After 20 bytes of a 100-byte leaf have been read, its start
  // lies 20 past the leaf's data, and that is the substring's offset.
  const size_t offset =
      static_cast<size_t>(current_chunk_.data() - cord_internal::EdgeData(leaf).data());
  if (offset == 0 && n == leaf->length) {
    subcord.contents_.EmplaceTree(CordRep::Ref(leaf));
  } else {
    subcord.contents_.EmplaceTree(CordRepSubstring::Substring(CordRep::Ref(leaf), offset, n));
  }
  AdvanceBytes(n);
  return subcord;
}

Cord Cord::AdvanceAndRead(CharIterator* it, size_t n_bytes) {
  return it->chunk_iterator_.AdvanceAndReadBytes(n_bytes);
}

void Cord::Advance(CharIterator* it, size_t n_bytes) {
  // Going past the end stops at the end; without the clamp the subtraction in AdvanceBytes would
  // wrap.
  if (n_bytes > it->chunk_iterator_.bytes_remaining_) {
    n_bytes = it->chunk_iterator_.bytes_remaining_;
  }
  if (n_bytes > 0) it->chunk_iterator_.AdvanceBytes(n_bytes);
}

}  // namespace keel

// Repeated-field references: a container pointer paired with the accessor
// object of its kind, for code that walks or edits a repeated field through
// reflection without knowing its storage.
//
//   RepeatedFieldRef<int32_t> ids =
//       reflection->GetRepeatedFieldRef<int32_t>(message, field);
//   for (int32_t id : ids) ...
//
// T is a numeric type (int32_t also serves enum fields), std::string (for
// every string storage) or a message type (Message for any). A reference
// stays valid as long as its message; it offers no synchronisation of its
// own. A T that does not match the field ends the process with the
// reference check's text.
#ifndef TESSERA_REFLECTION_REFLECTION_H_
#define TESSERA_REFLECTION_REFLECTION_H_

#include <iterator>
#include <memory>
#include <string>
#include <type_traits>

#include "tessera/reflection/message.h"
#include "tessera/reflection/reflection_internal.h"

namespace tessera {

namespace internal {

// Also true for Message itself, since is_base_of holds for a class and itself.
template <typename T>
inline constexpr bool kIsMessageRef = std::is_base_of_v<Message, T>;

// The element's value kind and its message type check.
template <typename T>
struct RefTypeTraits {
  // Turns the enum kind 8 into the int32 kind 1, so an enum T is checked the same way as int32_t;
  // other kinds pass through, such as 9 for std::string.
  static constexpr int kCppType = CppTypeFor<T>() == 8 ? 1 : CppTypeFor<T>();
};

}  // namespace internal

// Owns nothing: copies of a reference look at the same container. Only Reflection can make one,
// because the constructor is private.
template <typename T, typename Enable = void>
class RepeatedFieldRef {
 public:
  // The position it_ belongs to the accessor, which decides what the pointer means, so it is
  // copied, advanced, compared and destroyed only through accessor calls. The position-based
  // accessors store an index in it and free nothing.
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    iterator(const void* data, const internal::RepeatedFieldAccessor* accessor, bool begin)
        : data_(data),
          accessor_(accessor),
          it_(begin ? accessor->BeginIterator(data) : accessor->EndIterator(data)) {}
    iterator(const iterator& other)
        : data_(other.data_),
          accessor_(other.accessor_),
          it_(other.accessor_->CopyIterator(other.data_, other.it_)) {}
    iterator& operator=(const iterator& other) {
      // Without this check, self-assignment would delete the position and then copy from it. The
      // old position is deleted before data_ and accessor_ change, because it belongs to them.
      if (this != &other) {
        accessor_->DeleteIterator(data_, it_);
        data_ = other.data_;
        accessor_ = other.accessor_;
        it_ = accessor_->CopyIterator(data_, other.it_);
      }
      return *this;
    }
    ~iterator() { accessor_->DeleteIterator(data_, it_); }

    const T& operator*() const { return *Value(); }
    const T* operator->() const { return Value(); }
    iterator& operator++() {
      // The accessor may hand back a different pointer, so the result replaces it_ and the old
      // value is no longer used.
      it_ = accessor_->AdvanceIterator(data_, it_);
      return *this;
    }
    iterator operator++(int) {
      iterator old(*this);
      ++*this;
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) {
      // Uses only the left side's accessor and container, so both iterators must come from the
      // same field. With index positions, the begin iterators of two different fields would
      // compare equal.
      return a.accessor_->EqualsIterator(a.data_, a.it_, b.it_);
    }
    friend bool operator!=(const iterator& a, const iterator& b) { return !(a == b); }

   private:
    const T* Value() const {
      // Messages are returned in place and need no scratch. For other types the accessor may fill
      // scratch_, as it does for cords; the reference then points into this iterator and lasts
      // only until the next dereference or the iterator's end.
      if constexpr (internal::kIsMessageRef<T>) {
        return static_cast<const T*>(accessor_->GetIteratorValue(data_, it_, nullptr));
      } else {
        return static_cast<const T*>(accessor_->GetIteratorValue(data_, it_, &scratch_));
      }
    }
    const void* data_;
    const internal::RepeatedFieldAccessor* accessor_;
    void* it_;
    // Messages use a dummy int, as T may be the abstract Message, which can't be a member. Mutable
    // because dereferencing is const but may refill it.
    mutable std::remove_cv_t<std::conditional_t<internal::kIsMessageRef<T>, int, T>> scratch_{};
  };

  bool empty() const { return accessor_->IsEmpty(data_); }
  int size() const { return accessor_->Size(data_); }
  // By value for scalars and strings; a reference for messages.
  auto Get(int index) const {
    if constexpr (internal::kIsMessageRef<T>) {
      return std::cref(*static_cast<const T*>(accessor_->Get(data_, index, nullptr)));
    } else {
      // The accessor may return a pointer to this local, so the value is copied out before it goes
      // away.
      T scratch{};
      return T(*static_cast<const T*>(accessor_->Get(data_, index, &scratch)));
    }
  }
  iterator begin() const { return iterator(data_, accessor_, true); }
  iterator end() const { return iterator(data_, accessor_, false); }

 private:
  friend class Reflection;
  RepeatedFieldRef(const Message& message, const FieldDescriptor* field) {
    const Reflection* reflection = message.GetReflection();
    const Descriptor* message_type = nullptr;
    // A concrete message type passes its descriptor for comparison with the field's. T = Message
    // leaves it null, which asks for a message field without naming a type.
    if constexpr (internal::kIsMessageRef<T> && !std::is_same_v<T, Message>) {
      message_type = T::default_instance().GetDescriptor();
    }
    data_ = reflection->RepeatedFieldData(message, field, internal::RefTypeTraits<T>::kCppType,
                                          message_type);
    accessor_ = reflection->RepeatedFieldAccessor(field);
  }

  const void* data_;
  const internal::RepeatedFieldAccessor* accessor_;
};

// The edit methods are const because they change the container, not the reference.
template <typename T, typename Enable = void>
class MutableRepeatedFieldRef {
 public:
  bool empty() const { return accessor_->IsEmpty(data_); }
  int size() const { return accessor_->Size(data_); }
  auto Get(int index) const {
    if constexpr (internal::kIsMessageRef<T>) {
      return std::cref(*static_cast<const T*>(accessor_->Get(data_, index, nullptr)));
    } else {
      T scratch{};
      return T(*static_cast<const T*>(accessor_->Get(data_, index, &scratch)));
    }
  }
  // The value travels as an untyped pointer that the accessor casts back. That is why the
  // constructor matches T against the field, and why every string storage exchanges std::string.
  void Set(int index, const T& value) const { accessor_->Set(data_, index, &value); }
  void Add(const T& value) const { accessor_->Add(data_, &value); }
  void RemoveLast() const { accessor_->RemoveLast(data_); }
  void Reserve(int size) const { accessor_->Reserve(data_, size); }
  void SwapElements(int index1, int index2) const {
    accessor_->SwapElements(data_, index1, index2);
  }
  void Clear() const { accessor_->Clear(data_); }
  // Passes the other field's accessor along, so that string fields with different storage can
  // still be swapped.
  void Swap(const MutableRepeatedFieldRef& other) const {
    accessor_->Swap(data_, other.accessor_, other.data_);
  }
  template <typename Container>
  void MergeFrom(const Container& container) const {
    // Works with anything that can be iterated and whose elements convert to T, including a
    // RepeatedFieldRef.
    for (const auto& value : container) Add(value);
  }
  template <typename Container>
  void CopyFrom(const Container& container) const {
    // The container must not be a view of this same field, since it would be empty by the time it
    // is read.
    Clear();
    MergeFrom(container);
  }

 private:
  friend class Reflection;
  MutableRepeatedFieldRef(Message* message, const FieldDescriptor* field) {
    const Reflection* reflection = message->GetReflection();
    const Descriptor* message_type = nullptr;
    if constexpr (internal::kIsMessageRef<T> && !std::is_same_v<T, Message>) {
      message_type = T::default_instance().GetDescriptor();
    }
    data_ = reflection->RepeatedFieldData(message, field, internal::RefTypeTraits<T>::kCppType,
                                          message_type);
    accessor_ = reflection->RepeatedFieldAccessor(field);
  }

  void* data_;
  const internal::RepeatedFieldAccessor* accessor_;
};

// Defined here rather than with Reflection because the reference types must be complete; callers
// of these templates need this header.
template <typename T>
RepeatedFieldRef<T, void> Reflection::GetRepeatedFieldRef(const Message& message,
                                                          const FieldDescriptor* field) const {
  return RepeatedFieldRef<T, void>(message, field);
}

template <typename T>
MutableRepeatedFieldRef<T, void> Reflection::GetMutableRepeatedFieldRef(
    Message* message, const FieldDescriptor* field) const {
  return MutableRepeatedFieldRef<T, void>(message, field);
}

}  // namespace tessera

#endif  // TESSERA_REFLECTION_REFLECTION_H_

// keel::StatusOr<T>: either a value of T or a failed keel::Status.
//
// It never holds an OK status without a value: an OK status given to the
// constructor is reported at ERROR and replaced by an INTERNAL error. Reading
// the value of a failed StatusOr ends the process. One object has one writer;
// distinct objects may live on different threads.
#ifndef KEEL_STATUS_STATUSOR_H_
#define KEEL_STATUS_STATUSOR_H_

#include <initializer_list>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "keel/status/status.h"

namespace keel {

template <typename T>
class StatusOr;

namespace internal_statusor {

class Helper {
 public:
  // Replaces an OK status handed to a StatusOr by an INTERNAL error.
  static void HandleInvalidStatusCtorArg(Status* status);
  // Logs the failed status at FATAL and ends the process.
  [[noreturn]] static void Crash(const Status& status);
};

template <typename T>
struct IsStatusOr : std::false_type {};
template <typename T>
struct IsStatusOr<StatusOr<T>> : std::true_type {};

template <typename T, typename U>
inline constexpr bool kIsValueArg =
    !std::is_same_v<std::remove_cvref_t<U>, StatusOr<T>> &&
    !std::is_same_v<std::remove_cvref_t<U>, Status> &&
    !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t> &&
    !IsStatusOr<std::remove_cvref_t<U>>::value && std::is_constructible_v<T, U&&>;

}  // namespace internal_statusor

template <typename T>
class StatusOr {
  static_assert(!std::is_reference_v<T>, "StatusOr of a reference is not supported");
  static_assert(!std::is_same_v<std::remove_cv_t<T>, Status>, "StatusOr<Status> is not supported");

 public:
  using value_type = T;

  // An UNKNOWN error without a message.
  StatusOr() : status_(StatusCode::kUnknown, "") {}

  // From a failed status. An OK status becomes an INTERNAL error.
  StatusOr(const Status& status) : status_(status) { CheckNotOk(); }        // NOLINT
  StatusOr(Status&& status) : status_(std::move(status)) { CheckNotOk(); }  // NOLINT

  // From a value.
  template <typename U = T,
            std::enable_if_t<internal_statusor::kIsValueArg<T, U> && std::is_convertible_v<U&&, T>,
                             int> = 0>
  StatusOr(U&& value) : status_() {  // NOLINT
    Construct(std::forward<U>(value));
  }
  template <typename U = T,
            std::enable_if_t<internal_statusor::kIsValueArg<T, U> && !std::is_convertible_v<U&&, T>,
                             int> = 0>
  explicit StatusOr(U&& value) : status_() {
    Construct(std::forward<U>(value));
  }
  template <typename... Args>
  explicit StatusOr(std::in_place_t, Args&&... args) : status_() {
    Construct(std::forward<Args>(args)...);
  }

  StatusOr(const StatusOr& other) : status_(other.status_) {
    if (other.ok()) Construct(other.data_);
  }
  StatusOr(StatusOr&& other) noexcept(std::is_nothrow_move_constructible_v<T>)
      : status_(other.status_) {
    // The source keeps its status so that it still reads as it did.
    if (other.ok()) Construct(std::move(other.data_));
  }
  template <typename U,
            std::enable_if_t<!std::is_same_v<T, U> && std::is_constructible_v<T, const U&>,
                             int> = 0>
  StatusOr(const StatusOr<U>& other) : status_(other.status()) {  // NOLINT
    if (other.ok()) Construct(*other);
  }
  template <typename U,
            std::enable_if_t<!std::is_same_v<T, U> && std::is_constructible_v<T, U&&>, int> = 0>
  StatusOr(StatusOr<U>&& other) : status_(other.status()) {  // NOLINT
    if (other.ok()) Construct(std::move(*other));
  }

  StatusOr& operator=(const StatusOr& other) {
    if (this != &other) {
      if (other.ok()) {
        Assign(other.data_);
      } else {
        AssignStatus(other.status_);
      }
    }
    return *this;
  }
  StatusOr& operator=(StatusOr&& other) noexcept(
      std::is_nothrow_move_assignable_v<T>&& std::is_nothrow_move_constructible_v<T>) {
    if (this != &other) {
      if (other.ok()) {
        Assign(std::move(other.data_));
      } else {
        AssignStatus(other.status_);
      }
    }
    return *this;
  }
  template <typename U = T,
            std::enable_if_t<internal_statusor::kIsValueArg<T, U> && std::is_assignable_v<T&, U&&>,
                             int> = 0>
  StatusOr& operator=(U&& value) {
    Assign(std::forward<U>(value));
    return *this;
  }
  StatusOr& operator=(const Status& status) {
    AssignStatus(status);
    return *this;
  }
  StatusOr& operator=(Status&& status) {
    AssignStatus(std::move(status));
    return *this;
  }

  ~StatusOr() {
    if (ok()) data_.~T();
  }

  bool ok() const { return status_.ok(); }
  const Status& status() const& { return status_; }
  Status status() && {
    if (ok()) return OkStatus();
    return std::move(status_);
  }

  // The value; ends the process when the StatusOr holds an error.
  const T& value() const& {
    if (!ok()) internal_statusor::Helper::Crash(status_);
    return data_;
  }
  T& value() & {
    if (!ok()) internal_statusor::Helper::Crash(status_);
    return data_;
  }
  const T&& value() const&& {
    if (!ok()) internal_statusor::Helper::Crash(status_);
    return std::move(data_);
  }
  T&& value() && {
    if (!ok()) internal_statusor::Helper::Crash(status_);
    return std::move(data_);
  }

  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }

  template <typename U>
  T value_or(U&& default_value) const& {
    return ok() ? data_ : static_cast<T>(std::forward<U>(default_value));
  }
  template <typename U>
  T value_or(U&& default_value) && {
    return ok() ? std::move(data_) : static_cast<T>(std::forward<U>(default_value));
  }

  // Replaces the content by a value built from `args`.
  template <typename... Args>
  T& emplace(Args&&... args) {
    if (ok()) {
      data_.~T();
      ::new (static_cast<void*>(std::addressof(data_))) T(std::forward<Args>(args)...);
    } else {
      Construct(std::forward<Args>(args)...);
      status_ = OkStatus();
    }
    return data_;
  }

  void IgnoreError() const {}

 private:
  template <typename... Args>
  void Construct(Args&&... args) {
    ::new (static_cast<void*>(std::addressof(data_))) T(std::forward<Args>(args)...);
  }
  template <typename U>
  void Assign(U&& value) {
    if (ok()) {
      data_ = std::forward<U>(value);
    } else {
      Construct(std::forward<U>(value));
      status_ = OkStatus();
    }
  }
  template <typename S>
  void AssignStatus(S&& status) {
    if (ok()) data_.~T();
    status_ = std::forward<S>(status);
    CheckNotOk();
  }
  void CheckNotOk() {
    if (status_.ok()) internal_statusor::Helper::HandleInvalidStatusCtorArg(&status_);
  }

  Status status_;
  union {
    T data_;
  };
};

template <typename T>
bool operator==(const StatusOr<T>& a, const StatusOr<T>& b) {
  if (a.ok() && b.ok()) return *a == *b;
  return a.status() == b.status();
}

}  // namespace keel

#endif  // KEEL_STATUS_STATUSOR_H_

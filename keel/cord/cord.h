// keel::Cord: a byte string for large payloads.
//
// Interim form backed by one std::string; it is replaced by the chunked,
// reference-counted rope with the same public interface. A Cord value is not
// synchronised: one writer at a time.
#ifndef KEEL_CORD_CORD_H_
#define KEEL_CORD_CORD_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace keel {

class Cord {
 public:
  Cord() = default;
  explicit Cord(std::string_view src) : data_(src) {}
  Cord(const Cord&) = default;
  Cord(Cord&&) noexcept = default;
  Cord& operator=(const Cord&) = default;
  Cord& operator=(Cord&&) noexcept = default;
  Cord& operator=(std::string_view src) {
    data_.assign(src);
    return *this;
  }

  void Clear() { data_.clear(); }
  size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }

  void Append(std::string_view src) { data_.append(src); }
  void Append(const Cord& src) { data_.append(src.data_); }
  void Prepend(std::string_view src) { data_.insert(0, src); }

  explicit operator std::string() const { return data_; }
  std::string_view Flatten() { return data_; }

  friend bool operator==(const Cord& a, const Cord& b) { return a.data_ == b.data_; }
  friend bool operator==(const Cord& a, std::string_view b) { return a.data_ == b; }

  friend void CopyCordToString(const Cord& src, std::string* dst) { *dst = src.data_; }
  friend void AppendCordToString(const Cord& src, std::string* dst) { dst->append(src.data_); }

 private:
  std::string data_;
};

void CopyCordToString(const Cord& src, std::string* dst);
void AppendCordToString(const Cord& src, std::string* dst);

}  // namespace keel

#endif  // KEEL_CORD_CORD_H_

// An output stream that appends straight to a caller's std::string.
//
// Nothing is buffered: every character written reaches the string at once.
// The string must outlive the stream; one thread at a time.
#ifndef KEEL_STRINGS_OSTRINGSTREAM_H_
#define KEEL_STRINGS_OSTRINGSTREAM_H_

#include <ostream>
#include <streambuf>
#include <string>

namespace strings {

class OStringStream final : private std::basic_streambuf<char>, public std::ostream {
 public:
  // `target` may be null (the stream then has no target until set).
  explicit OStringStream(std::string* target)
      : std::basic_streambuf<char>(), std::ostream(this), target_(target) {}
  OStringStream(const OStringStream&) = delete;
  OStringStream& operator=(const OStringStream&) = delete;

  std::string* str() { return target_; }
  const std::string* str() const { return target_; }
  void str(std::string* target) { target_ = target; }

 private:
  using Buf = std::basic_streambuf<char>;
  Buf::int_type overflow(Buf::int_type c) override {
    if (!Buf::traits_type::eq_int_type(c, Buf::traits_type::eof())) {
      target_->push_back(static_cast<char>(c));
    }
    return 1;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    target_->append(s, static_cast<size_t>(n));
    return n;
  }

  std::string* target_;
};

}  // namespace strings

#endif  // KEEL_STRINGS_OSTRINGSTREAM_H_

#include "util/coding/coder.h"

#include <algorithm>
#include <memory>

#include "keel/log/check.h"

void Encoder::reset(void* buf, size_t n) {
  if (underlying_buffer_ != nullptr && underlying_buffer_ == orig_) {
    delete[] underlying_buffer_;
  }
  underlying_buffer_ = nullptr;
  orig_ = buf_ = static_cast<char*>(buf);
  limit_ = orig_ + n;
}

void Encoder::Ensure(size_t n) {
  if (avail() >= n) return;
  size_t used = length();
  size_t size = std::max<size_t>(2 * (used + n), 64);
  char* fresh = new char[size];
  if (used) std::memcpy(fresh, orig_, used);
  if (underlying_buffer_ != nullptr && underlying_buffer_ == orig_) {
    delete[] underlying_buffer_;
  }
  underlying_buffer_ = fresh;
  orig_ = fresh;
  buf_ = fresh + used;
  limit_ = fresh + size;
}

// Past the limit, bytes were already written outside the buffer: stop
// before anything else runs on corrupted memory. The check is the last
// chance to notice, since writers trust the caller's sizes.
Encoder::~Encoder() {
  // An owned buffer is freed only when it is still the one in use.
  CHECK(buf_ <= limit_);
  if (underlying_buffer_ != nullptr && underlying_buffer_ == orig_) {
    delete[] underlying_buffer_;
  }
}

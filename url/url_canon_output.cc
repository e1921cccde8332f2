#include "url/url_canon_output.h"

namespace url {

StdStringCanonOutput::StdStringCanonOutput(std::string* str) : str_(str) {
  length_ = static_cast<int32_t>(str_->size());
  capacity_ = length_;
  buffer_ = str_->empty() ? nullptr : str_->data();
}

void StdStringCanonOutput::Resize(int32_t new_capacity) {
  if (new_capacity < 0) new_capacity = 0;
  str_->resize(static_cast<size_t>(new_capacity));
  buffer_ = new_capacity == 0 ? nullptr : str_->data();
  capacity_ = new_capacity;
  if (length_ > capacity_) length_ = capacity_;
}

void StdStringCanonOutput::Finish() {
  str_->resize(static_cast<size_t>(length_));
  capacity_ = length_;
  buffer_ = length_ == 0 ? nullptr : str_->data();
}

}  // namespace url

// An output stream for tests of writers that fill chunks: it hands out
// chunks of `chunk_size` bytes, at most `max_chunks` of them, and then
// refuses. The bytes written are those of the chunks minus what was backed
// up.
#ifndef TESSERA_TEXT_CHUNKED_OUTPUT_FOR_TESTING_H_
#define TESSERA_TEXT_CHUNKED_OUTPUT_FOR_TESTING_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "tessera/io/zero_copy_stream.h"

namespace tessera::io_testing {

class ChunkedOutput : public io::ZeroCopyOutputStream {
 public:
  ChunkedOutput(int chunk_size, int max_chunks)
      : chunk_size_(chunk_size), max_chunks_(max_chunks) {}

  bool Next(void** data, int* size) override {
    if (chunks_given_ >= max_chunks_) return false;
    ++chunks_given_;
    const size_t old = bytes_.size();
    bytes_.resize(old + static_cast<size_t>(chunk_size_), '?');
    *data = &bytes_[old];
    *size = chunk_size_;
    return true;
  }
  void BackUp(int count) override {
    backed_up_ += count;
    bytes_.resize(bytes_.size() - static_cast<size_t>(count));
  }
  int64_t ByteCount() const override { return static_cast<int64_t>(bytes_.size()); }

  // Only meaningful once the writer is gone.
  const std::string& bytes() const { return bytes_; }
  int backed_up() const { return backed_up_; }

 private:
  const int chunk_size_;
  const int max_chunks_;
  int chunks_given_ = 0;
  int backed_up_ = 0;
  std::string bytes_;
};

}  // namespace tessera::io_testing

#endif  // TESSERA_TEXT_CHUNKED_OUTPUT_FOR_TESTING_H_

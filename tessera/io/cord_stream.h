// Zero-copy streams over keel::Cord. CordInputStream lends the cord's chunks
// in order without copying (and reads into cords by sharing chunks);
// CordOutputStream fills cord buffers and appends them to the cord it builds,
// honouring a size hint exactly. The input cord must outlive the stream and
// stay unchanged; one thread at a time.
#ifndef TESSERA_IO_CORD_STREAM_H_
#define TESSERA_IO_CORD_STREAM_H_

#include <cstddef>
#include <cstdint>

#include "keel/cord/cord.h"
#include "keel/cord/cord_buffer.h"
#include "tessera/io/zero_copy_stream.h"

namespace tessera {
namespace io {

class CordInputStream final : public ZeroCopyInputStream {
 public:
  explicit CordInputStream(const keel::Cord* cord);

  bool Next(const void** data, int* size) override;
  // Only bytes of the last chunk handed out can be backed up.
  void BackUp(int count) override;
  bool Skip(int count) override;
  int64_t ByteCount() const override { return static_cast<int64_t>(length_ - bytes_remaining_); }
  bool ReadCord(keel::Cord* cord, int count) override;
  bool IsBackedByStableMemory() const override { return true; }

 private:
  void LoadChunkData();
  // Moves to the next chunk, skipping `skip` further bytes; false at the end.
  bool NextChunk(size_t skip);

  keel::Cord::CharIterator it_;
  size_t length_;
  size_t bytes_remaining_;
  const char* data_ = nullptr;
  size_t size_ = 0;
  size_t available_ = 0;
};

class CordOutputStream final : public ZeroCopyOutputStream {
 public:
  // Appends to `cord`, first filling `buffer`. With a size hint the stream
  // hands out exactly up to that total, so that no back-up is needed.
  explicit CordOutputStream(size_t size_hint = 0);
  CordOutputStream(keel::Cord cord, size_t size_hint = 0);
  CordOutputStream(keel::Cord cord, keel::CordBuffer buffer, size_t size_hint = 0);

  bool Next(void** data, int* size) override;
  void BackUp(int count) override;
  int64_t ByteCount() const override {
    return static_cast<int64_t>(cord_.size() + buffer_.length());
  }
  // Appends the cord by reference (sharing its chunks).
  bool WriteCord(const keel::Cord& cord) override;

  // The output so far; the stream starts again empty and stays usable.
  keel::Cord Consume();

 private:
  enum class State { kEmpty, kFull, kPartial, kSteal };

  keel::Cord cord_;
  size_t size_hint_;
  State state_ = State::kEmpty;
  keel::CordBuffer buffer_;
};

}  // namespace io
}  // namespace tessera

#endif  // TESSERA_IO_CORD_STREAM_H_

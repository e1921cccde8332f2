/*
 * Reads a cord chunk by chunk and builds one buffer by buffer. On input, the iterator stays at the
 * start of the loaded chunk while available_ and bytes_remaining_ record what has been handed out;
 * moving on or reading a cord first brings the iterator up to date. On output, bytes lie in the
 * cord followed by the current buffer, and state_ tells Next whether to go on with that buffer,
 * append it and make another, or look for room at the cord's tail.
 */
#include "tessera/io/cord_stream.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

#include "keel/cord/cord.h"
#include "keel/cord/cord_buffer.h"
#include "keel/log/check.h"

namespace tessera {
namespace io {

CordInputStream::CordInputStream(const keel::Cord* cord)
    : it_(cord->char_begin()), length_(cord->size()), bytes_remaining_(length_) {
  LoadChunkData();
}

void CordInputStream::LoadChunkData() {
  if (bytes_remaining_ != 0) {
    // Only the rest of the chunk from the iterator on is loaded, so after a move into the middle
    // of a chunk size_ is that rest and BackUp cannot reach before it.
    const std::string_view chunk = keel::Cord::ChunkRemaining(it_);
    data_ = chunk.data();
    size_ = available_ = chunk.size();
  } else {
    size_ = available_ = 0;
  }
}

bool CordInputStream::NextChunk(size_t skip) {
  if (size_ == 0) return false;  // at the end
  // The bytes handed out of this chunk are not yet counted by the iterator.
  keel::Cord::Advance(&it_, size_ - available_ + skip);
  // Handed-out bytes were deducted when they left, so only the skipped ones count now. With 20 of
  // 30 bytes out and skip 25, the iterator moves 45 but the remainder drops by 25.
  bytes_remaining_ -= skip;
  LoadChunkData();
  return true;
}

bool CordInputStream::Next(const void** data, int* size) {
  if (bytes_remaining_ == 0) return false;
  if (available_ > 0 || NextChunk(0)) {
    // The size is returned as an int, so a larger chunk goes out over several calls.
    const size_t n = std::min<size_t>(available_, INT_MAX);
    *data = data_ + size_ - available_;
    *size = static_cast<int>(n);
    bytes_remaining_ -= n;
    available_ -= n;
    return true;
  }
  return false;
}

void CordInputStream::BackUp(int count) {
  // A negative count becomes a huge unsigned value and fails here too.
  CHECK(static_cast<size_t>(count) <= size_ - available_);
  available_ += static_cast<size_t>(count);
  bytes_remaining_ += static_cast<size_t>(count);
}

bool CordInputStream::Skip(int count) {
  if (count < 0) return false;
  const size_t n = static_cast<size_t>(count);
  // Within the chunk only the counters move; the iterator catches up later.
  if (n <= available_) {
    available_ -= n;
    bytes_remaining_ -= n;
    return true;
  }
  if (n <= bytes_remaining_) {
    // Skipping exactly to the end is success.
    NextChunk(n);
    return true;
  }
  // Too large a skip still consumes everything before it reports failure.
  NextChunk(bytes_remaining_);
  return false;
}

bool CordInputStream::ReadCord(keel::Cord* cord, int count) {
  if (count < 1) return true;
  // Catch the iterator up with what was handed out of the current chunk.
  keel::Cord::Advance(&it_, size_ - available_);
  // A request past the end appends what is left and returns false.
  const size_t n = std::min(static_cast<size_t>(count), bytes_remaining_);
  cord->Append(keel::Cord::AdvanceAndRead(&it_, n));
  bytes_remaining_ -= n;
  LoadChunkData();
  return n == static_cast<size_t>(count);
}

CordOutputStream::CordOutputStream(size_t size_hint) : size_hint_(size_hint) {}

CordOutputStream::CordOutputStream(keel::Cord cord, size_t size_hint)
    : cord_(std::move(cord)), size_hint_(size_hint), state_(State::kSteal) {}

CordOutputStream::CordOutputStream(keel::Cord cord, keel::CordBuffer buffer, size_t size_hint)
    : cord_(std::move(cord)),
      size_hint_(size_hint),
      state_(buffer.length() < buffer.capacity() ? State::kPartial : State::kFull),
      buffer_(std::move(buffer)) {}

bool CordOutputStream::Next(void** data, int* size) {
  const size_t cord_size = cord_.size() + buffer_.length();
  size_t desired;
  size_t max_size = SIZE_MAX;
  if (size_hint_ > cord_size) {
    // With hint 1000 and 900 bytes written, exactly 100 more are offered.
    desired = max_size = size_hint_ - cord_size;
  } else {
    // Without a hint, or past it, each request is as large as the output so far, so the total
    // roughly doubles.
    desired = std::max<size_t>(cord_size, 128);
  }
  switch (state_) {
    case State::kSteal:
      // Reuses a private trailing chunk of the cord when there is one.
      buffer_ = cord_.GetAppendBuffer(desired, 16);
      break;
    case State::kPartial:
      break;
    case State::kFull:
      cord_.Append(std::move(buffer_));
      [[fallthrough]];
    case State::kEmpty:
      buffer_ =
          desired < 16 ? keel::CordBuffer() : keel::CordBuffer::CreateWithDefaultLimit(desired);
      break;
  }
  std::span<char> span = buffer_.available();
  state_ = State::kFull;
  if (span.size() > max_size) {
    span = span.first(max_size);
    // Room beyond the hint stays in the buffer for a later Next.
    state_ = State::kPartial;
  }
  if (span.size() > static_cast<size_t>(INT_MAX)) span = span.first(INT_MAX);
  // The whole span counts as written at once; BackUp takes the unused part off again.
  buffer_.IncreaseLengthBy(span.size());
  *data = span.data();
  *size = static_cast<int>(span.size());
  return true;
}

void CordOutputStream::BackUp(int count) {
  if (count <= 0) return;
  // Only bytes of the last Next, which lie in the current buffer, come back.
  const size_t n = std::min(static_cast<size_t>(count), buffer_.length());
  buffer_.SetLength(buffer_.length() - n);
  state_ = State::kPartial;
}

bool CordOutputStream::WriteCord(const keel::Cord& cord) {
  // Pending bytes go in first to keep the output in order.
  if (buffer_.length() > 0) cord_.Append(std::move(buffer_));
  buffer_ = keel::CordBuffer();
  cord_.Append(cord);
  state_ = State::kSteal;
  return true;
}

keel::Cord CordOutputStream::Consume() {
  if (buffer_.length() > 0) {
    cord_.Append(std::move(buffer_));
    buffer_ = keel::CordBuffer();
  }
  state_ = State::kEmpty;
  // The size hint is kept and applies to the next cord as well.
  return std::exchange(cord_, keel::Cord());
}

}  // namespace io
}  // namespace tessera

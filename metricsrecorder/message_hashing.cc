#include "metricsrecorder/message_hashing.h"

#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

#include "keel/cord/cord.h"
#include "keel/hash/hash.h"
#include "tessera/io/coded_stream.h"
#include "tessera/io/zero_copy_stream_impl.h"

namespace drelm::orvik::metricsrecorder {
namespace {

using keel::hash_internal::MixingHashState;

constexpr int kHashBlockSize = 1024;
constexpr int kScratchSize = 512;
constexpr size_t kStackAreaSize = 1024;

// Folds every full block into the state as the serializer fills it; the
// tail stays in the buffer until Finish.
template <typename State>
class HashingOutputStream final : public tessera::io::ZeroCopyOutputStream {
 public:
  HashingOutputStream(char* buffer, uint64_t* state) : buffer_(buffer), state_(state) {}

  bool Next(void** data, int* size) override {
    if (used_ == kHashBlockSize) {
      Fold(buffer_);
      used_ = 0;
    }
    *data = buffer_ + used_;
    *size = kHashBlockSize - used_;
    used_ = kHashBlockSize;
    return true;
  }
  void BackUp(int count) override { used_ -= count; }
  int64_t ByteCount() const override { return folded_; }
  bool AllowsAliasing() const override { return true; }
  bool WriteAliasedRaw(const void* data, int size) override {
    Append(static_cast<const char*>(data), static_cast<size_t>(size));
    return true;
  }
  bool WriteCord(const keel::Cord& cord) override {
    for (std::string_view chunk : cord.Chunks()) Append(chunk.data(), chunk.size());
    return true;
  }

  // Combines the bytes still in the buffer into the state.
  void Finish() {
    if (used_ > 0) {
      *state_ = State::CombineContiguousImpl(
          *state_, reinterpret_cast<const unsigned char*>(buffer_), static_cast<size_t>(used_));
      used_ = 0;
    }
  }

 private:
  void Fold(const char* block) {
    *state_ = State::Mix(*state_, keel::hash_internal::SpanHash64(block, kHashBlockSize));
    folded_ += kHashBlockSize;
  }

  void Append(const char* data, size_t size) {
    const size_t room = static_cast<size_t>(kHashBlockSize - used_);
    if (size <= room) {
      std::memcpy(buffer_ + used_, data, size);
      used_ += static_cast<int>(size);
      return;
    }
    std::memcpy(buffer_ + used_, data, room);
    Fold(buffer_);
    used_ = 0;
    data += room;
    size -= room;
    while (size >= static_cast<size_t>(kHashBlockSize)) {
      Fold(data);
      data += kHashBlockSize;
      size -= kHashBlockSize;
    }
    std::memcpy(buffer_, data, size);
    used_ = static_cast<int>(size);
  }

  char* const buffer_;  // kHashBlockSize bytes, the caller's
  int used_ = 0;
  int64_t folded_ = 0;
  uint64_t* const state_;
};

// Compares what the serializer writes with the serialization of the first
// message, which sits behind kScratchSize bytes of scratch space. Each chunk
// handed out is the scratch space plus the bytes already compared, so
// writing into it never touches bytes still to be compared.
class ComparingOutputStream final : public tessera::io::ZeroCopyOutputStream {
 public:
  // `area` holds kScratchSize bytes and then the `n` bytes to compare with.
  ComparingOutputStream(char* area, size_t n)
      : start_(area), cursor_(area + kScratchSize), end_(area + kScratchSize + n) {}

  bool Next(void** data, int* size) override {
    if (!ComparePending()) return false;
    const ptrdiff_t room = cursor_ - start_;
    *data = start_;
    *size = room > INT_MAX ? INT_MAX : static_cast<int>(room);
    pending_ = *size;
    return true;
  }
  void BackUp(int count) override { pending_ -= count; }
  int64_t ByteCount() const override { return cursor_ - start_ - kScratchSize; }
  bool AllowsAliasing() const override { return true; }
  bool WriteAliasedRaw(const void* data, int size) override {
    return ComparePending() && Compare(static_cast<const char*>(data), static_cast<size_t>(size));
  }
  bool WriteCord(const keel::Cord& cord) override {
    if (!ComparePending()) return false;
    for (std::string_view chunk : cord.Chunks()) {
      if (!Compare(chunk.data(), chunk.size())) return false;
    }
    return true;
  }

  // Compares the last chunk; true when every byte matched and all of the
  // first serialization was compared.
  bool Finish() { return ComparePending() && cursor_ == end_; }

 private:
  bool ComparePending() {
    const size_t n = static_cast<size_t>(pending_);
    pending_ = 0;
    return Compare(start_, n);
  }

  bool Compare(const char* data, size_t size) {
    if (!equal_) return false;
    if (size > static_cast<size_t>(end_ - cursor_) || std::memcmp(data, cursor_, size) != 0) {
      equal_ = false;
      return false;
    }
    cursor_ += size;
    return true;
  }

  char* const start_;
  char* cursor_;
  char* const end_;
  int64_t pending_ = 0;
  bool equal_ = true;
};

}  // namespace

bool SerializeDeterministic(const tessera::MessageLite& message,
                            tessera::io::ZeroCopyOutputStream* stream) {
  tessera::io::CodedOutputStream out(stream);
  out.SetSerializationDeterministic(true);
  out.EnableAliasing(stream->AllowsAliasing());
  out.SetCur(message.SerializeWithCachedSizes(out.Cur(), out.EpsCopy()));
  return !out.HadError();
}

uint64_t HashMessageBySerialization(const tessera::MessageLite& message) {
  const size_t n = message.ByteSizeLong();
  uint64_t state = MixingHashState::Seed();
  if (n == 0) return state;
  char buffer[kHashBlockSize];
  if (n <= static_cast<size_t>(kHashBlockSize)) {
    tessera::io::ArrayOutputStream array(buffer, kHashBlockSize);
    SerializeDeterministic(message, &array);
    return MixingHashState::CombineContiguousImpl(
        state, reinterpret_cast<const unsigned char*>(buffer), n);
  }
  HashingOutputStream<MixingHashState> hashing(buffer, &state);
  SerializeDeterministic(message, &hashing);
  hashing.Finish();
  return state;
}

bool MessageEqualsBySerialization(const tessera::MessageLite& a, const tessera::MessageLite& b) {
  const size_t n = a.ByteSizeLong();
  if (n != b.ByteSizeLong()) return false;
  if (n == 0) return true;
  // A serialization over the 2 GB limit cannot be written.
  if (n > static_cast<size_t>(INT_MAX) - kScratchSize) return false;
  char stack_area[kStackAreaSize];
  std::unique_ptr<char[]> heap_area;
  char* area = stack_area;
  if (kScratchSize + n > kStackAreaSize) {
    heap_area.reset(new char[kScratchSize + n]);
    area = heap_area.get();
  }
  {
    tessera::io::ArrayOutputStream array(area + kScratchSize, static_cast<int>(n));
    if (!SerializeDeterministic(a, &array)) return false;
  }
  ComparingOutputStream comparing(area, n);
  if (!SerializeDeterministic(b, &comparing)) return false;
  return comparing.Finish();
}

}  // namespace drelm::orvik::metricsrecorder

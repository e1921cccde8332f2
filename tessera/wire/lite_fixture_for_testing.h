// Test fixtures of the message runtime: a lite message that keeps every
// field it parses as unknown bytes, a zero-copy stream that hands out its
// bytes in chunks of given sizes, and random unknown fields with the
// re-encoding that the unknown-field parsers must give for them.
#ifndef TESSERA_WIRE_LITE_FIXTURE_FOR_TESTING_H_
#define TESSERA_WIRE_LITE_FIXTURE_FOR_TESTING_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tessera/arena/arena.h"
#include "tessera/arena/arena_string_ptr.h"
#include "tessera/io/zero_copy_stream.h"
#include "tessera/wire/message_lite.h"
#include "tessera/wire/parse_context.h"

namespace tessera {
namespace testing {

// Every field goes to the unknown-field bytes; serializing writes them
// back. `requires_content` makes an empty message uninitialized, standing
// in for a missing required field; `fake_size` overrides ByteSizeLong.
class UnknownOnlyMessage final : public MessageLite {
 public:
  using InternalArenaConstructable_ = void;

  UnknownOnlyMessage() : MessageLite(nullptr) {}
  explicit UnknownOnlyMessage(Arena* arena) : MessageLite(arena) {}
  ~UnknownOnlyMessage() override { _internal_metadata_.Delete<std::string>(); }

  UnknownOnlyMessage* New(Arena* arena) const override {
    return arena == nullptr ? new UnknownOnlyMessage() : Arena::Create<UnknownOnlyMessage>(arena);
  }
  void Clear() override { _internal_metadata_.Clear<std::string>(); }
  bool IsInitialized() const override { return !requires_content || !unknown().empty(); }
  void CheckTypeAndMergeFrom(const MessageLite& other) override {
    _internal_metadata_.MergeFrom<std::string>(
        static_cast<const UnknownOnlyMessage&>(other)._internal_metadata_);
  }
  size_t ByteSizeLong() const override {
    const size_t size = fake_size != 0 ? fake_size : unknown().size();
    cached_size_ = static_cast<uint32_t>(size);
    return size;
  }
  const char* _InternalParse(const char* ptr, internal::ParseContext* ctx) override {
    internal::UnknownFieldLiteSink sink(_internal_metadata_.mutable_unknown_fields<std::string>());
    ptr = internal::WireFormatParser(sink, ptr, ctx);
    if (!IsInitialized()) ctx->SetMissingRequiredFields();
    return ptr;
  }
  const internal::ClassData* GetClassData() const override {
    static const internal::ClassDataLite<sizeof("tessera.testing.UnknownOnly")> data = {
        {nullptr, nullptr, nullptr,
         static_cast<uint32_t>(reinterpret_cast<const char*>(&cached_size_) -
                               reinterpret_cast<const char*>(this)),
         true},
        "tessera.testing.UnknownOnly"};
    return data.base();
  }
  uint8_t* _InternalSerialize(uint8_t* ptr, io::EpsCopyOutputStream* stream) const override {
    const std::string& bytes = unknown();
    return stream->WriteRaw(bytes.data(), static_cast<int>(bytes.size()), ptr);
  }

  const std::string& unknown() const {
    return _internal_metadata_.unknown_fields<std::string>(&internal::GetEmptyStringAlreadyInited);
  }
  bool has_container() const { return _internal_metadata_.have_unknown_fields(); }

  bool requires_content = false;
  size_t fake_size = 0;

 private:
  mutable uint32_t cached_size_ = 0;
};

// Hands out its bytes in chunks of the given sizes (0 gives an empty
// chunk), then in chunks of the last size; BackUp as the array stream.
class ChunkedInputStream final : public io::ZeroCopyInputStream {
 public:
  ChunkedInputStream(std::string data, std::vector<int> sizes)
      : data_(std::move(data)), sizes_(std::move(sizes)) {}

  bool Next(const void** data, int* size) override {
    if (pos_ >= data_.size()) return false;
    int want = sizes_.empty() ? 1 : sizes_[std::min(index_, sizes_.size() - 1)];
    ++index_;
    const size_t n = std::min(static_cast<size_t>(want), data_.size() - pos_);
    // Each chunk is a fresh allocation of its exact size, so that a read
    // past its end is caught by the address sanitizer; all stay alive for
    // fields that alias them.
    owned_.emplace_back(new char[n == 0 ? 1 : n]);
    std::copy(data_.data() + pos_, data_.data() + pos_ + n, owned_.back().get());
    *data = owned_.back().get();
    *size = static_cast<int>(n);
    pos_ += n;
    ++next_calls_;
    return true;
  }
  void BackUp(int count) override { pos_ -= static_cast<size_t>(count); }
  bool Skip(int count) override {
    const size_t n = std::min(static_cast<size_t>(count), data_.size() - pos_);
    pos_ += n;
    return n == static_cast<size_t>(count);
  }
  int64_t ByteCount() const override { return static_cast<int64_t>(pos_); }

  int next_calls() const { return next_calls_; }

 private:
  std::string data_;
  std::vector<int> sizes_;
  size_t index_ = 0;
  size_t pos_ = 0;
  int next_calls_ = 0;
  std::vector<std::unique_ptr<char[]>> owned_;
};

// A parse context over `bytes` (which must outlive it): flat for block 0,
// else through a ChunkedInputStream of `block`-byte chunks. `ptr` is the
// first position to parse from.
class ContextOver {
 public:
  ContextOver(const std::string& bytes, int block) {
    if (block == 0) {
      ctx_ = std::make_unique<internal::ParseContext>(100, false, &ptr, std::string_view(bytes));
    } else {
      input_ = std::make_unique<ChunkedInputStream>(bytes, std::vector<int>{block});
      ctx_ = std::make_unique<internal::ParseContext>(100, false, &ptr, input_.get());
    }
  }
  internal::ParseContext* ctx() { return ctx_.get(); }

  const char* ptr;

 private:
  std::unique_ptr<ChunkedInputStream> input_;
  std::unique_ptr<internal::ParseContext> ctx_;
};

// Wire-format writers for test inputs.
inline std::string WireVarint(uint64_t v) {
  std::string s;
  while (v >= 0x80) {
    s.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  s.push_back(static_cast<char>(v));
  return s;
}
inline std::string WireTag(uint32_t number, int wire_type) {
  return WireVarint((uint64_t{number} << 3) | static_cast<uint32_t>(wire_type));
}

// The unknown fields re-encoded field by field, as the stated rule has it:
// the reference for the copy that keeps whole runs as they stand.
class ReencodingSink {
 public:
  explicit ReencodingSink(std::string* out) : out_(out) {}
  void AddVarint(uint32_t number, uint64_t value) { internal::WriteVarint(number, value, out_); }
  void AddFixed64(uint32_t number, uint64_t value) {
    *out_ += WireTag(number, 1);
    out_->append(reinterpret_cast<const char*>(&value), 8);
  }
  void AddFixed32(uint32_t number, uint32_t value) {
    *out_ += WireTag(number, 5);
    out_->append(reinterpret_cast<const char*>(&value), 4);
  }
  const char* ParseLengthDelimited(uint32_t number, const char* ptr, internal::ParseContext* ctx) {
    const int size = internal::ReadSize(&ptr);
    if (ptr == nullptr) return nullptr;
    *out_ += WireTag(number, 2) + WireVarint(static_cast<uint64_t>(size));
    return ctx->AppendString(ptr, size, out_);
  }
  const char* ParseGroup(uint32_t number, const char* ptr, internal::ParseContext* ctx) {
    *out_ += WireTag(number, 3);
    ptr = ctx->ParseGroupInlined(ptr, number << 3 | 3, [this, ctx](const char* p) {
      return internal::WireFormatParser(*this, p, ctx);
    });
    if (ptr == nullptr) return nullptr;
    *out_ += WireTag(number, 4);
    return ptr;
  }

 private:
  std::string* out_;
};

// Fields in forms that re-encoding changes (padded tags, varints and
// lengths, tenth bytes beyond bit 63) mixed with ones it keeps.
inline std::string RandomUnknownFields(std::mt19937* rng, int fields, int depth = 0) {
  std::string out;
  auto pad = [rng](std::string v) {
    // A varint with one more, redundant group of zero bits.
    if ((*rng)() % 6 != 0 || v.size() >= 9) return v;
    v.back() = static_cast<char>(v.back() | 0x80);
    return v + std::string(1, '\0');
  };
  for (int i = 0; i < fields; ++i) {
    const uint32_t number = 1 + (*rng)() % ((*rng)() % 4 == 0 ? 5000 : 20);
    switch ((*rng)() % (depth < 2 ? 6 : 5)) {
      case 0: {
        const uint64_t v = (uint64_t{(*rng)()} << 32 | (*rng)()) >> ((*rng)() % 64);
        std::string value = pad(WireVarint(v));
        if ((*rng)() % 20 == 0)
          value = std::string(9, '\x81') + static_cast<char>((*rng)() % 2 + 1);
        out += pad(WireTag(number, 0)) + value;
        break;
      }
      case 1:
        out += pad(WireTag(number, 1)) + std::string(8, static_cast<char>((*rng)()));
        break;
      case 2:
        out += pad(WireTag(number, 5)) + std::string(4, static_cast<char>((*rng)()));
        break;
      case 3:
      case 4: {
        const size_t len = (*rng)() % 5 == 0 ? (*rng)() % 20000 : (*rng)() % 40;
        out += pad(WireTag(number, 2)) + pad(WireVarint(len)) + std::string(len, 'p');
        break;
      }
      default:
        out += WireTag(number, 3) + RandomUnknownFields(rng, 1 + (*rng)() % 4, depth + 1) +
               pad(WireTag(number, 4));
    }
  }
  return out;
}

}  // namespace testing
}  // namespace tessera

#endif  // TESSERA_WIRE_LITE_FIXTURE_FOR_TESTING_H_

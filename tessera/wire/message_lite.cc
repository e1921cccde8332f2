/*
 * Implements parsing and serialization of lite messages on top of each message's own
 * _InternalParse, ByteSizeLong and _InternalSerialize. The parse calls clear the message, the
 * merge calls do not, and both pass flags to a helper for the kind of input: flat bytes, stream,
 * cord or coded stream. The helper sets up a ParseContext, runs the parser, checks that the input
 * ended where it should and then checks required fields unless the parse is partial. Serialization
 * computes the size first, refuses more than INT_MAX bytes, and writes into memory of that size or
 * through a cord stream.
 */
#include "tessera/wire/message_lite.h"

#include <climits>
#include <cstring>
#include <optional>
#include <utility>

#include "keel/cord/cord_buffer.h"
#include "keel/log/log_message.h"
#include "tessera/io/cord_stream.h"
#include "tessera/wire/parse_context.h"

namespace tessera {

// A zero-copy view of a coded stream's buffered input, for parsing a
// message out of a coded stream through a parse context. Chunks handed out
// are consumed from the coded stream lazily (at the next call or at
// Commit), which lets BackUp return bytes without rewinding it.
class ZeroCopyCodedInputStream final : public io::ZeroCopyInputStream {
 public:
  explicit ZeroCopyCodedInputStream(io::CodedInputStream* cis) : cis_(cis) {}
  // Covers the early returns: after a failed parse the coded stream still moves past what was
  // consumed.
  ~ZeroCopyCodedInputStream() override { Commit(); }

  // The previous chunk must be skipped first, or the coded stream would offer the same bytes
  // again. After a chunk of 100 and BackUp(30), 70 bytes are pending; this call skips them and
  // hands out the other 30 again.
  bool Next(const void** data, int* size) override {
    Commit();
    if (!cis_->GetDirectBufferPointer(data, size)) return false;
    pending_ = *size;
    return true;
  }
  void BackUp(int count) override { pending_ -= count; }
  bool Skip(int count) override {
    Commit();
    if (count < 0) return false;
    return cis_->Skip(count);
  }
  int64_t ByteCount() const override { return 0; }
  bool ReadCord(keel::Cord* cord, int count) override {
    Commit();
    // An empty target can be read into directly. Otherwise the bytes go through a temporary cord
    // and are appended, which keeps what the target already holds.
    if (cord->empty()) return cis_->ReadCord(cord, count);
    keel::Cord tmp;
    const bool res = cis_->ReadCord(&tmp, count);
    cord->Append(std::move(tmp));
    return res;
  }
  bool IsBackedByStableMemory() const override { return false; }
  bool ReadToByteSink(strings::ByteSink* sink, int count) override {
    Commit();
    return cis_->ReadToByteSink(sink, count);
  }

  // Skips the coded stream past what was handed out and not backed up.
  void Commit() {
    if (pending_ > 0) cis_->Skip(pending_);
    // Resetting the count makes a repeated call harmless, as when the destructor follows an
    // explicit Commit.
    pending_ = 0;
  }

 private:
  io::CodedInputStream* const cis_;
  // Bytes of the last chunk that count as consumed; the coded stream's own position lags behind by
  // this much.
  int pending_ = 0;
};

namespace {

using internal::kParseFlagParse;
using internal::kParseFlagPartial;
using internal::ParseContext;

constexpr char kMessageLiteFile[] = "tessera/message_lite.cc";

// The cheap answers come first. A parse into a cleared message can rely on the context having seen
// no missing field. A merge cannot, since the message had contents before, so it asks
// IsInitialized, as does a parse where the context did report something missing.
bool CheckFieldPresence(const ParseContext& ctx, const MessageLite& msg, int flags) {
  if ((flags & kParseFlagPartial) != 0) return true;
  if ((flags & kParseFlagParse) != 0 && !ctx.missing_required_fields()) return true;
  if (msg.IsInitialized()) return true;
  msg.LogInitializationErrorMessage();
  return false;
}

bool MergeFromFlat(std::string_view input, MessageLite* msg, int flags) {
  const char* ptr;
  // The context's constructor sets ptr to the start of the input, so ptr has no value to read
  // before this.
  ParseContext ctx(io::CodedInputStream::GetDefaultRecursionLimit(),
                   (flags & internal::kParseFlagAliasing) != 0, &ptr, input);
  ctx.set_check_required_fields((flags & kParseFlagPartial) == 0);
  ptr = msg->_InternalParse(ptr, &ctx);
  // A zero or end-group tag at the top level leaves a non-zero last tag.
  if (ptr == nullptr || !ctx.EndedAtLimit()) return false;
  return CheckFieldPresence(ctx, *msg, flags);
}

// A negative size, or a null pointer with bytes, describes no input: a
// failed parse, before anything is read.
bool MergeFromArray(const void* data, int size, MessageLite* msg, int flags) {
  // A null pointer with size 0 passes and is parsed as an empty message.
  if (size < 0 || (data == nullptr && size != 0)) return false;
  return MergeFromFlat(std::string_view(static_cast<const char*>(data), static_cast<size_t>(size)),
                       msg, flags);
}

bool MergeFromStream(io::ZeroCopyInputStream* input, MessageLite* msg, int flags) {
  const char* ptr;
  ParseContext ctx(io::CodedInputStream::GetDefaultRecursionLimit(), false, &ptr, input);
  ctx.set_check_required_fields((flags & kParseFlagPartial) == 0);
  ptr = msg->_InternalParse(ptr, &ctx);
  // With a stream the end is not known beforehand, so success means that parsing stopped at the
  // end of the stream.
  if (ptr == nullptr || !ctx.EndedAtEndOfStream()) return false;
  return CheckFieldPresence(ctx, *msg, flags);
}

bool MergeFromCord(const keel::Cord& cord, MessageLite* msg, int flags) {
  // A cord in one piece of up to 512 bytes is parsed in place. One of 513 bytes, or a shorter one
  // in several pieces, goes through the stream.
  if (const std::optional<std::string_view> flat = cord.TryFlat();
      flat.has_value() && flat->size() <= 512) {
    return MergeFromFlat(*flat, msg, flags);
  }
  io::CordInputStream input(&cord);
  return MergeFromStream(&input, msg, flags);
}

bool MergeFromCodedStream(io::CodedInputStream* input, MessageLite* msg, int flags) {
  ZeroCopyCodedInputStream zcis(input);
  const char* ptr;
  // The budget comes from the coded stream and not from the default, so nesting already used up by
  // the caller still counts.
  ParseContext ctx(input->RecursionBudget(), input->aliasing_enabled(), &ptr, &zcis);
  ctx.set_check_required_fields((flags & kParseFlagPartial) == 0);
  if (input->force_eager_parsing()) ctx.set_lazy_parse_mode(ParseContext::kEagerParsing);
  ctx.data().pool = input->GetExtensionPool();
  ctx.data().factory = input->GetExtensionFactory();
  // Never pull a chunk the message visibly does not need: the bytes after
  // it belong to the caller.
  ctx.TrackCorrectEnding();
  ptr = msg->_InternalParse(ptr, &ctx);
  if (ptr == nullptr) return false;
  // The order matters: the unread tail is returned first, and then Commit moves the coded stream
  // to just after the message. Committing first would also consume bytes that belong to the
  // caller.
  ctx.BackUp(ptr);
  zcis.Commit();
  if (!ctx.EndedAtEndOfStream()) {
    if (ctx.IsExceedingLimit(ptr)) return false;
    // Parsing stopped on a tag and not at the end of the stream. The tag is passed on to the coded
    // stream so that the caller can check what ended the message.
    input->SetLastTag(ctx.LastTag() + 1);
  } else {
    input->SetConsumed();
  }
  return CheckFieldPresence(ctx, *msg, flags);
}

// Writes exactly `size` bytes (the message's computed size) at `target`.
void SerializeToArrayImpl(const MessageLite& msg, uint8_t* target, int size) {
  // The size is an int here, so callers compare the computed size with INT_MAX before converting
  // it.
  io::EpsCopyOutputStream out(target, size,
                              io::CodedOutputStream::IsDefaultSerializationDeterministic());
  msg._InternalSerialize(target, &out);
}

}  // namespace

std::string MessageLite::GetTypeName() const {
  const internal::ClassData* data = GetClassData();
  if (data->descriptor_methods != nullptr) {
    return data->descriptor_methods->get_type_name(*this);
  }
  // Without descriptor methods the type name is read from directly behind the ClassData object, as
  // a null-terminated string. Class data of such messages must keep that layout.
  return std::string(reinterpret_cast<const char*>(data + 1));
}

std::string MessageLite::InitializationErrorString() const {
  const internal::ClassData* data = GetClassData();
  if (data->descriptor_methods != nullptr) {
    return data->descriptor_methods->initialization_error_string(*this);
  }
  return "(cannot determine missing fields for lite message)";
}

void MessageLite::LogInitializationErrorMessage() const {
  keel::log_internal::LogMessage(kMessageLiteFile, 163, keel::log_internal::LogMessage::ErrorTag{})
      << "Can't "
      << "parse"
      << " message of type \"" << GetTypeName()
      << "\" because it is missing required fields: " << InitializationErrorString();
}

bool MessageLite::ParseFromString(std::string_view data) {
  Clear();
  // The parse flag tells the presence check that the message started out empty, which is true
  // because of the Clear above.
  return MergeFromFlat(data, this, kParseFlagParse);
}

bool MessageLite::ParseFromArray(const void* data, int size) {
  Clear();
  return MergeFromArray(data, size, this, kParseFlagParse);
}

bool MessageLite::ParseFromArrayWithAliasing(const void* data, int size) {
  Clear();
  // With aliasing the message may refer to the caller's bytes, so they must stay alive and
  // unchanged as long as it does.
  return MergeFromArray(data, size, this, kParseFlagParse | internal::kParseFlagAliasing);
}

bool MessageLite::MergePartialFromCord(const keel::Cord& cord) {
  // There is no Clear and no parse flag: fields already set stay and are merged with the input.
  return MergeFromCord(cord, this, kParseFlagPartial);
}

bool MessageLite::ParsePartialFromString(std::string_view data) {
  Clear();
  return MergeFromFlat(data, this, kParseFlagParse | kParseFlagPartial);
}

bool MessageLite::ParsePartialFromArray(const void* data, int size) {
  Clear();
  return MergeFromArray(data, size, this, kParseFlagParse | kParseFlagPartial);
}

bool MessageLite::ParsePartialFromCord(const keel::Cord& cord) {
  Clear();
  return MergeFromCord(cord, this, kParseFlagParse | kParseFlagPartial);
}

bool MessageLite::ParseFromCodedStream(io::CodedInputStream* input) {
  Clear();
  // Unlike the string and array forms, this may stop before the end of the input and leaves the
  // stream after the message.
  return MergeFromCodedStream(input, this, kParseFlagParse);
}

bool MessageLite::MergePartialFromCodedStream(io::CodedInputStream* input) {
  return MergeFromCodedStream(input, this, kParseFlagPartial);
}

bool MessageLite::ParseFromZeroCopyStream(io::ZeroCopyInputStream* input) {
  Clear();
  return MergeFromStream(input, this, kParseFlagParse);
}

bool MessageLite::AppendPartialToString(std::string* output) const {
  const size_t size = ByteSizeLong();
  if (size > static_cast<size_t>(INT_MAX)) {
    keel::log_internal::LogMessage(kMessageLiteFile, 592,
                                   keel::log_internal::LogMessage::ErrorTag{})
        << GetTypeName() << " exceeded maximum tessera size of 2GB: " << size;
    return false;
  }
  const size_t old_size = output->size();
  output->resize(old_size + size);
  // The address is taken after the resize, which may move the string's storage. With 10 bytes
  // present and a 5-byte message, the string grows to 15 and writing starts at offset 10.
  SerializeToArrayImpl(*this, reinterpret_cast<uint8_t*>(output->data() + old_size),
                       static_cast<int>(size));
  return true;
}

bool MessageLite::SerializeToString(std::string* output) const {
  output->clear();
  // A message over the size limit leaves the output empty, because the limit is checked before
  // anything is appended.
  return AppendPartialToString(output);
}

bool MessageLite::SerializePartialToArray(void* data, int size) const {
  const size_t byte_size = ByteSizeLong();
  if (byte_size > static_cast<size_t>(INT_MAX)) {
    keel::log_internal::LogMessage(kMessageLiteFile, 624,
                                   keel::log_internal::LogMessage::ErrorTag{})
        << GetTypeName() << " exceeded maximum tessera size of 2GB: " << byte_size;
    return false;
  }
  // The limit check above makes this conversion exact. A buffer that is too small, or a negative
  // size, fails before anything is written; in a larger one the bytes after the message stay
  // untouched.
  if (size < static_cast<int>(byte_size)) return false;
  SerializeToArrayImpl(*this, static_cast<uint8_t*>(data), static_cast<int>(byte_size));
  return true;
}

std::string MessageLite::SerializeAsString() const {
  std::string output;
  // Failure gives an empty string, which is also what a message of size 0 gives.
  if (!AppendPartialToString(&output)) output.clear();
  return output;
}

bool MessageLite::AppendPartialToCord(keel::Cord* output) const {
  const size_t size = ByteSizeLong();
  if (size > static_cast<size_t>(INT_MAX)) {
    keel::log_internal::LogMessage(kMessageLiteFile, 662,
                                   keel::log_internal::LogMessage::ErrorTag{})
        << "Exceeded maximum tessera size of 2GB.";
    return false;
  }
  keel::CordBuffer buffer;
  // A cord with contents is asked for an append buffer, so the message can continue in it. For an
  // empty cord a buffer is allocated from 16 bytes on; below that the default-constructed one is
  // tried.
  if (!output->empty()) {
    buffer = output->GetAppendBuffer(size, 16);
  } else if (size >= 16) {
    buffer = keel::CordBuffer::CreateWithDefaultLimit(size);
  }
  const std::span<char> available = buffer.available();
  if (available.size() >= size) {
    SerializeToArrayImpl(*this, reinterpret_cast<uint8_t*>(available.data()),
                         static_cast<int>(size));
    // The bytes were written behind the buffer's back, so its length has to be raised before it is
    // appended.
    buffer.IncreaseLengthBy(size);
    output->Append(std::move(buffer));
    return true;
  }
  // Too big for one buffer: stream through the cord, starting in the
  // buffer's free room.
  const size_t total = output->size() + size;
  io::CordOutputStream stream(std::move(*output), std::move(buffer), total);
  uint8_t* target;
  io::EpsCopyOutputStream out(&stream, io::CodedOutputStream::IsDefaultSerializationDeterministic(),
                              &target);
  target = _InternalSerialize(target, &out);
  // Trim settles how much of the stream's space was really used, so it comes before the error
  // check and before the cord is taken back.
  out.Trim(target);
  if (out.HadError()) return false;
  *output = stream.Consume();
  return true;
}

keel::Cord MessageLite::SerializePartialAsCord() const {
  keel::Cord output;
  if (!AppendPartialToCord(&output)) output.Clear();
  return output;
}

}  // namespace tessera

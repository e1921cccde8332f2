/*
 * Holds a message field as encoded bytes, as a parsed message or as both, and converts between
 * them on demand. Methods split the tagged word raw_ into a pointer and a state, and these,
 * together with whether unparsed_ is empty, decide which form counts. ParseIntoCord usually just
 * stores the incoming bytes; GetDynamic parses them for readers and keeps them, while Mutable
 * parses them and drops them because the message may then change. Sizes have to be computed before
 * writing, since a message's length prefix comes from its cached size.
 */
#include "tessera/wire/lazy_field.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <optional>
#include <string_view>

#include "keel/cord/cord.h"
#include "keel/log/conditions.h"
#include "keel/log/log_message.h"
#include "tessera/io/cord_stream.h"
#include "tessera/wire/message_lite.h"
#include "tessera/wire/parse_context.h"

namespace tessera {
namespace internal {

namespace {

// The source location the failed-parse line names.
constexpr char kLazyFieldFile[] = "third_party/tessera/lazy_field";

// An arena frees its own messages, so deleting one here would free it twice.
void DeleteIfHeap(MessageLite* message, Arena* arena) {
  if (arena == nullptr) delete message;
}

// The inner context's settings, copied from the enclosing parse.
void ConfigureInner(ParseContext* inner, const ParseContext* outer, bool flagged) {
  if (outer != nullptr) {
    inner->data() = outer->data();
    inner->set_check_required_fields(outer->check_required_fields());
    const int32_t mode = outer->lazy_parse_mode();
    // Only the default mode changes on the way in: it becomes the nested mode, which a parse
    // without an enclosing context gets as well. Other modes pass through as they are.
    inner->set_lazy_parse_mode(mode == ParseContext::kLazyDefault ? ParseContext::kLazyNested
                                                                  : mode);
  } else {
    inner->set_lazy_parse_mode(ParseContext::kLazyNested);
  }
  // ParseIntoCord reads this flag from its context, so lazy fields nested inside a flagged one can
  // be marked in turn.
  if (flagged) inner->set_lazy_flag(true);
}

// Runs `message`'s parse over one inner context; true when it ended at the
// end of the bytes.
template <typename Input>
bool ParseInner(MessageLite* message, ParseContext* outer, bool flagged, Input input) {
  const char* ptr;
  // The constructor sets `ptr` to the start of the input. The enclosing parse's depth is carried
  // over, so nesting does not start afresh at each lazy field.
  ParseContext inner(outer != nullptr ? outer->depth() : INT_MAX, false, &ptr, input);
  ConfigureInner(&inner, outer, flagged);
  ptr = message->_InternalParse(ptr, &inner);
  if (outer != nullptr && inner.missing_required_fields()) outer->SetMissingRequiredFields();
  // A non-null pointer is not enough: a parser can also stop early at a tag it does not consume,
  // such as an end-group. Only a last tag of 0 or 1 counts as having reached the end.
  return ptr != nullptr && (inner.LastTag() == 0 || inner.LastTag() == 1);
}

}  // namespace

// In the parsed states an empty Cord is ambiguous: with no message the field is simply empty and
// the bytes are right, but with a message they were dropped and the message is the value. After
// Mutable, for example, the result is false and InternalWrite encodes the message.
bool LazyField::BytesAreValid(uintptr_t raw, const keel::Cord& bytes) {
  switch (raw & 7) {
    case kUnparsed:
    case kUnparsedFlagged:
      return true;
    case kParsed:
    case kParsedFromFlagged:
      return !bytes.empty() || MessageOf(raw) == nullptr;
    default:
      return false;
  }
}

bool LazyField::ParseWithOuterContext(MessageLite* message, ParseContext* ctx, bool flagged) const {
  // Bytes in one piece are parsed where they lie; a Cord of several chunks is streamed, which
  // avoids copying it into one buffer.
  if (std::optional<std::string_view> flat = unparsed_.TryFlat()) {
    return ParseInner(message, ctx, flagged, *flat);
  }
  io::CordInputStream stream(&unparsed_);
  return ParseInner(message, ctx, flagged, static_cast<io::ZeroCopyInputStream*>(&stream));
}

uintptr_t LazyField::ParseAndPublish(uintptr_t raw, const MessageLite& prototype, Arena* arena,
                                     ParseContext* ctx) const {
  const bool flagged = (raw & 7) == kUnparsedFlagged;
  MessageLite* m = prototype.New(arena);
  const bool ok = ParseWithOuterContext(m, ctx, flagged);
  uintptr_t word;
  if (ok) {
    word = Word(m, flagged ? kParsedFromFlagged : kParsed);
  } else {
    // A failure is published as well, so later readers get the partial message instead of parsing
    // the same bytes again.
    word = Word(m, kParseError);
    if (ctx == nullptr) LogParseError(m);
  }
  // Succeeds only while the word is still the one this call started from; otherwise `raw` is
  // overwritten with the current word. The release half makes the parsed message visible to
  // readers that load the pointer with acquire.
  if (raw_.compare_exchange_strong(raw, word, std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
    // An unparsed word can still carry a message that Clear kept for reuse and ParseIntoCord
    // passed along. The new message has just replaced it, so a heap field frees it here.
    DeleteIfHeap(MessageOf(raw), arena);
    return word;
  }
  // Another reader published first; `raw` now holds its word.
  DeleteIfHeap(m, arena);
  return raw;
}

const MessageLite& LazyField::GetDynamic(const MessageLite& prototype, Arena* arena,
                                         ParseContext* ctx) const {
  uintptr_t raw = raw_.load(std::memory_order_acquire);
  // Only the first read pays for parsing; afterwards the state is no longer unparsed and a call
  // costs one atomic load.
  if (IsUnparsed(raw)) raw = ParseAndPublish(raw, prototype, arena, ctx);
  MessageLite* m = MessageOf(raw);
  return m != nullptr ? *m : prototype;
}

MessageLite* LazyField::ParseForWrite(const MessageLite& prototype, Arena* arena,
                                      ParseContext* ctx) {
  const uintptr_t raw = raw_.load(std::memory_order_relaxed);
  MessageLite* m = MessageOf(raw);
  // A message already in the word was emptied by Clear, so parsing into it gives the same value as
  // parsing into a new one. The bytes stay in place here; both callers clear them afterwards.
  if (m == nullptr) m = prototype.New(arena);
  const bool ok = ParseWithOuterContext(m, ctx, false);
  // The bytes are dropped next, so a failure is logged also inside an
  // enclosing parse: otherwise the loss would go unseen.
  if (!ok) LogParseError(m);
  raw_.store(Word(m, ok ? kParsed : kParseError), std::memory_order_relaxed);
  return m;
}

MessageLite* LazyField::Mutable(const MessageLite& prototype, Arena* arena, ParseContext* ctx) {
  uintptr_t raw = raw_.load(std::memory_order_relaxed);
  MessageLite* m;
  if (IsUnparsed(raw)) {
    m = ParseForWrite(prototype, arena, ctx);
  } else {
    // A parse that failed earlier inside an enclosing parse was not logged;
    // its bytes are dropped now.
    if ((raw & 7) == kParseError && ctx != nullptr && MessageOf(raw) != nullptr) {
      LogParseError(MessageOf(raw));
    }
    m = MessageOf(raw);
  }
  // Needed even if the message was parsed long ago: the caller may change it through the returned
  // pointer, and leftover bytes would still be measured and written in its place.
  unparsed_.Clear();
  if (m == nullptr) m = prototype.New(arena);
  raw_.store(Word(m, kParsed), std::memory_order_relaxed);
  return m;
}

MessageLite* LazyField::UnsafeArenaRelease(const MessageLite& prototype, Arena* arena) {
  const uintptr_t raw = raw_.load(std::memory_order_relaxed);
  // A field that never held anything yields null here, and no message is created for it.
  MessageLite* m = IsUnparsed(raw) ? ParseForWrite(prototype, arena, nullptr) : MessageOf(raw);
  unparsed_.Clear();
  raw_.store(kCleared, std::memory_order_relaxed);
  return m;
}

MessageLite* LazyField::Release(const MessageLite& prototype, Arena* arena) {
  MessageLite* m = UnsafeArenaRelease(prototype, arena);
  // A heap field's message already belongs to the caller at this point. An arena's message cannot
  // be handed over, so it stays behind and a heap copy goes out.
  if (m == nullptr || arena == nullptr) return m;
  MessageLite* copy = m->New(nullptr);
  copy->CheckTypeAndMergeFrom(*m);
  return copy;
}

void LazyField::SetAllocated(MessageLite* message, Arena* arena) {
  MessageLite* const old = MessageOf(raw_.load(std::memory_order_relaxed));
  if (message == nullptr) {
    unparsed_.Clear();
    DeleteIfHeap(old, arena);
    raw_.store(kCleared, std::memory_order_relaxed);
    return;
  }
  Arena* const own = message->GetArena();
  // Ownership decides the path. A message on a different arena is copied, also when the field is
  // on the heap; a heap message given to an arena field is handed to that arena; when both share
  // an arena or both are on the heap, the pointer is stored as it is.
  if (own != nullptr && own != arena) {
    // The caller's message stays with its arena; the field keeps a copy.
    MessageLite* copy = message->New(arena);
    copy->CheckTypeAndMergeFrom(*message);
    message = copy;
  } else if (arena != nullptr && own == nullptr) {
    // From here the arena frees the message. The old one already belongs to the arena, so this
    // path deletes nothing.
    arena->Own(message);
    unparsed_.Clear();
    raw_.store(Word(message, kParsed), std::memory_order_relaxed);
    return;
  }
  unparsed_.Clear();
  // Setting the message the field already holds must not delete it.
  if (old != message) DeleteIfHeap(old, arena);
  raw_.store(Word(message, kParsed), std::memory_order_relaxed);
}

void LazyField::UnsafeArenaSetAllocated(MessageLite* message, Arena* arena) {
  MessageLite* const old = MessageOf(raw_.load(std::memory_order_relaxed));
  unparsed_.Clear();
  if (old != message) DeleteIfHeap(old, arena);
  raw_.store(message == nullptr ? uintptr_t{kCleared} : Word(message, kParsed),
             std::memory_order_relaxed);
}

void LazyField::Clear() {
  unparsed_.Clear();
  const uintptr_t raw = raw_.load(std::memory_order_relaxed);
  MessageLite* m = MessageOf(raw);
  // The message is emptied, not freed, so a later parse or Mutable can use it again.
  if (m != nullptr) m->Clear();
  if ((raw & 7) != kCleared) raw_.store(Word(m, kCleared), std::memory_order_relaxed);
}

bool LazyField::RetainedBytesAgree(const MessageLite& prototype, Arena* arena) const {
  uintptr_t raw = raw_.load(std::memory_order_acquire);
  while (IsUnparsed(raw)) raw = ParseAndPublish(raw, prototype, arena, nullptr);
  const uintptr_t state = raw & 7;
  MessageLite* m = MessageOf(raw);
  // In these cases there is nothing to compare: one of the two forms is absent, or the bytes are
  // known not to match the message.
  if (state == kCleared || state == kParseError || m == nullptr || unparsed_.empty()) return true;
  // Sizes can differ when the sender used a longer encoding than needed. A varint field with value
  // 1 sent as tag, 0x81, 0x00 takes 3 bytes but is measured as 2, so the result is false. A
  // difference that keeps the length goes unnoticed.
  return m->ByteSizeLong() == unparsed_.size();
}

// Only pointers, states and Cords change places; no message is copied. Since a heap field deletes
// its message, both fields must be on the same arena or both on the heap.
void LazyField::InternalSwap(LazyField* other) {
  const uintptr_t mine =
      raw_.exchange(other->raw_.load(std::memory_order_relaxed), std::memory_order_acq_rel);
  other->raw_.store(mine, std::memory_order_release);
  if (this != other) unparsed_.swap(other->unparsed_);
}

size_t LazyField::ByteSizeLong() const {
  const uintptr_t raw = raw_.load(std::memory_order_acquire);
  MessageLite* m = MessageOf(raw);
  const uintptr_t state = raw & 7;
  // The error state is only ever stored together with a message, so `m` is not null there.
  // Measuring the message also refreshes the cached size that the writers use. With valid bytes,
  // say 5 of them, the answer is 5 and the message is not visited.
  if (state == kParseError ||
      ((state == kParsed || state == kParsedFromFlagged) && m != nullptr && unparsed_.empty())) {
    return m->ByteSizeLong();
  }
  return unparsed_.size();
}

void LazyField::LogParseError(const MessageLite* message) {
  static std::atomic<int64_t> calls{0};
  static keel::log_internal::LogEveryNSecState every_second;
  // Counted before the rate check, so N includes calls that print nothing: after one printed line
  // and 39 suppressed calls, the next line shows N = 41.
  const int64_t n = calls.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!every_second.ShouldLog(1.0)) return;
  keel::log_internal::LogMessage(kLazyFieldFile, 324, keel::log_internal::LogMessage::InfoTag{})
      << "Lazy parsing failed for " << message->GetTypeName()
      << " error=" << message->InitializationErrorString() << " (N = " << n << ")";
}

// Eager mode and a field with a live message both parse at once, merging into that message;
// otherwise the bytes are stored for later. If reading or verifying them fails, null is returned
// before the field is touched.
const char* LazyField::ParseIntoCord(const MessageLite& prototype, Arena* arena, const char* ptr,
                                     ParseContext* ctx) {
  if (ctx->lazy_parse_mode() == ParseContext::kEagerParsing) {
    return Mutable(prototype, arena, ctx)->_InternalParse(ptr, ctx);
  }
  const uintptr_t raw = raw_.load(std::memory_order_relaxed);
  MessageLite* m = MessageOf(raw);
  const uintptr_t state = raw & 7;
  // A cleared message does not count as live. It stays in the word as spare storage while the new
  // bytes are kept unparsed.
  if (m != nullptr && state != kCleared && !IsUnparsed(raw)) {
    // A message exists: merge the new occurrence straight into it.
    unparsed_.Clear();
    raw_.store(Word(m, kParsed), std::memory_order_relaxed);
    return m->_InternalParse(ptr, ctx);
  }
  keel::Cord bytes;
  ptr = ctx->ReadCord(ptr, ctx->BytesUntilLimit(ptr), &bytes);
  if (ptr == nullptr) return nullptr;
  bool flagged = ctx->lazy_flag();
  if (LazyEagerVerifyFnType verify = ctx->lazy_eager_verify_func()) {
    const char* vptr;
    // Verification runs over a flat view of the bytes in a context of its own and must consume
    // them all, because the result is stored as verified.
    ParseContext inner(ctx->depth(), false, &vptr, std::string_view(bytes.Flatten()));
    ConfigureInner(&inner, ctx, false);
    vptr = verify(vptr, &inner);
    if (vptr == nullptr || !(inner.LastTag() == 0 || inner.LastTag() == 1)) return nullptr;
    flagged = true;
  }
  // A second occurrence appends: concatenated encodings merge.
  const bool was_flagged = state == kUnparsedFlagged || !IsUnparsed(raw);
  unparsed_.Append(std::move(bytes));
  // The mark survives only if each stored piece had it. A field that was not unparsed starts as
  // marked, so the first piece decides; flagged followed by unflagged gives state 0, and so does
  // the reverse order.
  raw_.store(Word(m, flagged && was_flagged ? kUnparsedFlagged : kUnparsed),
             std::memory_order_relaxed);
  return ptr;
}

void LazyField::Destroy() {
  // Deletes without asking for an arena, so it must not be called on an arena field. The word is
  // reset to hold no message, which makes a second call harmless.
  delete MessageOf(raw_.load(std::memory_order_relaxed));
  raw_.store(kParsed, std::memory_order_relaxed);
  unparsed_.Clear();
}

uint8_t* LazyField::InternalWrite(int number, uint8_t* target,
                                  io::EpsCopyOutputStream* stream) const {
  const uintptr_t raw = raw_.load(std::memory_order_acquire);
  MessageLite* m = MessageOf(raw);
  // One call makes room for both tag and length, because the array writes that follow do no bounds
  // check.
  target = stream->EnsureSpace(target);
  // The low three bits are wire type 2, length-delimited; field number 5, for instance, gives 5 *
  // 8 + 2 = 42.
  target =
      io::CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(number) << 3 | 2, target);
  if (m == nullptr || BytesAreValid(raw, unparsed_)) {
    return stream->WriteCordWithSize(unparsed_, target);
  }
  // The length was cached by an earlier size pass. If the message changed after that, the prefix
  // would no longer match the bytes written after it.
  target = io::CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(m->GetCachedSize()),
                                                       target);
  return m->_InternalSerialize(target, stream);
}

// ---------------------------------------------------------------- merging

bool LazyField::MergeFromCord(const MessageLite* prototype, const keel::Cord& bytes, Arena* arena) {
  // Four cases follow: unparsed without a prototype appends, unparsed with one parses and then
  // merges, a held message takes the new bytes directly, and an empty field just stores them.
  const uintptr_t raw = raw_.load(std::memory_order_relaxed);
  const uintptr_t state = raw & 7;
  MessageLite* m = MessageOf(raw);
  if (IsUnparsed(raw)) {
    if (prototype == nullptr) {
      // Concatenated encodings merge.
      unparsed_.Append(bytes);
      return true;
    }
    return Mutable(*prototype, arena)->MergePartialFromCord(bytes);
  }
  if (state == kParseError || m != nullptr) {
    // The message is about to change, so the old bytes stop being its encoding.
    unparsed_.Clear();
    if (m == nullptr) return false;
    const bool ok = m->MergePartialFromCord(bytes);
    if (!ok) LogParseError(m);
    raw_.store(Word(m, ok ? kParsed : kParseError), std::memory_order_relaxed);
    return ok;
  }
  unparsed_ = bytes;
  // Stored unmarked; MergeFrom adds the mark afterwards when its source had one.
  raw_.store(Word(nullptr, kUnparsed), std::memory_order_relaxed);
  return true;
}

void LazyField::MergeFromMessage(const MessageLite& message, Arena* arena, bool keep_lazy) {
  const uintptr_t raw = raw_.load(std::memory_order_relaxed);
  const uintptr_t state = raw & 7;
  // The state range leaves out unparsed and failed fields, so together with the null message it
  // selects an empty field. Having no value to merge with, it can hold the serialized form alone.
  if (keep_lazy && state >= kParsed && state <= kCleared && MessageOf(raw) == nullptr) {
    MergeFromCord(&message, message.SerializePartialAsCord(), arena);
    return;
  }
  // The source doubles as the prototype, so a newly created message has the same type.
  Mutable(message, arena)->CheckTypeAndMergeFrom(message);
}

void LazyField::MergeFrom(const MessageLite* prototype, const LazyField& other, Arena* arena) {
  const uintptr_t raw = other.raw_.load(std::memory_order_acquire);
  const uintptr_t state = raw & 7;
  MessageLite* m = MessageOf(raw);
  const bool other_bytes = !other.unparsed_.empty();
  // While the source's bytes are valid they are merged as bytes, even if it also has a parsed
  // message.
  if (IsUnparsed(raw) || ((state == kParsed || state == kParsedFromFlagged) && other_bytes)) {
    MergeFromCord(prototype, other.unparsed_, arena);
    // A marked source marks the destination.
    const bool other_marked =
        state == kUnparsedFlagged || (state == kParsedFromFlagged && m != nullptr && other_bytes);
    // IsInitializedChecked takes unmarked bytes as initialised but parses marked ones, so losing
    // the mark here would skip that check.
    if (other_marked) {
      const uintptr_t mine = raw_.load(std::memory_order_relaxed);
      if ((mine & 7) == kUnparsed) {
        // Only the state bits change; the pointer is kept because an unparsed word may hold a
        // message for reuse.
        raw_.store((mine & ~uintptr_t{7}) | kUnparsedFlagged, std::memory_order_relaxed);
      } else if ((mine & 7) == kParsed && MessageOf(mine) != nullptr && !unparsed_.empty()) {
        raw_.store((mine & ~uintptr_t{7}) | kParsedFromFlagged, std::memory_order_relaxed);
      }
    }
    return;
  }
  if (state == kCleared || m == nullptr) return;
  // What remains is a source whose message is its value, because its bytes were dropped or failed
  // to parse.
  Mutable(*m, arena)->CheckTypeAndMergeFrom(*m);
}

bool LazyField::IsInitializedChecked(const MessageLite& prototype, Arena* arena) const {
  const uintptr_t raw = raw_.load(std::memory_order_acquire);
  const uintptr_t state = raw & 7;
  MessageLite* m = MessageOf(raw);
  switch (state) {
    case kUnparsed:
    case kCleared:
      return true;
    case kUnparsedFlagged:
      // Marked bytes have to be parsed for the answer, and the resulting message is published like
      // any other read.
      return GetDynamic(prototype, arena).IsInitialized();
    case kParsed:
      // Bytes still present in this state came in unmarked and the message has not been changed
      // since, so the answer is the same as for unmarked unparsed bytes.
      if (m == nullptr || !unparsed_.empty()) return true;
      return m->IsInitialized();
    case kParsedFromFlagged:
      return m == nullptr || m->IsInitialized();
    default:
      return m == nullptr || m->IsInitialized();
  }
}

uint8_t* LazyField::WriteMessageToArray(const MessageLite* prototype, int number, uint8_t* target,
                                        io::EpsCopyOutputStream* stream) const {
  const uintptr_t raw = raw_.load(std::memory_order_acquire);
  const uintptr_t state = raw & 7;
  MessageLite* m = MessageOf(raw);
  // `target` is captured by reference, so the lambda continues from the current write position.
  const auto write_message = [&](const MessageLite& message) {
    target = stream->EnsureSpace(target);
    target =
        io::CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(number) << 3 | 2, target);
    target = io::CodedOutputStream::WriteVarint32ToArray(
        static_cast<uint32_t>(message.GetCachedSize()), target);
    return message._InternalSerialize(target, stream);
  };
  if (state == kParseError ||
      ((state == kParsed || state == kParsedFromFlagged) && m != nullptr && unparsed_.empty())) {
    return write_message(*m);
  }
  if (prototype != nullptr && stream->IsSerializationDeterministic() && !unparsed_.empty()) {
    MessageLite* copy = prototype->New(nullptr);
    // ByteSizeLong does two jobs: it fills the cached sizes write_message needs, and it guards the
    // length. This field's size was reported as the stored byte count, so a copy of another length
    // would break the enclosing length prefixes; 3 stored bytes that re-encode as 2 are written
    // out unchanged below.
    if (copy->ParsePartialFromCord(unparsed_) && copy->ByteSizeLong() == unparsed_.size()) {
      target = write_message(*copy);
      delete copy;
      return target;
    }
    delete copy;
  }
  target = stream->EnsureSpace(target);
  target =
      io::CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(number) << 3 | 2, target);
  return stream->WriteCordWithSize(unparsed_, target);
}

}  // namespace internal
}  // namespace tessera

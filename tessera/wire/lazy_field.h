// LazyField: a message-typed field kept as its encoded bytes and parsed into
// a message only when the message is first needed.
//
// One tagged word holds the parsed message (bits 3-63) and a state (bits
// 0-2); a Cord holds the bytes that are still an exact encoding of the
// field. While the bytes are valid the field's size is their count, so an
// untouched field is never encoded again. States:
//   0 unparsed: the bytes are the field, there is no message yet;
//   1 unparsed, flagged: as 0, the bytes came under the context's lazy flag
//     or passed the field's verification;
//   2 parsed: the message is valid; a non-empty Cord still encodes it;
//   3 parsed from state 1, otherwise as 2;
//   4 cleared: no bytes; a message, if any, was cleared for reuse;
//   5 parse error: the bytes failed to parse; the message holds what was
//     parsed before the failure and is what the field measures and writes.
//
// Without an arena the field owns its message; on an arena the arena does.
// The Cord is always the field's.
//
// Thread safety: GetDynamic may run on several threads at once (a const
// message); each parses into its own message and one compare-and-swap
// publishes the winner, which every reader then returns. RetainedBytesAgree
// publishes the same way but then measures the message, which writes its
// cached sizes. InternalSwap exchanges the word atomically. All other
// operations need exclusive access.
#ifndef TESSERA_WIRE_LAZY_FIELD_H_
#define TESSERA_WIRE_LAZY_FIELD_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "keel/cord/cord.h"
#include "tessera/arena/arena.h"
#include "tessera/io/coded_stream.h"

namespace tessera {

class MessageLite;

namespace internal {

class ParseContext;

class LazyField {
 public:
  enum State : uintptr_t {
    kUnparsed = 0,
    kUnparsedFlagged = 1,
    kParsed = 2,
    kParsedFromFlagged = 3,
    kCleared = 4,
    kParseError = 5,
  };

  // A new field: state 2 with no message, no bytes.
  constexpr LazyField() : raw_(kParsed) {}
  LazyField(const LazyField&) = delete;
  LazyField& operator=(const LazyField&) = delete;
  // Destroys the bytes only; the message is freed by Destroy (heap fields).
  ~LazyField() = default;

  // Read access: parses the bytes once when they are unparsed (keeping
  // them) and publishes the message. The message, or `prototype` while the
  // field holds none. `ctx` is the enclosing parse, or null.
  const MessageLite& GetDynamic(const MessageLite& prototype, Arena* arena,
                                ParseContext* ctx = nullptr) const;
  // Write access: parses if needed, drops the bytes, creates the message
  // when absent; state 2. A failed parse is logged and its partial message
  // becomes the value.
  MessageLite* Mutable(const MessageLite& prototype, Arena* arena, ParseContext* ctx = nullptr);
  // Parses if needed and hands the message out (null when there is none),
  // leaving state 4 with no message. On an arena the caller gets a heap
  // copy; the unsafe form returns the arena's message itself.
  MessageLite* Release(const MessageLite& prototype, Arena* arena);
  MessageLite* UnsafeArenaRelease(const MessageLite& prototype, Arena* arena);
  // Takes ownership of `message` (null clears the field), copying it when
  // it lives on another arena.
  void SetAllocated(MessageLite* message, Arena* arena);
  // Stores `message` as it is (null clears the field).
  void UnsafeArenaSetAllocated(MessageLite* message, Arena* arena);
  // Empties the field, keeping a message for reuse.
  void Clear();
  // Parses if needed; true unless the retained bytes and the message
  // disagree in size.
  bool RetainedBytesAgree(const MessageLite& prototype, Arena* arena) const;
  void InternalSwap(LazyField* other);
  // Parses the retained bytes into `message`; true on a complete parse.
  bool ParseWithOuterContext(MessageLite* message, ParseContext* ctx, bool flagged) const;
  // The serialized size of the field's contents (no tag, no length).
  size_t ByteSizeLong() const;
  // Rate-limited INFO line for a failed lazy parse of `message`.
  static void LogParseError(const MessageLite* message);

  // The parsers' entry: `ptr` is past the length prefix, whose limit is
  // pushed. Keeps the bytes up to the limit (verified when the context
  // carries a verification function), or parses them straight into the
  // message once there is one, or eagerly in the eager mode.
  const char* ParseIntoCord(const MessageLite& prototype, Arena* arena, const char* ptr,
                            ParseContext* ctx);
  // Deletes a heap field's message; the field is new again.
  void Destroy();
  // Drops the stored bytes (their tree reference), nothing else.
  void ClearBytes() { unparsed_.Clear(); }

  // Merging (the holder of lazy extensions). Unparsed fields merge by
  // concatenating their bytes; with `keep_lazy` a message merged into an
  // empty field is stored serialized.
  void MergeFromMessage(const MessageLite& message, Arena* arena, bool keep_lazy);
  void MergeFrom(const MessageLite* prototype, const LazyField& other, Arena* arena);
  // Merges `bytes`; false when parsing them into a held message failed.
  bool MergeFromCord(const MessageLite* prototype, const keel::Cord& bytes, Arena* arena);
  // The required-field check by state: unmarked unparsed bytes count as
  // initialised (they were verified when read).
  bool IsInitializedChecked(const MessageLite& prototype, Arena* arena) const;
  // Writes the field as length-delimited field `number`; a deterministic
  // stream re-encodes stored bytes through a parsed copy when that copy
  // has the same length.
  uint8_t* WriteMessageToArray(const MessageLite* prototype, int number, uint8_t* target,
                               io::EpsCopyOutputStream* stream) const;

  // Writes the field as length-delimited field `number`: the retained
  // bytes while valid, else the message (ByteSizeLong must have run).
  uint8_t* InternalWrite(int number, uint8_t* target, io::EpsCopyOutputStream* stream) const;

  State state() const { return static_cast<State>(raw_.load(std::memory_order_acquire) & 7); }
  // The message, or null.
  MessageLite* message() const { return MessageOf(raw_.load(std::memory_order_acquire)); }
  const keel::Cord& unparsed() const { return unparsed_; }

 private:
  static MessageLite* MessageOf(uintptr_t raw) {
    return reinterpret_cast<MessageLite*>(raw & ~uintptr_t{7});
  }
  static uintptr_t Word(MessageLite* message, uintptr_t state) {
    return reinterpret_cast<uintptr_t>(message) | state;
  }
  static bool IsUnparsed(uintptr_t raw) { return (raw & 7) <= kUnparsedFlagged; }
  // Whether the retained bytes are (still) the field's encoding.
  static bool BytesAreValid(uintptr_t raw, const keel::Cord& bytes);
  // The unparsed -> parsed step of Mutable and Release: parses into the
  // word's message or a new one; logs a failure whatever the context.
  MessageLite* ParseForWrite(const MessageLite& prototype, Arena* arena, ParseContext* ctx);
  // One parse-and-publish round of read access; the published word.
  uintptr_t ParseAndPublish(uintptr_t raw, const MessageLite& prototype, Arena* arena,
                            ParseContext* ctx) const;

  mutable std::atomic<uintptr_t> raw_;
  keel::Cord unparsed_;
};

static_assert(sizeof(LazyField) == 24, "a lazy field is 24 bytes");

}  // namespace internal
}  // namespace tessera

#endif  // TESSERA_WIRE_LAZY_FIELD_H_

// MessageLite: the interface every generated message class implements, and
// the entry points that turn a message into bytes and back.
//
// The virtual operations, in slot order, are the destructor, New, Clear,
// IsInitialized, CheckTypeAndMergeFrom, ByteSizeLong, _InternalParse,
// GetClassData and _InternalSerialize; full messages add GetMetadata. The
// entry points only set up the input or output and call _InternalParse or
// _InternalSerialize. Every message carries its InternalMetadata word at
// byte offset 8 and a 32-bit cached-size word at the offset its ClassData
// names; ByteSizeLong stores sizes there, so serializing writes to the
// message. Code outside the runtime that writes messages into an output of
// its own (several messages and hand-written fields in one buffer) calls
// SerializeWithCachedSizes, never _InternalSerialize.
//
// Parse entry points return false on malformed input, exhausted depth,
// input ending inside a field or a wrong end (and then the message holds
// what was parsed before the error); without "Partial" in their name they
// also fail, with an ERROR line, when a required field is missing.
// Serialize entry points fail for an encoding over INT_MAX bytes. A message
// is used by one thread at a time; nothing here locks.
#ifndef TESSERA_WIRE_MESSAGE_LITE_H_
#define TESSERA_WIRE_MESSAGE_LITE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "keel/cord/cord.h"
#include "tessera/arena/arena.h"
#include "tessera/arena/repeated_ptr_field.h"
#include "tessera/io/coded_stream.h"
#include "tessera/wire/metadata_lite.h"

namespace tessera {

class MessageLite;

namespace internal {

class ParseContext;
class TcParser;

// The descriptor-backed names of full messages.
struct DescriptorMethods {
  std::string (*get_type_name)(const MessageLite& msg);
  std::string (*initialization_error_string)(const MessageLite& msg);
};

// One constant record per class, returned by GetClassData.
struct ClassData {
  // Field-by-field merge of a message of the same class.
  void (*merge_to_from)(MessageLite& to, const MessageLite& from_msg);
  // Unused by the classes of this system (always null).
  void (*on_demand_register_arena_dtor)(MessageLite& msg, Arena& arena);
  // Null for lite classes.
  const DescriptorMethods* descriptor_methods;
  // Byte offset of the 32-bit cached-size word from the object start.
  uint32_t cached_size_offset;
  bool is_lite;
};

// A lite class's record: directly followed by its NUL-terminated full name.
template <size_t N>
struct ClassDataLite {
  ClassData header;
  char type_name[N];

  constexpr const ClassData* base() const { return &header; }
};

}  // namespace internal

class MessageLite {
 public:
  MessageLite(const MessageLite&) = delete;
  MessageLite& operator=(const MessageLite&) = delete;
  virtual ~MessageLite() = default;

  // A new default message of the same class, on `arena` or the heap.
  virtual MessageLite* New(Arena* arena) const = 0;
  MessageLite* New() const { return New(nullptr); }
  virtual void Clear() = 0;
  virtual bool IsInitialized() const { return true; }
  virtual void CheckTypeAndMergeFrom(const MessageLite& other) = 0;
  // The encoded size; stores every message's size in its cached-size word.
  virtual size_t ByteSizeLong() const = 0;
  // Parses up to the context's limit, a zero tag or an end-group tag; the
  // position after the last consumed byte, or null on error.
  virtual const char* _InternalParse(const char* ptr, internal::ParseContext* ctx) = 0;
  virtual const internal::ClassData* GetClassData() const = 0;
  // Writes the set fields, then the unknown fields; the position after
  // the last written byte.
  virtual uint8_t* _InternalSerialize(uint8_t* ptr, io::EpsCopyOutputStream* stream) const = 0;

  Arena* GetArena() const { return _internal_metadata_.arena(); }

  std::string GetTypeName() const;
  std::string InitializationErrorString() const;
  void LogInitializationErrorMessage() const;

  int GetCachedSize() const { return static_cast<int>(*AccessCachedSize()); }
  uint32_t* AccessCachedSize() const {
    return reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(const_cast<MessageLite*>(this)) +
                                       GetClassData()->cached_size_offset);
  }

  // Parsing. `data` must outlive an aliasing parse's fields.
  bool ParseFromString(std::string_view data);
  bool ParseFromArray(const void* data, int size);
  bool ParseFromArrayWithAliasing(const void* data, int size);
  // As above, without requiring the required fields.
  bool ParsePartialFromString(std::string_view data);
  bool ParsePartialFromArray(const void* data, int size);
  bool MergePartialFromCord(const keel::Cord& cord);
  bool ParsePartialFromCord(const keel::Cord& cord);
  bool ParseFromCodedStream(io::CodedInputStream* input);
  bool MergePartialFromCodedStream(io::CodedInputStream* input);
  bool ParseFromZeroCopyStream(io::ZeroCopyInputStream* input);

  // Serializing; required fields are not checked.
  bool AppendToString(std::string* output) const { return AppendPartialToString(output); }
  bool AppendPartialToString(std::string* output) const;
  bool SerializeToString(std::string* output) const;
  bool SerializeToArray(void* data, int size) const { return SerializePartialToArray(data, size); }
  bool SerializePartialToArray(void* data, int size) const;
  std::string SerializeAsString() const;
  bool AppendPartialToCord(keel::Cord* output) const;
  keel::Cord SerializePartialAsCord() const;
  // Writes the message at `target` of `stream` with the sizes the last
  // ByteSizeLong stored, so the message must not have changed since. A
  // stream over a flat array must have GetCachedSize bytes of room from
  // `target`; one over a zero-copy stream takes more buffers as it needs.
  // Returns the position after the last byte written. Required fields are
  // not checked and no size is refused: the caller bounds the output.
  uint8_t* SerializeWithCachedSizes(uint8_t* target, io::EpsCopyOutputStream* stream) const {
    return _InternalSerialize(target, stream);
  }

 protected:
  // The table-driven parser reaches the unknown fields of any message.
  friend class internal::TcParser;
  constexpr MessageLite() = default;
  explicit MessageLite(Arena* arena) : _internal_metadata_(arena) {}

  internal::InternalMetadata _internal_metadata_;
};

// Parse flags: bits of the int handed to the shared parse routines.
namespace internal {
inline constexpr int kParseFlagParse = 1;     // cleared just before
inline constexpr int kParseFlagPartial = 2;   // required fields not checked
inline constexpr int kParseFlagAliasing = 4;  // strings may point into the input

template <>
inline void GenericTypeHandler<MessageLite>::Merge(const MessageLite& from, MessageLite* to) {
  to->CheckTypeAndMergeFrom(from);
}
}  // namespace internal

}  // namespace tessera

#endif  // TESSERA_WIRE_MESSAGE_LITE_H_

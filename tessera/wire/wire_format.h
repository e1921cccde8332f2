// WireFormat: the wire-format operations of full messages that work on
// unknown-field sets: writing and sizing a set, and skipping fields of a
// coded stream into a set. Stateless; works on caller-owned objects.
#ifndef TESSERA_WIRE_WIRE_FORMAT_H_
#define TESSERA_WIRE_WIRE_FORMAT_H_

#include <cstddef>
#include <cstdint>

#include "tessera/io/coded_stream.h"
#include "tessera/wire/unknown_field_set.h"
#include "tessera/wire/wire_format_lite.h"

namespace tessera {

class FieldDescriptor;
class Message;
class Reflection;

namespace internal {

class ParseContext;

class WireFormat {
 public:
  // Writes the records in stored order; the position after the last.
  static uint8_t* InternalSerializeUnknownFieldsToArray(const UnknownFieldSet& unknown_fields,
                                                        uint8_t* target,
                                                        io::EpsCopyOutputStream* stream);
  // The exact number of bytes the writer above produces.
  static size_t ComputeUnknownFieldsSize(const UnknownFieldSet& unknown_fields);

  // One field whose tag was read, kept in `unknown_fields` (or skipped when
  // null); false on malformed input or an end-group tag.
  static bool SkipField(io::CodedInputStream* input, uint32_t tag, UnknownFieldSet* unknown_fields);
  // Fields up to a zero tag or an end-group tag (left as the stream's last
  // tag); false as soon as one fails.
  static bool SkipMessage(io::CodedInputStream* input, UnknownFieldSet* unknown_fields);

  // The reflection-driven wire format of any full message (the reflection
  // library): parse to the limit, a zero tag or an end-group tag (null on
  // failure); serialize (sizes must have been computed); sizes.
  static const char* _InternalParse(Message* msg, const char* ptr, ParseContext* ctx);
  // One field whose tag was read; `field` null (or of a wire type that does
  // not fit) keeps it as an unknown field.
  static const char* _InternalParseAndMergeField(Message* msg, const char* ptr, ParseContext* ctx,
                                                 uint64_t tag, const Reflection* reflection,
                                                 const FieldDescriptor* field);
  static uint8_t* _InternalSerialize(const Message& msg, uint8_t* target,
                                     io::EpsCopyOutputStream* stream);
  static uint8_t* InternalSerializeField(const FieldDescriptor* field, const Message& msg,
                                         uint8_t* target, io::EpsCopyOutputStream* stream);
  static size_t ByteSize(const Message& msg);
  static size_t FieldByteSize(const FieldDescriptor* field, const Message& msg);
  static size_t FieldDataOnlyByteSize(const FieldDescriptor* field, const Message& msg);
  // The wire type of the field's values when not packed.
  static uint32_t WireTypeOfField(const FieldDescriptor* field);
};

// The MessageSet item form of an unknown-field set: each length-delimited
// field as an item whose type id is its number; other kinds are skipped.
size_t ComputeUnknownMessageSetItemsSize(const UnknownFieldSet& unknown_fields);
uint8_t* InternalSerializeUnknownMessageSetItemsToArray(const UnknownFieldSet& unknown_fields,
                                                        uint8_t* target,
                                                        io::EpsCopyOutputStream* stream);

inline bool SkipFieldIntoUnknownFields(io::CodedInputStream* input, uint32_t tag,
                                       UnknownFieldSet* unknown_fields) {
  return WireFormat::SkipField(input, tag, unknown_fields);
}

}  // namespace internal
}  // namespace tessera

#endif  // TESSERA_WIRE_WIRE_FORMAT_H_

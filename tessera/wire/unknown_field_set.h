// UnknownFieldSet: the fields of a full message that its schema does not
// know, as an ordered list of raw records that serialize back unchanged.
//
// Each record (UnknownField, 16 bytes) holds a field number, a type word
// whose low four bits are the kind, and a payload: the value of a varint,
// fixed32 or fixed64 record, or a pointer to the owned string of a
// length-delimited record or to the owned nested set of a group. Records
// keep their arrival order; two records with one number stay two records.
// Payloads always live on the heap, also for messages on an arena. Clear
// keeps the strings of length-delimited records, emptied but with their
// capacity, for the records added after it, as it keeps the capacity of the
// record array; both go when the set is destroyed.
//
// A set has no lock and one writer at a time; readers on several threads
// may share a set nobody writes, such as default_instance().
#ifndef TESSERA_WIRE_UNKNOWN_FIELD_SET_H_
#define TESSERA_WIRE_UNKNOWN_FIELD_SET_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "keel/cord/cord.h"
#include "tessera/io/coded_stream.h"
#include "tessera/io/zero_copy_stream.h"

namespace tessera {

class UnknownFieldSet;

namespace internal {
class ParseContext;
const char* UnknownFieldSetParse(UnknownFieldSet* unknown, const char* ptr, ParseContext* ctx);
}  // namespace internal

class UnknownField {
 public:
  // Record kinds; not wire types (wire type 1 is TYPE_FIXED64, 5 TYPE_FIXED32).
  enum Type {
    TYPE_VARINT = 0,
    TYPE_FIXED32 = 1,
    TYPE_FIXED64 = 2,
    TYPE_LENGTH_DELIMITED = 3,
    TYPE_GROUP = 4,
  };

  // Type word of a length-delimited record whose payload is an owned
  // std::string (the kind plus this flag); without it the payload is a cord.
  static constexpr uint32_t kStringPayloadFlag = 16;

  uint32_t number() const { return number_; }
  Type type() const { return static_cast<Type>(type_ & 15); }
  uint32_t type_word() const { return type_; }

  uint64_t varint() const { return data_.varint; }
  uint32_t fixed32() const { return static_cast<uint32_t>(data_.fixed); }
  uint64_t fixed64() const { return data_.fixed; }
  // Length-delimited records with a string payload.
  const std::string& length_delimited() const { return *data_.string_value; }
  std::string* mutable_length_delimited() { return data_.string_value; }
  const UnknownFieldSet& group() const { return *data_.group; }
  UnknownFieldSet* mutable_group() { return data_.group; }

  // Turns a cord payload into a string payload (once).
  void EnsureStringPayload();
  // The payload of a length-delimited record without its tag: the size as
  // a varint, then the bytes.
  uint8_t* InternalSerializeLengthDelimitedNoTag(uint8_t* target,
                                                 io::EpsCopyOutputStream* stream) const;

  // Frees the payload.
  void Delete();
  // Replaces a borrowed payload (after a bitwise copy) by an owned copy.
  void DeepCopy();

 private:
  friend class UnknownFieldSet;

  uint32_t number_;
  uint32_t type_;
  union Payload {
    uint64_t varint;
    uint64_t fixed;
    std::string* string_value;
    keel::Cord* cord_value;
    UnknownFieldSet* group;
  } data_;
};
static_assert(sizeof(UnknownField) == 16, "records are 16 bytes");

class UnknownFieldSet {
 public:
  UnknownFieldSet() = default;
  ~UnknownFieldSet();
  UnknownFieldSet(const UnknownFieldSet&) = delete;
  UnknownFieldSet& operator=(const UnknownFieldSet&) = delete;
  UnknownFieldSet(UnknownFieldSet&& other) noexcept
      : fields_(std::move(other.fields_)), spare_strings_(std::move(other.spare_strings_)) {
    other.fields_.clear();
    other.spare_strings_.clear();
  }
  UnknownFieldSet& operator=(UnknownFieldSet&& other) noexcept {
    if (this != &other) {
      Clear();
      fields_.swap(other.fields_);
      spare_strings_.swap(other.spare_strings_);
    }
    return *this;
  }

  // The shared empty set; never written.
  static const UnknownFieldSet& default_instance();

  bool empty() const { return fields_.empty(); }
  int field_count() const { return static_cast<int>(fields_.size()); }
  const UnknownField& field(int index) const { return fields_[static_cast<size_t>(index)]; }
  UnknownField* mutable_field(int index) { return &fields_[static_cast<size_t>(index)]; }

  void AddVarint(uint32_t number, uint64_t value);
  void AddFixed32(uint32_t number, uint32_t value);
  void AddFixed64(uint32_t number, uint64_t value);
  // The new record's empty string, owned by the set, for the caller to fill.
  std::string* AddLengthDelimited(uint32_t number);
  void AddLengthDelimited(uint32_t number, const std::string& value);
  // The new record's empty nested set, owned by the set.
  UnknownFieldSet* AddGroup(uint32_t number);

  // Destroys every record; keeps the capacity.
  void Clear() {
    if (!fields_.empty()) ClearFallback();
  }
  void ClearFallback();
  // Appends a deep copy of each record of `other`, in order.
  void MergeFrom(const UnknownFieldSet& other);
  void Swap(UnknownFieldSet* other) {
    fields_.swap(other->fields_);
    spare_strings_.swap(other->spare_strings_);
  }

  size_t SpaceUsedExcludingSelfLong() const;
  size_t SpaceUsedLong() const { return sizeof(*this) + SpaceUsedExcludingSelfLong(); }

  // All or nothing: one message's worth of fields appended, or the set
  // left as it was.
  bool MergeFromCodedStream(io::CodedInputStream* input);
  bool ParseFromCodedStream(io::CodedInputStream* input);
  bool ParseFromZeroCopyStream(io::ZeroCopyInputStream* input);
  bool ParseFromArray(const void* data, int size);
  // Replaces `output` with the records in wire form; always true.
  bool SerializeToString(std::string* output) const;

 private:
  friend const char* internal::UnknownFieldSetParse(UnknownFieldSet* unknown, const char* ptr,
                                                    internal::ParseContext* ctx);
  UnknownField* AddRecord(uint32_t number, uint32_t type_word);
  // Appends the fields from `ptr` on that end by `end` (at least 16 bytes
  // before the end of readable memory) and are neither groups nor longer
  // than two tag bytes; stops before the first other one.
  const char* AddFieldsUpTo(const char* ptr, const char* end);
  // Takes over the records of `other`, leaving it empty.
  void MergeFromAndDestroy(UnknownFieldSet* other);

  std::vector<UnknownField> fields_;
  // Emptied strings of cleared records, the first record's last.
  std::vector<std::string*> spare_strings_;
};

namespace internal {

// One field whose tag was read (64 bits, so that MessageSet type ids keep
// their whole number), appended to `unknown`; the position after it, or
// null. End-group tags must not reach it.
const char* UnknownFieldParse(uint64_t tag, UnknownFieldSet* unknown, const char* ptr,
                              ParseContext* ctx);

// Fields until the limit, a zero tag or an end-group tag, into `unknown`.
const char* UnknownFieldSetParse(UnknownFieldSet* unknown, const char* ptr, ParseContext* ctx);

}  // namespace internal
}  // namespace tessera

#endif  // TESSERA_WIRE_UNKNOWN_FIELD_SET_H_

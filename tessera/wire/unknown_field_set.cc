/*
 * Stores, copies, frees and serializes unrecognized wire fields, and parses them by two routes.
 * Coded streams are skipped into a temporary set whose records are taken over only on success; the
 * ParseContext route appends straight into the target, using a tight loop for simple fields and a
 * generic parser for the rest. Records hold raw owning pointers and copy bitwise, so after a copy
 * either the new record must be deep-copied or the old one dropped without freeing. Clearing moves
 * strings from the records to a spare list, and later length-delimited records draw from it.
 */
#include "tessera/wire/unknown_field_set.h"

#include <climits>
#include <cstring>
#include <utility>

#include "keel/log/log.h"
#include "tessera/io/zero_copy_stream_impl.h"
#include "tessera/wire/parse_context.h"
#include "tessera/wire/wire_format.h"

namespace tessera {

// Does nothing for other kinds or for a payload that is already a string, so repeated calls are
// harmless. Otherwise the cord is flattened into a new string and freed, and any pointer to it is
// dead.
void UnknownField::EnsureStringPayload() {
  if (type() != TYPE_LENGTH_DELIMITED || (type_ & kStringPayloadFlag) != 0) return;
  keel::Cord* cord = data_.cord_value;
  auto* s = new std::string(std::string(*cord));
  delete cord;
  data_.string_value = s;
  type_ = TYPE_LENGTH_DELIMITED | kStringPayloadFlag;
}

// Reads the payload as a string without looking at the flag, so a cord record must go through
// EnsureStringPayload first.
uint8_t* UnknownField::InternalSerializeLengthDelimitedNoTag(
    uint8_t* target, io::EpsCopyOutputStream* stream) const {
  const std::string& data = *data_.string_value;
  target = stream->EnsureSpace(target);
  target = io::CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(data.size()), target);
  return stream->WriteRaw(data.data(), static_cast<int>(data.size()), target);
}

// type() masks off the payload flag: a string record has type word 3 | 16 = 19, and 19 & 15 = 3,
// so strings and cords share a case and the flag picks the right delete. The record still holds
// the dangling pointer afterwards, so the caller must drop it.
void UnknownField::Delete() {
  switch (type()) {
    case TYPE_LENGTH_DELIMITED:
      if ((type_ & kStringPayloadFlag) != 0) {
        delete data_.string_value;
      } else {
        delete data_.cord_value;
      }
      break;
    case TYPE_GROUP:
      delete data_.group;
      break;
    default:
      break;
  }
}

// The old pointer is overwritten, not freed, because the record it was copied from still owns it.
// A cord becomes a string in the copy, and a group is copied recursively through MergeFrom.
void UnknownField::DeepCopy() {
  switch (type()) {
    case TYPE_LENGTH_DELIMITED:
      if ((type_ & kStringPayloadFlag) != 0) {
        data_.string_value = new std::string(*data_.string_value);
      } else {
        data_.string_value = new std::string(std::string(*data_.cord_value));
        type_ = TYPE_LENGTH_DELIMITED | kStringPayloadFlag;
      }
      break;
    case TYPE_GROUP: {
      auto* group = new UnknownFieldSet();
      group->MergeFrom(*data_.group);
      data_.group = group;
      break;
    }
    default:
      break;
  }
}

UnknownFieldSet::~UnknownFieldSet() {
  // Must run before the loop: Clear moves the strings of live records into spare_strings_, and the
  // loop then frees those along with strings left from earlier clears.
  Clear();
  for (std::string* s : spare_strings_) delete s;
}

const UnknownFieldSet& UnknownFieldSet::default_instance() {
  // Built once, thread-safely, and never destroyed.
  static const UnknownFieldSet* const instance = new UnknownFieldSet();
  return *instance;
}

// The returned pointer is good only until the next record is added, since fields_ may reallocate.
// Payload strings and nested sets are separate heap objects, so pointers to them survive that
// growth.
UnknownField* UnknownFieldSet::AddRecord(uint32_t number, uint32_t type_word) {
  UnknownField& field = fields_.emplace_back();
  field.number_ = number;
  field.type_ = type_word;
  field.data_.varint = 0;
  return &field;
}

void UnknownFieldSet::AddVarint(uint32_t number, uint64_t value) {
  AddRecord(number, UnknownField::TYPE_VARINT)->data_.varint = value;
}

void UnknownFieldSet::AddFixed32(uint32_t number, uint32_t value) {
  // Widened to the 64-bit member, so the upper half is zero and fixed32() gets the value back by
  // truncation.
  AddRecord(number, UnknownField::TYPE_FIXED32)->data_.fixed = value;
}

void UnknownFieldSet::AddFixed64(uint32_t number, uint64_t value) {
  AddRecord(number, UnknownField::TYPE_FIXED64)->data_.fixed = value;
}

std::string* UnknownFieldSet::AddLengthDelimited(uint32_t number) {
  std::string* s;
  if (!spare_strings_.empty()) {
    s = spare_strings_.back();
    spare_strings_.pop_back();
  } else {
    s = new std::string();
  }
  AddRecord(number, UnknownField::TYPE_LENGTH_DELIMITED | UnknownField::kStringPayloadFlag)
      ->data_.string_value = s;
  return s;
}

void UnknownFieldSet::AddLengthDelimited(uint32_t number, const std::string& value) {
  *AddLengthDelimited(number) = value;
}

UnknownFieldSet* UnknownFieldSet::AddGroup(uint32_t number) {
  auto* group = new UnknownFieldSet();
  AddRecord(number, UnknownField::TYPE_GROUP)->data_.group = group;
  return group;
}

const char* UnknownFieldSet::AddFieldsUpTo(const char* ptr, const char* end) {
  using internal::UnalignedLoad32;
  using internal::UnalignedLoad64;
  // ptr advances only once a whole field has been stored, and every check comes before the Add
  // call. Each exit therefore leaves ptr at the start of an unrecorded field, which the general
  // parser can read again without making a duplicate.
  while (ptr < end) {
    const char* p = ptr;
    uint32_t tag = static_cast<uint8_t>(p[0]);
    if (tag < 0x80) {
      p += 1;
    } else {
      const uint32_t second = static_cast<uint8_t>(p[1]);
      if (second >= 0x80) break;
      // Joins the low seven bits of each byte. Bytes 0x82 0x01 give 2 | 1 << 7 = 130, which is
      // field 16 with wire type 2.
      tag = (tag & 0x7f) | second << 7;
      p += 2;
    }
    const uint32_t number = tag >> 3;
    if (number == 0) break;
    switch (tag & 7) {
      case 0: {
        // Whole words: the 16 bytes past `end` are readable.
        const auto [next, value] = internal::ParseVarint64Word(p);
        if (next == nullptr || next > end) return ptr;
        AddVarint(number, value);
        p = next;
        break;
      }
      case 1:
        if (end - p < 8) return ptr;
        AddFixed64(number, UnalignedLoad64(p));
        p += 8;
        break;
      case 5:
        if (end - p < 4) return ptr;
        AddFixed32(number, UnalignedLoad32(p));
        p += 4;
        break;
      case 2: {
        const int32_t size = internal::ReadSize(&p);
        // A tag or size that runs past `end` makes the difference negative, so this test rejects
        // it even for size 0.
        if (p == nullptr || end - p < size) return ptr;
        // A reused string is empty and usually already large enough.
        AddLengthDelimited(number)->append(p, static_cast<size_t>(size));
        p += size;
        break;
      }
      default:
        return ptr;
    }
    ptr = p;
  }
  return ptr;
}

void UnknownFieldSet::ClearFallback() {
  // Walks backwards so that the first record's string is pushed last and popped first. Reparsing a
  // similar message then tends to give each field a string that already fits it.
  for (size_t n = fields_.size(); n > 0; --n) {
    UnknownField& field = fields_[n - 1];
    // Compares the whole type word, so just string payloads are kept; cords and groups fall
    // through to Delete.
    if (field.type_ == (UnknownField::TYPE_LENGTH_DELIMITED | UnknownField::kStringPayloadFlag)) {
      // Taken back first-record first by the next records added.
      field.data_.string_value->clear();
      spare_strings_.push_back(field.data_.string_value);
    } else if (field.type() >= UnknownField::TYPE_LENGTH_DELIMITED) {
      field.Delete();
    }
  }
  fields_.clear();
}

void UnknownFieldSet::MergeFrom(const UnknownFieldSet& other) {
  if (other.fields_.empty()) return;
  const size_t old_size = fields_.size();
  fields_.reserve(old_size + other.fields_.size());
  fields_.insert(fields_.end(), other.fields_.begin(), other.fields_.end());
  // Until this loop has run, the new records share payloads with `other`, and freeing either set
  // would leave the other dangling. With 2 old and 3 added records it fixes indices 2 to 4.
  for (size_t i = old_size; i < fields_.size(); ++i) fields_[i].DeepCopy();
}

// Payload pointers change owner without a deep copy. The source vector is then emptied directly,
// because calling Clear() on `other` would put the same strings on its spare list and free them
// twice.
void UnknownFieldSet::MergeFromAndDestroy(UnknownFieldSet* other) {
  if (fields_.empty()) {
    fields_ = std::move(other->fields_);
  } else {
    fields_.insert(fields_.end(), other->fields_.begin(), other->fields_.end());
  }
  // The payloads moved with the records.
  other->fields_.clear();
}

size_t UnknownFieldSet::SpaceUsedExcludingSelfLong() const {
  if (fields_.empty()) return 0;
  // Counts the array by capacity, not by record count: room for 8 records adds 128 bytes even if 3
  // are in use.
  size_t total = sizeof(UnknownField) * fields_.capacity();
  for (const UnknownField& field : fields_) {
    switch (field.type()) {
      case UnknownField::TYPE_LENGTH_DELIMITED: {
        total += sizeof(std::string);
        if ((field.type_word() & UnknownField::kStringPayloadFlag) != 0) {
          const std::string& s = *field.data_.string_value;
          // Short strings live inside the string object.
          const char* obj = reinterpret_cast<const char*>(&s);
          const bool inline_data = s.data() >= obj && s.data() < obj + sizeof(std::string);
          if (!inline_data) total += s.capacity();
        }
        break;
      }
      case UnknownField::TYPE_GROUP:
        total += sizeof(UnknownFieldSet) +
                 static_cast<uint32_t>(field.data_.group->SpaceUsedExcludingSelfLong());
        break;
      default:
        break;
    }
  }
  return total;
}

bool UnknownFieldSet::MergeFromCodedStream(io::CodedInputStream* input) {
  // Parsing into a local set is what keeps this one unchanged on failure: partial records die with
  // `other`.
  UnknownFieldSet other;
  if (internal::WireFormat::SkipMessage(input, &other) && input->ConsumedEntireMessage()) {
    MergeFromAndDestroy(&other);
    return true;
  }
  return false;
}

bool UnknownFieldSet::ParseFromCodedStream(io::CodedInputStream* input) {
  // Clears before parsing, so a failed parse leaves the set empty and does not bring back the
  // earlier records.
  Clear();
  return MergeFromCodedStream(input);
}

bool UnknownFieldSet::ParseFromZeroCopyStream(io::ZeroCopyInputStream* input) {
  io::CodedInputStream coded_input(input);
  coded_input.SetTotalBytesLimit(INT_MAX);
  coded_input.SetRecursionLimit(io::CodedInputStream::GetDefaultRecursionLimit());
  return ParseFromCodedStream(&coded_input) && coded_input.ConsumedEntireMessage();
}

bool UnknownFieldSet::ParseFromArray(const void* data, int size) {
  // A null pointer is accepted only with size 0. Rejected arguments still clear the set, as a
  // failed parse does.
  if (size < 0 || (data == nullptr && size != 0)) {
    Clear();
    return false;
  }
  io::ArrayInputStream input(data, size);
  return ParseFromZeroCopyStream(&input);
}

bool UnknownFieldSet::SerializeToString(std::string* output) const {
  // The stream writes into a fixed buffer of exactly this size, so ComputeUnknownFieldsSize and
  // the serializer must agree on every record.
  const size_t size = internal::WireFormat::ComputeUnknownFieldsSize(*this);
  output->clear();
  output->resize(size);
  if (size == 0) return true;
  auto* target = reinterpret_cast<uint8_t*>(output->data());
  io::EpsCopyOutputStream stream(target, static_cast<int>(size),
                                 io::CodedOutputStream::IsDefaultSerializationDeterministic());
  internal::WireFormat::InternalSerializeUnknownFieldsToArray(*this, target, &stream);
  return true;
}

namespace internal {
namespace {

// Adapter through which the generic field parser appends to a set. It borrows the set, which must
// outlive it.
class UnknownFieldParserHelper {
 public:
  explicit UnknownFieldParserHelper(UnknownFieldSet* unknown) : unknown_(unknown) {}

  void AddVarint(uint32_t number, uint64_t value) { unknown_->AddVarint(number, value); }
  void AddFixed64(uint32_t number, uint64_t value) { unknown_->AddFixed64(number, value); }
  void AddFixed32(uint32_t number, uint32_t value) { unknown_->AddFixed32(number, value); }
  const char* ParseLengthDelimited(uint32_t number, const char* ptr, ParseContext* ctx) {
    // The record is added before its size is read, so a malformed size returns null but leaves an
    // empty record behind.
    std::string* s = unknown_->AddLengthDelimited(number);
    const int size = ReadSize(&ptr);
    if (ptr == nullptr) return nullptr;
    return ctx->ReadString(ptr, size, s);
  }
  const char* ParseGroup(uint32_t number, const char* ptr, ParseContext* ctx) {
    UnknownFieldParserHelper child(unknown_->AddGroup(number));
    // Rebuilds the start-group tag from the number: field 5 gives 5 << 3 | 3 = 43. The nested
    // fields go to the child's set, and deeper groups recurse through the same helper.
    return ctx->ParseGroupInlined(ptr, (number << 3) | 3, [&child, ctx](const char* p) {
      return WireFormatParser(child, p, ctx);
    });
  }

 private:
  UnknownFieldSet* const unknown_;
};

}  // namespace

const char* UnknownFieldParse(uint64_t tag, UnknownFieldSet* unknown, const char* ptr,
                              ParseContext* ctx) {
  // An end-group tag carries no value to record; callers have to handle it themselves, as the loop
  // in UnknownFieldSetParse does.
  if ((tag & 7) == WireFormatLite::WIRETYPE_END_GROUP) LOG(FATAL) << "Can't happen";
  UnknownFieldParserHelper helper(unknown);
  return FieldParser(tag, helper, ptr, ctx);
}

const char* UnknownFieldSetParse(UnknownFieldSet* unknown, const char* ptr, ParseContext* ctx) {
  UnknownFieldParserHelper helper(unknown);
  while (!ctx->Done(&ptr)) {
    // The fields that lie before the limit end, in one tight loop; the
    // others one by one.
    const char* const run_end = unknown->AddFieldsUpTo(ptr, ctx->LimitEnd());
    // Progress goes back to Done, since the run may have ended at the limit. No progress means the
    // next field is one the tight loop refuses, such as a group, a longer tag or a field crossing
    // the limit, so it is read singly below.
    if (run_end != ptr) {
      ptr = run_end;
      continue;
    }
    uint32_t tag;
    ptr = ReadTag(ptr, &tag);
    if (ptr == nullptr) return nullptr;
    if (tag == 0 || (tag & 7) == 4) {
      // Saves the tag that stopped the loop, as ptr is already past it and the caller could not
      // otherwise tell a zero tag from an end-group.
      ctx->SetLastTag(tag);
      return ptr;
    }
    ptr = FieldParser(tag, helper, ptr, ctx);
    if (ptr == nullptr) return nullptr;
  }
  return ptr;
}

}  // namespace internal
}  // namespace tessera

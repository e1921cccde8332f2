// Aliased descriptor messages: five small lite classes whose wire layout
// mirrors the schema messages of files, messages, fields, enums and
// services, made for the encoded descriptor database's one look at each
// registered schema file.
//
// Every byte field is a StringPieceField: parsed with aliasing it only
// points into the input, every other way of setting it copies. The
// repeated sub-messages the database does not walk are declared as one
// byte field, so a later occurrence replaces an earlier one and nothing is
// built for them. Enum-typed source fields are plain int32s without a range
// check. Fields a class does not declare are kept as unknown bytes.
//
// The classes have no schema file, no descriptor and no reflection and are
// never registered. A message belongs to one thread at a time.
#ifndef TESSERA_DESCRIPTOR_ALIASED_DESCRIPTOR_H_
#define TESSERA_DESCRIPTOR_ALIASED_DESCRIPTOR_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tessera/arena/arena.h"
#include "tessera/arena/arena_string_ptr.h"
#include "tessera/arena/repeated_ptr_field.h"
#include "tessera/arena/string_piece_field.h"
#include "tessera/wire/message_lite.h"

namespace tessera {
namespace internal {

// The common members and operations of the five classes.
class AliasedMessageBase : public MessageLite {
 public:
  using InternalArenaConstructable_ = void;

  // No field of these classes is treated as required, so there is nothing to check, however little
  // was parsed.
  bool IsInitialized() const final { return true; }
  // A message without unknown bytes answers with the shared empty string, so a const call does not
  // have to create one. Sizing and writing both go through here, which keeps the two in agreement.
  const std::string& unknown_fields() const {
    return _internal_metadata_.unknown_fields<std::string>(&GetEmptyStringAlreadyInited);
  }

 protected:
  explicit AliasedMessageBase(Arena* arena) : MessageLite(arena) {}
  // Releases the unknown bytes, the one thing the base holds for its subclasses. Their own
  // destructors are defaulted and leave the fields to the member destructors.
  ~AliasedMessageBase() override { _internal_metadata_.Delete<std::string>(); }

  // The parse loop of every class: `read_field(tag, ptr)` reads a field the
  // class declares and returns false for any other tag, which is kept as
  // unknown bytes. Defined beside the classes.
  template <typename ReadField>
  const char* ParseLoop(const char* ptr, ParseContext* ctx, ReadField read_field);

  // The parse loop asks for this only when it meets a field that the class does not declare, so
  // input with declared fields alone never gets here.
  std::string* mutable_unknown_fields() {
    return _internal_metadata_.mutable_unknown_fields<std::string>();
  }
  void ClearUnknown() { _internal_metadata_.Clear<std::string>(); }
  void MergeUnknown(const AliasedMessageBase& from) {
    _internal_metadata_.MergeFrom<std::string>(from._internal_metadata_);
  }

  // Presence bits. Four of the classes use bit number - 1, so field 12 is 1 << 11, which limits
  // such fields to numbers 1 to 32. AliasedFieldDescriptorProto assigns its bits by hand instead.
  // Repeated messages have no bit in use.
  uint32_t has_bits_ = 0;
  // Mutable because the const ByteSizeLong writes it. Sizing a message is thus a write, and two
  // threads must not do it to the same message at once. The class data records where this member
  // lies.
  mutable uint32_t cached_size_ = 0;
};

// Gives each field a named member and accessors, where the other four classes reach their byte
// fields by number through Bytes and raw. It serves as the element type for extensions of both
// messages and files.
class AliasedFieldDescriptorProto final : public AliasedMessageBase {
 public:
  AliasedFieldDescriptorProto() : AliasedFieldDescriptorProto(nullptr) {}
  explicit AliasedFieldDescriptorProto(Arena* arena);
  AliasedFieldDescriptorProto(Arena* arena, const AliasedFieldDescriptorProto& from);
  ~AliasedFieldDescriptorProto() override = default;

  // Makes an empty message of this class on the given arena. Nothing of the current object is
  // carried over.
  AliasedFieldDescriptorProto* New(Arena* arena) const override {
    return Arena::Create<AliasedFieldDescriptorProto>(arena);
  }
  void Clear() override;
  // The cast does not test the type, so the caller has to pass a message of this same class.
  void CheckTypeAndMergeFrom(const MessageLite& other) override {
    MergeFrom(static_cast<const AliasedFieldDescriptorProto&>(other));
  }
  void MergeFrom(const AliasedFieldDescriptorProto& from);
  size_t ByteSizeLong() const override;
  const char* _InternalParse(const char* ptr, ParseContext* ctx) override;
  const ClassData* GetClassData() const override;
  uint8_t* _InternalSerialize(uint8_t* ptr, io::EpsCopyOutputStream* stream) const override;

  // These masks are repeated as plain numbers in _InternalParse, so a change to one has to be made
  // in both places.
  bool has_name() const { return (has_bits_ & 0x01) != 0; }
  // The view is good only while the field stays unchanged and, after an aliasing parse, while the
  // input is still there. An absent name gives an empty view.
  std::string_view name() const { return name_.Get(); }
  bool has_extendee() const { return (has_bits_ & 0x02) != 0; }
  std::string_view extendee() const { return extendee_.Get(); }
  bool has_type_name() const { return (has_bits_ & 0x04) != 0; }
  std::string_view type_name() const { return type_name_.Get(); }
  bool has_number() const { return (has_bits_ & 0x08) != 0; }
  // Returns 0 both when the field is absent and when 0 was sent; has_number tells the two apart.
  int32_t number() const { return number_; }
  bool has_label() const { return (has_bits_ & 0x10) != 0; }
  int32_t label() const { return label_; }
  bool has_type() const { return (has_bits_ & 0x20) != 0; }
  int32_t type() const { return type_; }
  bool has_tessera3_optional() const { return (has_bits_ & 0x40) != 0; }
  bool tessera3_optional() const { return tessera3_optional_; }

 private:
  // The number behind each member is its field number on the wire. Reordering the members does not
  // change the output, since the writer goes by field number.
  StringPieceField name_;           // 1
  StringPieceField extendee_;       // 2
  StringPieceField type_name_;      // 6
  int32_t number_ = 0;              // 3
  int32_t label_ = 0;               // 4
  int32_t type_ = 0;                // 5
  bool tessera3_optional_ = false;  // 17
};

// Handles its fields as a uniform run of bytes, numbered 1 to 5 without gaps. The contents,
// including those of value and options, are not parsed further here.
class AliasedEnumDescriptorProto final : public AliasedMessageBase {
 public:
  AliasedEnumDescriptorProto() : AliasedEnumDescriptorProto(nullptr) {}
  explicit AliasedEnumDescriptorProto(Arena* arena);
  AliasedEnumDescriptorProto(Arena* arena, const AliasedEnumDescriptorProto& from);
  ~AliasedEnumDescriptorProto() override = default;

  AliasedEnumDescriptorProto* New(Arena* arena) const override {
    return Arena::Create<AliasedEnumDescriptorProto>(arena);
  }
  void Clear() override;
  void CheckTypeAndMergeFrom(const MessageLite& other) override {
    MergeFrom(static_cast<const AliasedEnumDescriptorProto&>(other));
  }
  void MergeFrom(const AliasedEnumDescriptorProto& from);
  size_t ByteSizeLong() const override;
  const char* _InternalParse(const char* ptr, ParseContext* ctx) override;
  const ClassData* GetClassData() const override;
  uint8_t* _InternalSerialize(uint8_t* ptr, io::EpsCopyOutputStream* stream) const override;

  bool has_name() const { return has_raw(1); }
  std::string_view name() const { return raw(1); }
  // Fields 1 to 5 (name, value, options, reserved_range, reserved_name):
  // the last occurrence of each, as bytes.
  bool has_raw(int number) const { return (has_bits_ & (1u << (number - 1))) != 0; }
  // Returns an empty view for a number without a byte field, for an absent field and for one sent
  // empty. Use has_raw to tell an absent field from an empty one.
  std::string_view raw(int number) const;

 private:
  // Gives write access to the member for a field number, or null if there is none. Callers that
  // write through it have to stay within 1 to 5.
  StringPieceField* Bytes(int number);

  StringPieceField name_;            // 1
  StringPieceField value_;           // 2
  StringPieceField options_;         // 3
  StringPieceField reserved_range_;  // 4
  StringPieceField reserved_name_;   // 5
};

// Works like the enum class, with three byte fields instead of five. A service is an element of
// the file message, so its stored size becomes a length prefix when the file is written.
class AliasedServiceDescriptorProto final : public AliasedMessageBase {
 public:
  AliasedServiceDescriptorProto() : AliasedServiceDescriptorProto(nullptr) {}
  explicit AliasedServiceDescriptorProto(Arena* arena);
  AliasedServiceDescriptorProto(Arena* arena, const AliasedServiceDescriptorProto& from);
  ~AliasedServiceDescriptorProto() override = default;

  AliasedServiceDescriptorProto* New(Arena* arena) const override {
    return Arena::Create<AliasedServiceDescriptorProto>(arena);
  }
  void Clear() override;
  void CheckTypeAndMergeFrom(const MessageLite& other) override {
    MergeFrom(static_cast<const AliasedServiceDescriptorProto&>(other));
  }
  void MergeFrom(const AliasedServiceDescriptorProto& from);
  size_t ByteSizeLong() const override;
  const char* _InternalParse(const char* ptr, ParseContext* ctx) override;
  const ClassData* GetClassData() const override;
  uint8_t* _InternalSerialize(uint8_t* ptr, io::EpsCopyOutputStream* stream) const override;

  bool has_name() const { return has_raw(1); }
  std::string_view name() const { return raw(1); }
  // Fields 1 to 3 (name, method with its last occurrence, options), as
  // bytes.
  bool has_raw(int number) const { return (has_bits_ & (1u << (number - 1))) != 0; }
  // The view may lead straight into the parsed input, so copy the bytes if they have to outlast
  // it.
  std::string_view raw(int number) const;

 private:
  StringPieceField* Bytes(int number);

  StringPieceField name_;     // 1
  StringPieceField method_;   // 2
  StringPieceField options_;  // 3
};

// The one recursive class: nested messages are elements of this same type, so parsing, sizing,
// merging and writing all repeat per nesting level. Fields and enums inside a message stay raw
// bytes, while nested messages and extensions are parsed.
class AliasedDescriptorProto final : public AliasedMessageBase {
 public:
  AliasedDescriptorProto() : AliasedDescriptorProto(nullptr) {}
  explicit AliasedDescriptorProto(Arena* arena);
  AliasedDescriptorProto(Arena* arena, const AliasedDescriptorProto& from);
  ~AliasedDescriptorProto() override = default;

  AliasedDescriptorProto* New(Arena* arena) const override {
    return Arena::Create<AliasedDescriptorProto>(arena);
  }
  void Clear() override;
  void CheckTypeAndMergeFrom(const MessageLite& other) override {
    MergeFrom(static_cast<const AliasedDescriptorProto&>(other));
  }
  void MergeFrom(const AliasedDescriptorProto& from);
  size_t ByteSizeLong() const override;
  const char* _InternalParse(const char* ptr, ParseContext* ctx) override;
  const ClassData* GetClassData() const override;
  uint8_t* _InternalSerialize(uint8_t* ptr, io::EpsCopyOutputStream* stream) const override;

  bool has_name() const { return has_raw(1); }
  std::string_view name() const { return raw(1); }
  // Holds the direct children only; to see deeper levels, a caller has to descend through each
  // child's own nested_type.
  const RepeatedPtrField<AliasedDescriptorProto>& nested_type() const { return nested_type_; }
  int nested_type_size() const { return nested_type_.size(); }
  const AliasedDescriptorProto& nested_type(int i) const { return nested_type_.Get(i); }
  const RepeatedPtrField<AliasedFieldDescriptorProto>& extension() const { return extension_; }
  int extension_size() const { return extension_.size(); }
  const AliasedFieldDescriptorProto& extension(int i) const { return extension_.Get(i); }
  // The byte fields 1, 2, 4, 5, 7, 8, 9 and 10 (the repeated ones keep
  // their last occurrence).
  bool has_raw(int number) const { return (has_bits_ & (1u << (number - 1))) != 0; }
  // Numbers 3 and 6 give an empty view even when such elements exist; read those through
  // nested_type and extension.
  std::string_view raw(int number) const;

 private:
  // Null for 3 and 6 as well as for numbers outside 1 to 10, so a loop over the full range has to
  // test the result.
  StringPieceField* Bytes(int number);

  StringPieceField name_;                                    // 1
  StringPieceField field_;                                   // 2
  StringPieceField enum_type_;                               // 4
  StringPieceField extension_range_;                         // 5
  StringPieceField options_;                                 // 7
  StringPieceField oneof_decl_;                              // 8
  StringPieceField reserved_range_;                          // 9
  StringPieceField reserved_name_;                           // 10
  // Elements pile up in wire order, and merging adds to them. Their presence shows in the count,
  // not in has_bits_.
  RepeatedPtrField<AliasedDescriptorProto> nested_type_;     // 3
  RepeatedPtrField<AliasedFieldDescriptorProto> extension_;  // 6
};

// The root of the tree: it holds the messages, enums, services and extensions as parsed elements.
// Unlike the other classes it has no constructor that copies onto an arena; New followed by
// MergeFrom does the same.
class AliasedFileDescriptorProto final : public AliasedMessageBase {
 public:
  AliasedFileDescriptorProto() : AliasedFileDescriptorProto(nullptr) {}
  explicit AliasedFileDescriptorProto(Arena* arena);
  ~AliasedFileDescriptorProto() override = default;

  AliasedFileDescriptorProto* New(Arena* arena) const override {
    return Arena::Create<AliasedFileDescriptorProto>(arena);
  }
  void Clear() override;
  void CheckTypeAndMergeFrom(const MessageLite& other) override {
    MergeFrom(static_cast<const AliasedFileDescriptorProto&>(other));
  }
  void MergeFrom(const AliasedFileDescriptorProto& from);
  size_t ByteSizeLong() const override;
  const char* _InternalParse(const char* ptr, ParseContext* ctx) override;
  const ClassData* GetClassData() const override;
  uint8_t* _InternalSerialize(uint8_t* ptr, io::EpsCopyOutputStream* stream) const override;

  bool has_name() const { return has_raw(1); }
  std::string_view name() const { return raw(1); }
  bool has_package() const { return has_raw(2); }
  // Empty both for a file without a package and for one that sent an empty package; has_package
  // separates the two.
  std::string_view package() const { return raw(2); }
  const RepeatedPtrField<AliasedDescriptorProto>& message_type() const { return message_type_; }
  int message_type_size() const { return message_type_.size(); }
  const AliasedDescriptorProto& message_type(int i) const { return message_type_.Get(i); }
  const RepeatedPtrField<AliasedEnumDescriptorProto>& enum_type() const { return enum_type_; }
  int enum_type_size() const { return enum_type_.size(); }
  const AliasedEnumDescriptorProto& enum_type(int i) const { return enum_type_.Get(i); }
  const RepeatedPtrField<AliasedServiceDescriptorProto>& service() const { return service_; }
  int service_size() const { return service_.size(); }
  const AliasedServiceDescriptorProto& service(int i) const { return service_.Get(i); }
  const RepeatedPtrField<AliasedFieldDescriptorProto>& extension() const { return extension_; }
  int extension_size() const { return extension_.size(); }
  const AliasedFieldDescriptorProto& extension(int i) const { return extension_.Get(i); }
  // Bit 9 is field number 10 less one, the same rule that has_raw follows, so it cannot collide
  // with a byte field's bit.
  bool has_public_dependency() const { return (has_bits_ & (1u << 9)) != 0; }
  // Holds only the last value read, and 0 if there was none.
  int32_t public_dependency() const { return public_dependency_; }
  // The byte fields 1 (name), 2 (package), 3 (dependency, last), 8
  // (options) and 12 (syntax).
  bool has_raw(int number) const { return (has_bits_ & (1u << (number - 1))) != 0; }
  // Gives bytes for 1, 2, 3, 8 and 12 alone. For 10, has_raw can be true while this still returns
  // an empty view, because that field is a number.
  std::string_view raw(int number) const;

 private:
  // Null for numbers that are not byte fields, including 4 to 7, which are repeated messages, and
  // 10, which is an int32.
  StringPieceField* Bytes(int number);

  StringPieceField name_;                                    // 1
  StringPieceField package_;                                 // 2
  StringPieceField dependency_;                              // 3
  StringPieceField options_;                                 // 8
  StringPieceField syntax_;                                  // 12
  RepeatedPtrField<AliasedDescriptorProto> message_type_;    // 4
  RepeatedPtrField<AliasedEnumDescriptorProto> enum_type_;   // 5
  RepeatedPtrField<AliasedServiceDescriptorProto> service_;  // 6
  RepeatedPtrField<AliasedFieldDescriptorProto> extension_;  // 7
  int32_t public_dependency_ = 0;                            // 10
};

}  // namespace internal
}  // namespace tessera

#endif  // TESSERA_DESCRIPTOR_ALIASED_DESCRIPTOR_H_

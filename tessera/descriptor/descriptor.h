// Descriptors: the run-time description of schema files, and the pool that
// builds and owns them.
//
// One object per file (FileDescriptor), message type (Descriptor), field or
// extension (FieldDescriptor), oneof, enum, enum value, service and method,
// built from a FileDescriptorProto by a DescriptorPool and owned by it for
// its whole life: every pointer a descriptor hands out stays valid as long
// as the pool. Lookups return null for anything absent.
//
// The process has one pool of its own, the generated pool, over the
// encoded database into which every compiled-in schema file registers at
// load. It builds lazily: a lookup that needs a file builds it (and, on
// first use, the imports, field types and method types it names), so the
// accessors marked "resolves" below may take the pool's lock once.
//
// Thread safety: a finished descriptor is immutable apart from those
// once-guarded lazy steps and may be read from any thread. A pool's
// operations are safe from any thread; a build holds the pool's mutex.
#ifndef TESSERA_DESCRIPTOR_DESCRIPTOR_H_
#define TESSERA_DESCRIPTOR_DESCRIPTOR_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "keel/base/call_once.h"
#include "keel/container/flat_hash_map.h"
#include "keel/status/status.h"
#include "protos/net/tessera/proto/descriptor.pb.h"

namespace keel {
class Mutex;
}  // namespace keel

namespace tessera {

class Descriptor;
class DescriptorBuilder;
class DescriptorDatabase;
class DescriptorPool;
class EncodedDescriptorDatabase;
class EnumDescriptor;
class EnumValueDescriptor;
class FieldDescriptor;
class FileDescriptor;
class FileDescriptorTables;
class Message;
class MethodDescriptor;
class OneofDescriptor;
class ServiceDescriptor;
class Symbol;

namespace internal {

class FlatAllocator;
class FlatAllocation;

// The first byte of every object a name can stand for: its symbol kind
// (Symbol::Type).
struct SymbolBase {
  uint8_t symbol_type_;
};
// Enum values carry two kind bytes: one as a sibling of their enum, one as
// a member of it.
template <int N>
struct SymbolBaseN : SymbolBase {};

// A method's input or output type: the message, or (in a pool that builds
// lazily) a name resolved on the first Get.
class LazyDescriptor {
 public:
  // Stores a resolved type; no name may have been stored.
  void Set(const Descriptor* descriptor);
  // Stores `name` for later; `file` must be an unfinished file of a lazily
  // building pool.
  void SetLazy(std::string_view name, const FileDescriptor* file);
  // The type, resolved once (a message, or null when the name names
  // something else). The file must be finished.
  const Descriptor* Get(const ServiceDescriptor* service) const;

 private:
  mutable const Descriptor* descriptor_;
  // A once-flag followed by the NUL-terminated name, or null.
  keel::once_flag* once_;
};

}  // namespace internal

// Where an element was declared (the file's source-code information).
struct SourceLocation {
  int start_line = 0;
  int end_line = 0;
  int start_column = 0;
  int end_column = 0;
  std::string leading_comments;
  std::string trailing_comments;
  std::vector<std::string> leading_detached_comments;
};

// How DebugString renders elements; the plain DebugString has every flag
// off.
struct DebugStringOptions {
  // Print the comments recorded in the file's source-code information.
  bool include_comments = false;
  // Comments as stored: untrimmed, "//" directly before each line.
  bool verbatim_comments = false;
  // A group field as "{ ... };" instead of its body.
  bool elide_group_body = false;
  // A oneof as "oneof name { ... }" without its fields.
  bool elide_oneof_body = false;
};

// --- message types ---------------------------------------------------------

class Descriptor : private internal::SymbolBase {
 public:
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  // The types the runtime treats specially (bits 3-7 of the flags byte).
  enum WellKnownType {
    WELLKNOWNTYPE_UNSPECIFIED = 0,
    WELLKNOWNTYPE_DOUBLEVALUE = 1,
    WELLKNOWNTYPE_FLOATVALUE = 2,
    WELLKNOWNTYPE_INT64VALUE = 3,
    WELLKNOWNTYPE_UINT64VALUE = 4,
    WELLKNOWNTYPE_INT32VALUE = 5,
    WELLKNOWNTYPE_UINT32VALUE = 6,
    WELLKNOWNTYPE_STRINGVALUE = 7,
    WELLKNOWNTYPE_BYTESVALUE = 8,
    WELLKNOWNTYPE_BOOLVALUE = 9,
    WELLKNOWNTYPE_ANY = 10,
    WELLKNOWNTYPE_FIELDMASK = 11,
    WELLKNOWNTYPE_DURATION = 12,
    WELLKNOWNTYPE_TIMESTAMP = 13,
    WELLKNOWNTYPE_VALUE = 14,
    WELLKNOWNTYPE_LISTVALUE = 15,
    WELLKNOWNTYPE_STRUCT = 16,
  };

  class ExtensionRange {
   public:
    ExtensionRange(const ExtensionRange&) = delete;
    ExtensionRange& operator=(const ExtensionRange&) = delete;

    int start_number() const { return start_; }  // inclusive
    int end_number() const { return end_; }      // exclusive
    int index() const;
    const ExtensionRangeOptions& options() const { return *options_; }
    const Descriptor* containing_type() const { return containing_type_; }
    const FeatureSet& features() const { return *merged_features_; }
    void CopyTo(DescriptorProto_ExtensionRange* proto) const;
    void GetLocationPath(std::vector<int>* output) const;

   private:
    ExtensionRange() = default;
    friend class Descriptor;
    friend class DescriptorBuilder;
    friend class DescriptorPool;
    friend class internal::FlatAllocator;

    int start_;
    int end_;
    const ExtensionRangeOptions* options_;
    const Descriptor* containing_type_;
    const FeatureSet* proto_features_;
    const FeatureSet* merged_features_;
  };

  struct ReservedRange {
    int start;  // inclusive
    int end;    // exclusive
  };

  const std::string& name() const { return all_names_[0]; }
  const std::string& full_name() const { return all_names_[1]; }
  int index() const;
  const FileDescriptor* file() const { return file_; }
  const Descriptor* containing_type() const { return containing_type_; }
  const MessageOptions& options() const { return *options_; }
  WellKnownType well_known_type() const { return static_cast<WellKnownType>(well_known_type_); }
  bool is_placeholder() const { return is_placeholder_; }
  // A placeholder for a name written without a leading dot.
  bool is_unqualified_placeholder() const { return is_unqualified_placeholder_; }
  // A field of this type (or an extension declared in it) is required.
  bool has_required_fields() const { return has_required_fields_; }

  int field_count() const { return field_count_; }
  const FieldDescriptor* field(int index) const;
  // Non-extension fields only.
  const FieldDescriptor* FindFieldByNumber(int number) const;
  const FieldDescriptor* FindFieldByName(std::string_view name) const;
  const FieldDescriptor* FindFieldByLowercaseName(std::string_view lowercase_name) const;
  const FieldDescriptor* FindFieldByCamelcaseName(std::string_view camelcase_name) const;

  int oneof_decl_count() const { return oneof_decl_count_; }
  // The oneofs declared in the schema, without the synthetic ones of
  // tessera3 optional fields (which come after them).
  int real_oneof_decl_count() const { return real_oneof_decl_count_; }
  const OneofDescriptor* oneof_decl(int index) const;
  const OneofDescriptor* FindOneofByName(std::string_view name) const;

  int nested_type_count() const { return nested_type_count_; }
  const Descriptor* nested_type(int index) const;
  const Descriptor* FindNestedTypeByName(std::string_view name) const;

  int enum_type_count() const { return enum_type_count_; }
  const EnumDescriptor* enum_type(int index) const;
  const EnumDescriptor* FindEnumTypeByName(std::string_view name) const;
  // A value of an enum declared in this type (values are its siblings).
  const EnumValueDescriptor* FindEnumValueByName(std::string_view name) const;

  int extension_range_count() const { return extension_range_count_; }
  const ExtensionRange* extension_range(int index) const;
  bool IsExtensionNumber(int number) const {
    return FindExtensionRangeContainingNumber(number) != nullptr;
  }
  const ExtensionRange* FindExtensionRangeContainingNumber(int number) const;

  // The extensions declared inside this type (not those extending it).
  int extension_count() const { return extension_count_; }
  const FieldDescriptor* extension(int index) const;
  const FieldDescriptor* FindExtensionByName(std::string_view name) const;
  const FieldDescriptor* FindExtensionByLowercaseName(std::string_view name) const;
  const FieldDescriptor* FindExtensionByCamelcaseName(std::string_view name) const;

  int reserved_range_count() const { return reserved_range_count_; }
  const ReservedRange* reserved_range(int index) const;
  bool IsReservedNumber(int number) const {
    return FindReservedRangeContainingNumber(number) != nullptr;
  }
  const ReservedRange* FindReservedRangeContainingNumber(int number) const;
  int reserved_name_count() const { return reserved_name_count_; }
  const std::string& reserved_name(int index) const;
  bool IsReservedName(std::string_view name) const;

  // Fields 1 and 2 of a map-entry type; null otherwise.
  const FieldDescriptor* map_key() const;
  const FieldDescriptor* map_value() const;

  // The features in force for this type, and those written on it.
  const FeatureSet& features() const { return *merged_features_; }
  const FeatureSet& proto_features() const { return *proto_features_; }

  void CopyTo(DescriptorProto* proto) const;
  // The element in the schema language, as a .proto file declares it
  // (nested types, options, ranges and reserved names included).
  std::string DebugString() const;
  std::string DebugStringWithOptions(const DebugStringOptions& options) const;
  // Appends this type's location path in the file's source-code
  // information.
  void GetLocationPath(std::vector<int>* output) const;
  bool GetSourceLocation(SourceLocation* out_location) const;

  int sequential_field_limit_for_testing() const { return sequential_field_limit_; }

 private:
  void DebugString(int depth, std::string* contents, const DebugStringOptions& options,
                   bool include_opening_clause) const;
  Descriptor() = default;
  friend class DescriptorBuilder;
  friend class DescriptorPool;
  friend class EnumDescriptor;
  friend class FieldDescriptor;
  friend class FileDescriptorTables;
  friend class FileDescriptor;
  friend class OneofDescriptor;
  friend class Symbol;
  friend class internal::FlatAllocator;

  bool is_placeholder_ : 1;
  bool is_unqualified_placeholder_ : 1;
  bool has_required_fields_ : 1;
  uint8_t well_known_type_ : 5;
  // The largest n such that fields 0..n-1 carry the numbers 1..n.
  uint16_t sequential_field_limit_;
  int field_count_;
  const std::string* all_names_;
  const FileDescriptor* file_;
  const Descriptor* containing_type_;
  const MessageOptions* options_;
  const FeatureSet* proto_features_;
  const FeatureSet* merged_features_;
  FieldDescriptor* fields_;
  OneofDescriptor* oneof_decls_;
  Descriptor* nested_types_;
  EnumDescriptor* enum_types_;
  ExtensionRange* extension_ranges_;
  FieldDescriptor* extensions_;
  ReservedRange* reserved_ranges_;
  const std::string** reserved_names_;
  int oneof_decl_count_;
  int real_oneof_decl_count_;
  int nested_type_count_;
  int enum_type_count_;
  int extension_range_count_;
  int extension_count_;
  int reserved_range_count_;
  int reserved_name_count_;
};

// --- fields and extensions -------------------------------------------------

class FieldDescriptor : private internal::SymbolBase {
 public:
  FieldDescriptor(const FieldDescriptor&) = delete;
  FieldDescriptor& operator=(const FieldDescriptor&) = delete;

  enum Type {
    TYPE_DOUBLE = 1,
    TYPE_FLOAT = 2,
    TYPE_INT64 = 3,
    TYPE_UINT64 = 4,
    TYPE_INT32 = 5,
    TYPE_FIXED64 = 6,
    TYPE_FIXED32 = 7,
    TYPE_BOOL = 8,
    TYPE_STRING = 9,
    TYPE_GROUP = 10,
    TYPE_MESSAGE = 11,
    TYPE_BYTES = 12,
    TYPE_UINT32 = 13,
    TYPE_ENUM = 14,
    TYPE_SFIXED32 = 15,
    TYPE_SFIXED64 = 16,
    TYPE_SINT32 = 17,
    TYPE_SINT64 = 18,
    MAX_TYPE = 18,
  };
  enum CppType {
    CPPTYPE_INT32 = 1,
    CPPTYPE_INT64 = 2,
    CPPTYPE_UINT32 = 3,
    CPPTYPE_UINT64 = 4,
    CPPTYPE_DOUBLE = 5,
    CPPTYPE_FLOAT = 6,
    CPPTYPE_BOOL = 7,
    CPPTYPE_ENUM = 8,
    CPPTYPE_STRING = 9,
    CPPTYPE_MESSAGE = 10,
    MAX_CPPTYPE = 10,
  };
  enum Label {
    LABEL_OPTIONAL = 1,
    LABEL_REQUIRED = 2,
    LABEL_REPEATED = 3,
    MAX_LABEL = 3,
  };

  static constexpr int kMaxNumber = (1 << 29) - 1;
  static constexpr int kFirstReservedNumber = 19000;
  static constexpr int kLastReservedNumber = 19999;

  const std::string& name() const { return all_names_[0]; }
  const std::string& full_name() const { return all_names_[1]; }
  const std::string& lowercase_name() const { return all_names_[lowercase_name_index_]; }
  const std::string& camelcase_name() const { return all_names_[camelcase_name_index_]; }
  const std::string& json_name() const { return all_names_[json_name_index_]; }
  bool has_json_name() const { return has_json_name_; }
  const FileDescriptor* file() const { return file_; }
  int number() const { return number_; }
  // Position among its message's fields or its scope's extensions.
  int index() const;

  // Resolves.
  Type type() const;
  CppType cpp_type() const { return TypeToCppType(type()); }
  const char* type_name() const { return TypeName(type()); }
  const char* cpp_type_name() const { return CppTypeName(cpp_type()); }
  Label label() const { return static_cast<Label>(label_); }
  const char* label_name() const { return LabelName(label()); }

  // By the merged features: a tessera2 required field has LEGACY_REQUIRED.
  bool is_required() const;
  bool is_optional() const { return label() == LABEL_OPTIONAL; }
  bool is_repeated() const { return label() == LABEL_REPEATED; }
  bool is_packable() const;
  bool is_packed() const;  // resolves
  bool is_map() const { return type() == TYPE_MESSAGE && is_map_message_type(); }
  // The message type is a map entry (read without resolving).
  bool is_map_message_type() const;
  bool is_extension() const { return is_extension_; }
  bool has_presence() const;  // resolves
  bool has_optional_keyword() const;
  bool requires_utf8_validation() const;  // resolves
  // Resolves; an enum field whose enum is closed, or whose features carry
  // the legacy closed-enum setting.
  bool legacy_enum_field_treated_as_closed() const;

  // The message a field belongs to; an extension's extendee.
  const Descriptor* containing_type() const { return containing_type_; }
  const OneofDescriptor* containing_oneof() const {
    return is_oneof_ ? scope_.containing_oneof : nullptr;
  }
  // The oneof unless it is the synthetic oneof of a tessera3 optional field.
  const OneofDescriptor* real_containing_oneof() const;
  int index_in_oneof() const;
  // The message an extension is declared in, null at file level. Only for
  // extensions.
  const Descriptor* extension_scope() const;

  const Descriptor* message_type() const;   // resolves; GROUP or MESSAGE
  const EnumDescriptor* enum_type() const;  // resolves; ENUM

  const FieldOptions& options() const { return *options_; }
  const FeatureSet& features() const { return *merged_features_; }
  const FeatureSet& proto_features() const { return *proto_features_; }

  bool has_default_value() const { return has_default_value_; }
  int32_t default_value_int32() const { return default_value_int32_t_; }
  int64_t default_value_int64() const { return default_value_int64_t_; }
  uint32_t default_value_uint32() const { return default_value_uint32_t_; }
  uint64_t default_value_uint64() const { return default_value_uint64_t_; }
  float default_value_float() const { return default_value_float_; }
  double default_value_double() const { return default_value_double_; }
  bool default_value_bool() const { return default_value_bool_; }
  const EnumValueDescriptor* default_value_enum() const;  // resolves
  const std::string& default_value_string() const { return *default_value_string_; }
  // The default as schema text; strings in double quotes with escapes when
  // `quote_string_type`. The field must have a default.
  std::string DefaultValueAsString(bool quote_string_type) const;

  // The name to print for an extension: for a MessageSet item declared in
  // its own message type, that type's full name; else the full name.
  const std::string& PrintableNameForExtension() const;

  void CopyTo(FieldDescriptorProto* proto) const;
  // The field's declaration; an extension inside "extend .Extendee { }".
  std::string DebugString() const;
  std::string DebugStringWithOptions(const DebugStringOptions& options) const;
  void GetLocationPath(std::vector<int>* output) const;
  bool GetSourceLocation(SourceLocation* out_location) const;

  static CppType TypeToCppType(Type type);
  static const char* TypeName(Type type);
  static const char* CppTypeName(CppType cpp_type);
  static const char* LabelName(Label label);

  // The once-step of a lazily typed field (public for the once-flag).
  static void TypeOnceInit(const FieldDescriptor* to_init);

 private:
  void DebugString(int depth, std::string* contents, const DebugStringOptions& options) const;
  // The type as a field line writes it.
  std::string FieldTypeNameDebugString() const;
  FieldDescriptor() = default;
  friend class Descriptor;
  friend class DescriptorBuilder;
  friend class DescriptorPool;
  friend class FileDescriptor;
  friend class FileDescriptorTables;
  friend class OneofDescriptor;
  friend class Symbol;
  friend class internal::FlatAllocator;

  void InternalTypeOnceInit() const;

  bool has_default_value_ : 1;
  bool tessera3_optional_ : 1;
  bool has_json_name_ : 1;
  bool is_extension_ : 1;
  bool is_oneof_ : 1;
  uint8_t label_ : 2;
  mutable uint8_t type_;
  uint8_t lowercase_name_index_ : 2;
  uint8_t camelcase_name_index_ : 2;
  uint8_t json_name_index_ : 3;
  int number_;
  const std::string* all_names_;
  const FileDescriptor* file_;
  // Null when the type was resolved at build time; else a once-flag, the
  // type name as written and the default enum value's name, each
  // NUL-terminated.
  keel::once_flag* type_once_;
  const Descriptor* containing_type_;
  union {
    const OneofDescriptor* containing_oneof;
    const Descriptor* extension_scope;
  } scope_;
  union {
    mutable const Descriptor* message_type;
    mutable const EnumDescriptor* enum_type;
  } type_descriptor_;
  const FieldOptions* options_;
  const FeatureSet* proto_features_;
  const FeatureSet* merged_features_;
  union {
    int32_t default_value_int32_t_;
    int64_t default_value_int64_t_;
    uint32_t default_value_uint32_t_;
    uint64_t default_value_uint64_t_;
    float default_value_float_;
    double default_value_double_;
    bool default_value_bool_;
    mutable const EnumValueDescriptor* default_value_enum_;
    const std::string* default_value_string_;
  };
};

// --- oneofs -----------------------------------------------------------------

class OneofDescriptor : private internal::SymbolBase {
 public:
  OneofDescriptor(const OneofDescriptor&) = delete;
  OneofDescriptor& operator=(const OneofDescriptor&) = delete;

  const std::string& name() const { return all_names_[0]; }
  const std::string& full_name() const { return all_names_[1]; }
  int index() const;
  const Descriptor* containing_type() const { return containing_type_; }
  int field_count() const { return field_count_; }
  const FieldDescriptor* field(int index) const;
  // One tessera3 optional field: the oneof the schema did not write.
  bool is_synthetic() const;
  const OneofOptions& options() const { return *options_; }
  const FeatureSet& features() const { return *merged_features_; }
  void CopyTo(OneofDescriptorProto* proto) const;
  // The element in the schema language.
  std::string DebugString() const;
  std::string DebugStringWithOptions(const DebugStringOptions& options) const;
  void GetLocationPath(std::vector<int>* output) const;

 private:
  void DebugString(int depth, std::string* contents, const DebugStringOptions& options) const;
  OneofDescriptor() = default;
  friend class Descriptor;
  friend class DescriptorBuilder;
  friend class FieldDescriptor;
  friend class Symbol;
  friend class internal::FlatAllocator;

  int field_count_;
  const std::string* all_names_;
  const Descriptor* containing_type_;
  const OneofOptions* options_;
  const FeatureSet* proto_features_;
  const FeatureSet* merged_features_;
  const FieldDescriptor* fields_;
};

// --- enums -------------------------------------------------------------------

class EnumDescriptor : private internal::SymbolBase {
 public:
  EnumDescriptor(const EnumDescriptor&) = delete;
  EnumDescriptor& operator=(const EnumDescriptor&) = delete;

  struct ReservedRange {
    int start;  // inclusive
    int end;    // inclusive
  };

  const std::string& name() const { return all_names_[0]; }
  const std::string& full_name() const { return all_names_[1]; }
  int index() const;
  const FileDescriptor* file() const { return file_; }
  const Descriptor* containing_type() const { return containing_type_; }
  const EnumOptions& options() const { return *options_; }
  bool is_placeholder() const { return is_placeholder_; }
  // A placeholder for a name written without a leading dot.
  bool is_unqualified_placeholder() const { return is_unqualified_placeholder_; }
  // By the merged enum_type feature.
  bool is_closed() const;

  int value_count() const { return value_count_; }
  const EnumValueDescriptor* value(int index) const;
  const EnumValueDescriptor* FindValueByName(std::string_view name) const;
  // The first value declared with this number, or null.
  const EnumValueDescriptor* FindValueByNumber(int number) const;
  // As FindValueByNumber, but for an unknown number a value created once
  // (named "UNKNOWN_ENUM_VALUE_<enum>_<number>") that lives as long as the
  // generated pool; never null.
  const EnumValueDescriptor* FindValueByNumberCreatingIfUnknown(int number) const;

  int reserved_range_count() const { return reserved_range_count_; }
  const ReservedRange* reserved_range(int index) const;
  bool IsReservedNumber(int number) const {
    return FindReservedRangeContainingNumber(number) != nullptr;
  }
  const ReservedRange* FindReservedRangeContainingNumber(int number) const;
  int reserved_name_count() const { return reserved_name_count_; }
  const std::string& reserved_name(int index) const;
  bool IsReservedName(std::string_view name) const;

  const FeatureSet& features() const { return *merged_features_; }
  const FeatureSet& proto_features() const { return *proto_features_; }

  void CopyTo(EnumDescriptorProto* proto) const;
  // The element in the schema language.
  std::string DebugString() const;
  std::string DebugStringWithOptions(const DebugStringOptions& options) const;
  void GetLocationPath(std::vector<int>* output) const;
  bool GetSourceLocation(SourceLocation* out_location) const;

 private:
  void DebugString(int depth, std::string* contents, const DebugStringOptions& options) const;
  EnumDescriptor() = default;
  friend class Descriptor;
  friend class DescriptorBuilder;
  friend class DescriptorPool;
  friend class EnumValueDescriptor;
  friend class FieldDescriptor;
  friend class FileDescriptor;
  friend class FileDescriptorTables;
  friend class Symbol;
  friend class internal::FlatAllocator;

  bool is_placeholder_ : 1;
  bool is_unqualified_placeholder_ : 1;
  // The last index i such that values 0..i carry consecutive numbers from
  // value 0's; -1 disables the direct path.
  int16_t sequential_value_limit_;
  int value_count_;
  const std::string* all_names_;
  const FileDescriptor* file_;
  const Descriptor* containing_type_;
  const EnumOptions* options_;
  const FeatureSet* proto_features_;
  const FeatureSet* merged_features_;
  EnumValueDescriptor* values_;
  int reserved_range_count_;
  int reserved_name_count_;
  ReservedRange* reserved_ranges_;
  const std::string** reserved_names_;
};

class EnumValueDescriptor : private internal::SymbolBaseN<0>, private internal::SymbolBaseN<1> {
 public:
  EnumValueDescriptor(const EnumValueDescriptor&) = delete;
  EnumValueDescriptor& operator=(const EnumValueDescriptor&) = delete;

  const std::string& name() const { return all_names_[0]; }
  // A sibling of the enum: value V of enum p.E is p.V.
  const std::string& full_name() const { return all_names_[1]; }
  int index() const;
  int number() const { return number_; }
  const EnumDescriptor* type() const { return type_; }
  const EnumValueOptions& options() const { return *options_; }
  const FeatureSet& features() const { return *merged_features_; }
  void CopyTo(EnumValueDescriptorProto* proto) const;
  // The element in the schema language.
  std::string DebugString() const;
  std::string DebugStringWithOptions(const DebugStringOptions& options) const;
  void GetLocationPath(std::vector<int>* output) const;

 private:
  void DebugString(int depth, std::string* contents, const DebugStringOptions& options) const;
  EnumValueDescriptor() = default;
  friend class DescriptorBuilder;
  friend class DescriptorPool;
  friend class EnumDescriptor;
  friend class FileDescriptorTables;
  friend class Symbol;
  friend class internal::FlatAllocator;

  int number_;
  const std::string* all_names_;
  const EnumDescriptor* type_;
  const EnumValueOptions* options_;
  const FeatureSet* proto_features_;
  const FeatureSet* merged_features_;
};

// --- services ----------------------------------------------------------------

class ServiceDescriptor : private internal::SymbolBase {
 public:
  ServiceDescriptor(const ServiceDescriptor&) = delete;
  ServiceDescriptor& operator=(const ServiceDescriptor&) = delete;

  const std::string& name() const { return all_names_[0]; }
  const std::string& full_name() const { return all_names_[1]; }
  int index() const;
  const FileDescriptor* file() const { return file_; }
  const ServiceOptions& options() const { return *options_; }
  int method_count() const { return method_count_; }
  const MethodDescriptor* method(int index) const;
  const MethodDescriptor* FindMethodByName(std::string_view name) const;
  const FeatureSet& features() const { return *merged_features_; }
  void CopyTo(ServiceDescriptorProto* proto) const;
  // The element in the schema language.
  std::string DebugString() const;
  std::string DebugStringWithOptions(const DebugStringOptions& options) const;
  void GetLocationPath(std::vector<int>* output) const;

 private:
  void DebugString(int depth, std::string* contents, const DebugStringOptions& options) const;
  ServiceDescriptor() = default;
  friend class DescriptorBuilder;
  friend class FileDescriptor;
  friend class MethodDescriptor;
  friend class Symbol;
  friend class internal::FlatAllocator;

  const std::string* all_names_;
  const FileDescriptor* file_;
  const ServiceOptions* options_;
  const FeatureSet* proto_features_;
  const FeatureSet* merged_features_;
  MethodDescriptor* methods_;
  int method_count_;
};

class MethodDescriptor : private internal::SymbolBase {
 public:
  MethodDescriptor(const MethodDescriptor&) = delete;
  MethodDescriptor& operator=(const MethodDescriptor&) = delete;

  const std::string& name() const { return all_names_[0]; }
  const std::string& full_name() const { return all_names_[1]; }
  int index() const;
  const ServiceDescriptor* service() const { return service_; }
  const FileDescriptor* file() const;
  const Descriptor* input_type() const { return input_type_.Get(service_); }    // resolves
  const Descriptor* output_type() const { return output_type_.Get(service_); }  // resolves
  bool client_streaming() const { return client_streaming_; }
  bool server_streaming() const { return server_streaming_; }
  const MethodOptions& options() const { return *options_; }
  const FeatureSet& features() const { return *merged_features_; }
  void CopyTo(MethodDescriptorProto* proto) const;
  // The element in the schema language.
  std::string DebugString() const;
  std::string DebugStringWithOptions(const DebugStringOptions& options) const;
  void GetLocationPath(std::vector<int>* output) const;

 private:
  void DebugString(int depth, std::string* contents, const DebugStringOptions& options) const;
  MethodDescriptor() = default;
  friend class DescriptorBuilder;
  friend class ServiceDescriptor;
  friend class Symbol;
  friend class internal::FlatAllocator;

  bool client_streaming_;
  bool server_streaming_;
  const std::string* all_names_;
  const ServiceDescriptor* service_;
  internal::LazyDescriptor input_type_;
  internal::LazyDescriptor output_type_;
  const MethodOptions* options_;
  const FeatureSet* proto_features_;
  const FeatureSet* merged_features_;
};

// --- files -------------------------------------------------------------------

class FileDescriptor : private internal::SymbolBase {
 public:
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  enum Syntax {
    SYNTAX_UNKNOWN = 0,
    SYNTAX_TESSERA2 = 2,
    SYNTAX_TESSERA3 = 3,
    SYNTAX_EDITIONS = 99,
  };

  const std::string& name() const { return *name_; }
  const std::string& package() const { return *package_; }
  const DescriptorPool* pool() const { return pool_; }
  Syntax syntax() const { return static_cast<Syntax>(syntax_); }
  Edition edition() const { return edition_; }
  // Stands in for a missing import (or holds a placeholder type).
  bool is_placeholder() const { return is_placeholder_; }

  int dependency_count() const { return dependency_count_; }
  // Resolves the imports once.
  const FileDescriptor* dependency(int index) const;
  int public_dependency_count() const { return public_dependency_count_; }
  const FileDescriptor* public_dependency(int index) const;
  int weak_dependency_count() const { return weak_dependency_count_; }
  const FileDescriptor* weak_dependency(int index) const;

  int message_type_count() const { return message_type_count_; }
  const Descriptor* message_type(int index) const;
  int enum_type_count() const { return enum_type_count_; }
  const EnumDescriptor* enum_type(int index) const;
  int service_count() const { return service_count_; }
  const ServiceDescriptor* service(int index) const;
  int extension_count() const { return extension_count_; }
  const FieldDescriptor* extension(int index) const;

  // Top-level declarations by simple name.
  const Descriptor* FindMessageTypeByName(std::string_view name) const;
  const EnumDescriptor* FindEnumTypeByName(std::string_view name) const;
  const EnumValueDescriptor* FindEnumValueByName(std::string_view name) const;
  const ServiceDescriptor* FindServiceByName(std::string_view name) const;
  const FieldDescriptor* FindExtensionByName(std::string_view name) const;

  const FileOptions& options() const { return *options_; }
  const FeatureSet& features() const { return *merged_features_; }
  const FeatureSet& proto_features() const { return *proto_features_; }

  // Writes the file back into a schema message (the caller passes a fresh
  // one: singular fields are set, repeated ones appended to).
  void CopyTo(FileDescriptorProto* proto) const;
  // The element in the schema language.
  std::string DebugString() const;
  std::string DebugStringWithOptions(const DebugStringOptions& options) const;
  // Name, package, syntax, edition, options and features only.
  void CopyHeadingTo(FileDescriptorProto* proto) const;
  // The source-code information (with the locations of interpreted options
  // rewritten to the fields they became); nothing when the file has none.
  void CopySourceCodeInfoTo(FileDescriptorProto* proto) const;

  // The location of the element with `path`; false when the file has no
  // source-code information for it. `out_location` must not be null.
  bool GetSourceLocation(const std::vector<int>& path, SourceLocation* out_location) const;

  // The once-step of lazily resolved imports (public for the once-flag).
  static void DependenciesOnceInit(const FileDescriptor* to_init);

 private:
  FileDescriptor() = default;
  friend class Descriptor;
  friend class DescriptorBuilder;
  friend class DescriptorPool;
  friend class EnumDescriptor;
  friend class FieldDescriptor;
  friend class FileDescriptorTables;
  friend class ServiceDescriptor;
  friend class Symbol;
  friend class internal::FlatAllocator;
  friend class internal::LazyDescriptor;

  void InternalDependenciesOnceInit() const;
  void ResolveDependencies() const;

  bool is_placeholder_;
  bool finished_building_;
  uint8_t syntax_;
  int extension_count_;
  const std::string* name_;
  const std::string* package_;
  const DescriptorPool* pool_;
  Edition edition_;
  // A once-flag, then one NUL-terminated name per import (empty for those
  // resolved at build time); null when every import was resolved then.
  keel::once_flag* dependencies_once_;
  int dependency_count_;
  int public_dependency_count_;
  int weak_dependency_count_;
  int message_type_count_;
  int enum_type_count_;
  int service_count_;
  mutable const FileDescriptor** dependencies_;
  int* public_dependencies_;
  int* weak_dependencies_;
  Descriptor* message_types_;
  EnumDescriptor* enum_types_;
  ServiceDescriptor* services_;
  FieldDescriptor* extensions_;
  const FileOptions* options_;
  const FeatureSet* proto_features_;
  const FeatureSet* merged_features_;
  const FileDescriptorTables* tables_;
  const SourceCodeInfo* source_code_info_;
};

// --- the pool ----------------------------------------------------------------

class DescriptorPool {
 public:
  // Receives the problems of building a file, in the order they are found.
  class ErrorCollector {
   public:
    // Which part of an element a problem concerns.
    enum ErrorLocation {
      NAME = 0,
      NUMBER = 1,
      TYPE = 2,
      EXTENDEE = 3,
      DEFAULT_VALUE = 4,
      INPUT_TYPE = 5,
      OUTPUT_TYPE = 6,
      OPTION_NAME = 7,
      OPTION_VALUE = 8,
      IMPORT = 9,
      EDITIONS = 10,
      OTHER = 11,
    };

    ErrorCollector() = default;
    ErrorCollector(const ErrorCollector&) = delete;
    ErrorCollector& operator=(const ErrorCollector&) = delete;
    virtual ~ErrorCollector() = default;

    // `filename`, `element_name` and `message` are valid for the call;
    // `descriptor` is the schema message the problem is about. Called on
    // the building thread with the pool's mutex held.
    virtual void RecordError(std::string_view filename, std::string_view element_name,
                             const Message* descriptor, ErrorLocation location,
                             std::string_view message) = 0;
    virtual void RecordWarning(std::string_view filename, std::string_view element_name,
                               const Message* descriptor, ErrorLocation location,
                               std::string_view message);
  };

  // A pool without fallback database: files come only from BuildFile.
  DescriptorPool();
  // A pool that builds what it lacks from `fallback_database` (not owned;
  // must outlive the pool), reporting build errors to `error_collector`
  // (not owned; null: to the log).
  explicit DescriptorPool(DescriptorDatabase* fallback_database,
                          ErrorCollector* error_collector = nullptr);
  // A pool that searches `underlay` (not owned) after itself.
  explicit DescriptorPool(const DescriptorPool* underlay);
  DescriptorPool(const DescriptorPool&) = delete;
  DescriptorPool& operator=(const DescriptorPool&) = delete;
  ~DescriptorPool();

  // The pool of the compiled-in schema files; the descriptor schema and the
  // feature schema are built into it on the first call.
  static const DescriptorPool* generated_pool();
  // The same pool without that step.
  static DescriptorPool* internal_generated_pool();
  // The database behind it, created on first use.
  static EncodedDescriptorDatabase* GeneratedDatabase();
  // Registers one compiled-in file; a file the database refuses ends the
  // process. `encoded_file_descriptor` must outlive the process.
  static void InternalAddGeneratedFile(const void* encoded_file_descriptor, int size);

  const FileDescriptor* FindFileByName(std::string_view name) const;
  const FileDescriptor* FindFileContainingSymbol(std::string_view symbol_name) const;
  const Descriptor* FindMessageTypeByName(std::string_view name) const;
  const FieldDescriptor* FindFieldByName(std::string_view name) const;
  const FieldDescriptor* FindExtensionByName(std::string_view name) const;
  const OneofDescriptor* FindOneofByName(std::string_view name) const;
  const EnumDescriptor* FindEnumTypeByName(std::string_view name) const;
  const EnumValueDescriptor* FindEnumValueByName(std::string_view name) const;
  const ServiceDescriptor* FindServiceByName(std::string_view name) const;
  const MethodDescriptor* FindMethodByName(std::string_view name) const;
  const FieldDescriptor* FindExtensionByNumber(const Descriptor* extendee, int number) const;
  // By full name; for a MessageSet extendee also by the extension's message
  // type name.
  const FieldDescriptor* FindExtensionByPrintableName(const Descriptor* extendee,
                                                      std::string_view printable_name) const;
  // Appends the extensions of `extendee` this pool knows, in number order
  // (a fallback database is asked for all of them first).
  void FindAllExtensions(const Descriptor* extendee,
                         std::vector<const FieldDescriptor*>* out) const;

  // Builds `proto` into this pool (which must have no fallback database):
  // the file, or null after the errors went to the pool's collector or the
  // log. An identical file offered again returns the existing one.
  const FileDescriptor* BuildFile(const FileDescriptorProto& proto);
  // The same, reporting to `error_collector` (not owned).
  const FileDescriptor* BuildFileCollectingErrors(const FileDescriptorProto& proto,
                                                  ErrorCollector* error_collector);

  // Settings, to be made before the first build.
  void AllowUnknownDependencies() { allow_unknown_ = true; }
  void EnforceWeakDependencies(bool enforce) { enforce_weak_ = enforce; }
  void EnforceExtensionDeclarations(bool enforce) { enforce_extension_declarations_ = enforce; }
  void DisallowEnforceUtf8() { disallow_enforce_utf8_ = true; }
  void UseDeprecatedLegacyJsonFieldConflicts() { deprecated_legacy_json_field_conflicts_ = true; }
  // Unused imports of `file_name` are reported (as errors when `is_error`).
  void AddUnusedImportTrackFile(std::string_view file_name, bool is_error = false);
  void ClearUnusedImportTrackFiles();
  // Feature defaults of this pool's own in place of the built-in ones.
  keel::Status SetFeatureSetDefaults(FeatureSetDefaults spec);
  void InternalDontEnforceDependencies() { enforce_dependencies_ = false; }
  void InternalSetLazilyBuildDependencies() {
    lazily_build_dependencies_ = true;
    enforce_dependencies_ = false;  // lazily built imports cannot be checked
  }
  bool lazily_build_dependencies() const { return lazily_build_dependencies_; }

  // The pool's tables (descriptor_internal.h).
  class Tables;

 private:
  friend class Descriptor;
  friend class DescriptorBuilder;
  friend class EnumDescriptor;
  friend class FieldDescriptor;
  friend class FileDescriptor;
  friend class FileDescriptorTables;
  friend class internal::LazyDescriptor;
  friend class DescriptorPoolTestPeer;
  friend class PoolMutexLock;
  friend class PoolReaderMutexLock;

  Symbol NewPlaceholder(std::string_view name, int placeholder_type) const;
  Symbol NewPlaceholderWithMutexHeld(std::string_view name, int placeholder_type) const;
  const FileDescriptor* NewPlaceholderFile(std::string_view name) const;
  const FileDescriptor* NewPlaceholderFileWithMutexHeld(std::string_view name,
                                                        internal::FlatAllocator& alloc) const;
  // Finds a name for lazy resolution: the symbol, else a placeholder.
  Symbol CrossLinkOnDemandHelper(std::string_view name, bool expecting_enum) const;

  bool IsSubSymbolOfBuiltType(std::string_view name) const;
  bool TryFindFileInFallbackDatabase(std::string_view name) const;
  bool TryFindSymbolInFallbackDatabase(std::string_view name) const;
  bool TryFindExtensionInFallbackDatabase(const Descriptor* containing_type,
                                          int field_number) const;
  const FileDescriptor* BuildFileFromDatabase(const FileDescriptorProto& proto) const;
  const FieldDescriptor* InternalFindExtensionByNumberNoLock(const Descriptor* extendee,
                                                             int number) const;
  const FileDescriptor* BuildFileWith(const FileDescriptorProto& proto,
                                      ErrorCollector* error_collector);

  keel::Mutex* mutex_;
  // A marker of the thread that holds mutex_ exclusively, and how often it
  // took it: a lookup or lazy step that a build runs on its own thread goes
  // on under the build's hold (PoolMutexLock, descriptor_internal.h).
  mutable std::atomic<const void*> mutex_holder_{nullptr};
  mutable int mutex_hold_count_ = 0;
  DescriptorDatabase* fallback_database_;
  ErrorCollector* default_error_collector_;
  const DescriptorPool* underlay_;
  std::unique_ptr<Tables> tables_;
  bool enforce_dependencies_;
  bool lazily_build_dependencies_;
  bool allow_unknown_;
  bool enforce_weak_;
  bool enforce_extension_declarations_;
  bool disallow_enforce_utf8_;
  bool deprecated_legacy_json_field_conflicts_;
  mutable bool build_started_;
  // File name -> whether its unused imports are errors.
  keel::flat_hash_map<std::string, bool> unused_import_track_files_;
  std::unique_ptr<FeatureSetDefaults> feature_set_defaults_spec_;
  // The process-wide declared extensions of the options messages.
  const void* extension_declarations_;
};

namespace internal {
namespace cpp {

// How generated code treats a field; each resolves the field's type.

// An enum field that keeps unknown numbers as they are (an open enum, or
// the cc_open_enum option), unless the legacy closed-enum rule applies.
bool HasPreservingUnknownEnumSemantics(const FieldDescriptor* field);
// The field has a has-bit: singular, with presence, not in a real oneof
// (a synthetic one counts) and not weak.
bool HasHasbit(const FieldDescriptor* field);

enum class Utf8CheckMode {
  kStrict = 0,  // refuse invalid UTF-8
  kVerify = 1,  // log invalid UTF-8
  kNone = 2,
};
// For string fields and maps with a string key or value; kNone for all
// other fields.
Utf8CheckMode GetUtf8CheckMode(const FieldDescriptor* field, bool is_lite);

// The descriptor schema and the feature schema (under either path), which
// register only through files that import them.
bool IsLazilyInitializedFile(std::string_view filename);

}  // namespace cpp
}  // namespace internal
}  // namespace tessera

#endif  // TESSERA_DESCRIPTOR_DESCRIPTOR_H_

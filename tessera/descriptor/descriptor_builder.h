// DescriptorBuilder: turns one FileDescriptorProto into one FileDescriptor
// inside a pool.
//
// The pool creates a builder per file it builds (the caller holds the
// pool's mutex for the whole call; nested builds of imports run on the same
// thread under the same hold) and deletes it afterwards. The build, in
// order: names, package and imports; messages with everything nested in
// them, enums, services and top-level extensions; file options;
// cross-linking; field-number suggestions; then, when no error was
// reported, option interpretation without and with extension options
// around feature resolution, the rewriting of source information and
// validation (pools that do not build lazily); the map-entry conflict check
// when errors exist; the unused-import report. A file with any error is
// rolled back: nothing of it stays in the pool but its name among the
// known-bad files.
//
// Errors go to the pool's error collector, or to the log ("Invalid proto
// descriptor for file \"f\":" once, then "  element: message" per error);
// every text is built only when it is reported.
//
// The later steps live in files of their own: validation and extension
// declarations in descriptor_validation.cc, option interpretation and the
// rewriting of source information in descriptor_option_interpreter.cc.
// Each runs with the pool's mutex held, reports through AddError and
// AddWarning, and never takes the pool's mutex again.
#ifndef TESSERA_DESCRIPTOR_DESCRIPTOR_BUILDER_H_
#define TESSERA_DESCRIPTOR_DESCRIPTOR_BUILDER_H_

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keel/container/flat_hash_map.h"
#include "keel/container/flat_hash_set.h"
#include "tessera/descriptor/descriptor.h"
#include "tessera/descriptor/descriptor_internal.h"
#include "tessera/descriptor/feature_resolver.h"
#include "tessera/wire/unknown_field_set.h"

namespace tessera {

class DynamicMessageFactory;

namespace internal {
class FlatAllocator;
}  // namespace internal

class DescriptorBuilder {
 public:
  using ErrorLocation = DescriptorPool::ErrorCollector::ErrorLocation;

  // An element whose copied options still hold uninterpreted options, in
  // the order the elements were built.
  struct OptionsToInterpret {
    std::string name_scope;    // where option names are resolved
    std::string element_name;  // the element's name
    // The element's path in the source information, ending with the
    // options field number.
    std::vector<int> element_path;
    const Message* original_options;  // inside the proto, read only
    Message* options;                 // the copy in the file's storage
    std::string_view options_type;    // its full name ("tessera.FieldOptions")
    // The uninterpreted_option field of each (every options class of the
    // descriptor schema has one).
    const RepeatedPtrField<UninterpretedOption>* original_uninterpreted;
    RepeatedPtrField<UninterpretedOption>* uninterpreted;
  };

  // Option interpretation of one build: turns each uninterpreted option into
  // the value of the option field it names, written as unknown fields of the
  // element's options and then parsed into them (see
  // descriptor_option_interpreter.cc). One interpreter serves one file.
  class OptionInterpreter {
   public:
    // `builder` must not be null.
    explicit OptionInterpreter(DescriptorBuilder* builder);
    ~OptionInterpreter();
    OptionInterpreter(const OptionInterpreter&) = delete;
    OptionInterpreter& operator=(const OptionInterpreter&) = delete;

    // Interprets the uninterpreted options of `entry`; with
    // `skip_extensions` (the first pass) only those whose name starts with
    // a field, without it (the second pass) only those starting with an
    // extension. False after an error was reported: the entry's later
    // options stay as they are.
    bool InterpretOptions(OptionsToInterpret* entry, bool skip_extensions);
    // Rewrites the locations of interpreted options in `info` to the paths
    // of the fields they became.
    void UpdateSourceCodeInfo(SourceCodeInfo* info);

   private:
    class AggregateOptionFinder;
    using Path = std::vector<int>;

    // The options type as the file being built sees it (the compiled one
    // when its pool has none).
    const Descriptor* OptionsDescriptor(const OptionsToInterpret& entry);
    bool InterpretSingleOption(Message* options, const Path& src_path, const Path& options_path,
                               bool skip_extensions, int index);
    // False (after the report) when the non-repeated option `innermost`
    // reached through `intermediate` is already among `unknown_fields`.
    bool ExamineIfOptionIsSet(std::vector<const FieldDescriptor*>::const_iterator intermediate,
                              std::vector<const FieldDescriptor*>::const_iterator end,
                              const FieldDescriptor* innermost, const std::string& debug_name,
                              UnknownFieldSet* unknown_fields);
    // Encodes the current option's value for `option_field` into
    // `unknown_fields`, by the field's type; false after the report.
    bool SetOptionValue(const FieldDescriptor* option_field, UnknownFieldSet* unknown_fields);
    bool SetSignedOption(const FieldDescriptor* option_field, UnknownFieldSet* unknown_fields);
    bool SetUnsignedOption(const FieldDescriptor* option_field, UnknownFieldSet* unknown_fields);
    bool SetFloatingOption(const FieldDescriptor* option_field, UnknownFieldSet* unknown_fields);
    bool SetBoolOption(const FieldDescriptor* option_field, UnknownFieldSet* unknown_fields);
    bool SetEnumOption(const FieldDescriptor* option_field, UnknownFieldSet* unknown_fields);
    bool SetAggregateOption(const FieldDescriptor* option_field, UnknownFieldSet* unknown_fields);
    // The report of an integer outside [min, max] (`out_of_range`) or of a
    // value that is no integer; always false.
    template <typename Bound>
    bool AddRangeError(const FieldDescriptor* option_field, bool out_of_range, Bound min, Bound max,
                       const char* type_name);
    static void SetInt32(int number, int32_t value, FieldDescriptor::Type type,
                         UnknownFieldSet* unknown_fields);
    static void SetInt64(int number, int64_t value, FieldDescriptor::Type type,
                         UnknownFieldSet* unknown_fields);
    static void SetUInt32(int number, uint32_t value, FieldDescriptor::Type type,
                          UnknownFieldSet* unknown_fields);
    static void SetUInt64(int number, uint64_t value, FieldDescriptor::Type type,
                          UnknownFieldSet* unknown_fields);
    // Keeps the current option in the options as it was written.
    void AddWithoutInterpreting(const UninterpretedOption& uninterpreted_option);
    // Reports about the current option; always false.
    template <typename MakeError>
    bool AddNameError(MakeError&& make_error);
    template <typename MakeError>
    bool AddValueError(MakeError&& make_error);

    DescriptorBuilder* const builder_;
    // Set only inside InterpretOptions.
    OptionsToInterpret* options_to_interpret_ = nullptr;
    const UninterpretedOption* uninterpreted_option_ = nullptr;
    // Where each interpreted option was written -> the field it became.
    keel::flat_hash_map<Path, Path> interpreted_paths_;
    // Values written so far to each repeated option.
    keel::flat_hash_map<Path, int> repeated_option_counts_;
    // Options of the first pass kept as written (unknown names in a pool
    // that allows unknown dependencies): (entry, index).
    keel::flat_hash_set<std::pair<const OptionsToInterpret*, int>> kept_in_first_pass_;
    // Makes the messages that aggregate values are parsed into.
    std::unique_ptr<DynamicMessageFactory> dynamic_factory_;
  };

  enum PlaceholderType {
    PLACEHOLDER_MESSAGE = 0,
    PLACEHOLDER_ENUM = 1,
    PLACEHOLDER_EXTENDABLE_MESSAGE = 2,
  };
  enum ResolveMode {
    LOOKUP_ALL = 0,   // a symbol of any kind
    LOOKUP_TYPES = 1  // a single-component match only when it is a type
  };

  // `pool` and `tables` (the pool's) outlive the builder; `error_collector`
  // may be null (errors then go to the log).
  DescriptorBuilder(const DescriptorPool* pool, DescriptorPool::Tables* tables,
                    DescriptorPool::ErrorCollector* error_collector);
  ~DescriptorBuilder();
  DescriptorBuilder(const DescriptorBuilder&) = delete;
  DescriptorBuilder& operator=(const DescriptorBuilder&) = delete;

  // The built file, an identical file already in the pool, or null after
  // errors. The caller holds the pool's mutex.
  const FileDescriptor* BuildFile(const FileDescriptorProto& proto);

  // Reports about `element_name` and the schema message `descriptor`: an
  // error fails the build, a warning does not. The callable forms build
  // their text only here.
  void AddError(std::string_view element_name, const Message& descriptor, ErrorLocation location,
                std::string_view error);
  template <typename MakeError>
  requires std::invocable<MakeError>
  void AddError(std::string_view element_name, const Message& descriptor, ErrorLocation location,
                MakeError&& make_error) {
    AddError(element_name, descriptor, location, std::string_view(make_error()));
  }
  void AddWarning(std::string_view element_name, const Message& descriptor, ErrorLocation location,
                  std::string_view warning);
  template <typename MakeError>
  requires std::invocable<MakeError>
  void AddWarning(std::string_view element_name, const Message& descriptor, ErrorLocation location,
                  MakeError&& make_error) {
    AddWarning(element_name, descriptor, location, std::string_view(make_error()));
  }
  bool had_errors() const { return had_errors_; }

  // Symbol lookup for the later steps (option names, aggregate values):
  // `name` as written, relative to the scope `relative_to`; a placeholder
  // of `placeholder_type` when nothing is found and the pool allows
  // unknown dependencies.
  Symbol LookupSymbol(std::string_view name, std::string_view relative_to,
                      PlaceholderType placeholder_type = PLACEHOLDER_MESSAGE,
                      ResolveMode resolve_mode = LOOKUP_ALL, bool build_it = true);
  Symbol LookupSymbolNoPlaceholder(std::string_view name, std::string_view relative_to,
                                   ResolveMode resolve_mode = LOOKUP_ALL, bool build_it = true);
  // A full name, honouring the import-visibility rule.
  Symbol FindSymbol(std::string_view name, bool build_it = true);
  // The report for a name that resolved to nothing; must follow the lookup
  // that failed.
  void AddNotDefinedError(std::string_view element_name, const Message& descriptor,
                          ErrorLocation location, std::string_view undefined_symbol);

  const DescriptorPool* pool() const { return pool_; }
  DescriptorPool::Tables* tables() const { return tables_; }
  const FileDescriptor* file() const { return file_; }
  std::string_view filename() const { return filename_; }
  std::vector<OptionsToInterpret>& options_to_interpret() { return options_to_interpret_; }
  // Files imported but not yet seen used.
  keel::flat_hash_set<const FileDescriptor*>& unused_dependency() { return unused_dependency_; }

 private:
  friend class OptionInterpreter;
  friend class DescriptorBuilderTestPeer;

  // A field-number suggestion request of one message.
  struct MessageHints {
    int fields_to_suggest = 0;
    const Message* first_reason = nullptr;
    ErrorLocation first_reason_location = DescriptorPool::ErrorCollector::OTHER;
    void RequestHintOnFieldNumbers(const Message& reason, ErrorLocation reason_location,
                                   int range_start = 0, int range_end = 1);
  };

  // --- files ---
  const FileDescriptor* BuildFileImpl(const FileDescriptorProto& proto,
                                      internal::FlatAllocator& alloc);
  // The steps of BuildFileImpl, in order. Those that return false have
  // reported why the build stops at once.
  void SetSyntaxAndEdition(const FileDescriptorProto& proto, FileDescriptor* result);
  void CreateFeatureResolver(const FileDescriptorProto& proto, const FileDescriptor* result);
  // Source information, tables, name and package; registers the file.
  bool BuildFileNames(const FileDescriptorProto& proto, FileDescriptor* result,
                      internal::FlatAllocator& alloc);
  bool BuildImports(const FileDescriptorProto& proto, FileDescriptor* result,
                    internal::FlatAllocator& alloc);
  // The names of imports a lazy pool resolves on first use.
  void AllocateLazyDependencies(const FileDescriptorProto& proto, FileDescriptor* result);
  void BuildPublicAndWeakImports(const FileDescriptorProto& proto, FileDescriptor* result,
                                 internal::FlatAllocator& alloc);
  // Messages, enums, services and extensions of the file's top level.
  void BuildTopLevelElements(const FileDescriptorProto& proto, FileDescriptor* result,
                             internal::FlatAllocator& alloc);
  // Options without extensions, features, then options with extensions.
  void InterpretOptionsAndResolveFeatures(const FileDescriptorProto& proto, FileDescriptor* result);
  void CheckWeakFieldsHaveEmpty(const FileDescriptorProto& proto, const FileDescriptor* result);
  bool ExistingFileMatchesProto(const FileDescriptor* existing, const FileDescriptorProto& proto);
  void AddRecursiveImportError(const FileDescriptorProto& proto, int from_here);
  void RecordPublicDependencies(const FileDescriptor* file);
  void PlanAllocationSize(const FileDescriptorProto& proto, internal::FlatAllocator& alloc);

  // --- symbols, lookup and placeholders ---
  bool AddSymbol(std::string_view full_name, const void* parent, std::string_view name,
                 const Message& proto, Symbol symbol);
  void AddPackage(std::string_view name, const Message& proto, FileDescriptor* file);
  void ValidateSymbolName(std::string_view name, std::string_view full_name, const Message& proto);
  Symbol FindSymbolNotEnforcingDeps(std::string_view name, bool build_it = true);
  Symbol FindSymbolNotEnforcingDepsHelper(const DescriptorPool* pool, std::string_view name,
                                          bool build_it = true);
  bool IsInPackage(const FileDescriptor* file, std::string_view package_name);
  void RequestMessageHint(const Descriptor* message, const Message& reason, ErrorLocation location,
                          int range_start = 0, int range_end = 1);

  // --- names, options and features ---
  const std::string* AllocateNameStrings(std::string_view scope, std::string_view proto_name,
                                         internal::FlatAllocator& alloc);
  // The options of one element (the options row of its kind): copied into
  // the file's storage, queued for interpretation when they still hold
  // uninterpreted options, and both feature sets reset to the empty
  // default.
  template <typename ProtoT, typename DescriptorT>
  void AllocateOptions(const ProtoT& proto, DescriptorT* descriptor, int options_field_tag,
                       std::string_view option_name, internal::FlatAllocator& alloc);
  void AllocateFileOptions(const FileDescriptorProto& proto, FileDescriptor* file,
                           internal::FlatAllocator& alloc);
  template <typename OptionsT>
  const OptionsT* AllocateOptionsImpl(std::string_view name_scope, std::string_view element_name,
                                      const OptionsT* proto_options,
                                      const std::vector<int>& options_path,
                                      std::string_view option_name, internal::FlatAllocator& alloc);
  // Resolves the features of one element: takes its own features out of
  // `options` (may be null) into the pool, checks them and merges them over
  // `parent_features`. `field` (may be null) gets the features older
  // syntaxes spell by other means.
  template <typename OptionsT>
  void ResolveFeaturesImpl(std::string_view element_name, const Message& proto,
                           const FeatureSet& parent_features, const OptionsT* options,
                           const FeatureSet*& proto_features, const FeatureSet*& merged_features,
                           ErrorLocation error_location, bool force_merge,
                           const FieldDescriptor* field = nullptr);
  void ResolveFileFeatures(const FileDescriptorProto& proto, FileDescriptor* file);
  void ResolveMessageFeatures(const DescriptorProto& proto, Descriptor* message);
  void ResolveEnumFeatures(const EnumDescriptorProto& proto, EnumDescriptor* enum_type);
  void ResolveFieldFeatures(const FieldDescriptorProto& proto, FieldDescriptor* field);
  void ResolveServiceFeatures(const ServiceDescriptorProto& proto, ServiceDescriptor* service);
  void PostProcessFieldFeatures(FieldDescriptor& field);
  void PostProcessMessageFeatures(Descriptor& message);

  // --- messages, oneofs and ranges ---
  void BuildMessage(const DescriptorProto& proto, const Descriptor* parent, Descriptor* result,
                    internal::FlatAllocator& alloc);
  void BuildOneof(const OneofDescriptorProto& proto, Descriptor* parent, OneofDescriptor* result,
                  internal::FlatAllocator& alloc);
  void BuildExtensionRange(const DescriptorProto_ExtensionRange& proto, const Descriptor* parent,
                           Descriptor::ExtensionRange* result, internal::FlatAllocator& alloc);
  void BuildReservedRange(const DescriptorProto_ReservedRange& proto, const Descriptor* parent,
                          Descriptor::ReservedRange* result);
  void BuildReservedRange(const EnumDescriptorProto_EnumReservedRange& proto,
                          const EnumDescriptor* parent, EnumDescriptor::ReservedRange* result);
  void CheckMessageRanges(const DescriptorProto& proto, Descriptor* result);
  void DetectMapConflicts(const Descriptor* message, const DescriptorProto& proto);

  // --- fields and extensions ---
  void BuildFieldOrExtension(const FieldDescriptorProto& proto, Descriptor* parent,
                             FieldDescriptor* result, bool is_extension,
                             internal::FlatAllocator& alloc);
  void ParseDefaultValue(const FieldDescriptorProto& proto, FieldDescriptor* result,
                         internal::FlatAllocator& alloc);

  // --- enums, values, services and methods ---
  void BuildEnum(const EnumDescriptorProto& proto, const Descriptor* parent, EnumDescriptor* result,
                 internal::FlatAllocator& alloc);
  void BuildEnumValue(const EnumValueDescriptorProto& proto, const EnumDescriptor* parent,
                      EnumValueDescriptor* result, internal::FlatAllocator& alloc);
  void BuildService(const ServiceDescriptorProto& proto, ServiceDescriptor* result,
                    internal::FlatAllocator& alloc);
  void BuildMethod(const MethodDescriptorProto& proto, const ServiceDescriptor* parent,
                   MethodDescriptor* result, internal::FlatAllocator& alloc);

  // --- cross-linking ---
  void CrossLinkFile(FileDescriptor* file, const FileDescriptorProto& proto);
  void CrossLinkMessage(Descriptor* message, const DescriptorProto& proto);
  void CrossLinkField(FieldDescriptor* field, const FieldDescriptorProto& proto);
  // The steps of CrossLinkField; those that return false have reported why
  // the field stays out of the number tables.
  bool CrossLinkExtendee(FieldDescriptor* field, const FieldDescriptorProto& proto);
  bool CrossLinkFieldType(FieldDescriptor* field, const FieldDescriptorProto& proto);
  // A type a lazy pool resolves on first use.
  void DeferFieldType(FieldDescriptor* field, const FieldDescriptorProto& proto);
  void CrossLinkEnumDefault(FieldDescriptor* field, const FieldDescriptorProto& proto);
  void AddToNumberTables(FieldDescriptor* field, const FieldDescriptorProto& proto);
  void CrossLinkEnum(EnumDescriptor* enum_type, const EnumDescriptorProto& proto);
  void CrossLinkService(ServiceDescriptor* service, const ServiceDescriptorProto& proto);
  void CrossLinkMethod(MethodDescriptor* method, const MethodDescriptorProto& proto);
  void SuggestFieldNumbers(FileDescriptor* file, const FileDescriptorProto& proto);

  // --- validation (non-lazy pools, files without errors) ---
  // The walk: the file's rules, each message (recursively), each enum and
  // top-level extension, then the lite-runtime service rule.
  void ValidateFileOptions(const FileDescriptor* file, const FileDescriptorProto& proto);
  // One message: its JSON names, its own rules, then its enums, fields,
  // nested messages and extensions.
  void ValidateMessageOptions(const Descriptor* message, const DescriptorProto& proto);
  // The JSON names of a message's fields are distinct (custom names
  // included; a clash involving a default name is a warning under
  // LEGACY_BEST_EFFORT JSON).
  void CheckFieldJsonNameUniqueness(const DescriptorProto& proto, const Descriptor* message);
  // Values stay distinct once the enum's name prefix, underscores and case
  // are ignored (unless they alias one number).
  void CheckEnumValueUniqueness(const EnumDescriptorProto& proto, const EnumDescriptor* result);

  // --- the later steps (descriptor_validation.cc) ---
  // The file's own rules: editions options, lite imports, tessera3.
  void ValidateFileChecks(const FileDescriptor* file, const FileDescriptorProto& proto);
  void ValidateTessera3(const FileDescriptor* file, const FileDescriptorProto& proto);
  void ValidateTessera3Message(const Descriptor* message, const DescriptorProto& proto);
  void ValidateTessera3Field(const FieldDescriptor* field, const FieldDescriptorProto& proto);
  void ValidateEnumOptions(const EnumDescriptor* enum_type, const EnumDescriptorProto& proto);
  void ValidateFieldOptions(const FieldDescriptor* field, const FieldDescriptorProto& proto);
  void ValidateFieldFeatures(const FieldDescriptor* field, const FieldDescriptorProto& proto);
  void ValidateJSType(const FieldDescriptor* field, const FieldDescriptorProto& proto);
  bool ValidateMapEntry(const FieldDescriptor* field, const FieldDescriptorProto& proto);

  // Extension declarations. The declarations and metadata of a message's
  // extension ranges (run by the validation walk):
  void ValidateExtensionRangeOptions(const Descriptor* message, const DescriptorProto& proto);
  void ValidateExtensionDeclaration(
      const std::string& full_name,
      const RepeatedPtrField<ExtensionRangeOptions_Declaration>& decls,
      const DescriptorProto_ExtensionRange& range_proto, int range_start, int range_end,
      keel::flat_hash_set<std::string>& full_names);
  void ValidateExtensionMetadata(const std::string& full_name,
                                 const ExtensionRangeOptions_Metadata& metadata,
                                 const DescriptorProto_ExtensionRange& range_proto, int range_start,
                                 int range_end, keel::flat_hash_set<std::string>& full_names,
                                 keel::flat_hash_set<std::string>& metadata_names,
                                 const keel::flat_hash_set<std::string_view>& reserved_names);
  // An extension against the declarations of its extendee's range.
  void ValidateExtensionAgainstRange(const FieldDescriptor* field,
                                     const FieldDescriptorProto& proto);
  // An extension against one declaration or metadata record.
  void CheckExtensionDeclaration(const FieldDescriptor& field, const FieldDescriptorProto& proto,
                                 std::string_view declared_full_name,
                                 std::string_view declared_type, bool is_repeated);
  void CheckExtensionDeclarationFieldType(const FieldDescriptor& field,
                                          const FieldDescriptorProto& proto, std::string_view type);
  // The built-in declarations of the descriptor schema's options messages:
  // an extension of one of them (at cross-linking, when the pool enforces
  // declarations), and the table itself (while the descriptor schema is
  // built).
  void CheckOptionMessageExtension(const FieldDescriptor& field, const FieldDescriptorProto& proto);
  void ValidateOptionMessageDeclarations(const Descriptor* message, const DescriptorProto& proto);

  // Unused imports, after a build without errors.
  void LogUnusedDependency(const FileDescriptorProto& proto, const FileDescriptor* result);

  const DescriptorPool* const pool_;
  DescriptorPool::Tables* const tables_;
  DescriptorPool::ErrorCollector* const error_collector_;
  std::optional<FeatureResolver> feature_resolver_;
  std::vector<OptionsToInterpret> options_to_interpret_;
  bool had_errors_ = false;
  std::string filename_;
  FileDescriptor* file_ = nullptr;
  FileDescriptorTables* file_tables_ = nullptr;
  keel::flat_hash_set<const FileDescriptor*> visible_files_;
  keel::flat_hash_map<const Descriptor*, MessageHints> message_hints_;
  keel::flat_hash_set<const FileDescriptor*> unused_dependency_;
  const FileDescriptor* possible_undeclared_dependency_ = nullptr;
  std::string possible_undeclared_dependency_name_;
  std::string undefine_resolved_name_;
  // Nested message levels left before the nesting limit.
  int recursion_depth_ = 32;
};

}  // namespace tessera

#endif  // TESSERA_DESCRIPTOR_DESCRIPTOR_BUILDER_H_

// Descriptors written back into schema messages, and where elements were
// declared (location paths and the file's source-code information).
#include <string>
#include <vector>

#include "keel/log/check.h"
#include "keel/strings/str_cat.h"
#include "tessera/descriptor/descriptor.h"
#include "tessera/descriptor/descriptor_internal.h"

namespace tessera {
namespace {

// Options are written when the element has its own (not the shared
// default instance); own features go into them after the copy, so they
// win over any features the options carry.
template <typename OptionsT, typename ProtoT>
void CopyOptionsAndFeatures(const OptionsT* options, const FeatureSet* proto_features,
                            ProtoT* proto) {
  // The test is by address, not by content: options that are the element's own but hold nothing
  // still produce a present, empty options field. Since mutable_options() creates the submessage,
  // calling it unguarded would make an element without options look as if it had some.
  if (options != &OptionsT::default_instance()) proto->mutable_options()->CopyFrom(*options);
  if (proto_features != &FeatureSet::default_instance()) {
    // CopyFrom clears its target first, so features inside the options are replaced as a whole,
    // not merged field by field. An element with features but no options of its own gets an
    // options message here just to hold them.
    proto->mutable_options()->mutable_features()->CopyFrom(*proto_features);
  }
}

// ".full.Name", without the dot for a type that was written unqualified
// and never found.
template <typename TypeT>
std::string TypeNameOf(const TypeT* type) {
  // A leading dot means that a name is resolved from the root scope. Adding it to a name that was
  // never resolved would claim a scope that nobody found.
  if (type->is_unqualified_placeholder()) return type->full_name();
  return keel::StrCat(".", type->full_name());
}

}  // namespace

// --- copying -----------------------------------------------------------------

void FileDescriptor::CopyHeadingTo(FileDescriptorProto* proto) const {
  proto->set_name(name());
  if (!package().empty()) proto->set_package(package());
  // For any other syntax value the field stays absent, and an edition is written only beside
  // "editions".
  if (syntax() == SYNTAX_TESSERA3) {
    proto->set_syntax("tessera3");
  } else if (syntax() == SYNTAX_EDITIONS) {
    proto->set_syntax("editions");
    proto->set_edition(edition());
  }
  CopyOptionsAndFeatures(options_, proto_features_, proto);
}

void FileDescriptor::CopySourceCodeInfoTo(FileDescriptorProto* proto) const {
  // A null pointer and the default instance both mean that there is no such information.
  // GetSourceLocation makes the same pair of tests, so keep the two in step.
  if (source_code_info_ != nullptr && source_code_info_ != &SourceCodeInfo::default_instance()) {
    proto->mutable_source_code_info()->CopyFrom(*source_code_info_);
  }
}

// Source-code information is not part of this copy; a caller who wants it also calls
// CopySourceCodeInfoTo. The add_ calls append and nothing here clears the target, so it should be
// empty on entry, or old elements stay ahead of the new ones.
void FileDescriptor::CopyTo(FileDescriptorProto* proto) const {
  CopyHeadingTo(proto);
  for (int i = 0; i < dependency_count(); ++i) proto->add_dependency(dependency(i)->name());
  for (int i = 0; i < public_dependency_count(); ++i) {
    // Public and weak dependencies are positions in the dependency list, not names. They stay
    // right because the loop above writes all dependencies in index order.
    proto->add_public_dependency(public_dependencies_[i]);
  }
  for (int i = 0; i < weak_dependency_count(); ++i) {
    proto->add_weak_dependency(weak_dependencies_[i]);
  }
  // Children are written in index order, here and in the nested copies, so an element's place in
  // the written list equals the index() that GetLocationPath puts into paths.
  for (int i = 0; i < message_type_count(); ++i) message_type(i)->CopyTo(proto->add_message_type());
  for (int i = 0; i < enum_type_count(); ++i) enum_type(i)->CopyTo(proto->add_enum_type());
  for (int i = 0; i < service_count(); ++i) service(i)->CopyTo(proto->add_service());
  for (int i = 0; i < extension_count(); ++i) extension(i)->CopyTo(proto->add_extension());
}

// Recurses through nested_type, as deep as the messages are nested. Options and features come last
// but do not depend on the other fields.
void Descriptor::CopyTo(DescriptorProto* proto) const {
  proto->set_name(name());
  for (int i = 0; i < field_count(); ++i) field(i)->CopyTo(proto->add_field());
  for (int i = 0; i < oneof_decl_count(); ++i) oneof_decl(i)->CopyTo(proto->add_oneof_decl());
  for (int i = 0; i < nested_type_count(); ++i) nested_type(i)->CopyTo(proto->add_nested_type());
  for (int i = 0; i < enum_type_count(); ++i) enum_type(i)->CopyTo(proto->add_enum_type());
  for (int i = 0; i < extension_range_count(); ++i) {
    extension_range(i)->CopyTo(proto->add_extension_range());
  }
  for (int i = 0; i < extension_count(); ++i) extension(i)->CopyTo(proto->add_extension());
  for (int i = 0; i < reserved_range_count(); ++i) {
    DescriptorProto_ReservedRange* range = proto->add_reserved_range();
    // The bounds go out as stored, with no adjustment of the end.
    range->set_start(reserved_range(i)->start);
    range->set_end(reserved_range(i)->end);
  }
  for (int i = 0; i < reserved_name_count(); ++i) proto->add_reserved_name(reserved_name(i));
  CopyOptionsAndFeatures(options_, proto_features_, proto);
}

void Descriptor::ExtensionRange::CopyTo(DescriptorProto_ExtensionRange* proto) const {
  proto->set_start(start_);
  proto->set_end(end_);
  CopyOptionsAndFeatures(options_, proto_features_, proto);
}

void FieldDescriptor::CopyTo(FieldDescriptorProto* proto) const {
  proto->set_name(name());
  proto->set_number(number());
  // Written only under the flag, so a field without a stored JSON name does not gain one in the
  // copy.
  if (has_json_name_) proto->set_json_name(json_name());
  if (tessera3_optional_) proto->set_tessera3_optional(true);
  // In an editions file a descriptor can still report required or TYPE_GROUP, so both are mapped
  // back: required becomes LABEL_OPTIONAL and TYPE_GROUP becomes TYPE_MESSAGE. Repeated labels and
  // other types pass through unchanged, as does everything in files of other syntaxes.
  const bool editions = file_->syntax() == FileDescriptor::SYNTAX_EDITIONS;
  // Editions files spell neither required nor group.
  proto->set_label(editions && is_required() ? FieldDescriptorProto::LABEL_OPTIONAL
                                             : static_cast<FieldDescriptorProto_Label>(label()));
  const Type field_type = type();
  proto->set_type(editions && field_type == TYPE_GROUP
                      ? FieldDescriptorProto::TYPE_MESSAGE
                      : static_cast<FieldDescriptorProto_Type>(field_type));
  // For an extension, containing_type() is the message being extended, not the scope in which the
  // extension was declared.
  if (is_extension()) proto->set_extendee(TypeNameOf(containing_type()));
  if (cpp_type() == CPPTYPE_MESSAGE) {
    // The clear_type below undoes the set_type above, so it has to stay after it.
    proto->set_type_name(TypeNameOf(message_type()));
    // A placeholder could as well be an enum: only the name says what it is.
    if (message_type()->is_placeholder()) proto->clear_type();
  } else if (cpp_type() == CPPTYPE_ENUM) {
    proto->set_type_name(TypeNameOf(enum_type()));
  }
  // The schema message holds defaults as text whatever the field's type, hence the conversion.
  if (has_default_value()) proto->set_default_value(DefaultValueAsString(false));
  // The index is the place in the oneof_decl list that Descriptor::CopyTo writes. A field of the
  // first oneof gets an explicit 0, because an absent index means that the field is in no oneof.
  if (!is_extension() && containing_oneof() != nullptr) {
    proto->set_oneof_index(containing_oneof()->index());
  }
  CopyOptionsAndFeatures(options_, proto_features_, proto);
}

void OneofDescriptor::CopyTo(OneofDescriptorProto* proto) const {
  proto->set_name(name());
  CopyOptionsAndFeatures(options_, proto_features_, proto);
}

void EnumDescriptor::CopyTo(EnumDescriptorProto* proto) const {
  proto->set_name(name());
  for (int i = 0; i < value_count(); ++i) value(i)->CopyTo(proto->add_value());
  for (int i = 0; i < reserved_range_count(); ++i) {
    EnumDescriptorProto_EnumReservedRange* range = proto->add_reserved_range();
    range->set_start(reserved_range(i)->start);
    range->set_end(reserved_range(i)->end);
  }
  for (int i = 0; i < reserved_name_count(); ++i) proto->add_reserved_name(reserved_name(i));
  CopyOptionsAndFeatures(options_, proto_features_, proto);
}

void EnumValueDescriptor::CopyTo(EnumValueDescriptorProto* proto) const {
  proto->set_name(name());
  proto->set_number(number());
  CopyOptionsAndFeatures(options_, proto_features_, proto);
}

void ServiceDescriptor::CopyTo(ServiceDescriptorProto* proto) const {
  proto->set_name(name());
  for (int i = 0; i < method_count(); ++i) method(i)->CopyTo(proto->add_method());
  CopyOptionsAndFeatures(options_, proto_features_, proto);
}

void MethodDescriptor::CopyTo(MethodDescriptorProto* proto) const {
  proto->set_name(name());
  // A method whose type is null is written without that name.
  if (const Descriptor* input = input_type()) proto->set_input_type(TypeNameOf(input));
  if (const Descriptor* output = output_type()) proto->set_output_type(TypeNameOf(output));
  if (options_ != &MethodOptions::default_instance()) proto->mutable_options()->CopyFrom(*options_);
  // Like tessera3_optional, the streaming flags are set only when true, so false stays absent from
  // the message.
  if (client_streaming_) proto->set_client_streaming(true);
  if (server_streaming_) proto->set_server_streaming(true);
  // This must follow the options copy, as in CopyOptionsAndFeatures: CopyFrom on the options would
  // wipe out features written before it.
  if (proto_features_ != &FeatureSet::default_instance()) {
    proto->mutable_options()->mutable_features()->CopyFrom(*proto_features_);
  }
}

// --- location paths ------------------------------------------------------------

void Descriptor::GetLocationPath(std::vector<int>* output) const {
  // A path is a run of (field number, index) pairs from the file inwards, so the parent appends
  // its part first. The third message nested in the file's second message gives
  // kMessageTypeFieldNumber, 1, kNestedTypeFieldNumber, 2. Nothing clears output; callers start
  // with an empty vector.
  if (containing_type_ != nullptr) {
    containing_type_->GetLocationPath(output);
    output->push_back(DescriptorProto::kNestedTypeFieldNumber);
  } else {
    output->push_back(FileDescriptorProto::kMessageTypeFieldNumber);
  }
  output->push_back(index());
}

// The path follows where the field is declared. For an extension that is its scope, or the file
// when the scope is null; containing_type_ would lead to the extended message, which may be in
// another file.
void FieldDescriptor::GetLocationPath(std::vector<int>* output) const {
  if (is_extension_) {
    if (scope_.extension_scope == nullptr) {
      output->push_back(FileDescriptorProto::kExtensionFieldNumber);
    } else {
      scope_.extension_scope->GetLocationPath(output);
      output->push_back(DescriptorProto::kExtensionFieldNumber);
    }
  } else {
    containing_type_->GetLocationPath(output);
    output->push_back(DescriptorProto::kFieldFieldNumber);
  }
  output->push_back(index());
}

void OneofDescriptor::GetLocationPath(std::vector<int>* output) const {
  containing_type_->GetLocationPath(output);
  output->push_back(DescriptorProto::kOneofDeclFieldNumber);
  output->push_back(index());
}

void Descriptor::ExtensionRange::GetLocationPath(std::vector<int>* output) const {
  containing_type_->GetLocationPath(output);
  output->push_back(DescriptorProto::kExtensionRangeFieldNumber);
  output->push_back(index());
}

// Works like the message version: the same index under the file and under a message is told apart
// by the parent's pairs and by which kEnumTypeFieldNumber is pushed.
void EnumDescriptor::GetLocationPath(std::vector<int>* output) const {
  if (containing_type_ != nullptr) {
    containing_type_->GetLocationPath(output);
    output->push_back(DescriptorProto::kEnumTypeFieldNumber);
  } else {
    output->push_back(FileDescriptorProto::kEnumTypeFieldNumber);
  }
  output->push_back(index());
}

void EnumValueDescriptor::GetLocationPath(std::vector<int>* output) const {
  type_->GetLocationPath(output);
  output->push_back(EnumDescriptorProto::kValueFieldNumber);
  output->push_back(index());
}

// Services have no enclosing element, so their path is a single pair and starts the path of their
// methods.
void ServiceDescriptor::GetLocationPath(std::vector<int>* output) const {
  output->push_back(FileDescriptorProto::kServiceFieldNumber);
  output->push_back(index());
}

void MethodDescriptor::GetLocationPath(std::vector<int>* output) const {
  service_->GetLocationPath(output);
  output->push_back(ServiceDescriptorProto::kMethodFieldNumber);
  output->push_back(index());
}

// --- source locations ------------------------------------------------------------

bool FileDescriptor::GetSourceLocation(const std::vector<int>& path,
                                       SourceLocation* out_location) const {
  // A null output is a programming error and ends the process, even when there would be no
  // location to report.
  CHECK(out_location != nullptr);
  if (source_code_info_ == nullptr || source_code_info_ == &SourceCodeInfo::default_instance()) {
    return false;
  }
  const SourceCodeInfo_Location* location = tables_->GetSourceLocation(path, source_code_info_);
  if (location == nullptr) return false;
  const int span_size = location->span_size();
  // Any other span length is rejected before out_location is touched, so the caller's struct is
  // unchanged whenever the result is false.
  if (span_size != 3 && span_size != 4) return false;
  out_location->start_line = location->span(0);
  out_location->start_column = location->span(1);
  // Three numbers: the element ends on its start line.
  out_location->end_line = location->span(span_size == 3 ? 0 : 2);
  out_location->end_column = location->span(span_size - 1);
  out_location->leading_comments = location->leading_comments();
  out_location->trailing_comments = location->trailing_comments();
  out_location->leading_detached_comments.assign(location->leading_detached_comments().begin(),
                                                 location->leading_detached_comments().end());
  return true;
}

// Builds the path in a fresh vector, since GetLocationPath only appends, and looks it up in the
// file that declares the element. The field and enum versions do the same.
bool Descriptor::GetSourceLocation(SourceLocation* out_location) const {
  std::vector<int> path;
  GetLocationPath(&path);
  return file_->GetSourceLocation(path, out_location);
}

bool FieldDescriptor::GetSourceLocation(SourceLocation* out_location) const {
  std::vector<int> path;
  GetLocationPath(&path);
  return file_->GetSourceLocation(path, out_location);
}

bool EnumDescriptor::GetSourceLocation(SourceLocation* out_location) const {
  std::vector<int> path;
  GetLocationPath(&path);
  return file_->GetSourceLocation(path, out_location);
}

}  // namespace tessera

// The present bodies of the builder's later steps (see descriptor_builder.h):
// options stay uninterpreted, only the builder's own walk validates (JSON
// names, enum value names, lite services), extension declarations are not checked and unused
// imports are not reported. The validation, option-interpretation and finishing share of the
// builder replaces this file.
#include "keel/log/check.h"
#include "tessera/descriptor_builder.h"

namespace tessera {

DescriptorBuilder::OptionInterpreter::OptionInterpreter(DescriptorBuilder* builder)
    : builder_(builder) {
  CHECK(builder_);
}

DescriptorBuilder::OptionInterpreter::~OptionInterpreter() = default;

bool DescriptorBuilder::OptionInterpreter::InterpretOptions(OptionsToInterpret* entry,
                                                            bool skip_extensions) {
  (void)entry;
  (void)skip_extensions;
  return true;
}

void DescriptorBuilder::OptionInterpreter::UpdateSourceCodeInfo(SourceCodeInfo* info) {
  (void)info;
}

void DescriptorBuilder::ValidateFileChecks(const FileDescriptor* file,
                                           const FileDescriptorProto& proto) {
  (void)file;
  (void)proto;
}

void DescriptorBuilder::ValidateMessageChecks(const Descriptor* message,
                                              const DescriptorProto& proto) {
  (void)message;
  (void)proto;
}

void DescriptorBuilder::ValidateEnumOptions(const EnumDescriptor* enum_type,
                                            const EnumDescriptorProto& proto) {
  CheckEnumValueUniqueness(proto, enum_type);
}

void DescriptorBuilder::ValidateFieldOptions(const FieldDescriptor* field,
                                             const FieldDescriptorProto& proto) {
  (void)field;
  (void)proto;
}

void DescriptorBuilder::CheckExtensionDeclarations(const Descriptor* message,
                                                   const DescriptorProto& proto) {
  (void)message;
  (void)proto;
}

void DescriptorBuilder::CheckExtensionDeclaration(const FieldDescriptor& field,
                                                  const FieldDescriptorProto& proto) {
  (void)field;
  (void)proto;
}

void DescriptorBuilder::LogUnusedDependency(const FileDescriptorProto& proto,
                                            const FileDescriptor* result) {
  (void)proto;
  (void)result;
}

}  // namespace tessera

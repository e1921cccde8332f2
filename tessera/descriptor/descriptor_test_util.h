// Test support for descriptor tests: short builders of schema messages and
// an error collector that keeps every report as one line of text.
//
//   FileDescriptorProto file = File("a.proto", "pkg");
//   DescriptorProto* m = AddMessage(&file, "M");
//   AddField(m, "f", 1, FieldDescriptorProto::TYPE_INT32);
//   CollectingErrorCollector errors;
//   pool.BuildFileCollectingErrors(file, &errors);   // errors.lines()
//
// Not thread-safe; a collector is called on the building thread only.
#ifndef TESSERA_DESCRIPTOR_DESCRIPTOR_TEST_UTIL_H_
#define TESSERA_DESCRIPTOR_DESCRIPTOR_TEST_UTIL_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keel/strings/str_cat.h"
#include "protos/net/tessera/proto/descriptor.pb.h"
#include "tessera/descriptor/descriptor.h"

namespace tessera {
namespace testing_util {

// Starts a schema file. An empty package or syntax is left unset, not set to "", so has_package()
// stays false and byte comparisons with a copy of the built file hold.
inline FileDescriptorProto File(std::string_view name, std::string_view package = "",
                                std::string_view syntax = "") {
  FileDescriptorProto file;
  file.set_name(name);
  if (!package.empty()) file.set_package(package);
  if (!syntax.empty()) file.set_syntax(syntax);
  return file;
}

// The result belongs to the file and is valid while the file lives and keeps the message, so
// callers go on filling it in place.
inline DescriptorProto* AddMessage(FileDescriptorProto* file, std::string_view name) {
  DescriptorProto* message = file->add_message_type();
  message->set_name(name);
  return message;
}

inline DescriptorProto* AddNested(DescriptorProto* parent, std::string_view name) {
  DescriptorProto* message = parent->add_nested_type();
  message->set_name(name);
  return message;
}

// Appends a field, by default an optional int32. The type name is set only when given, as message,
// enum and group fields need it. Returning the field lets callers chain options or a default value
// onto it.
inline FieldDescriptorProto* AddField(
    DescriptorProto* message, std::string_view name, int number,
    FieldDescriptorProto_Type type = FieldDescriptorProto::TYPE_INT32,
    FieldDescriptorProto_Label label = FieldDescriptorProto::LABEL_OPTIONAL,
    std::string_view type_name = "") {
  FieldDescriptorProto* field = message->add_field();
  field->set_name(name);
  field->set_number(number);
  field->set_label(label);
  field->set_type(type);
  if (!type_name.empty()) field->set_type_name(type_name);
  return field;
}

// A field whose type is only named (message or enum decided by the name).
inline FieldDescriptorProto* AddTypeNameField(DescriptorProto* message, std::string_view name,
                                              int number, std::string_view type_name) {
  FieldDescriptorProto* field = message->add_field();
  field->set_name(name);
  field->set_number(number);
  // No set_type call here: the type stays unset, which leaves the choice between message and enum
  // to the pool that resolves the name.
  field->set_label(FieldDescriptorProto::LABEL_OPTIONAL);
  field->set_type_name(type_name);
  return field;
}

// Appends an extension at file level. There is no parameter for a type name, so for a message type
// the caller sets it on the result. The number has to lie in an extension range of the extendee.
inline FieldDescriptorProto* AddExtension(
    FileDescriptorProto* file, std::string_view name, int number, std::string_view extendee,
    FieldDescriptorProto_Type type = FieldDescriptorProto::TYPE_INT32) {
  FieldDescriptorProto* field = file->add_extension();
  field->set_name(name);
  field->set_number(number);
  field->set_label(FieldDescriptorProto::LABEL_OPTIONAL);
  field->set_type(type);
  field->set_extendee(extendee);
  return field;
}

// The end is exclusive, as in the schema message: 100 and 200 cover the numbers 100 to 199.
inline DescriptorProto_ExtensionRange* AddExtensionRange(DescriptorProto* message, int start,
                                                         int end) {
  DescriptorProto_ExtensionRange* range = message->add_extension_range();
  range->set_start(start);
  range->set_end(end);
  return range;
}

// Fills an enum that already exists; the two overloads below add one to a file or a message and
// pass it here. Values keep the order given, which matters because the first one serves as the
// default of fields that declare none.
inline EnumDescriptorProto* AddEnum(EnumDescriptorProto* e, std::string_view name,
                                    const std::vector<std::pair<std::string, int>>& values) {
  e->set_name(name);
  for (const auto& [value_name, number] : values) {
    EnumValueDescriptorProto* value = e->add_value();
    value->set_name(value_name);
    value->set_number(number);
  }
  return e;
}
inline EnumDescriptorProto* AddEnum(FileDescriptorProto* file, std::string_view name,
                                    const std::vector<std::pair<std::string, int>>& values) {
  return AddEnum(file->add_enum_type(), name, values);
}
inline EnumDescriptorProto* AddEnum(DescriptorProto* message, std::string_view name,
                                    const std::vector<std::pair<std::string, int>>& values) {
  return AddEnum(message->add_enum_type(), name, values);
}

// The location's numeric value is the index into the table, so the names must stay in the order of
// ErrorLocation, with one entry for each of its values. The strings are literals, so the returned
// pointer stays valid.
inline const char* LocationName(DescriptorPool::ErrorCollector::ErrorLocation location) {
  static constexpr const char* kNames[] = {
      "NAME",        "NUMBER",      "TYPE",         "EXTENDEE", "DEFAULT_VALUE", "INPUT_TYPE",
      "OUTPUT_TYPE", "OPTION_NAME", "OPTION_VALUE", "IMPORT",   "EDITIONS",      "OTHER"};
  return kNames[location];
}

// Keeps "file: element [LOCATION] message" per report, errors and warnings
// apart.
class CollectingErrorCollector : public DescriptorPool::ErrorCollector {
 public:
  void RecordError(std::string_view filename, std::string_view element_name,
                   const Message* descriptor, ErrorLocation location,
                   std::string_view message) override {
    // Both vectors grow together, so errors()[i] and descriptors()[i] belong to the same report.
    errors_.push_back(Line(filename, element_name, location, message));
    // Kept as a bare pointer and not owned: it may be followed only while the reported schema
    // message is alive.
    descriptors_.push_back(descriptor);
  }
  // The schema message is dropped for warnings; adding it to descriptors_ would break the match
  // with errors_.
  void RecordWarning(std::string_view filename, std::string_view element_name, const Message*,
                     ErrorLocation location, std::string_view message) override {
    warnings_.push_back(Line(filename, element_name, location, message));
  }

  const std::vector<std::string>& errors() const { return errors_; }
  const std::vector<std::string>& warnings() const { return warnings_; }
  // The schema message each error named, in order.
  const std::vector<const Message*>& descriptors() const { return descriptors_; }
  // Reports pile up across builds, so call this before reusing a collector. Errors and descriptors
  // have to be emptied together to keep their indexes aligned.
  void Clear() {
    errors_.clear();
    warnings_.clear();
    descriptors_.clear();
  }

 private:
  // For example, file a.proto, element pkg.M, location NAME and message "oops" give "a.proto:
  // pkg.M [NAME] oops".
  static std::string Line(std::string_view filename, std::string_view element_name,
                          ErrorLocation location, std::string_view message) {
    return keel::StrCat(filename, ": ", element_name, " [", LocationName(location), "] ", message);
  }

  std::vector<std::string> errors_;
  std::vector<std::string> warnings_;
  std::vector<const Message*> descriptors_;
};

}  // namespace testing_util
}  // namespace tessera

#endif  // TESSERA_DESCRIPTOR_DESCRIPTOR_TEST_UTIL_H_

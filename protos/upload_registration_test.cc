// Load-time registration of the upload schema files: every file after the
// files it imports, no descriptor built, the message-set extension of
// ClientInfo and the option extensions in the registry, and the serialized
// descriptions carrying the imports and options the schemas declare.

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "protos/java/com/vandrel/apps/jsgen/jsgen.pb.h"
#include "protos/net/tessera/proto/descriptor.pb.h"
#include "protos/pellamy/api/annotations/version_annotations.pb.h"
#include "protos/vandrel/api/annotations.pb.h"
#include "protos/vandrel/api/authz.pb.h"
#include "protos/vandrel/api/http.pb.h"
#include "protos/vandrel/api/visibility.pb.h"
#include "protos/vandrel/internal/identity/signedoutstate/v1/signed_out_state.pb.h"
#include "protos/wireless/vistrel/drelm/drelmlog/cplusplus/proto/log_context.pb.h"
#include "protos/wireless/vistrel/drelm/drelmlog/proto/clientanalytics.pb.h"
#include "tessera/descriptor/generated_file_registry.h"
#include "tessera/reflection/message_set.h"
#include "tessera/wire/extension_set.h"

namespace {

using namespace std::string_literals;
namespace dl = wireless_vistrel_drelm_drelmlog;
using tessera::internal::DescriptorTable;

// Serves both as the lookup key for FindTable and as the file name of the duplicate table. The
// first death test spells the path out again and has to follow any change here.
constexpr char kUploadSchema[] = "wireless/vistrel/drelm/drelmlog/proto/clientanalytics.proto";

// Linear search of the registry by file name; null when no table carries the name. A table that
// did not register at load is therefore not found, even if its symbol is linked in.
const DescriptorTable* FindTable(const std::string& name) {
  for (const DescriptorTable* table : tessera::internal::RegisteredDescriptorTables()) {
    if (name == table->filename) return table;
  }
  return nullptr;
}

// Every file of the upload schemas: the log context's table and every table
// below it.
std::vector<const DescriptorTable*> UploadTables() {
  // Depth-first walk with an explicit stack. The result is in order of discovery, not of
  // registration, so it serves as a set only; EveryFileAfterItsImports takes the order from the
  // registry instead.
  std::vector<const DescriptorTable*> out;
  std::set<const DescriptorTable*> seen;
  std::vector<const DescriptorTable*> stack = {
      &descriptor_table_wireless_vistrel_drelm_drelmlog_cplusplus_proto_log_context_proto};
  while (!stack.empty()) {
    const DescriptorTable* t = stack.back();
    stack.pop_back();
    // Dependency slots can be null, and a file imported along several paths is pushed once per
    // path. insert().second is false from the second visit on, so a table lands in the result once
    // and shared imports are not walked again.
    if (t == nullptr || !seen.insert(t).second) continue;
    out.push_back(t);
    for (int i = 0; i < t->num_deps; ++i) stack.push_back(t->deps[i]);
  }
  return out;
}

// Parses the serialized description a table carries. The check is an EXPECT because gtest's ASSERT
// macros need a void function; after a failed parse the caller still gets a message, possibly
// partly filled.
tessera::FileDescriptorProto Description(const DescriptorTable& table) {
  tessera::FileDescriptorProto file;
  EXPECT_TRUE(file.ParseFromArray(table.descriptor, table.size)) << table.filename;
  return file;
}

// Turns the registry's order into an index per table, then requires a smaller index for an import
// than for the file importing it.
TEST(UploadRegistrationTest, EveryFileAfterItsImports) {
  const std::vector<const DescriptorTable*> registered =
      tessera::internal::RegisteredDescriptorTables();
  std::map<const DescriptorTable*, size_t> position;
  for (size_t i = 0; i < registered.size(); ++i) position[registered[i]] = i;

  const std::vector<const DescriptorTable*> mine = UploadTables();
  // The log context, the upload schema, its 16 imports and what they import.
  EXPECT_GE(mine.size(), 25u);
  for (const DescriptorTable* table : mine) {
    SCOPED_TRACE(table->filename);
    if (std::string(table->filename) == "net/tessera/proto/descriptor.proto") continue;
    ASSERT_TRUE(position.count(table)) << "not registered at load";
    EXPECT_TRUE(table->is_initialized);
    for (int i = 0; i < table->num_deps; ++i) {
      const DescriptorTable* dep = table->deps[i];
      if (dep == nullptr || std::string(dep->filename) == "net/tessera/proto/descriptor.proto") {
        continue;
      }
      SCOPED_TRACE(dep->filename);
      // Has to be fatal: operator[] would insert a missing import with index 0, and EXPECT_LT
      // would then pass for any importing table not at index 0 itself.
      ASSERT_TRUE(position.count(dep));
      EXPECT_LT(position[dep], position[table]);
    }
  }
}

// Registration hands over descriptions only; descriptors wait for the first
// use of reflection.
TEST(UploadRegistrationTest, NoDescriptorIsBuiltAtLoad) {
  for (const DescriptorTable* table : UploadTables()) {
    SCOPED_TRACE(table->filename);
    for (int i = 0; i < table->num_messages; ++i) {
      EXPECT_EQ(table->file_level_metadata[i].descriptor, nullptr);
      EXPECT_EQ(table->file_level_metadata[i].reflection, nullptr);
    }
    // The loop takes the number of services from the parsed description and uses it to index the
    // table's array. The null check sits inside the loop, so a file without services may have no
    // array at all.
    const tessera::FileDescriptorProto file = Description(*table);
    for (int i = 0; i < file.service_size(); ++i) {
      ASSERT_NE(table->file_level_service_descriptors, nullptr);
      EXPECT_EQ(table->file_level_service_descriptors[i], nullptr);
    }
  }
}

// Checks the import list twice: in the serialized description against the literal paths, and in
// the table's deps against the description. The two must agree by position, not only as sets.
TEST(UploadRegistrationTest, UploadSchemaImportsSixteenFilesInOrder) {
  const DescriptorTable* table = FindTable(kUploadSchema);
  ASSERT_NE(table, nullptr);
  const tessera::FileDescriptorProto file = Description(*table);
  std::vector<std::string> imports;
  for (int i = 0; i < file.dependency_size(); ++i) imports.push_back(file.dependency(i));
  EXPECT_THAT(
      imports,
      testing::ElementsAre(
          "pellamy/api/core_types/device_type.proto", "pellamy/api/core_types/surface.proto",
          "experiments/framework/extensions/brontal/proto/experiment_ids.proto",
          "java/com/vandrel/vistrel/haldexa/proto/haldexa_build.proto",
          "java/com/vandrel/vistrel/haldexa/proto/haldexa_device.proto",
          "java/com/vandrel/apps/jsgen/jsgen.proto",
          "logs/proto/logs_annotations/logs_annotations.proto",
          "logs/proto/wireless/vistrel/drelm/drelmlog/accessibility/"
          "ios_accessibility_state.proto",
          "logs/proto/wireless/vistrel/drelm/drelmlog/accessibility_state.proto",
          "logs/proto/wireless/vistrel/drelm/drelmlog/webview_version_info.proto",
          "net/tessera/bridge/proto/message_set.proto",
          "storage/quillon/annotations/proto/semantic_annotations.proto",
          "wireless/vistrel/drelm/drelmlog/proto/compliance.proto",
          "wireless/vistrel/drelm/drelmlog/proto/device_restriction_enum.proto",
          "wireless/vistrel/drelm/drelmlog/proto/log_source_enum.proto",
          "wireless/vistrel/privacy/annotations/proto/collection_basis_annotations.proto"));
  ASSERT_EQ(table->num_deps, 16);
  for (int i = 0; i < table->num_deps; ++i) EXPECT_EQ(imports[i], table->deps[i]->filename);
  EXPECT_EQ(table->num_messages, 26);
  EXPECT_EQ(file.package(), "wireless_vistrel_drelm_drelmlog");
  EXPECT_TRUE(file.options().cc_enable_arenas());
  EXPECT_EQ(file.service_size(), 0);
  EXPECT_EQ(file.enum_type_size(), 0);
  ASSERT_EQ(file.extension_size(), 0);  // the extension is declared in ClientInfo's scope
}

TEST(UploadRegistrationTest, DescriptionsCarryTheDeclaredOptions) {
  const tessera::FileDescriptorProto file = Description(*FindTable(kUploadSchema));
  // Holds pointers into file, which therefore has to stay alive and unmodified until the end of
  // the test.
  std::map<std::string, const tessera::DescriptorProto*> messages;
  for (int i = 0; i < file.message_type_size(); ++i) {
    messages[file.message_type(i).name()] = &file.message_type(i);
  }
  // Returns a copy, since the deduced return type is the message itself and not a reference. An
  // unknown message name throws from at(); an unknown field records a failure and yields an empty
  // description for the checks that follow.
  auto field = [&](const std::string& message, const std::string& name) {
    const tessera::DescriptorProto* m = messages.at(message);
    for (int i = 0; i < m->field_size(); ++i) {
      if (m->field(i).name() == name) return m->field(i);
    }
    ADD_FAILURE() << message << "." << name;
    return tessera::FieldDescriptorProto();
  };
  // jstype STRING (2) on the int64 time fields, nowhere else.
  for (const auto& [message, name] :
       std::vector<std::pair<std::string, std::string>>{{"LogEvent", "event_time_ms"},
                                                        {"LogEvent", "event_uptime_ms"},
                                                        {"LogRequest", "request_time_ms"},
                                                        {"LogRequest", "request_uptime_ms"},
                                                        {"LogResponse", "next_request_wait_millis"},
                                                        {"CollectForDebug", "collect_until_ms"}}) {
    SCOPED_TRACE(message + "." + name);
    // Has to be a copy: options() refers into the temporary that field() returned, which is gone
    // at the end of this statement.
    const tessera::FieldOptions options = field(message, name).options();
    ASSERT_TRUE(options.HasExtension(jsgen::jstype));
    EXPECT_EQ(options.GetExtension(jsgen::jstype), jsgen::STRING);
  }
  // boot_count has no options, so reading jstype from it falls back to the extension's default,
  // INT52. GetExtension alone cannot tell an absent option from one set to its default, which is
  // why the loop above checks HasExtension as well.
  EXPECT_FALSE(field("LogEvent", "boot_count").has_options());
  EXPECT_EQ(field("LogEvent", "boot_count").options().GetExtension(jsgen::jstype), jsgen::INT52);
  EXPECT_EQ(
      messages.at("LogEvent")->options().GetExtension(pellamy::api::annotations::latest_version),
      0);

  // Descriptions keep defaults as text whatever the field's type, hence the quoted numbers.
  EXPECT_EQ(field("LogEvent", "timezone_offset_seconds").default_value(), "180000");
  EXPECT_EQ(field("LogResponse", "next_request_wait_millis").default_value(), "-1");
  EXPECT_TRUE(field("LogEvent", "store").options().deprecated());
  EXPECT_TRUE(field("LogEvent", "generic_dimensions").options().packed());

  const tessera::DescriptorProto& event = *messages.at("LogEvent");
  // Range ends are exclusive: 31 to 32 holds the single number 31, and 1000 to 536870912 (2^29)
  // ends at 536870911, the highest field number the wire format allows.
  ASSERT_EQ(event.extension_range_size(), 2);
  EXPECT_EQ(event.extension_range(0).start(), 31);
  EXPECT_EQ(event.extension_range(0).end(), 32);
  EXPECT_EQ(event.extension_range(0).options().metadata().type(),
            "wireless_vistrel_drelm_drelmlog.LogEventVisualElementExtension");
  EXPECT_EQ(event.extension_range(1).start(), 1000);
  EXPECT_EQ(event.extension_range(1).end(), 536870912);
  const tessera::DescriptorProto& request = *messages.at("LogRequest");
  ASSERT_EQ(request.reserved_range_size(), 1);
  EXPECT_EQ(request.reserved_range(0).start(), 15);
  EXPECT_EQ(request.extension_range(0).options().metadata().type(),
            "wireless_vistrel_drelm_drelmlog.LogRequestExtension");
  const tessera::DescriptorProto& client = *messages.at("ClientInfo");
  ASSERT_EQ(client.reserved_range_size(), 1);
  EXPECT_EQ(client.reserved_range(0).start(), 21);
  ASSERT_EQ(client.extension_size(), 1);
  EXPECT_EQ(client.extension(0).name(), "message_set_extension");
  EXPECT_EQ(client.extension(0).number(), 66321687);
  EXPECT_EQ(client.extension(0).extendee(), ".tessera.bridge.MessageSet");
  EXPECT_EQ(client.extension(0).type_name(), ".wireless_vistrel_drelm_drelmlog.ClientInfo");
}

TEST(UploadRegistrationTest, ServiceMethodsCarryTheirHttpBindings) {
  const tessera::FileDescriptorProto file =
      Description(*FindTable("vandrel/internal/identity/signedoutstate/v1/signed_out_state.proto"));
  ASSERT_EQ(file.service_size(), 1);
  const tessera::ServiceDescriptorProto& service = file.service(0);
  EXPECT_EQ(service.name(), "SignedOutStateService");
  ASSERT_EQ(service.method_size(), 2);
  EXPECT_EQ(service.method(0).name(), "RefreshSignedOutState");
  EXPECT_EQ(service.method(0).input_type(),
            ".vandrel.internal.identity.signedoutstate.v1.SignedOutStateRequest");
  const vandrel::api::HttpRule& refresh =
      service.method(0).options().GetExtension(vandrel::api::http);
  EXPECT_EQ(refresh.post(), "/v1:refreshSignedOutState");
  EXPECT_EQ(refresh.body(), "*");
  EXPECT_EQ(service.method(1).name(), "ExtractComplianceControls");
  const vandrel::api::HttpRule& extract =
      service.method(1).options().GetExtension(vandrel::api::http);
  EXPECT_EQ(extract.get(), "/v1:extractComplianceControls");
  EXPECT_EQ(extract.pattern_case(), vandrel::api::HttpRule::kGet);
  EXPECT_EQ(file.syntax(), "tessera3");

  const tessera::FileDescriptorProto http = Description(*FindTable("vandrel/api/http.proto"));
  const tessera::DescriptorProto* rule = nullptr;
  for (int i = 0; i < http.message_type_size(); ++i) {
    if (http.message_type(i).name() == "HttpRule") rule = &http.message_type(i);
  }
  ASSERT_NE(rule, nullptr);
  std::vector<std::string> internal;
  for (int i = 0; i < rule->field_size(); ++i) {
    const tessera::FieldOptions& options = rule->field(i).options();
    // Fields without the option are skipped, so the list holds the annotated ones in declaration
    // order. ElementsAre then fails on an extra annotated field, a lost one or a changed order.
    if (!options.HasExtension(vandrel::api::field_visibility)) continue;
    EXPECT_EQ(options.GetExtension(vandrel::api::field_visibility).restriction(),
              "VANDREL_INTERNAL");
    internal.push_back(rule->field(i).name());
  }
  EXPECT_THAT(internal,
              testing::ElementsAre("media_upload", "media_download", "rest_collection",
                                   "rest_method_name", "authorizations", "allow_half_duplex"));
  EXPECT_EQ(rule->oneof_decl_size(), 1);
}

// Runs one lookup per row. An extension is identified by extendee and number together: 72295727
// appears for six options messages, 17702 is ignore on FieldOptions but js_namespace on
// FileOptions, and 134096400 is version_range on FieldOptions but latest_version on
// MessageOptions. A lookup by number alone would mix these up.
TEST(UploadRegistrationTest, ExtensionsAreRegisteredPerExtendee) {
  using tessera::internal::ExtensionInfo;
  using tessera::internal::ExtensionSet;
  struct Case {
    const char* name;
    const tessera::MessageLite* extendee;
    int number;
    int type;
    bool repeated;
    // Null for the rows whose type is not 11; the loop then skips the prototype comparison.
    const tessera::MessageLite* prototype;
  };
  const auto* http_rule = &vandrel::api::HttpRule::default_instance();
  const auto* visibility = &vandrel::api::VisibilityRule::default_instance();
  const std::vector<Case> cases = {
      {"message_set_extension", &tessera::bridge::MessageSet::default_instance(), 66321687, 11,
       false, &dl::ClientInfo::default_instance()},
      {"http", &tessera::MethodOptions::default_instance(), 72295728, 11, false, http_rule},
      {"authz", &tessera::FieldOptions::default_instance(), 119718449, 11, false,
       &vandrel::api::AuthorizationRule::default_instance()},
      {"api_visibility", &tessera::ServiceOptions::default_instance(), 72295727, 11, false,
       visibility},
      {"method_visibility", &tessera::MethodOptions::default_instance(), 72295727, 11, false,
       visibility},
      {"message_visibility", &tessera::MessageOptions::default_instance(), 72295727, 11, false,
       visibility},
      {"field_visibility", &tessera::FieldOptions::default_instance(), 72295727, 11, false,
       visibility},
      {"enum_visibility", &tessera::EnumOptions::default_instance(), 72295727, 11, false,
       visibility},
      {"value_visibility", &tessera::EnumValueOptions::default_instance(), 72295727, 11, false,
       visibility},
      {"version_range", &tessera::FieldOptions::default_instance(), 134096400, 11, true,
       &pellamy::api::annotations::VersionRange::default_instance()},
      {"version_range_list", &tessera::FieldOptions::default_instance(), 141473177, 11, false,
       &pellamy::api::annotations::VersionRangeList::default_instance()},
      {"latest_version", &tessera::MessageOptions::default_instance(), 134096400, 5, false,
       nullptr},
      {"version_log", &tessera::MessageOptions::default_instance(), 185706300, 11, false,
       &pellamy::api::annotations::VersionLog::default_instance()},
      {"ignore", &tessera::FieldOptions::default_instance(), 17702, 8, false, nullptr},
      {"jstype", &tessera::FieldOptions::default_instance(), 17703, 14, false, nullptr},
      {"use_broken_java_unsigned_serialization_behavior",
       &tessera::FieldOptions::default_instance(), 17705, 8, false, nullptr},
      {"allow_broken_java_unsigned_deserialization_behavior",
       &tessera::FieldOptions::default_instance(), 17706, 8, false, nullptr},
      {"message_id", &tessera::MessageOptions::default_instance(), 17701, 9, false, nullptr},
      {"generate_xid", &tessera::MessageOptions::default_instance(), 78050980, 8, false, nullptr},
      {"js_namespace", &tessera::FileOptions::default_instance(), 17702, 9, false, nullptr},
      {"generate_legacy_nullable_accessors", &tessera::FileOptions::default_instance(), 448127176,
       8, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExtensionInfo info;
    // Fatal, because the checks below have nothing meaningful to read after a failed lookup. One
    // missing extension thus ends the test before the later rows are tried; the trace names the
    // row.
    ASSERT_TRUE(ExtensionSet::FindRegisteredExtension(c.extendee, c.number, &info));
    EXPECT_EQ(info.type, c.type);
    EXPECT_EQ(info.is_repeated, c.repeated);
    EXPECT_FALSE(info.is_packed);
    if (c.prototype != nullptr) {
      EXPECT_EQ(info.message_info.prototype, c.prototype);
    }
  }
  ExtensionInfo jstype;
  ASSERT_TRUE(ExtensionSet::FindRegisteredExtension(&tessera::FieldOptions::default_instance(),
                                                    17703, &jstype));
  // Runs from one below to one above the valid values: 0, 1 and 2 must be accepted, -1 and 3
  // refused. The validity function takes the stored arg as its first parameter, so the two belong
  // together.
  for (int value = -1; value <= 3; ++value) {
    EXPECT_EQ(jstype.enum_validity_check.func(jstype.enum_validity_check.arg, value),
              value >= 0 && value <= 2);
  }
  // 1000 opens LogEvent's second extension range, yet the lookup must fail: declaring a range sets
  // numbers aside but registers nothing.
  ExtensionInfo none;
  EXPECT_FALSE(
      ExtensionSet::FindRegisteredExtension(&dl::LogRequest::default_instance(), 17, &none));
  EXPECT_FALSE(
      ExtensionSet::FindRegisteredExtension(&dl::LogEvent::default_instance(), 1000, &none));
}

TEST(UploadRegistrationTest, ClientInfoTravelsAsAMessageSetItem) {
  dl::ClientInfo info;
  info.set_client_type(dl::ClientInfo::MORVANE);
  info.mutable_morvane_client_info()->set_build_version("7");
  // The item below writes this payload's length as one byte, which is a complete varint only under
  // 128. Longer contents would need a multi-byte length there.
  const std::string payload = info.SerializeAsString();
  // Item: type id 66321687, then the message.
  const std::string item =
      "\x0b\x10\x97\xfa\xcf\x1f\x1a"s + static_cast<char>(payload.size()) + payload + "\x0c"s;
  tessera::bridge::MessageSet set;
  ASSERT_TRUE(set.ParseFromString(item));
  EXPECT_EQ(set.item_count(), 1);
  // The static_cast rests on the prototype registered for this number being ClientInfo, which
  // ExtensionsAreRegisteredPerExtendee checks in its first row.
  const auto& parsed = static_cast<const dl::ClientInfo&>(set.extensions().GetMessage(
      dl::ClientInfo::kMessageSetExtensionFieldNumber, dl::ClientInfo::default_instance()));
  EXPECT_EQ(parsed.client_type(), dl::ClientInfo::MORVANE);
  EXPECT_EQ(parsed.morvane_client_info().build_version(), "7");
  EXPECT_EQ(set.SerializeAsString(), item);
}

// A second table under the upload schema's name, as a second copy of the
// generated file would register.
void RegisterTheUploadSchemaAgain() {
  // Static, so that the table outlives this call, as the registry works with table pointers. Its
  // address differs from the generated table's, so it is the shared file name that has to reveal
  // the clash.
  static const DescriptorTable copy{false,   false,   0,       "",      kUploadSchema, nullptr,
                                    nullptr, 0,       0,       nullptr, nullptr,       nullptr,
                                    nullptr, nullptr, nullptr, nullptr};
  tessera::internal::AddDescriptors(&copy);
}

// EXPECT_DEATH runs the statement in a child process, so the registry of the test process is left
// as it was. The expected text is a regular expression, in which the dots of the path match any
// character.
TEST(UploadRegistrationDeathTest, SecondRegistrationOfTheUploadSchemaEndsTheProcess) {
  EXPECT_DEATH(RegisterTheUploadSchemaAgain(),
               "File is already registered: "
               "wireless/vistrel/drelm/drelmlog/proto/clientanalytics.proto");
}

// Repeats the registration behind the message_set_extension row with the same extendee, number and
// prototype: even an identical second registration has to be fatal.
TEST(UploadRegistrationDeathTest, SecondRegistrationOfTheMessageSetExtensionEndsTheProcess) {
  EXPECT_DEATH(tessera::internal::ExtensionSet::RegisterMessageExtension(
                   &tessera::bridge::MessageSet::default_instance(), 66321687, 11, false, false,
                   &dl::ClientInfo::default_instance(), nullptr,
                   tessera::internal::LazyAnnotation::kUndefined),
               "Multiple extension registrations for type \"tessera.bridge.MessageSet\"");
}

}  // namespace

// The schema files the upload schema imports: compliance data and the
// privacy context (tessera2), the signed-out state and API annotation files
// (tessera3: implicit presence, UTF-8-checked strings, open enums, packed
// repeated enums, oneof presence), experiment ids, the mobile description
// records and the version annotations (explicit defaults).

#include <cstdlib>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "protos/experiments/framework/extensions/brontal/proto/experiment_ids.pb.h"
#include "protos/java/com/vandrel/vistrel/haldexa/proto/haldexa_build.pb.h"
#include "protos/logs/proto/wireless/vistrel/drelm/drelmlog/accessibility/ios_accessibility_state.pb.h"
#include "protos/logs/proto/wireless/vistrel/drelm/drelmlog/accessibility_state.pb.h"
#include "protos/logs/proto/wireless/vistrel/drelm/drelmlog/webview_version_info.pb.h"
#include "protos/pellamy/api/annotations/version_annotations.pb.h"
#include "protos/privacy/context/external/proto/external_privacy_context.pb.h"
#include "protos/vandrel/api/http.pb.h"
#include "protos/vandrel/api/media.pb.h"
#include "protos/vandrel/internal/identity/signedoutstate/v1/serialized_dorrick_compliance_control.pb.h"
#include "protos/vandrel/internal/identity/signedoutstate/v1/signed_out_state.pb.h"
#include "protos/wireless/vistrel/drelm/drelmlog/proto/compliance.pb.h"
#include "protos/wireless/vistrel/drelm/drelmlog/proto/device_restriction_enum.pb.h"
#include "tessera/arena/arena.h"
#include "testing/fresh_process.h"
#include "testing/log_matchers.h"

namespace {

using namespace std::string_literals;
namespace dl = wireless_vistrel_drelm_drelmlog;
namespace sos = vandrel::internal::identity::signedoutstate::v1;
namespace haldexa = com::vandrel::vistrel::haldexa::proto;

// A negative int32 or enum value is widened to 64 bits on the wire: nine ff bytes carry 63 bits
// and the final 01 carries the last one.
const std::string kMinusOne = "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s;

// Parses the bytes as T and returns what T writes back. A failed parse is recorded with
// EXPECT_TRUE because the ASSERT macros return without a value and cannot be used in a function
// that has a result; the caller's comparison still runs after it.
template <typename T>
std::string RoundTrip(const std::string& bytes) {
  T parsed;
  EXPECT_TRUE(parsed.ParseFromString(bytes)) << testing::PrintToString(bytes);
  return parsed.SerializeAsString();
}

TEST(ExternalPrivacyContextTest, GoldenBytes) {
  privacy::context::external::ExternalPRequestContext context;
  context.set_is_incognito(false);
  // The tag of field 24 is 24 * 8 = 192, which needs two bytes, c0 01. The false is written
  // because it was set. The s suffix matters in these literals: a plain C string would end at the
  // first zero byte.
  EXPECT_EQ(context.SerializeAsString(), "\xc0\x01\x00"s);
  context.set_origin_associated_product_id(-1);
  EXPECT_EQ(context.SerializeAsString(), "\x68"s + kMinusOne + "\xc0\x01\x00"s);
  context.Clear();
  EXPECT_EQ(context.SerializeAsString(), "");

  privacy::context::external::ExternalPrivacyContext outer;
  outer.mutable_prequest()->set_origin_associated_product_id(13);
  EXPECT_EQ(outer.SerializeAsString(), "\x12\x02\x68\x0d"s);
  // The empty sub-message is kept, and field 1 comes back behind field 2: known fields are written
  // in number order, and records the schema does not know follow them.
  EXPECT_EQ(RoundTrip<privacy::context::external::ExternalPrivacyContext>("\x12\x00\x08\x01"s),
            "\x12\x00\x08\x01"s);
}

TEST(HttpRuleTest, InvalidUtf8FailsTheParse) {
  auto rule = [](const std::string& b) { return vandrel::api::HttpRule().ParseFromString(b); };
  EXPECT_FALSE(rule("\x0a\x01\xff"s));
  // e2 announces three bytes, but the string ends after 82. The passing case further down has the
  // missing ac.
  EXPECT_FALSE(rule("\x12\x03/\xe2\x82"s));     // a oneof member
  EXPECT_FALSE(rule("\x5a\x03\x0a\x01\xfe"s));  // a nested rule
  EXPECT_FALSE(vandrel::api::MediaUpload().ParseFromString("\x32\x01h\x32\x01\x80"s));
  EXPECT_TRUE(rule("\x12\x04/\xe2\x82\xac"s));
}

// The UTF-8 error line is rate-limited per process, so each case runs in a
// fresh one: the bytes are written unchanged after one line naming the field.
TEST(HttpRuleTest, InvalidUtf8IsWrittenAndLogged) {
  const std::string child = mv_testing::ChildSwitch();
  // A non-empty switch makes this process a child, which captures its log, serializes one bad
  // field and leaves through exit. It must not fall through, as the loop below starts children
  // itself.
  if (!child.empty()) {
    mv_testing::ScopedLogCapture capture;
    std::string bytes;
    std::string expected;
    std::string name;
    if (child == "selector") {
      vandrel::api::HttpRule rule;
      rule.set_selector("\xff"s);
      bytes = rule.SerializeAsString();
      expected = "\x0a\x01\xff"s;
      name = "'vandrel.api.HttpRule.selector'";
    } else {
      vandrel::api::MediaUpload upload;
      upload.add_mime_types("\x80"s);
      bytes = upload.SerializeAsString();
      expected = "\x32\x01\x80"s;
      name = "'vandrel.api.MediaUpload.mime_types'";
    }
    const std::vector<std::string> texts = capture.texts();
    // Exit codes tell the parent what went wrong: 2 the bytes, 3 the number of log lines, 4 the
    // wording or the field name.
    if (bytes != expected) std::exit(2);
    if (texts.size() != 1) std::exit(3);
    if (texts[0].find("String field " + name + " contains invalid UTF-8 data when serializing") ==
        std::string::npos) {
      std::exit(4);
    }
    std::exit(0);
  }
  for (const char* which : {"selector", "mime"}) {
    SCOPED_TRACE(which);
    const mv_testing::ProcessResult result = mv_testing::RerunThisTest(which);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  }
}

TEST(HttpRuleTest, OneofPatternAndImplicitPresence) {
  vandrel::api::HttpRule rule;
  rule.set_selector("");
  rule.set_body("");
  EXPECT_EQ(rule.SerializeAsString(), "");
  // A oneof member has presence even when its value is the empty string, so get is written as 12
  // 00 where selector and body left nothing.
  rule.set_get("");
  EXPECT_EQ(rule.SerializeAsString(), "\x12\x00"s);
  rule.set_get("/a");
  // Setting post clears get, since the pattern holds at most one member; custom and delete below
  // displace their predecessor the same way.
  rule.set_post("/b");
  EXPECT_FALSE(rule.has_get());
  EXPECT_EQ(rule.pattern_case(), vandrel::api::HttpRule::kPost);
  EXPECT_EQ(rule.SerializeAsString(), "\x22\x02/b"s);
  rule.mutable_custom()->set_kind("K");
  EXPECT_FALSE(rule.has_post());
  EXPECT_EQ(rule.SerializeAsString(), "\x42\x03\x0a\x01K"s);
  rule.set_delete_("");
  EXPECT_EQ(rule.SerializeAsString(), "\x2a\x00"s);
  rule.clear_pattern();
  rule.mutable_media_download();
  rule.set_allow_half_duplex(true);
  rule.add_authorizations()->set_permissions("p");
  // 52 00 is field 10, present but empty; 7a 03 is field 15 with an authorization of three bytes;
  // 80 01 is the tag of field 16 (16 * 8 = 128), the first number whose tag takes two bytes. The
  // cleared pattern leaves no trace.
  EXPECT_EQ(rule.SerializeAsString(), "\x52\x00\x7a\x03\x12\x01p\x80\x01\x01"s);

  // The last pattern member parsed wins; field order on output is the number
  // order.
  EXPECT_EQ(RoundTrip<vandrel::api::HttpRule>("\x3a\x01*\x12\x01g\x22\x01p\x0a\x01s"s),
            "\x0a\x01s\x22\x01p\x3a\x01*"s);
}

TEST(HttpRuleTest, NestedBindingsAndMerge) {
  vandrel::api::HttpRule rule;
  rule.set_selector("top");
  vandrel::api::HttpRule* inner = rule.add_additional_bindings();
  inner->set_put("/i");
  vandrel::api::HttpRule* innermost = inner->add_additional_bindings();
  innermost->set_patch("");
  innermost->mutable_media_upload()->add_mime_types("image/png");
  const std::string bytes = rule.SerializeAsString();
  // Lengths build up from the inside: the mime type takes 2 + 9 = 11 (0b), the innermost rule 2 +
  // 2 + 11 = 15 (0f), the middle rule 4 + 2 + 15 = 21 (15 in hex). The empty patch still takes its
  // two bytes, 32 00.
  EXPECT_EQ(bytes, "\x0a\x03top\x5a\x15\x1a\x02/i\x5a\x0f\x32\x00\x4a\x0b\x32\x09image/png"s);
  vandrel::api::HttpRule parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  ASSERT_EQ(parsed.additional_bindings_size(), 1);
  ASSERT_EQ(parsed.additional_bindings(0).additional_bindings_size(), 1);
  const vandrel::api::HttpRule& deep = parsed.additional_bindings(0).additional_bindings(0);
  EXPECT_TRUE(deep.has_patch());
  EXPECT_EQ(deep.media_upload().mime_types(0), "image/png");
  EXPECT_EQ(parsed.SerializeAsString(), bytes);

  // A source pattern replaces a different target pattern; empty strings and
  // false are not copied.
  vandrel::api::HttpRule target;
  target.set_get("/g");
  target.set_body("b");
  // This already displaces get, so the first merge joins custom with custom and fills in the path.
  // The second merge is the one that changes the member, from custom to post.
  target.mutable_custom();
  vandrel::api::HttpRule source;
  source.mutable_custom()->set_path("/c");
  source.set_allow_half_duplex(false);
  target.MergeFrom(source);
  EXPECT_EQ(target.pattern_case(), vandrel::api::HttpRule::kCustom);
  EXPECT_EQ(target.custom().path(), "/c");
  EXPECT_EQ(target.body(), "b");
  source.Clear();
  source.set_post("/p");
  target.MergeFrom(source);
  EXPECT_EQ(target.post(), "/p");
  EXPECT_FALSE(target.has_custom());
}

TEST(ComplianceDataTest, GoldenBytes) {
  dl::ComplianceData data;
  EXPECT_EQ(data.SerializeAsString(), "");
  data.set_product_id_origin(dl::ComplianceData::NOT_SET);
  EXPECT_EQ(data.SerializeAsString(), "\x10\x00"s);
  data.Clear();
  data.mutable_privacy_context();
  EXPECT_EQ(data.SerializeAsString(), "\x0a\x00"s);
  data.mutable_serialized_signed_out_state()->set_data("\x00\xff"s);
  EXPECT_EQ(data.SerializeAsString(), "\x0a\x00\x1a\x04\x0a\x02\x00\xff"s);

  dl::ComplianceData parsed;
  // 11 is not a value of this enum, so it is set aside as an unknown record and does not become
  // the field's value; 10 is known and is kept. On output the known value comes first, so the two
  // records change places.
  ASSERT_TRUE(parsed.ParseFromString("\x10\x0b\x10\x0a"s));
  EXPECT_EQ(parsed.product_id_origin(), dl::ComplianceData::PRIVACY_CONTEXT_RESOLVER);
  EXPECT_EQ(parsed.SerializeAsString(), "\x10\x0a\x10\x0b"s);
  // The same object is parsed into again: the earlier 10 is gone, and 11 alone leaves the field
  // unset.
  ASSERT_TRUE(parsed.ParseFromString("\x10\x0b"s));
  EXPECT_FALSE(parsed.has_product_id_origin());

  // Merging creates absent sub-messages and merges present ones.
  dl::ComplianceData target;
  // The two sides set different fields of the same nested message, so a merge that replaced the
  // sub-message would lose is_incognito.
  target.mutable_privacy_context()->mutable_prequest()->set_is_incognito(true);
  dl::ComplianceData source;
  source.mutable_privacy_context()->mutable_prequest()->set_origin_associated_product_id(4);
  source.mutable_serialized_signed_out_state()->set_data("d");
  target.MergeFrom(source);
  EXPECT_TRUE(target.privacy_context().prequest().is_incognito());
  EXPECT_EQ(target.privacy_context().prequest().origin_associated_product_id(), 4);
  EXPECT_EQ(target.serialized_signed_out_state().data(), "d");
}

TEST(ExperimentIdsTest, GoldenBytes) {
  experiments::brontal::ExperimentIds ids;
  ids.add_encrypted_blob("\x00\xfftoken"s);
  EXPECT_EQ(ids.SerializeAsString(), "\x12\x07\x00\xfftoken"s);
  ids.set_users_match(false);
  EXPECT_EQ(ids.SerializeAsString(), "\x12\x07\x00\xfftoken\x18\x00"s);
  ids.set_clear_blob_js("\xc3\x28"s);  // a tessera2 string: not checked
  ids.set_clear_blob("");
  EXPECT_EQ(ids.SerializeAsString(), "\x0a\x00\x12\x07\x00\xfftoken\x18\x00\x22\x02\xc3\x28"s);

  // The literals are split before a and b because those letters are hex digits and would otherwise
  // be read as part of the escape. Field 5 (28 01) is unknown and moves behind the known records;
  // the empty blob between a and b is kept as an element.
  EXPECT_EQ(RoundTrip<experiments::brontal::ExperimentIds>("\x12\x01"
                                                           "a\x28\x01\x12\x00\x12\x01"
                                                           "b"s),
            "\x12\x01"
            "a\x12\x00\x12\x01"
            "b\x28\x01"s);

  experiments::brontal::ExperimentIds merged;
  merged.add_encrypted_blob("x");
  merged.MergeFrom(ids);
  // Repeated fields append, so x stays first. users_match was set to false in the source and
  // arrives as present, unlike a tessera3 false, which a merge skips.
  ASSERT_EQ(merged.encrypted_blob_size(), 2);
  EXPECT_EQ(merged.encrypted_blob(1), "\x00\xfftoken"s);
  EXPECT_TRUE(merged.has_users_match());
}

// tessera3: singular scalars and strings are present when not the default;
// message fields keep presence; enums are open; repeated enums are packed.
TEST(SignedOutStateTest, ImplicitPresenceAndOpenEnums) {
  sos::SignedOutStateRequest request;
  request.set_force_response(false);
  request.set_evaluation_mode(sos::EVALUATION_MODE_DEFAULT);
  EXPECT_EQ(request.SerializeAsString(), "");
  request.mutable_serialized_signed_out_state();
  EXPECT_EQ(request.SerializeAsString(), "\x22\x00"s);
  request.set_evaluation_mode(static_cast<sos::EvaluationMode>(7));
  request.set_force_response(true);
  request.add_webview_hosts("h");
  request.add_experiments("e");
  const std::string bytes =
      "\x10\x01\x1a\x01h\x22\x00\x2a\x01"
      "e\x30\x07"s;
  EXPECT_EQ(request.SerializeAsString(), bytes);
  sos::SignedOutStateRequest parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  EXPECT_EQ(parsed.evaluation_mode(), 7);
  EXPECT_EQ(parsed.SerializeAsString(), bytes);
  // The reserved number 1 stays unknown.
  EXPECT_EQ(RoundTrip<sos::SignedOutStateRequest>("\x0a\x01x\x10\x01"s), "\x10\x01\x0a\x01x"s);

  sos::SignedOutStateResponse response;
  response.add_state_changes(sos::SignedOutStateResponse::DORRICK_UID);
  // A packed list keeps its elements as they are, so the zero added next is written too, and the
  // -1 takes ten bytes: 1 + 10 + 1 = 12, the 0c after the tag 1a.
  response.add_state_changes(static_cast<sos::SignedOutStateResponse::StateChange>(-1));
  response.add_state_changes(sos::SignedOutStateResponse::STATE_CHANGE_UNSPECIFIED);
  response.set_state_changed(true);
  response.mutable_signed_out_webview()->add_cookies()->set_domain("d");
  const std::string packed = "\x08\x01\x1a\x0c\x01"s + kMinusOne +
                             "\x00\x22\x05\x0a\x03\x0a\x01"
                             "d"s;
  EXPECT_EQ(response.SerializeAsString(), packed);
  EXPECT_EQ(RoundTrip<sos::SignedOutStateResponse>(packed), packed);
  // The unpacked form is accepted too and written packed.
  sos::SignedOutStateResponse unpacked;
  // 18 is field 3 as a single varint, used twice; 1a 02 on output is the same field as one block
  // of two bytes. The 5 stays in the list, in its original place.
  ASSERT_TRUE(unpacked.ParseFromString("\x18\x05\x18\x01"s));
  ASSERT_EQ(unpacked.state_changes_size(), 2);
  EXPECT_EQ(unpacked.state_changes(0), 5);
  EXPECT_EQ(unpacked.SerializeAsString(), "\x1a\x02\x05\x01"s);

  // Merging copies only values that are not the default.
  sos::SignedOutStateRequest target;
  target.set_evaluation_mode(sos::EVALUATION_MODE_PERSIST_STATE);
  target.set_force_response(true);
  // A message with nothing set cannot reset the target: turning force_response off takes a setter
  // call, as a merged false is the same as no value.
  sos::SignedOutStateRequest zeros;
  target.MergeFrom(zeros);
  EXPECT_EQ(target.evaluation_mode(), sos::EVALUATION_MODE_PERSIST_STATE);
  EXPECT_TRUE(target.force_response());
}

TEST(SignedOutStateTest, BytesFieldsTakeAnyContent) {
  // The content is invalid UTF-8 and has a zero byte inside, so neither a UTF-8 check nor a stop
  // at the zero would let the four bytes through whole.
  const std::string raw = "\xc3\x28\x00\xff"s;
  sos::SerializedSignedOutState state;
  state.set_data(raw);
  EXPECT_EQ(RoundTrip<sos::SerializedSignedOutState>(state.SerializeAsString()), "\x0a\x04"s + raw);
  sos::SerializedDorrickComplianceControls controls;
  controls.set_data(raw);
  sos::SerializedDorrickComplianceControls parsed;
  ASSERT_TRUE(parsed.ParseFromString(controls.SerializeAsString()));
  EXPECT_EQ(parsed.data(), raw);
}

TEST(SignedOutStateTest, InvalidUtf8FailsTheParse) {
  struct Case {
    const char* name;
    std::string bytes;
    bool (*parse)(const std::string&);
  };
  auto cookie = [](const std::string& b) { return sos::WebViewCookie().ParseFromString(b); };
  auto request = [](const std::string& b) {
    return sos::SignedOutStateRequest().ParseFromString(b);
  };
  const std::vector<Case> cases = {
      {"cookie value", "\x12\x02\xc3\x28"s, cookie},
      {"cookie domain", "\x0a\x01\xff"s, cookie},
      {"repeated string", "\x1a\x01h\x1a\x01\x80"s, request},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.parse(c.bytes));
  }
  EXPECT_TRUE(cookie("\x12\x02\xc3\xa9"s));
}

// One UTF-8 error line per process (the line is rate-limited): the bytes are
// written unchanged after a line naming the field.
TEST(SignedOutStateTest, InvalidUtf8IsWrittenAndLogged) {
  if (mv_testing::ChildSwitch() == "cookie") {
    mv_testing::ScopedLogCapture capture;
    sos::WebViewCookie cookie;
    cookie.set_value("\xc3\x28"s);
    if (cookie.SerializeAsString() != "\x12\x02\xc3\x28"s) std::exit(2);
    const std::vector<std::string> texts = capture.texts();
    if (texts.size() != 1 ||
        texts[0].find("String field 'vandrel.internal.identity.signedoutstate.v1.WebViewCookie."
                      "value' contains invalid UTF-8 data when serializing") == std::string::npos) {
      std::exit(3);
    }
    std::exit(0);
  }
  const mv_testing::ProcessResult result = mv_testing::RerunThisTest("cookie");
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
}

TEST(MobileDescriptionTest, GoldenBytes) {
  dl::accessibility::IosAccessibilityState ios;
  ios.set_differentiate_without_color_enabled(false);
  EXPECT_EQ(ios.SerializeAsString(), "\x90\x01\x00"s);
  ios.set_on_off_switch_labels_enabled(true);
  ios.set_content_size_category(
      dl::accessibility::IosAccessibilityState::ACCESSIBILITY_EXTRA_EXTRA_EXTRA_LARGE);
  ios.set_speak_selection_enabled(true);
  // Output follows the field numbers 15, 16, 18 and 19, not the order of the setters: field 18 was
  // set first. 98 01 is 19 * 8 = 152, and its value 0c is 12, the size category.
  EXPECT_EQ(ios.SerializeAsString(), "\x78\x01\x80\x01\x01\x90\x01\x00\x98\x01\x0c"s);

  struct Case {
    const char* name;
    std::string input;
    std::string output;
  };
  // These enums are closed: a number without a name goes to the unknown records, which are written
  // after the known fields. That is why 10 03 10 04 returns as 10 04 10 03: 4 is kept as the
  // architecture and 3 follows as unknown. A row with a single record checks that it survives.
  const std::vector<Case> cases = {
      {"content size 13", "\x98\x01\x0d\x08\x01"s, "\x08\x01\x98\x01\x0d"s},
      {"on-off 3", "\x08\x03\x38\x02"s, "\x38\x02\x08\x03"s},
      {"package name 12", "\x10\x0c\x08\x05"s, "\x08\x05\x10\x0c"s},
      {"package OTHER", "\x10\x0b"s, "\x10\x0b"s},
      {"architecture 3 is a gap", "\x10\x03\x10\x04"s, "\x10\x04\x10\x03"s},
      {"screen density 6 is a gap", "\x18\x06"s, "\x18\x06"s},
      {"build type 14 is reserved", "\x08\x0e\x08\x0f"s, "\x08\x0f\x08\x0e"s},
      {"form factor 8", "\x20\x08\x20\x07"s, "\x20\x07\x20\x08"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    const std::string name = c.name;
    // The start of the row's name picks the message type, and a name that matches no prefix is
    // parsed as HaldexaBuildVariant. A new row must be named accordingly.
    if (name.find("content") == 0) {
      out = RoundTrip<dl::accessibility::IosAccessibilityState>(c.input);
    } else if (name.find("on-off") == 0) {
      out = RoundTrip<dl::AccessibilityState>(c.input);
    } else if (name.find("package") == 0) {
      out = RoundTrip<dl::WebViewVersionInfo>(c.input);
    } else if (name.find("form") == 0) {
      out = RoundTrip<haldexa::HaldexaBuild>(c.input);
    } else {
      out = RoundTrip<haldexa::HaldexaBuildVariant>(c.input);
    }
    EXPECT_EQ(out, c.output);
  }

  haldexa::HaldexaBuild build;
  build.set_version_code(-1);
  build.set_form_factor(haldexa::FORM_FACTOR_UNKNOWN);
  build.mutable_variant()->set_architecture(haldexa::HaldexaBuildVariant::ARCH_RISCV64);
  EXPECT_EQ(build.SerializeAsString(), "\x08"s + kMinusOne + "\x1a\x02\x10\x0a\x20\x00"s);
}

TEST(MobileDescriptionTest, FieldlessMessageKeepsEveryRecord) {
  // One record each of a varint, a length-delimited string, a fixed32 and a group (23 opens field
  // 4, 24 closes it). The message declares no fields, so the parser has to keep them as unknown
  // data and find the end of the group by itself.
  const std::string records = "\x08\x01\x12\x02hi\x1d\x01\x02\x03\x04\x23\x08\x05\x24"s;
  dl::DeviceRestriction restriction;
  ASSERT_TRUE(restriction.ParseFromString(records));
  EXPECT_EQ(restriction.SerializeAsString(), records);
  EXPECT_EQ(restriction.ByteSizeLong(), records.size());
  dl::DeviceRestriction copy(restriction);
  EXPECT_EQ(copy.SerializeAsString(), records);
  restriction.Clear();
  EXPECT_EQ(restriction.SerializeAsString(), "");
  EXPECT_EQ(dl::DeviceRestriction::Id_Name(dl::DeviceRestriction::NO_RESTRICTION),
            "NO_RESTRICTION");
}

TEST(VersionAnnotationsTest, ExplicitDefaults) {
  pellamy::api::annotations::VersionRange range;
  EXPECT_EQ(range.start(), 1);
  EXPECT_EQ(range.stop(), 0);
  EXPECT_EQ(range.SerializeAsString(), "");
  // Setting the default value still marks the field as set, so 08 01 appears. After Clear the
  // getter must return to 1 and not to 0.
  range.set_start(1);
  EXPECT_EQ(range.SerializeAsString(), "\x08\x01"s);
  range.set_stop(3);
  range.Clear();
  EXPECT_EQ(range.start(), 1);
  EXPECT_FALSE(range.has_start());

  pellamy::api::annotations::TypeVersion version;
  EXPECT_EQ(version.type(), tessera::FieldDescriptorProto::TYPE_DOUBLE);
  // 0 and 0x13 = 19 lie just outside the valid type numbers: the default is 1, and 0x12 = 18 is
  // accepted below. In both cases the field stays unset and reads as 1, and the record goes behind
  // field 3.
  for (const std::string& bytes : {"\x10\x00"s, "\x10\x13"s}) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    ASSERT_TRUE(version.ParseFromString(bytes + "\x18\x02"s));
    EXPECT_FALSE(version.has_type());
    EXPECT_EQ(version.type(), 1);
    EXPECT_EQ(version.SerializeAsString(), "\x18\x02"s + bytes);
  }
  ASSERT_TRUE(version.ParseFromString("\x10\x12"s));
  EXPECT_EQ(version.type(), tessera::FieldDescriptorProto::TYPE_SINT64);
  version.Clear();
  EXPECT_EQ(version.type(), 1);

  pellamy::api::annotations::VersionLog log;
  log.add_change()->set_version_id(2);
  EXPECT_EQ(log.SerializeAsString(), "\x0a\x02\x08\x02"s);
}

// Heap and arena copies of a tessera3 message own what they hold.
TEST(SignedOutStateTest, ArenaCopiesAreIndependent) {
  std::string bytes;
  sos::SignedOutStateResponse heap_copy;
  {
    tessera::Arena arena;
    auto* response = tessera::Arena::Create<sos::SignedOutStateResponse>(&arena);
    // Strings this long do not fit in a std::string's inline buffer in the common libraries, so a
    // copy that shared the arena message's memory would be left dangling once the arena is gone.
    response->mutable_signed_out_webview()->add_cookies()->set_value(std::string(64, 'v'));
    response->add_state_changes(sos::SignedOutStateResponse::DORRICK_UID);
    response->mutable_serialized_signed_out_state()->set_data(std::string(200, 'd'));
    bytes = response->SerializeAsString();
    heap_copy = *response;
    // Changed after the copy was made, so the comparisons below fail if the two messages share the
    // cookie.
    response->mutable_signed_out_webview()->mutable_cookies(0)->set_value("changed");
  }
  EXPECT_EQ(heap_copy.SerializeAsString(), bytes);
  EXPECT_EQ(heap_copy.signed_out_webview().cookies(0).value(), std::string(64, 'v'));
}

}  // namespace

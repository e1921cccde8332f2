// The API annotation files (tessera3: implicit presence, UTF-8-checked
// strings, oneof presence) and the privacy context (tessera2).

#include <cstdlib>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "protos/privacy/context/external/proto/external_privacy_context.pb.h"
#include "protos/vandrel/api/http.pb.h"
#include "protos/vandrel/api/media.pb.h"
#include "testing/fresh_process.h"
#include "testing/log_matchers.h"

namespace {

using namespace std::string_literals;

const std::string kMinusOne = "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s;

template <typename T>
std::string RoundTrip(const std::string& bytes) {
  T parsed;
  EXPECT_TRUE(parsed.ParseFromString(bytes)) << testing::PrintToString(bytes);
  return parsed.SerializeAsString();
}

TEST(ExternalPrivacyContextTest, GoldenBytes) {
  privacy::context::external::ExternalPRequestContext context;
  context.set_is_incognito(false);
  EXPECT_EQ(context.SerializeAsString(), "\xc0\x01\x00"s);
  context.set_origin_associated_product_id(-1);
  EXPECT_EQ(context.SerializeAsString(), "\x68"s + kMinusOne + "\xc0\x01\x00"s);
  context.Clear();
  EXPECT_EQ(context.SerializeAsString(), "");

  privacy::context::external::ExternalPrivacyContext outer;
  outer.mutable_prequest()->set_origin_associated_product_id(13);
  EXPECT_EQ(outer.SerializeAsString(), "\x12\x02\x68\x0d"s);
  EXPECT_EQ(RoundTrip<privacy::context::external::ExternalPrivacyContext>("\x12\x00\x08\x01"s),
            "\x12\x00\x08\x01"s);
}

TEST(HttpRuleTest, InvalidUtf8FailsTheParse) {
  auto rule = [](const std::string& b) { return vandrel::api::HttpRule().ParseFromString(b); };
  EXPECT_FALSE(rule("\x0a\x01\xff"s));
  EXPECT_FALSE(rule("\x12\x03/\xe2\x82"s));     // a oneof member
  EXPECT_FALSE(rule("\x5a\x03\x0a\x01\xfe"s));  // a nested rule
  EXPECT_FALSE(vandrel::api::MediaUpload().ParseFromString("\x32\x01h\x32\x01\x80"s));
  EXPECT_TRUE(rule("\x12\x04/\xe2\x82\xac"s));
}

// The UTF-8 error line is rate-limited per process, so each case runs in a
// fresh one: the bytes are written unchanged after one line naming the field.
TEST(HttpRuleTest, InvalidUtf8IsWrittenAndLogged) {
  const std::string child = mv_testing::ChildSwitch();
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
  rule.set_get("");
  EXPECT_EQ(rule.SerializeAsString(), "\x12\x00"s);
  rule.set_get("/a");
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

}  // namespace

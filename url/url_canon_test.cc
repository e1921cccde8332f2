// The component writers and host canonicalisation, one writer at a time.
#include "url/url_canon.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "url/url_canon_output.h"

namespace url {
namespace {

struct Written {
  std::string text;
  bool ok;
  ComponentSpan span;
  bool operator==(const Written&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Written& w) {
  return os << "\"" << w.text << "\" ok=" << w.ok << " span={" << w.span.begin << ","
            << w.span.length << "}";
}

using Writer = std::function<bool(const char*, ComponentSpan, CanonOutputT<char>&, ComponentSpan&)>;

// Runs a writer on `input` after a two-character prefix in the output, so
// that spans must account for what the output already held.
Written Write(const Writer& writer, const std::string& input, bool absent = false) {
  RawCanonOutput<8> out;
  out.Append("##", 2);
  ComponentSpan span(99, 99);
  const ComponentSpan in =
      absent ? ComponentSpan() : ComponentSpan(0, static_cast<int32_t>(input.size()));
  const bool ok = writer(input.data(), in, out, span);
  return {std::string(out.Data() + 2, out.Length() - 2), ok, span};
}

struct WriterCase {
  std::string input;
  std::string output;
  bool ok;
};

void ExpectWrites(const Writer& writer, std::initializer_list<WriterCase> cases) {
  for (const WriterCase& c : cases) {
    const Written w = Write(writer, c.input);
    EXPECT_EQ(w.text, c.output) << "input: " << c.input;
    EXPECT_EQ(w.ok, c.ok) << "input: " << c.input;
  }
}

TEST(CanonComponent, Scheme) {
  ExpectWrites(CanonScheme, {{"HtTp", "http:", true},
                             {"h%74tp", "h%74tp:", false},
                             {"+x", "%2Bx:", false},
                             {"a+b-c.1", "a+b-c.1:", true},
                             {"1http", "%31http:", false},
                             {"h\xC3\xA9", "h%C3%A9:", false},
                             {"h\xFF", "h%EF%BF%BD:", false},
                             {"a b", "a%20b:", false},
                             {"", ":", false}});
  EXPECT_EQ(Write(CanonScheme, "HTTP"), (Written{"http:", true, ComponentSpan(2, 4)}));
  EXPECT_EQ(Write(CanonScheme, "", true), (Written{":", false, ComponentSpan(2, 0)}));
}

TEST(CanonComponent, UserInfo) {
  auto user_info = [](const std::string& user, const std::string& password, bool user_absent,
                      bool password_absent) {
    const std::string text = user + password;
    RawCanonOutput<8> out;
    ComponentSpan out_user(9, 9), out_password(9, 9);
    const ComponentSpan u =
        user_absent ? ComponentSpan() : ComponentSpan(0, static_cast<int32_t>(user.size()));
    const ComponentSpan p = password_absent ? ComponentSpan()
                                            : ComponentSpan(static_cast<int32_t>(user.size()),
                                                            static_cast<int32_t>(password.size()));
    EXPECT_TRUE(CanonUserInfo(text.data(), u, p, out, out_user, out_password));
    return std::string(out.Data(), out.Length()) + " " + std::to_string(out_user.length) + " " +
           std::to_string(out_password.length);
  };
  EXPECT_EQ(user_info("a b", "p:q", false, false), "a%20b:p%3Aq@ 5 5");
  EXPECT_EQ(user_info("", "", false, false), " -1 -1");
  EXPECT_EQ(user_info("", "", true, true), " -1 -1");
  EXPECT_EQ(user_info("u", "", false, false), "u@ 1 -1");
  EXPECT_EQ(user_info("", "pw", false, false), ":pw@ 0 2");
  EXPECT_EQ(user_info("@/\xC3\xA9", "", false, true), "%40%2F%C3%A9@ 12 -1");
}

TEST(CanonComponent, Port) {
  auto port = [](int32_t default_port) {
    return [default_port](const char* t, ComponentSpan s, CanonOutputT<char>& o,
                          ComponentSpan& os) { return CanonPort(t, s, default_port, o, os); };
  };
  ExpectWrites(port(80), {{"0080", "", true},
                          {"8080", ":8080", true},
                          {"08080", ":8080", true},
                          {"0", ":0", true},
                          {"", "", true},
                          {"8 0", ":8%200", false},
                          {"65536", ":65536", false},
                          {"8a", ":8a", false}});
  ExpectWrites(port(kPortUnspecified), {{"80", ":80", true}});
  EXPECT_EQ(Write(port(80), "81"), (Written{":81", true, ComponentSpan(3, 2)}));
  EXPECT_FALSE(Write(port(80), "80").span.is_present());
}

TEST(CanonComponent, Path) {
  ExpectWrites(CanonPath, {{"", "/", true},
                           {"a/b", "/a/b", true},
                           {"/a/../../b", "/b", true},
                           {"/a/./b/.", "/a/b/", true},
                           {"/a/b/..", "/a/", true},
                           {"/a/%2e%2E/b", "/b", true},
                           {"/.a/..b", "/.a/..b", true},
                           {"/a%2Eb/%2e", "/a.b/", true},
                           {"/..", "/", true},
                           {"/./", "/", true},
                           {"\\a\\..\\b", "/b", true},
                           {"/a b%41%2f%zz", "/a%20bA%2f%zz", true},
                           {"/%00", "/%00", false},
                           {std::string("/a\0b", 4), "/a%00b", false},
                           {"/%%30%30", "/%2500", true},
                           {"/%%341", "/%2541", true},
                           {"/%%3", "/%%3", true},
                           {"/a%/../bcd%30", "/bcd0", true},  // the bare "%" was cut away
                           {"/%", "/%", true},
                           {"/\xC3\xA9", "/%C3%A9", true},
                           {"/\xFF", "/%FF", true},
                           {"/\"#<>?^`{|}", "/%22%23%3C%3E%3F%5E%60%7B%7C%7D", true},
                           {"/!$&'()*+,:;=@[]~-_", "/!$&'()*+,:;=@[]~-_", true},
                           {"/%7e%2F%3a", "/~%2F%3a", true}});
  EXPECT_EQ(Write(CanonPath, "a", true), (Written{"/", true, ComponentSpan(2, 1)}));
}

TEST(CanonComponent, PathSegmentsNeverClimbAbovePathStart) {
  RawCanonOutput<16> out;
  out.Append("/C:", 3);
  const std::string path = "/../../x";
  EXPECT_TRUE(CanonPathSegments(path.data(), ComponentSpan(0, 8), 3, out));
  EXPECT_EQ(std::string(out.Data(), out.Length()), "/C:/x");
}

TEST(CanonComponent, FilePath) {
  ExpectWrites(CanonFilePath, {{"/c|/x", "/C:/x", true},
                               {"c:", "/C:/", true},
                               {"//srv", "//srv", true},
                               {"/c:/../x", "/C:/x", true},
                               {"c:x", "/C:/x", true},
                               {"\\\\d:\\y", "/D:/y", true},
                               {"/x/y", "/x/y", true},
                               {"", "/", true}});
  EXPECT_EQ(Write(CanonFilePath, "", true), (Written{"/", true, ComponentSpan(2, 1)}));
}

TEST(CanonComponent, QueryAndRef) {
  auto query = [](const char* t, ComponentSpan s, CanonOutputT<char>& o, ComponentSpan& os) {
    CanonQuery(t, s, o, os);
    return true;
  };
  auto ref = [](const char* t, ComponentSpan s, CanonOutputT<char>& o, ComponentSpan& os) {
    CanonRef(t, s, o, os);
    return true;
  };
  ExpectWrites(query, {{"a b#c", "?a%20b%23c", true},
                       {"%zz", "?%zz", true},
                       {"", "?", true},
                       {"\xC3\xA9\xFF", "?%C3%A9%EF%BF%BD", true},
                       {"'\"<>", "?%27%22%3C%3E", true}});
  EXPECT_EQ(Write(query, "x", true), (Written{"", true, ComponentSpan()}));
  ExpectWrites(ref, {{"x y", "#x y", true},
                     {std::string("\x01\0", 2), "#%01", true},
                     {"\"<>`\x7F", "#\"<>`\x7F", true},
                     {"\xC3\xA9", "#\xC3\xA9", true},
                     {"\xFF", "#\xEF\xBF\xBD", true},
                     {"", "#", true}});
  EXPECT_EQ(Write(ref, "x", true), (Written{"", true, ComponentSpan()}));
}

TEST(CanonComponent, Opaque) {
  RawCanonOutput<8> out;
  ComponentSpan span;
  EXPECT_TRUE(CanonOpaqueComponent("a\tb \x7F", ComponentSpan(0, 5), '?', out, span));
  EXPECT_EQ(std::string(out.Data(), out.Length()), "?a%09b \x7F");
  EXPECT_EQ(span, ComponentSpan(1, 7));
  out.SetLength(0);
  EXPECT_FALSE(CanonOpaqueComponent("\xC3", ComponentSpan(0, 1), 0, out, span));
  EXPECT_EQ(std::string(out.Data(), out.Length()), "%EF%BF%BD");
  EXPECT_TRUE(CanonOpaqueComponent("x", ComponentSpan(), '#', out, span));
  EXPECT_FALSE(span.is_present());
}

TEST(CanonHost, Names) {
  ExpectWrites(CanonHost,
               {{"SRV.Lan", "srv.lan", true},
                {"srv%2Elan", "srv.lan", true},
                {"a b", "a%20b", true},
                {"a^b", "a%5Eb", false},
                {"srv%zz", "srv%25zz", false},
                {"a%25b", "a%25b", false},
                {"a/b", "a%2Fb", false},
                {std::string("s\0v", 3), "s%00v", false},
                {"x_y-z+1:", "x_y-z+1:", false},  // ":" outside brackets
                {"!$&'()*,<=>@`{|}", "%21%24%26%27%28%29%2A%2C%3C%3D%3E%40%60%7B%7C%7D", true},
                {"a~b", "a%7Eb", false}});
  EXPECT_EQ(Write(CanonHost, "", false), (Written{"", true, ComponentSpan()}));
  EXPECT_EQ(Write(CanonHost, "x", true), (Written{"", true, ComponentSpan()}));
  EXPECT_EQ(Write(CanonHost, "Srv"), (Written{"srv", true, ComponentSpan(2, 3)}));
}

TEST(CanonHost, IPv4) {
  ExpectWrites(CanonHost, {{"0x7f.1", "127.0.0.1", true},
                           {"127.0.0.1.", "127.0.0.1", true},
                           {"0300.0250.1", "192.168.0.1", true},
                           {"4294967295", "255.255.255.255", true},
                           {"0x", "0.0.0.0", true},
                           {"1.2.65535", "1.2.255.255", true},
                           {"0X0000000000000000000000001.2", "1.0.0.2", true},
                           {"1.2.3.256", "1.2.3.256", false},
                           {"4294967296", "4294967296", false},
                           {"1.2.65536", "1.2.65536", false},
                           {"0x100000000", "0x100000000", false},
                           {"99999999999999999999.a", "99999999999999999999.a", true},
                           {"08.1.1.1", "08.1.1.1", true},
                           {"1.2.3.4.5", "1.2.3.4.5", true},
                           {"1.2.3.a", "1.2.3.a", true},
                           {"1..2", "1..2", true},
                           {"1.2.3.4..", "1.2.3.4..", true},
                           {"%31.2.3.4", "1.2.3.4", true}});
  uint8_t address[4];
  int32_t parts = 0;
  EXPECT_EQ(ParseIPv4("1.2.3.", ComponentSpan(0, 6), address, &parts), HostKind::kIPv4);
  EXPECT_EQ(parts, 3);
  EXPECT_EQ(ParseIPv4("1.2.3.4.", ComponentSpan(0, 8), address, &parts), HostKind::kIPv4);
  EXPECT_EQ(parts, 4);
}

TEST(CanonHost, IPv6) {
  ExpectWrites(CanonHost, {{"[0:0:0:0:0:0:0:1]", "[::1]", true},
                           {"[1:0:0:2:0:0:0:3]", "[1:0:0:2::3]", true},
                           {"[1:0:0:2:0:0:3:4]", "[1::2:0:0:3:4]", true},
                           {"[::FFFF:1.2.3.4]", "[::ffff:102:304]", true},
                           {"[1:0:0:0:0:0:0:0]", "[1::]", true},
                           {"[::]", "[::]", true},
                           {"[1::]", "[1::]", true},
                           {"[::1.2]", "[::100:2]", true},
                           {"[0001:0:1:0:1:0:1:0]", "[1:0:1:0:1:0:1:0]", true},
                           {"[1:2:3:4:5:6:1.2.3.4]", "[1:2:3:4:5:6:102:304]", true},
                           {"[1:2:3:4:5:6:7:8:9]", "[1:2:3:4:5:6:7:8:9]", false},
                           {"[1::2::3]", "[1::2::3]", false},
                           {"[zz]", "[zz]", false},
                           {"[1:2:3:4:5:6:7::8]", "[1:2:3:4:5:6:7::8]", false},
                           {"[12345::]", "[12345::]", false},
                           {"[1:]", "[1:]", false},
                           {"[:1]", "[:1]", false},
                           {"[1:::2]", "[1:::2]", false},
                           {"[::1.2.3.256]", "[::1.2.3.256]", false},
                           {"[::1.2.3.4:5]", "[::1.2.3.4:5]", false},
                           {"[]", "[]", false},
                           {"[::1", "[::1", false}});
}

TEST(CanonHost, EscapedBytesOfAFailedHostStayReadableAscii) {
  // Decoded or raw non-ASCII bytes in a host whose escapes fail are written
  // escaped, never raw.
  ExpectWrites(CanonHost, {{"%FF%zz", "%EF%BF%BD%25zz", false},
                           {"\xC3\xA9%zz", "%C3%A9%25zz", false},
                           {"\xFF", "%EF%BF%BD", false},
                           {"%C3%28", "%EF%BF%BD%28", false}});
}

}  // namespace
}  // namespace url

// Whole URLs through the record: one table of inputs with their canonical
// spec, validity, every accessor and the effective port.
#include "url/url_record.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "testing/counting_allocator.h"

namespace url {
namespace {

struct UrlCase {
  std::string input;
  std::string spec;
  bool valid;
  std::string scheme, host, path, query, ref;
  int32_t port;
};

std::ostream& operator<<(std::ostream& os, const UrlCase& c) { return os << "«" << c.input << "»"; }

constexpr int32_t U = kPortUnspecified;
constexpr int32_t X = kPortInvalid;

// clang-format off
const UrlCase kCases[] = {
    // input, spec, valid, scheme, host, path, query, ref, port
    // Standard URLs.
    {"https://srv", "https://srv/", true, "https", "srv", "/", "", "", 443},
    {"HTTPS://SRV:443/a/./b/../c?x y#f", "https://srv/a/c?x%20y#f", true, "https", "srv", "/a/c", "x%20y", "f", 443},
    {"https://srv:8443/", "https://srv:8443/", true, "https", "srv", "/", "", "", 8443},
    {"http://srv:80/x", "http://srv/x", true, "http", "srv", "/x", "", "", 80},
    {"http://srv:0080/x", "http://srv/x", true, "http", "srv", "/x", "", "", 80},
    {"http://srv:80", "http://srv/", true, "http", "srv", "/", "", "", 80},
    {"http://srv:/x", "http://srv/x", true, "http", "srv", "/x", "", "", 80},
    {"HTTP://SRV/A", "http://srv/A", true, "http", "srv", "/A", "", "", 80},
    {"http:srv", "http://srv/", true, "http", "srv", "/", "", "", 80},
    {"http:/srv", "http://srv/", true, "http", "srv", "/", "", "", 80},
    {"http:\\\\srv\\x", "http://srv/x", true, "http", "srv", "/x", "", "", 80},
    {"  http://srv/ \x01", "http://srv/", true, "http", "srv", "/", "", "", 80},
    {"http://u:p@q@srv:81/a?b#c?d", "http://u:p%40q@srv:81/a?b#c?d", true, "http", "srv", "/a", "b", "c?d", 81},
    {"http://u:@srv/", "http://u@srv/", true, "http", "srv", "/", "", "", 80},
    {"http://@srv/", "http://srv/", true, "http", "srv", "/", "", "", 80},
    {"http://srv?q", "http://srv/?q", true, "http", "srv", "/", "q", "", 80},
    {"http://srv#", "http://srv/#", true, "http", "srv", "/", "", "", 80},
    {"http-so://srv:80/", "http-so://srv/", true, "http-so", "srv", "/", "", "", 80},
    {"quic-transport://srv:443/", "quic-transport://srv:443/", true, "quic-transport", "srv", "/", "", "", 443},
    {"quic-transport://srv/", "quic-transport://srv/", true, "quic-transport", "srv", "/", "", "", U},
    {"wss://srv", "wss://srv/", true, "wss", "srv", "/", "", "", 443},
    {"ftp://srv:21/", "ftp://srv/", true, "ftp", "srv", "/", "", "", 21},
    {"gopher://srv", "gopher://srv/", true, "gopher", "srv", "/", "", "", 70},
    // Invalid standard URLs keep their text.
    {"http://", "http:", false, "http", "", "", "", "", 80},
    {"http://:81/x", "http://:81/x", false, "http", "", "/x", "", "", 81},
    {"http://srv:65536/", "http://srv:65536/", false, "http", "srv", "/", "", "", X},
    {"http://srv:8a/", "http://srv:8a/", false, "http", "srv", "/", "", "", X},
    {"http://srv:123456/", "http://srv:123456/", false, "http", "srv", "/", "", "", X},
    {"http://srv:8 0/", "http://srv:8%200/", false, "http", "srv", "/", "", "", X},
    {"http:?x", "http:/?x", false, "http", "", "/", "x", "", 80},
    // Tabs and newlines.
    {"ht\ttp://s\nrv/\r", "http://srv/", true, "http", "srv", "/", "", "", 80},
    {"data:a\tb", "data:a%09b", true, "data", "", "a%09b", "", "", U},
    // Paths: dots, escapes, nested escapes, NUL, bytes that are not UTF-8.
    {"http://srv/a/%2e%2E/b/./c/..", "http://srv/b/", true, "http", "srv", "/b/", "", "", 80},
    {"http://srv/%%30%30", "http://srv/%2500", true, "http", "srv", "/%2500", "", "", 80},
    {"http://srv/%41%2f", "http://srv/A%2f", true, "http", "srv", "/A%2f", "", "", 80},
    {std::string("http://srv/a\0b", 14), "http://srv/a%00b", false, "http", "srv", "/a%00b", "", "", 80},
    {"http://srv/%00", "http://srv/%00", false, "http", "srv", "/%00", "", "", 80},
    {"http://srv/\xC3\xA9\xFF", "http://srv/%C3%A9%FF", true, "http", "srv", "/%C3%A9%FF", "", "", 80},
    {"http://srv/?\xFF", "http://srv/?%EF%BF%BD", true, "http", "srv", "/", "%EF%BF%BD", "", 80},
    {"http://srv/#\xC3\xA9\xFF", "http://srv/#\xC3\xA9\xEF\xBF\xBD", true, "http", "srv", "/", "", "\xC3\xA9\xEF\xBF\xBD", 80},
    {std::string("http://srv/#a\0b", 15), "http://srv/#ab", true, "http", "srv", "/", "", "ab", 80},
    // Hosts.
    {"http://SRV.Lan/", "http://srv.lan/", true, "http", "srv.lan", "/", "", "", 80},
    {"http://srv%2Elan/", "http://srv.lan/", true, "http", "srv.lan", "/", "", "", 80},
    {"http://a b/", "http://a%20b/", true, "http", "a%20b", "/", "", "", 80},
    {"http://a^b/", "http://a%5Eb/", false, "http", "a%5Eb", "/", "", "", 80},
    {"http://srv%zz/", "http://srv%25zz/", false, "http", "srv%25zz", "/", "", "", 80},
    {std::string("http://s\0v/", 11), "http://s%00v/", false, "http", "s%00v", "/", "", "", 80},
    {"http://\xFF/", "http://%EF%BF%BD/", false, "http", "%EF%BF%BD", "/", "", "", 80},
    {"http://%FF%zz/", "http://%EF%BF%BD%25zz/", false, "http", "%EF%BF%BD%25zz", "/", "", "", 80},
    // IPv4 in every form.
    {"http://0x7f.1/", "http://127.0.0.1/", true, "http", "127.0.0.1", "/", "", "", 80},
    {"http://127.0.0.1./", "http://127.0.0.1/", true, "http", "127.0.0.1", "/", "", "", 80},
    {"http://0300.0250.1/", "http://192.168.0.1/", true, "http", "192.168.0.1", "/", "", "", 80},
    {"http://4294967295/", "http://255.255.255.255/", true, "http", "255.255.255.255", "/", "", "", 80},
    {"http://0x7F.0.0.01:8080/", "http://127.0.0.1:8080/", true, "http", "127.0.0.1", "/", "", "", 8080},
    {"http://1.2.3.256/", "http://1.2.3.256/", false, "http", "1.2.3.256", "/", "", "", 80},
    {"http://4294967296/", "http://4294967296/", false, "http", "4294967296", "/", "", "", 80},
    {"http://08.1.1.1/", "http://08.1.1.1/", true, "http", "08.1.1.1", "/", "", "", 80},
    {"http://1.2.3.4.5/", "http://1.2.3.4.5/", true, "http", "1.2.3.4.5", "/", "", "", 80},
    // IPv6 with "::" and embedded IPv4.
    {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/", true, "http", "[::1]", "/", "", "", 80},
    {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/", true, "http", "[1:0:0:2::3]", "/", "", "", 80},
    {"http://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]/", true, "http", "[1::2:0:0:3:4]", "/", "", "", 80},
    {"http://[::FFFF:1.2.3.4]:81/", "http://[::ffff:102:304]:81/", true, "http", "[::ffff:102:304]", "/", "", "", 81},
    {"https://[::1]:443/", "https://[::1]/", true, "https", "[::1]", "/", "", "", 443},
    {"http://[1:2:3:4:5:6:7:8:9]/", "http://[1:2:3:4:5:6:7:8:9]/", false, "http", "[1:2:3:4:5:6:7:8:9]", "/", "", "", 80},
    {"http://[1::2::3]/", "http://[1::2::3]/", false, "http", "[1::2::3]", "/", "", "", 80},
    {"http://[zz]/", "http://[zz]/", false, "http", "[zz]", "/", "", "", 80},
    // International domain names.
    {"http://stra\xC3\x9F" "e.de/", "http://strasse.de/", true, "http", "strasse.de", "/", "", "", 80},
    {"http://B\xC3\xBC" "cher.example/", "http://xn--bcher-kva.example/", true, "http", "xn--bcher-kva.example", "/", "", "", 80},
    {"http://\xC3\x9C" "BER.de/", "http://xn--ber-goa.de/", true, "http", "xn--ber-goa.de", "/", "", "", 80},
    {"http://%C3%BC.de/", "http://xn--tda.de/", true, "http", "xn--tda.de", "/", "", "", 80},
    {"http://a\xE2\x92\x88.com/", "http://a%E2%92%88.com/", false, "http", "a%E2%92%88.com", "/", "", "", 80},
    // File URLs, UNC paths and drive letters.
    {"file://srv", "file://srv/", true, "file", "srv", "/", "", "", U},
    {"file:///x", "file:///x", true, "file", "", "/x", "", "", U},
    {"file:///x?q#r", "file:///x?q#r", true, "file", "", "/x", "q", "r", U},
    {"file://srv/share/x", "file://srv/share/x", true, "file", "srv", "/share/x", "", "", U},
    {"file://SRV/c:/x", "file:///C:/x", true, "file", "", "/C:/x", "", "", U},
    {"c:/dir/f.txt", "file:///C:/dir/f.txt", true, "file", "", "/C:/dir/f.txt", "", "", U},
    {"c|/dir/f.txt", "file:///C:/dir/f.txt", true, "file", "", "/C:/dir/f.txt", "", "", U},
    {"C:\\dir\\f.txt", "file:///C:/dir/f.txt", true, "file", "", "/C:/dir/f.txt", "", "", U},
    {"file:c:/x", "file:///C:/x", true, "file", "", "/C:/x", "", "", U},
    {"\\\\srv\\share", "file://srv/share", true, "file", "srv", "/share", "", "", U},
    {"//srv/x", "file://srv/x", true, "file", "srv", "/x", "", "", U},
    {"file:///c:/../x", "file:///C:/x", true, "file", "", "/C:/x", "", "", U},
    {"x:y", "file:///X:/y", true, "file", "", "/X:/y", "", "", U},
    {"file://1.2.3.256/x", "file://1.2.3.256/x", false, "file", "1.2.3.256", "/x", "", "", U},
    // Filesystem URLs.
    {"filesystem:http://srv/temporary/f", "filesystem:http://srv/temporary/f", true, "filesystem", "", "/f", "", "", U},
    {"filesystem:HTTP://SRV:80/persistent/d/f?q#r", "filesystem:http://srv/persistent/d/f?q#r", true, "filesystem", "", "/d/f", "q", "r", U},
    {"filesystem:file:///temporary/x", "filesystem:file:///temporary/x", true, "filesystem", "", "/x", "", "", U},
    {"filesystem:http://srv/", "filesystem:http://srv//", false, "filesystem", "", "/", "", "", U},
    {"filesystem:mailto:x", "filesystem:", false, "filesystem", "", "", "", "", U},
    // mailto and opaque URLs.
    {"mailto:a@b", "mailto:a@b", true, "mailto", "", "a@b", "", "", U},
    {"mailto:A B@srv?x y", "mailto:A%20B@srv?x%20y", true, "mailto", "", "A%20B@srv", "x%20y", "", U},
    {"mailto:a#b", "mailto:a#b", true, "mailto", "", "a#b", "", "", U},
    {"mailto:a@b?subject=x#y", "mailto:a@b?subject=x%23y", true, "mailto", "", "a@b", "subject=x%23y", "", U},
    {"mailto:\"<>`{|}\xFF", "mailto:%22%3C%3E%60%7B%7C%7D%EF%BF%BD", false, "mailto", "", "%22%3C%3E%60%7B%7C%7D%EF%BF%BD", "", "", U},
    {"data:text/plain,hi", "data:text/plain,hi", true, "data", "", "text/plain,hi", "", "", U},
    {"Data:text/html,<b>", "data:text/html,<b>", true, "data", "", "text/html,<b>", "", "", U},
    {"javascript:alert(1) ", "javascript:alert(1)", true, "javascript", "", "alert(1)", "", "", U},
    {"about:blank?x#y", "about:blank?x#y", true, "about", "", "blank", "x", "y", U},
    {"data:\xFF", "data:%EF%BF%BD", false, "data", "", "%EF%BF%BD", "", "", U},
    {":x", ":x", false, "", "", "x", "", "", U},
    {"1http://srv", "%31http://srv", false, "%31http", "", "//srv", "", "", U},
    // No scheme: nothing is written.
    {"srv/x", "", false, "", "", "", "", "", U},
    {"", "", false, "", "", "", "", "", U},
    {" \x01 ", "", false, "", "", "", "", "", U},
};
// clang-format on

class UrlTableTest : public testing::TestWithParam<UrlCase> {};

TEST_P(UrlTableTest, CanonicalFormAndAccessors) {
  const UrlCase& c = GetParam();
  const UrlRecord record(c.input);
  EXPECT_EQ(record.Spec(), c.spec);
  EXPECT_EQ(record.valid(), c.valid);
  EXPECT_EQ(record.Scheme(), c.scheme);
  EXPECT_EQ(record.Host(), c.host);
  EXPECT_EQ(record.Path(), c.path);
  EXPECT_EQ(record.Query(), c.query);
  EXPECT_EQ(record.Ref(), c.ref);
  EXPECT_EQ(record.EffectivePort(), c.port);

  // Every span lies inside the spec.
  const ComponentSet& set = record.components();
  for (ComponentSpan span :
       {set.scheme, set.username, set.password, set.host, set.port, set.path, set.query, set.ref}) {
    if (!span.is_present()) continue;
    EXPECT_GE(span.begin, 0);
    EXPECT_LE(span.end(), static_cast<int32_t>(record.spec().size()));
  }
}

INSTANTIATE_TEST_SUITE_P(Urls, UrlTableTest, testing::ValuesIn(kCases));

TEST(UrlRecord, ComponentsOfUserInfoAndPort) {
  const UrlRecord record("http://U%20x:p w@Srv:8080/");
  EXPECT_EQ(record.Spec(), "http://U%20x:p%20w@srv:8080/");
  EXPECT_EQ(record.ComponentText(record.components().username), "U%20x");
  EXPECT_EQ(record.ComponentText(record.components().password), "p%20w");
  EXPECT_EQ(record.ComponentText(record.components().port), "8080");
}

TEST(UrlRecord, FileSystemRecordKeepsItsInnerUrl) {
  const UrlRecord record("filesystem:https://srv:443/temporary/f");
  ASSERT_TRUE(record.valid());
  const ComponentSet* inner = record.components().inner.get();
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(record.ComponentText(inner->scheme), "https");
  EXPECT_EQ(record.ComponentText(inner->host), "srv");
  EXPECT_EQ(record.ComponentText(inner->path), "/temporary");
  EXPECT_FALSE(inner->port.is_present());
}

TEST(UrlRecord, OwnershipAndCopies) {
  UrlRecordPtr original = MakeUrlRecord("HTTP://srv/a", 12);
  ASSERT_NE(original, nullptr);
  UrlRecordPtr copy = CloneUrlRecord(*original);
  original.reset();
  EXPECT_EQ(copy->Spec(), "http://srv/a");
  EXPECT_EQ(copy->Path(), "/a");

  const UrlRecord filesystem("filesystem:http://srv/temporary/f");
  UrlRecord assigned;
  {
    const UrlRecord temporary = filesystem;
    assigned = temporary;
  }
  ASSERT_NE(assigned.components().inner, nullptr);
  EXPECT_NE(assigned.components().inner.get(), filesystem.components().inner.get());
  EXPECT_EQ(assigned.ComponentText(assigned.components().inner->path), "/temporary");

  EXPECT_EQ(MakeUrlRecord(nullptr, 0)->Spec(), "");
  DeleteUrlRecord(nullptr);

  const UrlRecord empty;
  EXPECT_FALSE(empty.valid());
  EXPECT_EQ(empty.Spec(), "");
  EXPECT_EQ(empty.EffectivePort(), kPortUnspecified);

  std::ostringstream os;
  os << *copy;
  EXPECT_EQ(os.str(), "http://srv/a");
}

TEST(UrlRecord, TextTooLongForSpansGivesAnEmptyInvalidRecord) {
  // Never read: the length alone decides.
  static const char byte = 'h';
  const UrlRecord record(std::string_view(&byte, size_t{1} << 31));
  EXPECT_FALSE(record.valid());
  EXPECT_EQ(record.Spec(), "");
}

TEST(UrlRecord, TypicalUrlsAllocateOnlyTheirSpec) {
  for (const char* text :
       {"https://play.example.com/log?hasfast=true", "http://u:p@srv:8080/a/b/../c?q=1#r",
        "file:///C:/dir/f.txt", "http://[::1]:8443/",
        "http://b\xC3\xBC"
        "cher.example/x",
        "data:text/plain,hi", "http://srv/"}) {
    UrlRecord warm(text);  // first-use set-up (scheme list, UTS #46) is not counted
    mv_testing::AllocationCounter counter;
    const UrlRecord record(text);
    EXPECT_EQ(counter.allocations(), 1) << text;
    EXPECT_TRUE(record.valid()) << text;
  }
}

TEST(UrlRecord, LongTextGrowsTheSpecOnly) {
  // Past the 1024-byte inline scratch and output room: still correct.
  std::string long_path = "http://srv/";
  for (int i = 0; i < 500; ++i) long_path += "a b/./";
  const UrlRecord record(long_path + "\t");
  std::string expected = "http://srv/";
  for (int i = 0; i < 500; ++i) expected += "a%20b/";
  EXPECT_EQ(record.Spec(), expected);
  EXPECT_TRUE(record.valid());
}

}  // namespace
}  // namespace url

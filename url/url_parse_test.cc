// The splitters and the port reader.
#include "url/url_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace url {
namespace {

// A span's text, "<absent>" when absent.
std::string Part(const std::string& text, ComponentSpan span) {
  if (!span.is_present()) return "<absent>";
  // An empty but present span gives "", so the expectations can tell it from an absent one.
  return text.substr(static_cast<size_t>(span.begin), static_cast<size_t>(span.length));
}

// All eight components, "|"-separated, for compact expectations.
std::string Parts(const std::string& text, const ComponentSet& set) {
  return Part(text, set.scheme) + "|" + Part(text, set.username) + "|" + Part(text, set.password) +
         "|" + Part(text, set.host) + "|" + Part(text, set.port) + "|" + Part(text, set.path) +
         "|" + Part(text, set.query) + "|" + Part(text, set.ref);
}

using Splitter = void (*)(const char*, int32_t, ComponentSet*);

struct SplitCase {
  const char* name;
  Splitter split;
  std::string text;
  std::string parts;  // scheme|user|password|host|port|path|query|ref
};

class SplitTest : public testing::TestWithParam<SplitCase> {};

// Runs one row through its splitter on a set that already holds stale data, and compares all eight
// components in one string, so that a component that should be absent is checked as well.
TEST_P(SplitTest, Components) {
  const SplitCase& c = GetParam();
  ComponentSet set;
  set.inner = std::make_unique<ComponentSet>();  // every splitter starts from scratch
  // The stale host would show up as one byte of text in rows where the host must be absent, such
  // as "mailto".
  set.host = ComponentSpan(0, 1);
  c.split(c.text.data(), static_cast<int32_t>(c.text.size()), &set);
  EXPECT_EQ(Parts(c.text, set), c.parts) << c.text;
  // Only SplitFileSystemUrl may attach an inner set, so the stale one must be gone after any other
  // splitter.
  if (c.split != SplitFileSystemUrl) {
    EXPECT_EQ(set.inner, nullptr);
  }
}

const char* const A = "<absent>";
// Joins the parts in the order Parts uses. The first part must not be empty: the separator is
// added only once joined has text, so a leading "" would lose its "|".
std::string P(std::initializer_list<const char*> parts) {
  std::string joined;
  for (const char* p : parts) joined += (joined.empty() ? "" : "|") + std::string(p);
  return joined;
}

// Each row's name must be unique and made of letters, digits and underscores, since GoogleTest
// builds the test name from it. In "userinfo" the last "@" ends the user info "u:p@q", whose first
// colon splits it, and the ref keeps its "?". The "file_drive" and "bare_drive_bar" rows differ in
// the leading slash: after a scheme one slash is kept, while slashes before a bare drive are
// skipped.
INSTANTIATE_TEST_SUITE_P(
    Splitters, SplitTest,
    testing::Values(
        SplitCase{"trim", SplitStandardUrl, "  http://srv/ \x01",
                  P({"http", A, A, "srv", A, "/", A, A})},
        SplitCase{"userinfo", SplitStandardUrl, "http://u:p@q@srv:81/a?b#c?d",
                  P({"http", "u", "p@q", "srv", "81", "/a", "b", "c?d"})},
        SplitCase{"empty_port", SplitStandardUrl, "http://srv:/x",
                  P({"http", A, A, "srv", "", "/x", A, A})},
        SplitCase{"no_host", SplitStandardUrl, "http://:81/x",
                  P({"http", A, A, A, "81", "/x", A, A})},
        SplitCase{"query_only", SplitStandardUrl, "http://srv?q",
                  P({"http", A, A, "srv", A, A, "q", A})},
        SplitCase{"empty_ref", SplitStandardUrl, "http://srv#",
                  P({"http", A, A, "srv", A, A, A, ""})},
        SplitCase{"backslashes", SplitStandardUrl, "http:\\\\srv\\x",
                  P({"http", A, A, "srv", A, "\\x", A, A})},
        SplitCase{"no_slashes", SplitStandardUrl, "http:srv", P({"http", A, A, "srv", A, A, A, A})},
        SplitCase{"empty_password", SplitStandardUrl, "http://u:@srv",
                  P({"http", "u", "", "srv", A, A, A, A})},
        SplitCase{"empty_user", SplitStandardUrl, "http://@srv",
                  P({"http", "", A, "srv", A, A, A, A})},
        SplitCase{"ipv6_port", SplitStandardUrl, "http://[::1]:8080/",
                  P({"http", A, A, "[::1]", "8080", "/", A, A})},
        SplitCase{"ipv6", SplitStandardUrl, "http://[::1]/",
                  P({"http", A, A, "[::1]", A, "/", A, A})},
        SplitCase{"no_scheme", SplitStandardUrl, "srv/x", P({A, A, A, "srv", A, "/x", A, A})},
        SplitCase{"query_in_ref", SplitStandardUrl, "http://s/p#r?q",
                  P({"http", A, A, "s", A, "/p", A, "r?q"})},
        SplitCase{"file_host", SplitFileUrl, "file://srv", P({"file", A, A, "srv", A, A, A, A})},
        SplitCase{"file_local", SplitFileUrl, "file:///x", P({"file", A, A, A, A, "/x", A, A})},
        SplitCase{"file_drive", SplitFileUrl, "file:///c:/x",
                  P({"file", A, A, A, A, "/c:/x", A, A})},
        SplitCase{"file_drive_no_slash", SplitFileUrl, "file:c:/x",
                  P({"file", A, A, A, A, "c:/x", A, A})},
        SplitCase{"bare_drive", SplitFileUrl, "c:/x", P({A, A, A, A, A, "c:/x", A, A})},
        SplitCase{"bare_drive_bar", SplitFileUrl, "/c|/x", P({A, A, A, A, A, "c|/x", A, A})},
        SplitCase{"unc", SplitFileUrl, "file://srv/share/x",
                  P({"file", A, A, "srv", A, "/share/x", A, A})},
        SplitCase{"unc_drive", SplitFileUrl, "file://srv/c:/x",
                  P({"file", A, A, A, A, "/c:/x", A, A})},
        SplitCase{"unc_backslashes", SplitFileUrl, "\\\\srv\\share",
                  P({A, A, A, "srv", A, "\\share", A, A})},
        SplitCase{"file_query", SplitFileUrl, "file:///x?q#r",
                  P({"file", A, A, A, A, "/x", "q", "r"})},
        SplitCase{"file_empty", SplitFileUrl, "file:", P({"file", A, A, A, A, A, A, A})},
        SplitCase{"mailto", SplitMailtoUrl, "mailto:a@b?subject=x#y",
                  P({"mailto", A, A, A, A, "a@b", "subject=x#y", A})},
        SplitCase{"mailto_empty", SplitMailtoUrl, "mailto:", P({"mailto", A, A, A, A, A, A, A})},
        SplitCase{"mailto_query_only", SplitMailtoUrl, "mailto:?x",
                  P({"mailto", A, A, A, A, A, "x", A})},
        SplitCase{"opaque", SplitOpaqueUrl, "data:text/plain,hi?x#y",
                  P({"data", A, A, A, A, "text/plain,hi", "x", "y"})},
        SplitCase{"opaque_empty", SplitOpaqueUrl,
                  " javascript: ", P({"javascript", A, A, A, A, A, A, A})},
        SplitCase{"empty", SplitOpaqueUrl, " \x02 ", P({A, A, A, A, A, A, A, A})}),
    [](const testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

TEST(Parse, TrimmedPositionsIndexTheWholeText) {
  const std::string text = "  http://srv/ \x01";
  ComponentSet set;
  SplitStandardUrl(text.data(), static_cast<int32_t>(text.size()), &set);
  // Two spaces are trimmed, so "http" starts at 2. The path's slash is at 12: 2 plus 4 for the
  // scheme, 3 for "://" and 3 for "srv".
  EXPECT_EQ(set.scheme, ComponentSpan(2, 4));
  EXPECT_EQ(set.path, ComponentSpan(12, 1));
}

TEST(Parse, FindScheme) {
  ComponentSpan scheme;
  EXPECT_TRUE(FindScheme(" \tab:c", 6, &scheme));
  EXPECT_EQ(scheme, ComponentSpan(2, 2));
  // A colon at the very front still counts as found: the scheme is empty, not absent.
  EXPECT_TRUE(FindScheme(":x", 2, &scheme));
  EXPECT_EQ(scheme, ComponentSpan(0, 0));
  EXPECT_FALSE(FindScheme("srv/x", 5, &scheme));
  EXPECT_FALSE(FindScheme("   ", 3, &scheme));
}

// One set is reused for every call, so each result also shows that nothing from the previous URL
// is left over.
TEST(Parse, FileSystemUrlCarriesTheInnerSet) {
  const std::string text = "filesystem:http://srv/temporary/dir/f?q#r";
  ComponentSet set;
  SplitFileSystemUrl(text.data(), static_cast<int32_t>(text.size()), &set);
  // The inner path is cut at its second slash, offset 31; the query and ref appear only in the
  // outer set.
  EXPECT_EQ(Parts(text, set), P({"filesystem", A, A, A, A, "/dir/f", "q", "r"}));
  ASSERT_NE(set.inner, nullptr);
  EXPECT_EQ(Parts(text, *set.inner), P({"http", A, A, "srv", A, "/temporary", A, A}));

  const std::string bare = "filesystem:http://srv/temporary";
  SplitFileSystemUrl(bare.data(), static_cast<int32_t>(bare.size()), &set);
  ASSERT_NE(set.inner, nullptr);
  EXPECT_EQ(Part(bare, set.inner->path), "/temporary");
  // With nothing after the storage type, the outer path is an empty span at the text's end, offset
  // 31, and not an absent one.
  EXPECT_EQ(set.path, ComponentSpan(static_cast<int32_t>(bare.size()), 0));

  const std::string file = "filesystem:file:///temporary/x";
  SplitFileSystemUrl(file.data(), static_cast<int32_t>(file.size()), &set);
  ASSERT_NE(set.inner, nullptr);
  EXPECT_EQ(Parts(file, *set.inner), P({"file", A, A, A, A, "/temporary", A, A}));
  EXPECT_EQ(Part(file, set.path), "/x");

  // No inner set for other inner schemes, nesting, or a missing inner text.
  for (std::string other : {"filesystem:mailto:x", "filesystem:filesystem:http://s/t/x",
                            "filesystem:http:", "filesystem:", "filesystem:x"}) {
    // Before the first round set still holds the inner set of the file URL, so a null result
    // proves it was dropped. The inputs stop at different checks: a scheme that is not standard, a
    // nested filesystem scheme, nothing after the inner colon, nothing after the outer one, and no
    // inner colon at all.
    SplitFileSystemUrl(other.data(), static_cast<int32_t>(other.size()), &set);
    EXPECT_EQ(set.inner, nullptr) << other;
    EXPECT_EQ(Part(other, set.scheme), "filesystem") << other;
  }
}

TEST(Parse, ReadPortNumber) {
  // Zeros are skipped before the five-digit limit applies, so "0000000000001" is 1 and "000" is 0,
  // while "123456" is refused for its length. "65536" has five digits and fails only on its value.
  struct Case {
    std::string text;
    int32_t port;
  } cases[] = {{"", kPortUnspecified},   {"000", 0},
               {"0065535", 65535},       {"80", 80},
               {"123456", kPortInvalid}, {"65536", kPortInvalid},
               {"8a", kPortInvalid},     {"-1", kPortInvalid},
               {"0000000000001", 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(ReadPortNumber(c.text.data(), ComponentSpan(0, static_cast<int32_t>(c.text.size()))),
              c.port)
        << c.text;
  }
  EXPECT_EQ(ReadPortNumber("", ComponentSpan()), kPortUnspecified);
}

}  // namespace
}  // namespace url

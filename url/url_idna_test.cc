// International domain names through ICU's UTS #46 processing, the one
// process-wide processor, and the once-only set-up of the shared state.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include "platform/win_api.h"
#endif
#include "testing/fresh_process.h"
#include "url/idna_backend.h"
#include "url/url_canon.h"
#include "url/url_canon_output.h"
#include "url/url_idna.h"
#include "url/url_record.h"
#include "url/url_scheme.h"

namespace url {
namespace {

// UTS #46 processing errors for names and labels that are too long for DNS.
constexpr uint32_t kDnsLengthErrors = 0x2 | 0x4;

// Forwards to ICU and counts the calls; optionally drops some UTS #46 error
// bits from the results, or fails to open.
class CountingBackend : public IdnaBackend {
 public:
  explicit CountingBackend(uint32_t dropped_errors = 0, int32_t open_error = 0)
      : dropped_errors_(dropped_errors), open_error_(open_error) {}

  Uts46Processor* OpenUts46(uint32_t options, int32_t* error_code) override {
    opens.fetch_add(1);
    options_seen.store(options);
    if (open_error_ != 0) {
      *error_code = open_error_;
      return nullptr;
    }
    return DefaultIdnaBackend()->OpenUts46(options, error_code);
  }

  int32_t NameToAscii(Uts46Processor* processor, const char16_t* name, int32_t length,
                      char16_t* dest, int32_t capacity, uint32_t* errors,
                      int32_t* error_code) override {
    calls.fetch_add(1);
    const int32_t result = DefaultIdnaBackend()->NameToAscii(processor, name, length, dest,
                                                             capacity, errors, error_code);
    *errors &= ~dropped_errors_;
    return result;
  }

  std::atomic<int> opens{0};
  std::atomic<int> calls{0};
  std::atomic<uint32_t> options_seen{0};

 private:
  const uint32_t dropped_errors_;
  const int32_t open_error_;
};

class ScopedBackend {
 public:
  explicit ScopedBackend(IdnaBackend* backend) : previous_(SetIdnaBackendForTesting(backend)) {}
  ~ScopedBackend() { SetIdnaBackendForTesting(previous_); }

 private:
  IdnaBackend* const previous_;
};

struct Conversion {
  bool ok;
  std::u16string ascii;
};

// Windows without the system's ICU (Wine among them) converts through
// IdnToAscii: IDNA 2008 without the bidirectional rule, and no names over
// the DNS length at all.
bool UsesIdnToAscii() {
#if defined(_WIN32)
  return LoadLibraryExW(L"icu.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32) == nullptr;
#else
  return false;
#endif
}

Conversion ToAscii(const std::u16string& host) {
  RawCanonOutputW<1024> out;
  const bool ok = Uts46ToAscii(host.data(), static_cast<int32_t>(host.size()), out);
  return {ok, std::u16string(out.Data(), static_cast<size_t>(out.Length()))};
}

TEST(Idna, MapsAndConvertsNames) {
  struct Case {
    std::u16string host;
    bool ok;
    std::u16string ascii;
    bool icu_only = false;
  } cases[] = {
      {u"stra\u00DFe.de", true, u"strasse.de"},  // transitional: sharp s becomes ss
      {u"STRA\u00DFE.DE", true, u"strasse.de"},  // mapped to lower case
      {u"b\u00FCcher.example", true, u"xn--bcher-kva.example"},
      {u"\u00DCBER.de", true, u"xn--ber-goa.de"},
      {u"a\u2488.com", false, u""},           // disallowed character
      {u"\u00E9..x", false, u""},             // empty label
      {u"\u05D0a", false, u"", true},         // bidirectional rule
      {u"a_b.\u00E9", true, u"a_b.xn--9ca"},  // no STD3 rules
  };
  for (const Case& c : cases) {
    if (c.icu_only && UsesIdnToAscii()) continue;
    const Conversion conversion = ToAscii(c.host);
    EXPECT_EQ(conversion.ok, c.ok) << std::string(c.host.begin(), c.host.end());
    if (c.ok) {
      EXPECT_EQ(conversion.ascii, c.ascii);
    }
  }
}

// A name whose ASCII form is 3,000 units: 300 labels of three e-acute.
std::u16string LongName() {
  std::u16string name;
  for (int i = 0; i < 300; ++i) name += u"\u00E9\u00E9\u00E9.";
  return name;
}

TEST(Idna, OrdinaryHostsTakeOneCall) {
  CountingBackend backend;
  ScopedBackend installed(&backend);
  EXPECT_TRUE(ToAscii(u"b\u00FCcher.example").ok);
  EXPECT_EQ(backend.calls.load(), 1);
}

TEST(Idna, ResultOverTheInlineRoomTakesExactlyTwoCalls) {
  if (UsesIdnToAscii()) GTEST_SKIP() << "IdnToAscii converts no name over the DNS length";
  // ICU always reports a result this long as too long for DNS; without those
  // errors the conversion grows the buffer once and converts again.
  CountingBackend backend(kDnsLengthErrors);
  ScopedBackend installed(&backend);
  const Conversion conversion = ToAscii(LongName());
  EXPECT_EQ(backend.calls.load(), 2);
  ASSERT_TRUE(conversion.ok);
  std::u16string expected;
  for (int i = 0; i < 300; ++i) expected += u"xn--9caaa.";
  EXPECT_EQ(conversion.ascii, expected);
}

TEST(Idna, OverlongNamesAreInvalidAfterOneCall) {
  CountingBackend backend;
  ScopedBackend installed(&backend);
  EXPECT_FALSE(ToAscii(LongName()).ok);
  EXPECT_EQ(backend.calls.load(), 1);

  std::string utf8;
  for (int i = 0; i < 300; ++i) utf8 += "\xC3\xA9\xC3\xA9\xC3\xA9.";
  const UrlRecord record("http://" + utf8 + "/");
  EXPECT_FALSE(record.valid());
  EXPECT_EQ(record.Host().substr(0, 21), "%C3%A9%C3%A9%C3%A9.%C");
}

TEST(Idna, HostsReachIdnOnlyWhenNonAscii) {
  CountingBackend backend;
  ScopedBackend installed(&backend);
  EXPECT_TRUE(UrlRecord("http://Example.COM/").valid());
  EXPECT_TRUE(UrlRecord("http://ex%41mple.com/").valid());
  EXPECT_EQ(backend.calls.load(), 0);
  EXPECT_EQ(UrlRecord("http://%C3%BC.de/").Host(), "xn--tda.de");
  EXPECT_EQ(backend.calls.load(), 1);
}

TEST(Idna, ConversionOutputIsCheckedAsAnAsciiHost) {
  // UTS #46 without STD3 rules keeps "%" and spaces; the host check after it
  // decodes and escapes them again.
  EXPECT_EQ(UrlRecord("http://a%20b.\xC3\xA9/").Spec(), "http://a%20b.xn--9ca/");
  EXPECT_TRUE(UrlRecord("http://a%20b.\xC3\xA9/").valid());
  EXPECT_EQ(UrlRecord("http://a b.\xC3\xA9/").Spec(), "http://a%20b.xn--9ca/");
  // A host whose escapes fail is not converted; it stays readable.
  EXPECT_EQ(UrlRecord("http://a%5Eb.\xC3\xA9/").Spec(), "http://a%5Eb.%C3%A9/");
  EXPECT_FALSE(UrlRecord("http://a%5Eb.\xC3\xA9/").valid());
  // A character that the conversion maps to one the host check refuses.
  EXPECT_FALSE(UrlRecord("http://\xEF\xBC\x8F\xC3\xA9/").valid());
}

// Run in fresh processes: the first uses of the process-wide state.

TEST(IdnaFreshProcess, ConcurrentFirstUseOpensOneProcessor) {
  if (mv_testing::ChildSwitch() == "concurrent") {
    static CountingBackend backend;
    SetIdnaBackendForTesting(&backend);
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&ready, &wrong] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        for (int i = 0; i < 20; ++i) {
          const UrlRecord record(
              "https://stra\xC3\x9F"
              "e.de/");
          if (record.Spec() != "https://strasse.de/" || !record.valid()) wrong.fetch_add(1);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    if (wrong.load() != 0) std::_Exit(10);
    if (backend.opens.load() != 1) std::_Exit(11);
    if (backend.options_seen.load() != kUts46CheckBidi) std::_Exit(12);
    if (backend.calls.load() != kThreads * 20) std::_Exit(13);
    std::_Exit(3);
  }
  const mv_testing::ProcessResult result = mv_testing::RerunThisTest("concurrent");
  EXPECT_TRUE(result.exited) << result.stderr_text;
  EXPECT_EQ(result.exit_code, 3) << result.stderr_text;
}

TEST(IdnaFreshProcess, ConcurrentFirstUseFillsTheSchemeListOnce) {
  if (mv_testing::ChildSwitch() == "schemes") {
    if (StandardSchemeFillCountForTesting() != 0) std::_Exit(10);
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&ready, &wrong] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        if (!IsStandardScheme("wss", ComponentSpan(0, 3))) wrong.fetch_add(1);
        if (IsStandardScheme("mailto", ComponentSpan(0, 6))) wrong.fetch_add(1);
        if (UrlRecord("HTTPS-SO://srv").EffectivePort() != 443) wrong.fetch_add(1);
      });
    }
    for (std::thread& thread : threads) thread.join();
    if (wrong.load() != 0) std::_Exit(11);
    if (StandardSchemeFillCountForTesting() != 1) std::_Exit(12);
    std::_Exit(3);
  }
  const mv_testing::ProcessResult result = mv_testing::RerunThisTest("schemes");
  EXPECT_TRUE(result.exited) << result.stderr_text;
  EXPECT_EQ(result.exit_code, 3) << result.stderr_text;
}

TEST(IdnaFreshProcess, FailingToOpenTheDataEndsTheProcess) {
  if (mv_testing::ChildSwitch() == "open_fails") {
    static CountingBackend backend(0, /*open_error=*/2);  // U_MISSING_RESOURCE_ERROR
    SetIdnaBackendForTesting(&backend);
    UrlRecord record("http://\xC3\xA9/");
    std::_Exit(0);  // not reached
  }
  const mv_testing::ProcessResult result = mv_testing::RerunThisTest("open_fails");
  EXPECT_TRUE(mv_testing::Aborted(result)) << result.stderr_text;
  EXPECT_NE(result.stderr_text.find("url_idna_icu.cc"), std::string::npos) << result.stderr_text;
  EXPECT_NE(result.stderr_text.find("] failed to open UTS46 data with error: 2\n"),
            std::string::npos)
      << result.stderr_text;
}

}  // namespace
}  // namespace url

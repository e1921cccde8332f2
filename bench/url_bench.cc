// URL canonicalisation of 10,000 varied URLs, beside copying the same
// strings, in one run. The list holds 2,500 URLs of each kind; each kind is
// measured on its own and all together.
//
// Workloads:
//   BM_CopyStrings/<kind>      std::string copy of each URL text (the peer)
//   BM_Canonicalize/<kind>     url::UrlRecord of each URL text
// Kinds: standard (http, https, ws, ftp with user information, ports, dot
// segments, escapes, queries and refs), file (drive letters, UNC paths,
// file:// hosts), ipv6 (bracketed addresses with "::", embedded IPv4 and
// ports), idn (non-ASCII host names through UTS #46), all (the whole list).
// Counters: sec_per_url (time per URL), and allocs_per_url (operator new
// calls per URL).

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "testing/counting_allocator.h"
#include "url/url_record.h"

namespace {

constexpr int kPerKind = 2500;

enum Kind { kStandard, kFile, kIPv6, kIdn, kAll };
constexpr const char* kKindNames[] = {"standard", "file", "ipv6", "idn", "all"};

std::string Pick(std::mt19937& rng, std::initializer_list<const char*> choices) {
  std::uniform_int_distribution<size_t> pick(0, choices.size() - 1);
  return *(choices.begin() + pick(rng));
}

std::string Number(std::mt19937& rng, int limit) {
  return std::to_string(std::uniform_int_distribution<int>(0, limit)(rng));
}

std::string PathAndQuery(std::mt19937& rng) {
  std::string path = Pick(rng, {"/", "/log", "/a/b/c", "/a/./b/../c", "/static/%7Euser/x.js",
                                "/api/v1/items/", "/Path With Space", "/%41%42/x"});
  path += Number(rng, 999);
  path += Pick(rng, {"", "?hasfast=true", "?q=a+b&lang=en", "?x=%zz&y=\"1\"", "?id="});
  path += Pick(rng, {"", "", "#top", "#section-2"});
  return path;
}

std::string StandardUrl(std::mt19937& rng) {
  return Pick(rng, {"http://", "https://", "HTTPS://", "ws://", "ftp://user:pw@"}) +
         Pick(rng, {"play.example.com", "WWW.Example.ORG", "srv", "mirrox.example.net",
                    "api-7.region.example.co"}) +
         Pick(rng, {"", "", ":443", ":8080", ":0080"}) + PathAndQuery(rng);
}

std::string FileUrl(std::mt19937& rng) {
  const std::string name = "f" + Number(rng, 9999) + ".txt";
  switch (std::uniform_int_distribution<int>(0, 4)(rng)) {
    case 0:
      return "file:///C:/Users/me/AppData/Local/Vandrel/" + name;
    case 1:
      return "c:\\Program Files\\Morvane\\..\\logs\\" + name;
    case 2:
      return "\\\\fileserver\\share\\dir\\" + name;
    case 3:
      return "file://srv/share/" + name + "?v=1";
    default:
      return "file:///home/me/./data/../" + name;
  }
}

std::string IPv6Url(std::mt19937& rng) {
  return Pick(rng, {"http://", "https://"}) +
         Pick(rng, {"[::1]", "[2001:DB8:0:0:0:0:0:1]", "[fe80::1:2:3:4]", "[::ffff:192.0.2.1]",
                    "[2001:db8:85a3:0:0:8a2e:370:7334]", "[0:0:0:0:0:0:0:0]"}) +
         Pick(rng, {"", ":8443", ":80"}) + PathAndQuery(rng);
}

std::string IdnUrl(std::mt19937& rng) {
  return Pick(rng, {"http://", "https://"}) +
         Pick(rng, {"b\xC3\xBC"
                    "cher.example",
                    "stra\xC3\x9F"
                    "e.de",
                    "\xC3\x9C"
                    "BER.example",
                    "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84",
                    "\xE4\xBE\x8B\xE3\x81\x88.\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88",
                    "caf\xC3\xA9-"
                    "7.example.com"}) +
         PathAndQuery(rng);
}

const std::vector<std::string>& Urls(Kind kind) {
  static const std::vector<std::vector<std::string>>* const lists = [] {
    std::mt19937 rng(20261227);
    auto* result = new std::vector<std::vector<std::string>>(5);
    for (int i = 0; i < kPerKind; ++i) {
      (*result)[kStandard].push_back(StandardUrl(rng));
      (*result)[kFile].push_back(FileUrl(rng));
      (*result)[kIPv6].push_back(IPv6Url(rng));
      (*result)[kIdn].push_back(IdnUrl(rng));
    }
    for (int k = kStandard; k < kAll; ++k) {
      (*result)[kAll].insert((*result)[kAll].end(), (*result)[k].begin(), (*result)[k].end());
    }
    return result;
  }();
  return (*lists)[kind];
}

void SetCounters(benchmark::State& state, size_t urls, int64_t allocations) {
  // Seconds per URL, printed with an SI prefix ("612n" is 612 ns).
  state.counters["sec_per_url"] =
      benchmark::Counter(static_cast<double>(urls), benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
  state.counters["allocs_per_url"] =
      static_cast<double>(allocations) / static_cast<double>(urls * state.iterations());
}

void BM_CopyStrings(benchmark::State& state) {
  const std::vector<std::string>& urls = Urls(static_cast<Kind>(state.range(0)));
  state.SetLabel(kKindNames[state.range(0)]);
  mv_testing::AllocationCounter counter;
  for (auto _ : state) {
    for (const std::string& text : urls) {
      std::string copy(text);
      benchmark::DoNotOptimize(copy.data());
    }
  }
  SetCounters(state, urls.size(), counter.allocations());
}

void BM_Canonicalize(benchmark::State& state) {
  const std::vector<std::string>& urls = Urls(static_cast<Kind>(state.range(0)));
  state.SetLabel(kKindNames[state.range(0)]);
  for (const std::string& text : urls) {  // first-use set-up outside the timing
    if (!url::UrlRecord(text).valid()) state.SkipWithError(("invalid: " + text).c_str());
  }
  mv_testing::AllocationCounter counter;
  for (auto _ : state) {
    for (const std::string& text : urls) {
      url::UrlRecord record(text);
      benchmark::DoNotOptimize(record.spec().data());
    }
  }
  SetCounters(state, urls.size(), counter.allocations());
}

BENCHMARK(BM_CopyStrings)->DenseRange(kStandard, kAll)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Canonicalize)->DenseRange(kStandard, kAll)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// Text benchmarks, each beside its peer in the same run:
//   Format/Int, Format/Double17g, Format/DoubleF, Format/Mix4 and
//   Format/WideRange17g (doubles over the whole exponent range):
//       keel::StrFormat vs snprintf (into a buffer, then a std::string)
//       vs fmt::format; SNPrintF vs snprintf buffer to buffer.
//   IntToText: FastIntToBuffer vs std::to_chars.
//   FloatToText: FloatToBuffer vs std::to_chars shortest.
//   ParseDouble: keel::from_chars vs strtod.
//   Cat4: StrCat of four pieces vs std::string appends.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "fmt/format.h"
#include "keel/strings/charconv.h"
#include "keel/strings/numbers.h"
#include "keel/strings/str_cat.h"
#include "keel/strings/str_format.h"

namespace {

// Both the length of each table and the wrap point in Run, so a vector handed to Run needs at
// least this many elements. As a power of two, it lets the modulo compile to a mask.
constexpr size_t kValues = 1024;

template <typename T, typename Dist>
std::vector<T> Random(uint64_t seed, Dist dist) {
  // A fixed seed repeats the same inputs from run to run, so peers and successive runs see equal
  // work. The engine's sequence is set by the standard, but the output of
  // uniform_real_distribution may differ between standard libraries.
  std::mt19937_64 rng(seed);
  std::vector<T> v(kValues);
  for (T& x : v) x = dist(rng);
  return v;
}

const std::vector<int>& Ints() {
  // Built on first use and never freed. That first use is in the arguments to Run, before its
  // loop, so it is not timed.
  static const auto* v = new std::vector<int>(Random<int>(1, [](std::mt19937_64& r) {
    // The shift by 0 to 30 bits varies the digit count: 2,000,000,000 stays at ten digits when
    // shifted by 0, becomes 1907 by 20 and 1 by 30. It acts on a signed int, so negative values
    // stay negative.
    return static_cast<int>(static_cast<uint32_t>(r())) >> (r() % 31);
  }));
  return *v;
}
const std::vector<double>& Doubles() {
  static const auto* v = new std::vector<double>(Random<double>(
      2, [](std::mt19937_64& r) { return std::uniform_real_distribution<double>(-1e6, 1e6)(r); }));
  return *v;
}
const std::vector<double>& WideDoubles() {
  static const auto* v = new std::vector<double>(Random<double>(4, [](std::mt19937_64& r) {
    // Scales 1.0 to 1.999999 by a power of two from -1000 to 999: draws of 500000 and 1003 give
    // 1.5 * 2^3 = 12. The values are positive, and these exponents avoid both subnormals and
    // infinity.
    return std::ldexp(1.0 + static_cast<double>(r() % 1000000) / 1e6,
                      static_cast<int>(r() % 2000) - 1000);
  }));
  return *v;
}
const std::vector<float>& Floats() {
  static const auto* v = new std::vector<float>(Random<float>(
      3, [](std::mt19937_64& r) { return std::uniform_real_distribution<float>(-1e4f, 1e4f)(r); }));
  return *v;
}
const std::vector<std::string>& DoubleTexts() {
  static const auto* v = [] {
    auto* out = new std::vector<std::string>;
    // Seventeen significant digits are enough to recover any double exactly, so both parsers face
    // long inputs that name one definite value.
    for (double d : Doubles()) out->push_back(fmt::format("{:.17g}", d));
    return out;
  }();
  return *v;
}

// Runs fn over the values in turn, keeping each result alive.
template <typename T, typename Fn>
void Run(benchmark::State& state, const std::vector<T>& values, Fn fn) {
  size_t i = 0;
  for (auto _ : state) {
    // The result is a temporary, so for functions returning std::string its destruction is timed
    // as well. Index 1024 wraps back to element 0.
    benchmark::DoNotOptimize(fn(values[i++ % kValues]));
    // Makes writes to memory such as g_buf count as observed, since the buffer benchmarks return
    // only a length or a pointer.
    benchmark::ClobberMemory();
  }
}

// Arguments pass through C varargs, so a string must come as a char pointer, not a std::string.
template <typename... Args>
std::string SnprintfString(const char* format, Args... args) {
  char buf[128];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // n is the length the full text needs, even when it was cut short, so formats used here must
  // produce at most 127 characters. The %.17g form of a double needs at most 24.
  int n = std::snprintf(buf, sizeof buf, format, args...);
#pragma GCC diagnostic pop
  return std::string(buf, static_cast<size_t>(n));
}

// Shared scratch that each call overwrites. The longest int takes 11 characters plus the
// terminator. The benchmarks are registered single-threaded; running them with Threads() would
// race on it.
char g_buf[64];

void BM_Format_Int_StrFormat(benchmark::State& s) {
  Run(s, Ints(), [](int v) { return keel::StrFormat("%d", v); });
}
void BM_Format_Int_Snprintf(benchmark::State& s) {
  Run(s, Ints(), [](int v) { return SnprintfString("%d", v); });
}
void BM_Format_Int_Fmt(benchmark::State& s) {
  Run(s, Ints(), [](int v) { return fmt::format("{}", v); });
}
void BM_Format_Int_SNPrintF(benchmark::State& s) {
  Run(s, Ints(), [](int v) { return keel::SNPrintF(g_buf, sizeof g_buf, "%d", v); });
}
void BM_Format_Int_SnprintfBuffer(benchmark::State& s) {
  Run(s, Ints(), [](int v) { return std::snprintf(g_buf, sizeof g_buf, "%d", v); });
}

void BM_Format_Double17g_StrFormat(benchmark::State& s) {
  Run(s, Doubles(), [](double v) { return keel::StrFormat("%.17g", v); });
}
void BM_Format_Double17g_Snprintf(benchmark::State& s) {
  Run(s, Doubles(), [](double v) { return SnprintfString("%.17g", v); });
}
void BM_Format_Double17g_Fmt(benchmark::State& s) {
  Run(s, Doubles(), [](double v) { return fmt::format("{:.17g}", v); });
}

void BM_Format_WideRange17g_StrFormat(benchmark::State& s) {
  // %.17g switches to exponent notation below 1e-4 and from 1e17 up, so most of these values take
  // that form, while those from Doubles() are nearly all printed in fixed form.
  Run(s, WideDoubles(), [](double v) { return keel::StrFormat("%.17g", v); });
}
void BM_Format_WideRange17g_Snprintf(benchmark::State& s) {
  Run(s, WideDoubles(), [](double v) { return SnprintfString("%.17g", v); });
}
void BM_Format_WideRange17g_Fmt(benchmark::State& s) {
  Run(s, WideDoubles(), [](double v) { return fmt::format("{:.17g}", v); });
}

void BM_Format_DoubleF_StrFormat(benchmark::State& s) {
  Run(s, Doubles(), [](double v) { return keel::StrFormat("%f", v); });
}
void BM_Format_DoubleF_Snprintf(benchmark::State& s) {
  Run(s, Doubles(), [](double v) { return SnprintfString("%f", v); });
}
void BM_Format_DoubleF_Fmt(benchmark::State& s) {
  Run(s, Doubles(), [](double v) { return fmt::format("{:f}", v); });
}

const std::string kName = "request";
void BM_Format_Mix4_StrFormat(benchmark::State& s) {
  Run(s, Doubles(), [](double v) {
    // Doubles() stays within a million either way, so the cast fits an int; WideDoubles() would
    // overflow it. It truncates toward zero: -1234.5678 becomes -1234.
    int n = static_cast<int>(v);
    return keel::StrFormat("%s #%d took %.3f ms (%x)", kName, n, v, n);
  });
}
void BM_Format_Mix4_Snprintf(benchmark::State& s) {
  Run(s, Doubles(), [](double v) {
    int n = static_cast<int>(v);
    return SnprintfString("%s #%d took %.3f ms (%x)", kName.c_str(), n, v, n);
  });
}
void BM_Format_Mix4_Fmt(benchmark::State& s) {
  Run(s, Doubles(), [](double v) {
    int n = static_cast<int>(v);
    // fmt prints a negative int in hex with a sign, -1234 as -4d2. The unsigned cast gives
    // fffffb2e, the same text as %x in the peers.
    return fmt::format("{} #{} took {:.3f} ms ({:x})", kName, n, v, static_cast<unsigned>(n));
  });
}

void BM_IntToText_FastIntToBuffer(benchmark::State& s) {
  Run(s, Ints(), [](int v) { return keel::numbers_internal::FastIntToBuffer(v, g_buf); });
}
void BM_IntToText_ToChars(benchmark::State& s) {
  // to_chars writes no terminator; ptr is one past the last character. The buffer fits any int, so
  // the error code is not examined.
  Run(s, Ints(), [](int v) { return std::to_chars(g_buf, g_buf + sizeof g_buf, v).ptr; });
}

void BM_FloatToText_FloatToBuffer(benchmark::State& s) {
  Run(s, Floats(), [](float v) { return keel::numbers_internal::FloatToBuffer(v, g_buf); });
}
void BM_FloatToText_ToChars(benchmark::State& s) {
  // With no format or precision given, to_chars writes the shortest text that reads back as the
  // same float, such as 0.1 for 0.1f.
  Run(s, Floats(), [](float v) { return std::to_chars(g_buf, g_buf + sizeof g_buf, v).ptr; });
}

void BM_ParseDouble_FromChars(benchmark::State& s) {
  Run(s, DoubleTexts(), [](const std::string& t) {
    double d;
    // The end is passed explicitly, where strtod relies on the terminator. d is set by this call,
    // which relies on the table holding only well-formed numbers.
    keel::from_chars(t.data(), t.data() + t.size(), d);
    return d;
  });
}
void BM_ParseDouble_Strtod(benchmark::State& s) {
  Run(s, DoubleTexts(), [](const std::string& t) { return std::strtod(t.c_str(), nullptr); });
}

// With v = 42 the pieces join to /var/lib/records/session42.batch, 32 characters, too long for the
// usual inline storage of std::string.
const std::string kDir = "/var/lib/records/", kStem = "session", kExt = ".batch";
void BM_Cat4_StrCat(benchmark::State& s) {
  Run(s, Ints(), [](int v) { return keel::StrCat(kDir, kStem, v, kExt); });
}
void BM_Cat4_StringAppend(benchmark::State& s) {
  Run(s, Ints(), [](int v) {
    // Starts from a copy of kDir and grows piece by piece, so the string may reallocate along the
    // way.
    std::string out = kDir;
    out += kStem;
    out += std::to_string(v);
    out += kExt;
    return out;
  });
}

// Registration order is also run and report order, which keeps peers on adjacent lines. A
// benchmark function runs only if it is listed here.
BENCHMARK(BM_Format_Int_StrFormat);
BENCHMARK(BM_Format_Int_Snprintf);
BENCHMARK(BM_Format_Int_Fmt);
BENCHMARK(BM_Format_Int_SNPrintF);
BENCHMARK(BM_Format_Int_SnprintfBuffer);
BENCHMARK(BM_Format_Double17g_StrFormat);
BENCHMARK(BM_Format_Double17g_Snprintf);
BENCHMARK(BM_Format_Double17g_Fmt);
BENCHMARK(BM_Format_WideRange17g_StrFormat);
BENCHMARK(BM_Format_WideRange17g_Snprintf);
BENCHMARK(BM_Format_WideRange17g_Fmt);
BENCHMARK(BM_Format_DoubleF_StrFormat);
BENCHMARK(BM_Format_DoubleF_Snprintf);
BENCHMARK(BM_Format_DoubleF_Fmt);
BENCHMARK(BM_Format_Mix4_StrFormat);
BENCHMARK(BM_Format_Mix4_Snprintf);
BENCHMARK(BM_Format_Mix4_Fmt);
BENCHMARK(BM_IntToText_FastIntToBuffer);
BENCHMARK(BM_IntToText_ToChars);
BENCHMARK(BM_FloatToText_FloatToBuffer);
BENCHMARK(BM_FloatToText_ToChars);
BENCHMARK(BM_ParseDouble_FromChars);
BENCHMARK(BM_ParseDouble_Strtod);
BENCHMARK(BM_Cat4_StrCat);
BENCHMARK(BM_Cat4_StringAppend);

}  // namespace

BENCHMARK_MAIN();

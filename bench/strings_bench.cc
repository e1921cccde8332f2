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

constexpr int kValues = 1024;

std::vector<int> Ints() {
  std::mt19937 rng(1);
  std::vector<int> v(kValues);
  for (int& x : v) x = static_cast<int>(rng()) >> (rng() % 31);
  return v;
}

std::vector<double> Doubles() {
  std::mt19937_64 rng(2);
  std::uniform_real_distribution<double> dist(-1e6, 1e6);
  std::vector<double> v(kValues);
  for (double& x : v) x = dist(rng);
  return v;
}

std::string SnprintfString(const char* format, auto... args) {
  char buf[128];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = std::snprintf(buf, sizeof buf, format, args...);
#pragma GCC diagnostic pop
  return std::string(buf, static_cast<size_t>(n));
}

// --- one int ---
void BM_Format_Int_StrFormat(benchmark::State& state) {
  auto v = Ints();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(keel::StrFormat("%d", v[i++ % kValues]));
}
void BM_Format_Int_Snprintf(benchmark::State& state) {
  auto v = Ints();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(SnprintfString("%d", v[i++ % kValues]));
}
void BM_Format_Int_Fmt(benchmark::State& state) {
  auto v = Ints();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(fmt::format("{}", v[i++ % kValues]));
}
void BM_Format_Int_SNPrintF(benchmark::State& state) {
  auto v = Ints();
  size_t i = 0;
  char buf[32];
  for (auto _ : state) {
    benchmark::DoNotOptimize(keel::SNPrintF(buf, sizeof buf, "%d", v[i++ % kValues]));
    benchmark::ClobberMemory();
  }
}
void BM_Format_Int_SnprintfBuffer(benchmark::State& state) {
  auto v = Ints();
  size_t i = 0;
  char buf[32];
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::snprintf(buf, sizeof buf, "%d", v[i++ % kValues]));
    benchmark::ClobberMemory();
  }
}

// --- a double, %.17g ---
void BM_Format_Double17g_StrFormat(benchmark::State& state) {
  auto v = Doubles();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(keel::StrFormat("%.17g", v[i++ % kValues]));
}
void BM_Format_Double17g_Snprintf(benchmark::State& state) {
  auto v = Doubles();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(SnprintfString("%.17g", v[i++ % kValues]));
}
void BM_Format_Double17g_Fmt(benchmark::State& state) {
  auto v = Doubles();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(fmt::format("{:.17g}", v[i++ % kValues]));
}

// --- %.17g over the whole exponent range (the exact big-number path) ---
std::vector<double> WideDoubles() {
  std::mt19937_64 rng(4);
  std::vector<double> v(kValues);
  for (double& x : v) x = std::ldexp(1.0 + static_cast<double>(rng() % 1000000) / 1e6, static_cast<int>(rng() % 2000) - 1000);
  return v;
}
void BM_Format_WideRange17g_StrFormat(benchmark::State& state) {
  auto v = WideDoubles();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(keel::StrFormat("%.17g", v[i++ % kValues]));
}
void BM_Format_WideRange17g_Snprintf(benchmark::State& state) {
  auto v = WideDoubles();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(SnprintfString("%.17g", v[i++ % kValues]));
}
void BM_Format_WideRange17g_Fmt(benchmark::State& state) {
  auto v = WideDoubles();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(fmt::format("{:.17g}", v[i++ % kValues]));
}

// --- a double, %f ---
void BM_Format_DoubleF_StrFormat(benchmark::State& state) {
  auto v = Doubles();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(keel::StrFormat("%f", v[i++ % kValues]));
}
void BM_Format_DoubleF_Snprintf(benchmark::State& state) {
  auto v = Doubles();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(SnprintfString("%f", v[i++ % kValues]));
}
void BM_Format_DoubleF_Fmt(benchmark::State& state) {
  auto v = Doubles();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(fmt::format("{:f}", v[i++ % kValues]));
}

// --- four arguments ---
void BM_Format_Mix4_StrFormat(benchmark::State& state) {
  auto ints = Ints();
  auto doubles = Doubles();
  const std::string name = "request";
  size_t i = 0;
  for (auto _ : state) {
    size_t k = i++ % kValues;
    benchmark::DoNotOptimize(keel::StrFormat("%s #%d took %.3f ms (%x)", name, ints[k], doubles[k], ints[k]));
  }
}
void BM_Format_Mix4_Snprintf(benchmark::State& state) {
  auto ints = Ints();
  auto doubles = Doubles();
  const std::string name = "request";
  size_t i = 0;
  for (auto _ : state) {
    size_t k = i++ % kValues;
    benchmark::DoNotOptimize(
        SnprintfString("%s #%d took %.3f ms (%x)", name.c_str(), ints[k], doubles[k], ints[k]));
  }
}
void BM_Format_Mix4_Fmt(benchmark::State& state) {
  auto ints = Ints();
  auto doubles = Doubles();
  const std::string name = "request";
  size_t i = 0;
  for (auto _ : state) {
    size_t k = i++ % kValues;
    benchmark::DoNotOptimize(fmt::format("{} #{} took {:.3f} ms ({:x})", name, ints[k], doubles[k],
                                         static_cast<unsigned>(ints[k])));
  }
}

// --- integers to text ---
void BM_IntToText_FastIntToBuffer(benchmark::State& state) {
  auto v = Ints();
  char buf[32];
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(keel::numbers_internal::FastIntToBuffer(v[i++ % kValues], buf));
    benchmark::ClobberMemory();
  }
}
void BM_IntToText_ToChars(benchmark::State& state) {
  auto v = Ints();
  char buf[32];
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::to_chars(buf, buf + sizeof buf, v[i++ % kValues]).ptr);
    benchmark::ClobberMemory();
  }
}

// --- floats to shortest text ---
std::vector<float> Floats() {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(-1e4f, 1e4f);
  std::vector<float> v(kValues);
  for (float& x : v) x = dist(rng);
  return v;
}
void BM_FloatToText_FloatToBuffer(benchmark::State& state) {
  auto v = Floats();
  char buf[32];
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(keel::numbers_internal::FloatToBuffer(v[i++ % kValues], buf));
    benchmark::ClobberMemory();
  }
}
void BM_FloatToText_ToChars(benchmark::State& state) {
  auto v = Floats();
  char buf[32];
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::to_chars(buf, buf + sizeof buf, v[i++ % kValues]).ptr);
    benchmark::ClobberMemory();
  }
}

// --- parsing doubles ---
std::vector<std::string> DoubleTexts() {
  std::vector<std::string> out;
  for (double d : Doubles()) out.push_back(fmt::format("{:.17g}", d));
  return out;
}
void BM_ParseDouble_FromChars(benchmark::State& state) {
  auto texts = DoubleTexts();
  size_t i = 0;
  for (auto _ : state) {
    const std::string& t = texts[i++ % kValues];
    double d;
    keel::from_chars(t.data(), t.data() + t.size(), d);
    benchmark::DoNotOptimize(d);
  }
}
void BM_ParseDouble_Strtod(benchmark::State& state) {
  auto texts = DoubleTexts();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::strtod(texts[i++ % kValues].c_str(), nullptr));
  }
}

// --- four pieces ---
void BM_Cat4_StrCat(benchmark::State& state) {
  const std::string a = "/var/lib/records/", b = "session", d = ".batch";
  auto ints = Ints();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(keel::StrCat(a, b, ints[i++ % kValues], d));
}
void BM_Cat4_StringAppend(benchmark::State& state) {
  const std::string a = "/var/lib/records/", b = "session", d = ".batch";
  auto ints = Ints();
  size_t i = 0;
  for (auto _ : state) {
    std::string s = a;
    s += b;
    s += std::to_string(ints[i++ % kValues]);
    s += d;
    benchmark::DoNotOptimize(s);
  }
}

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

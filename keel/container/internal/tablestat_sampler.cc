#include "keel/container/internal/tablestat_sampler.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace keel::container_internal {
namespace {

// Lines of the refusal messages as operators know them from the field.
constexpr int kBadSampleRateLine = 266;
constexpr int kBadMaxSamplesLine = 283;

// An ERROR raw-log line: one write to stderr, no allocation, no locks.
// TODO(hash): route through the raw logger once keel/log provides it.
__attribute__((format(printf, 2, 3))) void RawLogError(int line,
                                                        const char* format,
                                                        ...) {
  int saved_errno = errno;
  char buf[256];
  const char* base = std::strrchr(__FILE__, '/');
  base = base ? base + 1 : __FILE__;
  int n = std::snprintf(buf, sizeof(buf), "[%s : %d] RAW: ", base, line);
  if (n < 0) n = 0;
  if (static_cast<size_t>(n) < sizeof(buf)) {
    va_list ap;
    va_start(ap, format);
    int m = std::vsnprintf(buf + n, sizeof(buf) - static_cast<size_t>(n),
                           format, ap);
    va_end(ap);
    if (m > 0) n += m;
  }
  if (static_cast<size_t>(n) > sizeof(buf) - 2) n = sizeof(buf) - 2;
  buf[n++] = '\n';
  ssize_t ignored = ::write(2, buf, static_cast<size_t>(n));
  (void)ignored;
  errno = saved_errno;
}

std::atomic<bool> g_sample_enabled{kTablestatSampleEnabledDefault};
std::atomic<int64_t> g_sample_parameter{kTablestatSampleParameterDefault};

}  // namespace

TablestatSampler::TablestatSampler() {
  std::lock_guard<std::mutex> lock(graveyard_.init_mu);
  graveyard_.dead = &graveyard_;
}

TablestatSampler& TablestatSampler::Global() {
  // Never destroyed: tables may outlive static destructors.
  static TablestatSampler* sampler = new TablestatSampler();
  return *sampler;
}

void SetTablestatSampleEnabled(bool enabled) {
  g_sample_enabled.store(enabled, std::memory_order_release);
}

void SetTablestatSampleParameter(int64_t rate) {
  if (rate < 1) {
    RawLogError(kBadSampleRateLine, "Invalid tablestat sample rate: %lld",
                static_cast<long long>(rate));
    return;
  }
  g_sample_parameter.store(rate, std::memory_order_release);
}

void SetTablestatMaxSamples(int64_t max) {
  if (max == 0) {
    RawLogError(kBadMaxSamplesLine, "Invalid tablestat max samples: 0");
    return;
  }
  TablestatSampler::Global().SetMaxSamples(static_cast<size_t>(max));
}

bool TablestatSampleEnabled() {
  return g_sample_enabled.load(std::memory_order_acquire);
}

int64_t TablestatSampleParameter() {
  return g_sample_parameter.load(std::memory_order_acquire);
}

}  // namespace keel::container_internal

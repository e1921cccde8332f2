/*
 * Captures the calling thread's return addresses and turns them into names and printable lines on
 * demand. Capture stores raw addresses and drops earlier names; the accessors and FrameText go
 * through Symbolize, which does the lookups once per capture.
 */
#include "yarl/base/port/stack_trace.h"

#include <cinttypes>
#include <cstdio>
#include <mutex>

#include "platform/stack_capture.h"
#include "platform/symbolize.h"

namespace yarl::port {
namespace {

std::once_flag capture_ready;

}  // namespace

__attribute__((noinline)) void StackTrace::Capture() {
  std::call_once(capture_ready, [] { platform::InitializeStackCapture(); });
  void* frames[kMaxFrames];
  const int count = platform::CaptureStackBackTrace(0, kMaxFrames, frames);
  addresses_.clear();
  for (int i = 0; i < count; ++i) addresses_.push_back(reinterpret_cast<uintptr_t>(frames[i]));
  // Names of the previous capture must go along with the flag, as they are matched to addresses by
  // index.
  symbolized_ = false;
  symbol_names_.clear();
  displacements_.clear();
  module_names_.clear();
  // Keeps this frame from becoming a tail call, so that it stays on the
  // captured stack as its first entry.
  asm volatile("" ::: "memory");
}

void StackTrace::Symbolize() {
  if (symbolized_) return;
  // Set before the lookups, so addresses without a symbol are not tried again until the next
  // Capture.
  symbolized_ = true;
  const std::size_t count = addresses_.size();
  // The three lists get one entry per address up front, so a failed lookup keeps its empty name
  // and offset 0 without shifting later entries.
  symbol_names_.assign(count, std::string());
  displacements_.assign(count, 0);
  module_names_.assign(count, std::string());
  char name[kMaxSymbolLength + 1];
  for (std::size_t i = 0; i < count; ++i) {
    uintptr_t displacement = 0;
    if (platform::SymbolFromAddress(reinterpret_cast<const void*>(addresses_[i]), name,
                                    kMaxSymbolLength, &displacement)) {
      symbol_names_[i] = name;
      displacements_[i] = displacement;
    }
  }
}

// Not const because it may fill the lists. The returned reference shows an emptied list after the
// next Capture.
const std::vector<std::string>& StackTrace::symbol_names() {
  Symbolize();
  return symbol_names_;
}

const std::vector<uint64_t>& StackTrace::displacements() {
  Symbolize();
  return displacements_;
}

const std::vector<std::string>& StackTrace::module_names() {
  Symbolize();
  return module_names_;
}

std::string StackTrace::FrameText() {
  Symbolize();
  std::string text;
  // Starts at 1 to leave out Capture's own frame, hence i - 1 in the number. Address 0x401a2c in
  // Run at offset 28 prints as "#00 pc 0000000000401a2c  (Run+28)", with two spaces around the
  // empty module name.
  for (std::size_t i = 1; i < addresses_.size(); ++i) {
    char prefix[64];
    std::snprintf(prefix, sizeof(prefix), "#%02zu pc %016" PRIxPTR " ", i - 1, addresses_[i]);
    text += prefix;
    text += module_names_[i];
    text += ' ';
    if (!symbol_names_[i].empty()) {
      text += '(';
      text += symbol_names_[i];
      text += '+';
      text += std::to_string(displacements_[i]);
      text += ')';
    }
    text += '\n';
  }
  return text;
}

}  // namespace yarl::port

// The portable half of debugger output: the test hook.
#include <atomic>

#include "platform/debugger_output.h"
#include "platform/debugger_output_internal.h"

namespace platform {
namespace {
constinit std::atomic<DebuggerOutputHook> g_hook{nullptr};
}  // namespace

void OutputDebugString(const char* text) {
  if (text == nullptr) return;
  internal::SystemOutputDebugString(text);
  DebuggerOutputHook hook = g_hook.load(std::memory_order_acquire);
  if (hook != nullptr) hook(text);
}

DebuggerOutputHook SetDebuggerOutputHookForTesting(DebuggerOutputHook hook) {
  return g_hook.exchange(hook, std::memory_order_acq_rel);
}

}  // namespace platform

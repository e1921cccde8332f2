#include "platform/debugger_output.h"

#include <atomic>

namespace platform {
namespace {
std::atomic<DebuggerOutputHook> g_hook{nullptr};
}  // namespace

void OutputDebugString(const char* text) {
  DebuggerOutputHook hook = g_hook.load(std::memory_order_acquire);
  if (hook != nullptr && text != nullptr) hook(text);
}

DebuggerOutputHook SetDebuggerOutputHookForTesting(DebuggerOutputHook hook) {
  return g_hook.exchange(hook, std::memory_order_acq_rel);
}

}  // namespace platform

#include "platform/win_api.h"

#include <atomic>

#include "platform/debugger_output.h"

namespace platform {
namespace {
std::atomic<DebuggerOutputHook> g_hook{nullptr};
}  // namespace

void OutputDebugString(const char* text) {
  if (text == nullptr) return;
  ::OutputDebugStringA(text);
  DebuggerOutputHook hook = g_hook.load(std::memory_order_acquire);
  if (hook != nullptr) hook(text);
}

DebuggerOutputHook SetDebuggerOutputHookForTesting(DebuggerOutputHook hook) {
  return g_hook.exchange(hook, std::memory_order_acq_rel);
}

}  // namespace platform

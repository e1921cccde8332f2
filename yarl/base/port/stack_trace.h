// yarl::port::StackTrace: the return addresses of one thread's stack, with
// the names of the functions they fall in, for the stack dumps of the
// networking base's log facility. At most 62 frames; symbol names are cut to
// 2000 characters and looked up only when first asked for.
//
// Thread-safety: capturing reads only the calling thread's stack; one
// StackTrace object is used by one thread at a time. Symbol lookups may run
// on any thread (the log facility serialises its own under its mutex).
#ifndef YARL_BASE_PORT_STACK_TRACE_H_
#define YARL_BASE_PORT_STACK_TRACE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace yarl::port {

class StackTrace {
 public:
  static constexpr int kMaxFrames = 62;
  static constexpr std::size_t kMaxSymbolLength = 2000;

  // An empty trace.
  StackTrace() = default;

  // Replaces the trace with the calling thread's stack. The first address
  // lies in Capture itself, the next in its caller, and so on. A capture
  // that fails leaves the trace empty.
  void Capture();

  const std::vector<uintptr_t>& addresses() const { return addresses_; }

  // One entry per address, looked up on the first call of any of the three:
  // the demangled symbol name (empty when no symbol covers the address), the
  // address's offset from the symbol's start (0 when unknown) and the
  // module name (always empty here).
  const std::vector<std::string>& symbol_names();
  const std::vector<uint64_t>& displacements();
  const std::vector<std::string>& module_names();

  // The frame lines of every address but the first (Capture's own), each
  // "#NN pc <16 hex digits> <module> (<symbol>+<displacement>)\n", with the
  // part in parentheses only when a symbol was found. NN counts the printed
  // lines from 00.
  std::string FrameText();

 private:
  void Symbolize();

  std::vector<uintptr_t> addresses_;
  bool symbolized_ = false;
  std::vector<std::string> symbol_names_;
  std::vector<uint64_t> displacements_;
  std::vector<std::string> module_names_;
};

}  // namespace yarl::port

#endif  // YARL_BASE_PORT_STACK_TRACE_H_

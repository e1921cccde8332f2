#include "platform/crash/crash_signals.h"

#include <unistd.h>

#include <cstdlib>

#include "gtest/gtest.h"
#include "testing/fresh_process.h"

namespace platform::crash {
namespace {

// Each crash reaches the handler with its kind; the child reports through
// its exit code.
int g_expected_kind;
void ExitWithKind(const CrashReport& report) {
  const bool registers = report.kind == CrashKind::kAbort
                             ? report.registers == nullptr
                             : report.registers != nullptr && report.registers->rip != 0;
  _exit(report.kind == static_cast<CrashKind>(g_expected_kind) && registers ? 40 : 41);
}

TEST(CrashSignals, EveryCrashKindReachesTheHandler) {
  struct Case {
    const char* name;
    CrashKind kind;
    void (*crash)();
  } cases[] = {
      // The faults are made in assembly, so that a sanitizer's checks do not
      // catch them first.
      {"null write", CrashKind::kAccessViolation,
       [] {
         asm volatile("movl $1, 0" ::: "memory");
       }},
      {"trap", CrashKind::kIllegalInstruction, [] { __builtin_trap(); }},
      {"divide", CrashKind::kIntegerDivideByZero,
       [] {
         asm volatile("xorl %%ecx, %%ecx; movl $7, %%eax; cltd; idivl %%ecx" ::
                          : "eax", "ecx", "edx");
       }},
      {"breakpoint", CrashKind::kBreakpoint, [] { asm volatile("int3"); }},
      {"abort", CrashKind::kAbort, [] { abort(); }},
  };
  for (const Case& c : cases) {
    const auto result = mv_testing::RunInChildProcess([&c] {
      g_expected_kind = static_cast<int>(c.kind);
      if (!InstallCrashHandler(ExitWithKind)) return 2;
      c.crash();
      return 3;
    });
    EXPECT_TRUE(result.exited) << c.name;
    EXPECT_EQ(result.exit_code, 40) << c.name;
  }
}

}  // namespace
}  // namespace platform::crash

#include "crashkit/client/capture_context.h"

#include <cstring>

#include <gtest/gtest.h>

namespace crashkit {
namespace {

TEST(CaptureContextTest, RecordsTheCallersRegisters) {
  CONTEXT context;
  std::memset(&context, 0xAB, sizeof(context));
  // Written by the assembly through a register: memory operands may be
  // addressed from %rsp, which the block moves.
  struct Seen {
    uint64_t rsp_at_call, return_address, r12, r15;
  } seen{};
  // Known values in callee-saved registers, a call from a known place and
  // the stack pointer at the call. The red zone is stepped over first.
  __asm__ volatile(
      "subq $128, %%rsp\n"
      "movq $0x1212121212121212, %%r12\n"
      "movq $0x1515151515151515, %%r15\n"
      "movq %%r12, 16(%[seen])\n"
      "movq %%r15, 24(%[seen])\n"
      "movq %%rsp, 0(%[seen])\n"
      "movq %[ctx], %%rdi\n"
      "call CaptureCurrentContext\n"
      "1:\n"
      "leaq 1b(%%rip), %%rax\n"
      "movq %%rax, 8(%[seen])\n"
      "addq $128, %%rsp\n"
      :
      : [ctx] "r"(&context), [seen] "r"(&seen)
      : "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "r12", "r15", "memory", "cc");
  const uint64_t rsp_at_call = seen.rsp_at_call, return_address = seen.return_address;
  const uint64_t r12 = seen.r12, r15 = seen.r15;
  EXPECT_EQ(context.ContextFlags, kCaptureContextFlags);
  EXPECT_EQ(context.R12, r12);
  EXPECT_EQ(context.R15, r15);
  EXPECT_EQ(context.Rdi, reinterpret_cast<uint64_t>(&context));
  EXPECT_EQ(context.Rsp, rsp_at_call);  // as it is after the return
  EXPECT_EQ(context.Rip, return_address);
  EXPECT_NE(context.SegCs, 0);
  EXPECT_NE(context.SegSs, 0);
  EXPECT_EQ(context.EFlags & 0x2, 0x2u);  // the always-set bit
  EXPECT_EQ(context.FltSave.MxCsr, context.MxCsr);
  EXPECT_NE(context.FltSave.ControlWord, 0);
  for (uint64_t home : {context.P1Home, context.P6Home, context.Dr0, context.Dr7})
    EXPECT_EQ(home, 0u);
  EXPECT_EQ(context.VectorControl, 0u);
  EXPECT_EQ(context.LastExceptionFromRip, 0u);
  for (const M128A& v : context.VectorRegister) {
    EXPECT_EQ(v.Low, 0u);
    EXPECT_EQ(v.High, 0);
  }
}

}  // namespace
}  // namespace crashkit

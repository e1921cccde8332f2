// The x86-64 CPU context record that dumps carry (the layout of the
// platform the crash handler was shaped after, 1,232 bytes, 16-byte
// aligned), and the routine that captures the calling thread's context into
// one for dumps taken without a crash.
#ifndef CRASHKIT_CLIENT_CAPTURE_CONTEXT_H_
#define CRASHKIT_CLIENT_CAPTURE_CONTEXT_H_

#include <cstddef>
#include <cstdint>

namespace crashkit {

struct alignas(16) M128A {
  uint64_t Low;
  int64_t High;
};

// The FXSAVE image.
struct alignas(16) XMM_SAVE_AREA32 {
  uint16_t ControlWord;
  uint16_t StatusWord;
  uint8_t TagWord;
  uint8_t Reserved1;
  uint16_t ErrorOpcode;
  uint32_t ErrorOffset;
  uint16_t ErrorSelector;
  uint16_t Reserved2;
  uint32_t DataOffset;
  uint16_t DataSelector;
  uint16_t Reserved3;
  uint32_t MxCsr;
  uint32_t MxCsr_Mask;
  M128A FloatRegisters[8];
  M128A XmmRegisters[16];
  uint8_t Reserved4[96];
};
static_assert(sizeof(XMM_SAVE_AREA32) == 512, "the FXSAVE image is 512 bytes");

struct alignas(16) CONTEXT {
  uint64_t P1Home, P2Home, P3Home, P4Home, P5Home, P6Home;
  uint32_t ContextFlags;
  uint32_t MxCsr;
  uint16_t SegCs, SegDs, SegEs, SegFs, SegGs, SegSs;
  uint32_t EFlags;
  uint64_t Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
  uint64_t Rax, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi;
  uint64_t R8, R9, R10, R11, R12, R13, R14, R15;
  uint64_t Rip;
  XMM_SAVE_AREA32 FltSave;
  M128A VectorRegister[26];
  uint64_t VectorControl;
  uint64_t DebugControl;
  uint64_t LastBranchToRip;
  uint64_t LastBranchFromRip;
  uint64_t LastExceptionToRip;
  uint64_t LastExceptionFromRip;
};
static_assert(sizeof(CONTEXT) == 1232, "the context record is 1,232 bytes");
static_assert(offsetof(CONTEXT, ContextFlags) == 0x30);
static_assert(offsetof(CONTEXT, EFlags) == 0x44);
static_assert(offsetof(CONTEXT, Rax) == 0x78);
static_assert(offsetof(CONTEXT, Rip) == 0xF8);
static_assert(offsetof(CONTEXT, FltSave) == 0x100);
static_assert(offsetof(CONTEXT, VectorRegister) == 0x300);

// CONTEXT_AMD64 with CONTROL, INTEGER, SEGMENTS and FLOATING_POINT.
inline constexpr uint32_t kCaptureContextFlags = 0x10000F;

}  // namespace crashkit

// Fills *context with the caller's registers as they are at the call: every
// general register (the argument register thus holds context itself), Rsp
// as it will be after the return, Rip = the return address, the flags, the
// segment registers, MXCSR and the FXSAVE image; the debug registers, the
// home slots and everything after FltSave are 0. Changes nothing but the
// record. x86-64 only.
extern "C" void CaptureCurrentContext(crashkit::CONTEXT* context);

#endif  // CRASHKIT_CLIENT_CAPTURE_CONTEXT_H_

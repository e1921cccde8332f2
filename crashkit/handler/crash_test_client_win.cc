// A host of sentrel.dll that crashes on request, for the handler's tests
// under Wine.
//
//   crash_test_client.exe MODE PRODUCT
//
// It registers with a new handler program as PRODUCT, sets the annotation
// "test_key"="test value", a GPU description, a stack-trace text and one
// memory range holding "RANGE-BYTES", prints "ready" and then:
//   write-av        writes through a null pointer in CrashByNullWrite
//   stack-overflow  recurses in Recurse until the stack is gone
//   divide-by-zero  divides an integer by zero in DivideByZero
//   raise           raises the exception 0xE0C0FFEE with the parameters
//                   0x11, 0x22 and 0x33 in RaiseOwnException
//   dump            asks for a dump without crash and exits with 0
// Each exception is printed as the system raised it, before the library's
// hooks see it: "raised CODE FLAGS COUNT PARAMETER...", and on the next
// line its context: "context FLAGS RIP RSP SS".
// Exit codes: 3 registration failed, 4 the crash did not happen.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "include/sentrel/sentrel.h"

namespace {

char g_range[] = "RANGE-BYTES";

extern "C" __attribute__((noipa)) void CrashByNullWrite(volatile int* target) {
  *target = 42;
  __asm__ volatile("" ::: "memory");
}

// Each frame keeps a buffer the compiler cannot drop, so the stack runs out.
extern "C" __attribute__((noipa)) int Recurse(int depth) {
  volatile char buffer[512];
  buffer[0] = static_cast<char>(depth);
  if (depth < 0) return 0;
  return Recurse(depth + 1) + buffer[0];
}

extern "C" __attribute__((noipa)) int DivideByZero(int divisor) { return 1000 / divisor; }

extern "C" __attribute__((noipa)) void RaiseOwnException() {
  const ULONG_PTR parameters[] = {0x11, 0x22, 0x33};
  RaiseException(0xE0C0FFEE, 0, 3, parameters);
}

// The exception as the system raised it, written before any other handler
// sees it ("raised CODE FLAGS COUNT PARAMETER..."), once.
LONG WINAPI PrintRaised(EXCEPTION_POINTERS* pointers) {
  static LONG printed = 0;
  const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
  // Not the runtime's own notices (thread names, debugger output).
  if ((record->ExceptionCode & 0xC0000000) != 0xC0000000 || InterlockedExchange(&printed, 1) != 0)
    return EXCEPTION_CONTINUE_SEARCH;
  // Not on the stack, of which a stack overflow leaves little.
  static char line[512];
  int length = snprintf(line, sizeof(line), "raised 0x%lX 0x%lX %lu",
                        static_cast<unsigned long>(record->ExceptionCode),
                        static_cast<unsigned long>(record->ExceptionFlags),
                        static_cast<unsigned long>(record->NumberParameters));
  for (DWORD i = 0; i < record->NumberParameters && i < EXCEPTION_MAXIMUM_PARAMETERS; ++i) {
    length += snprintf(line + length, sizeof(line) - length, " 0x%llX",
                       static_cast<unsigned long long>(record->ExceptionInformation[i]));
  }
  const CONTEXT* context = pointers->ContextRecord;
  length += snprintf(line + length, sizeof(line) - length, "\ncontext 0x%lX 0x%llX 0x%llX 0x%X\n",
                     static_cast<unsigned long>(context->ContextFlags),
                     static_cast<unsigned long long>(context->Rip),
                     static_cast<unsigned long long>(context->Rsp),
                     static_cast<unsigned>(context->SegSs));
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(length), &written, nullptr);
  return EXCEPTION_CONTINUE_SEARCH;
}

std::u16string Wide(const char* text) {
  std::u16string out;
  for (const char* c = text; *c != '\0'; ++c) out.push_back(static_cast<char16_t>(*c));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const std::u16string product = Wide(argv[2]);
  // No error dialog for the crashes meant here.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  if (!register_crash_handler(product.c_str(), u"1.0", nullptr, nullptr, 0, nullptr, 0)) return 3;
  update_annotation("test_key", "test value");
  set_gpu_description("test adapter");
  update_stack_traces("frame0 frame1");
  add_memory_range(g_range, sizeof(g_range) - 1);
  // First in line, before the library's own.
  AddVectoredExceptionHandler(1, PrintRaised);
  printf("ready\n");
  fflush(stdout);

  if (mode == "dump") {
    send_simulated_crash_report();
    return 0;
  }
  if (mode == "write-av") CrashByNullWrite(nullptr);
  if (mode == "stack-overflow") return Recurse(0);
  if (mode == "divide-by-zero") return DivideByZero(0);
  if (mode == "raise") RaiseOwnException();
  return 4;
}

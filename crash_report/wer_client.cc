// The crashed process of the error-reporting tests: registers with a
// handler program, registers this library as its error-reporting module,
// tells its parent it is ready (and which spare event nobody listens on),
// and waits to be ended.
#include <dlfcn.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>

#include "include/sentrel/sentrel.h"

int main() {
  if (!register_crash_handler_with_version("WerTest", "1")) return 2;
  Dl_info info;
  if (dladdr(reinterpret_cast<const void*>(&register_wer_module), &info) == 0) return 3;
  if (!register_wer_module(info.dli_fname)) return 4;
  const int spare = eventfd(0, EFD_CLOEXEC);
  printf("ready spare=%d\n", spare);
  fflush(stdout);
  for (;;) pause();
}

// Links two schema files that register the same (extendee, number): the
// process must end while it loads, before main runs.

#include <cstdio>

int main() {
  std::puts("main reached");
  return 0;
}

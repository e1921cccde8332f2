/* Includes both public headers from C, links both libraries and calls an
 * export of each. libdravolk.so has no exports yet; the first one it gets is
 * called here. */
#include <dravolk/dravolk.h>
#include <sentrel/sentrel.h>
#include <stdio.h>

int main(void) {
  /* Before any registration the pipe name is empty. */
  char name[64] = "not written";
  get_ipc_pipe_name(name, sizeof(name));
  if (name[0] != '\0') {
    fprintf(stderr, "get_ipc_pipe_name before registration gave \"%s\"\n", name);
    return 1;
  }
  return 0;
}

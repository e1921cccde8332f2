/* Includes both public headers from C and links both libraries. */
#include <dravolk/dravolk.h>
#include <sentrel/sentrel.h>

int main(void) { return 0; }

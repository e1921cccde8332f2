// A flag defined here and declared with another type in registry_test.cc.
#include "keel/flags/flag.h"

KEEL_FLAG(bool, test_mismatched, false, "declared elsewhere as an int");

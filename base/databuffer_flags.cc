/*
 * Defines a legacy int64 flag, reported under another file's name, and keeps a retired bool flag's
 * name known.
 */
#include "base/databuffer_flags.h"

#include "keel/flags/flag.h"

VANDREL_DEFINE_V1_FLAG(int64, int64_t, databuffer_copy_threshold_percent, 75,
                       "Copy rather than share DataBufferBlocks that are using (sharing) less than "
                       "this percent of capacity.",
                       "iobuffer/databuffer.cc");
KEEL_RETIRED_FLAG(bool, databuffer_expensive_check, false, "no longer used");

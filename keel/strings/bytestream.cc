/*
 * Hands the writer's scratch buffer back as the append buffer, after checking that it can hold the
 * demanded minimum.
 */
#include "keel/strings/bytestream.h"

#include "keel/base/raw_logging.h"

namespace strings {

char* ByteSink::GetAppendBuffer(size_t min_capacity, size_t /*desired_capacity_hint*/,
                                char* scratch, size_t scratch_capacity, size_t* result_capacity) {
  RAW_CHECK(min_capacity >= 1, "");
  RAW_CHECK(scratch_capacity >= min_capacity, "");
  *result_capacity = scratch_capacity;
  return scratch;
}

}  // namespace strings

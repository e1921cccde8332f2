// Symbolization: the name of the function that contains an address.
// Thread-safe.
#ifndef KEEL_DEBUGGING_SYMBOLIZE_H_
#define KEEL_DEBUGGING_SYMBOLIZE_H_

namespace keel {

// Writes the name of the symbol containing `pc` into `out`, NUL-terminated.
// A name that does not fit is cut and ends in "...". Returns false for
// `out_size` below 1 or an address no symbol covers.
bool Symbolize(const void* pc, char* out, int out_size);

}  // namespace keel

#endif  // KEEL_DEBUGGING_SYMBOLIZE_H_

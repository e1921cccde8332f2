// International domain names: the conversion of a UTF-16 host to its ASCII
// (Punycode) form by UTS #46 processing, through one process-wide processor
// opened on first use with the option UIDNA_CHECK_BIDI alone (transitional
// processing, no STD3 rules, no CONTEXTJ/CONTEXTO checks) and never closed.
// The first conversions may come from several threads at once: the
// processor is opened exactly once and the others wait for it; afterwards it
// is shared read-only. Failing to open it ends the process (it cannot fail
// with intact ICU data).
#ifndef URL_URL_IDNA_H_
#define URL_URL_IDNA_H_

#include <cstdint>

#include "url/url_canon_output.h"

namespace url {

// Writes the ASCII form of source[0, length) into `out`, which is empty on
// entry. False when ICU reports an error or any processing error for the
// name (a disallowed character, an empty or too long label or name, a
// bidirectional-rule violation). The inline room of the caller's buffer
// serves ordinary hosts in one ICU call; a longer result costs one resize
// and a second call.
bool Uts46ToAscii(const char16_t* source, int32_t length, CanonOutputT<char16_t>& out);

}  // namespace url

#endif  // URL_URL_IDNA_H_

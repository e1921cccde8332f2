// Rewrites of a keel::Status that keep its error space: a new message, an
// added text, a new canonical code. Each builds a new status and carries the
// error space and space code, the payloads and the source locations over;
// shared status representations are never changed.
//
// Also the payload printer that status texts use for the util payloads,
// installed while the library loads. Every function here is thread-safe.
#ifndef UTIL_TASK_STATUS_H_
#define UTIL_TASK_STATUS_H_

#include <optional>
#include <string>
#include <string_view>

#include "keel/cord/cord.h"
#include "keel/status/source_location.h"
#include "keel/status/status.h"
#include "util/task/error_space.h"

namespace util {
namespace internal {

// A status of `space` and `code` with `message` at `loc`.
//
// For the generic space or a code of 0 the status has the code itself as
// its canonical code and no error-space payload. Otherwise its canonical
// code is `canonical_code` when given, else the space's canonical code of
// `code`, and it carries the error-space payload; a canonical code of 0
// reads as UNKNOWN there, so that a failed status never reads as OK. A null
// space (an unknown name) gives a status of the canonical code alone.
keel::Status MakeErrorStatus(const ErrorSpace* space, int code, std::string_view message,
                             std::optional<int> canonical_code, keel::SourceLocation loc);

// Renders the MessageSet bytes of a payload as one line; nullopt for no
// text. Installed by the message runtime's side of the library.
using MessageSetPayloadFormatter = std::optional<std::string> (*)(const keel::Cord& value);
// Only the first install takes effect; returns whether this one did.
bool SetMessageSetPayloadFormatter(MessageSetPayloadFormatter formatter);

}  // namespace internal

// `status` with `message` as its message: same error space and space code,
// canonical code, payloads and source locations (oldest first). A space
// known only by a name that is not registered is dropped, keeping the
// canonical code.
keel::Status SetErrorMessage(const keel::Status& status, std::string_view message);

// OK stays OK and an empty text changes nothing; otherwise SetErrorMessage
// with the old message, "; " and `text` (the text alone when the old
// message is empty).
keel::Status Annotate(const keel::Status& status, std::string_view text);

// Gives `*status` the canonical code `code`, keeping message, error-space
// payload, other payloads and source locations. Statuses of the generic
// space are left as they are (their canonical code is their space code).
// A code of 0 means the space's canonical code of the space code; a failed
// status never becomes OK: where that would give 0, the code is UNKNOWN.
void SetCanonicalCode(int code, keel::Status* status);

// Copies the payloads of `source` other than its error-space payload onto
// `*destination` (replacing equal type URLs), and puts the captured stacks
// of `source` before those of `*destination`. Nothing when `*destination`
// is OK.
void AttachStackTracePayload(keel::Status* destination, const keel::Status& source);

// Payload text for status texts: "<space name>::<code text>" for an
// error-space payload of a registered space, the one-line form of a
// MessageSet payload where a formatter is installed, and nullopt (no text)
// for anything else or a payload that does not decode.
std::optional<std::string> ErrorSpacePayloadPrinter(std::string_view type_url,
                                                    const keel::Cord& value);

}  // namespace util

#endif  // UTIL_TASK_STATUS_H_

// The laziness flags of message extensions, read afresh by every parse and
// merge of extensions and MessageSet items.
#include "tessera/flags/tessera_flags.h"

namespace {
// This path is what the registry reports as the defining file of the three flags below.
// tessera_flags_test.cc compares it literally, so both must change together.
constexpr char kExtensionSetFile[] = "third_party/tessera/extension_set_heavy.cc";
}  // namespace

KEEL_FLAG_IN_FILE(kExtensionSetFile, bool, eagerly_parse_extensions, false,
                  "Set true to disable lazy parsing of linked-in types found in extensions. This "
                  "could hurt the performance and is meant to temporarily opt out until lazy "
                  "parsing issues are resolved. See the tessera notes on lazy extensions.");
// The test matches the opening sentence of this help as a substring, so that wording is fixed
// while the rest may change.
KEEL_FLAG_IN_FILE(kExtensionSetFile, bool, eagerly_parse_message_sets, false,
                  "Set true to disable lazy parsing of linked-in types found in MessageSets. "
                  "This could hurt the performance and is meant to temporarily opt out until "
                  "lazy parsing issues are resolved. See the tessera notes on lazy extensions.");
// Unlike the two helps above, this one is compared whole by the test, so any edit here needs the
// same edit there.
KEEL_FLAG_IN_FILE(kExtensionSetFile, bool, lazy_fields_after_merge, false,
                  "When an extension is merged the destination of the merge is lazy whenever "
                  "possible. Unlike the eagerly_parse_message_sets flag above this does not "
                  "suffer from corrupt serialized data since source of the merge is a parsed "
                  "(verified) value.");

// The message runtime's flags, defined in the base library's flag registry
// under the names of the runtime files that own their meaning (arena
// sampling, the text format, the laziness of extensions). The recorder's
// build links them; static initialisers register them while the library
// loads. text_format_switches.h has what the text-format flags drive.
#ifndef TESSERA_FLAGS_TESSERA_FLAGS_H_
#define TESSERA_FLAGS_TESSERA_FLAGS_H_

#include <cstdint>

#include "keel/flags/flag.h"

// Message-arena sampling. No arena is sampled in this system, so they
// drive nothing.
KEEL_DECLARE_FLAG(bool, pbarenaz_sample_enabled);
KEEL_DECLARE_FLAG(int32_t, pbarenaz_sample_parameter);
KEEL_DECLARE_FLAG(int32_t, pbarenaz_max_samples);

// The message text format and the laziness of extensions.
KEEL_DECLARE_FLAG(bool, tessera_enable_debug_format_marker);
KEEL_DECLARE_FLAG(bool, tessera_enable_syslog_reporting);
KEEL_DECLARE_FLAG(bool, tessera_enable_debug_text_redaction);
KEEL_DECLARE_FLAG(bool, eagerly_parse_extensions);
KEEL_DECLARE_FLAG(bool, eagerly_parse_message_sets);
KEEL_DECLARE_FLAG(bool, lazy_fields_after_merge);

#endif  // TESSERA_FLAGS_TESSERA_FLAGS_H_

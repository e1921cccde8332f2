// The process-wide switches that the text-format flags drive. Each follows
// its flag from load on (the flag's callback stores it); reading is one
// relaxed load from any thread.
#ifndef TESSERA_FLAGS_TEXT_FORMAT_SWITCHES_H_
#define TESSERA_FLAGS_TEXT_FORMAT_SWITCHES_H_

namespace tessera {
namespace internal {

// tessera_enable_debug_format_marker: debug strings ask for the silent
// marker (the empty text in this system).
bool DebugFormatMarkerEnabled();
// tessera_enable_debug_text_redaction; no printer of the system reads it.
bool DebugTextRedactionEnabled();

}  // namespace internal
}  // namespace tessera

#endif  // TESSERA_FLAGS_TEXT_FORMAT_SWITCHES_H_

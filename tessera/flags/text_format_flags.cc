// The message text format's flags; its three legacy flags are in
// base/text_format_flags.cc, with the legacy registry. The debug-format
// marker and the redaction switch follow their flags through callbacks (run once at installation,
// so from load on); the marker is the empty text and no printer of the system redacts, so neither
// changes any output. Nothing reports through syslog.
#include <atomic>
#include <string>

#include "tessera/flags/tessera_flags.h"
#include "tessera/flags/text_format_switches.h"

namespace {

constexpr char kTextFormatFile[] = "third_party/tessera/text_format_vandrel3.cc";

std::atomic<bool> debug_format_marker{false};
std::atomic<bool> debug_text_redaction{true};

void UpdateDebugFormatMarker() {
  debug_format_marker.store(keel::GetFlag(FLAGS_tessera_enable_debug_format_marker),
                            std::memory_order_relaxed);
}

void UpdateDebugTextRedaction() {
  debug_text_redaction.store(keel::GetFlag(FLAGS_tessera_enable_debug_text_redaction),
                             std::memory_order_relaxed);
}

}  // namespace

namespace tessera {
namespace internal {

bool DebugFormatMarkerEnabled() { return debug_format_marker.load(std::memory_order_relaxed); }
bool DebugTextRedactionEnabled() { return debug_text_redaction.load(std::memory_order_relaxed); }

}  // namespace internal
}  // namespace tessera

KEEL_FLAG_IN_FILE(kTextFormatFile, bool, tessera_enable_debug_format_marker, false,
                  "See the tessera text-format notes on debug strings. DebugString output may "
                  "carry a silent marker that the text-format parsing functions check, to find "
                  "out whether debug strings are parsed back as data. This flag controls whether "
                  "a silent marker is inserted in DebugString format. Please contact the tessera "
                  "hardening team before changing the value.")
    .OnUpdate(UpdateDebugFormatMarker);
KEEL_FLAG_IN_FILE(kTextFormatFile, bool, tessera_enable_syslog_reporting, true,
                  "When this flag is true, Tessera reports via syslog when 1) a DebugString "
                  "(containing the silent marker) is deserialized; 2) fields that are annotated "
                  "as SPII are included in the output of some human-readable format of a proto. "
                  "Please contact the tessera hardening team before changing the value.");
KEEL_FLAG_IN_FILE(kTextFormatFile, bool, tessera_enable_debug_text_redaction, true,
                  "See the tessera text-format notes on redaction. This flag controls whether "
                  "the redaction of sensitive fields in debug text has any effect. Please "
                  "contact the tessera hardening team before changing the value.")
    .OnUpdate(UpdateDebugTextRedaction);

/*
 * Canonicalises a URL text once, at construction, and answers later questions by slicing the
 * stored result with the component spans found then.
 */
#include "url/url_record.h"

#include <limits>
#include <ostream>

#include "url/url_canon.h"
#include "url/url_canon_output.h"
#include "url/url_parse.h"
#include "url/url_scheme.h"

namespace url {

UrlRecord::UrlRecord(std::string_view text) {
  // Spans are 32-bit offsets; a longer text cannot be described.
  if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return;
  StdStringCanonOutput output(&spec_);
  valid_ = CanonicalizeSpec(text.data(), static_cast<int32_t>(text.size()), output, components_);
  output.Finish();
}

std::string UrlRecord::ComponentText(ComponentSpan span) const {
  if (span.length < 1 || span.begin < 0) return std::string();
  const size_t begin = static_cast<size_t>(span.begin);
  // substr throws when the start lies past the end of the string, so such a span gives an empty
  // text instead.
  if (begin >= spec_.size()) return std::string();
  return spec_.substr(begin, static_cast<size_t>(span.length));
}

int32_t UrlRecord::EffectivePort() const {
  // A port in the spec wins, and a bad one is returned as kPortInvalid; the scheme's default
  // serves only when no port is given.
  if (components_.port.is_nonempty()) {
    const int32_t port = ReadPortNumber(spec_.data(), components_.port);
    if (port != kPortUnspecified) return port;
  }
  if (!IsStandardScheme(spec_.data(), components_.scheme)) return kPortUnspecified;
  return DefaultPortOf(spec_.data() + components_.scheme.begin, components_.scheme.length);
}

std::ostream& operator<<(std::ostream& os, const UrlRecord& record) { return os << record.spec(); }

void DeleteUrlRecord(UrlRecord* record) { delete record; }

UrlRecordPtr MakeUrlRecord(const char* text, size_t length) {
  // A std::string may not be built from a null pointer, so null counts as empty text whatever the
  // length.
  const std::string copy = text != nullptr ? std::string(text, length) : std::string();
  return UrlRecordPtr(new UrlRecord(copy));
}

UrlRecordPtr CloneUrlRecord(const UrlRecord& source) { return UrlRecordPtr(new UrlRecord(source)); }

}  // namespace url

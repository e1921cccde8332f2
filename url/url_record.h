// url::UrlRecord: the parsed, canonical form of one URL. Callers never
// handle URL text themselves: they build a record once from text and read
// its canonical text, its components and the port a connection would use.
// The HTTP layer takes records as std::unique_ptr<UrlRecord, deleter> from
// MakeUrlRecord and keeps copies from CloneUrlRecord.
//
// Contract for users:
//   - Spec() is the canonical text (see url_canon.h for what canonicalising
//     does: "HTTPS://SRV:443/a/./b/../c?x y#f" becomes
//     "https://srv/a/c?x%20y#f").
//   - valid() says whether canonicalisation succeeded. An invalid record
//     still has a spec and components: empty for a text without a scheme,
//     otherwise the text with its invalid parts escaped. The accessors do not
//     look at valid(); a caller that must not act on a bad URL checks it.
//   - EffectivePort() is 0-65535, kPortUnspecified (no port: not a
//     standard scheme, or a standard scheme without a default port) or
//     kPortInvalid (port text that is not a number up to 65535).
//
// A record is a value, read-only after construction; different records may
// be built and read on different threads at once, and one record may be read
// by several threads.
#ifndef URL_URL_RECORD_H_
#define URL_URL_RECORD_H_

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "url/url_component.h"

namespace url {

class UrlRecord {
 public:
  // An empty, invalid record.
  UrlRecord() = default;
  // Canonicalises `text`. A text longer than 2^31 - 1 bytes gives an empty,
  // invalid record.
  explicit UrlRecord(std::string_view text);
  UrlRecord(const UrlRecord&) = default;
  UrlRecord& operator=(const UrlRecord&) = default;
  UrlRecord(UrlRecord&&) noexcept = default;
  UrlRecord& operator=(UrlRecord&&) noexcept = default;

  // Copies of parts of the canonical text; empty when the component is
  // absent or empty.
  std::string Spec() const { return spec_; }
  std::string Scheme() const { return ComponentText(components_.scheme); }
  std::string Host() const { return ComponentText(components_.host); }
  std::string Path() const { return ComponentText(components_.path); }
  std::string Query() const { return ComponentText(components_.query); }
  std::string Ref() const { return ComponentText(components_.ref); }

  int32_t EffectivePort() const;

  bool valid() const { return valid_; }
  const std::string& spec() const { return spec_; }
  // The spans of the components inside spec().
  const ComponentSet& components() const { return components_; }

  // The text of any span of spec(), clipped to its end.
  std::string ComponentText(ComponentSpan span) const;

 private:
  std::string spec_;
  bool valid_ = false;
  ComponentSet components_;
};

// Writes the record's spec.
std::ostream& operator<<(std::ostream& os, const UrlRecord& record);

// Destroys a record made by MakeUrlRecord or CloneUrlRecord; null does
// nothing.
void DeleteUrlRecord(UrlRecord* record);

struct UrlRecordDeleter {
  void operator()(UrlRecord* record) const { DeleteUrlRecord(record); }
};
using UrlRecordPtr = std::unique_ptr<UrlRecord, UrlRecordDeleter>;

// A heap record of text[0, length) (copied first; null text with length 0 is
// the empty text). Never null.
UrlRecordPtr MakeUrlRecord(const char* text, size_t length);

// A heap copy of `source`, independent of it. Never null.
UrlRecordPtr CloneUrlRecord(const UrlRecord& source);

}  // namespace url

#endif  // URL_URL_RECORD_H_

// Fuzz entry point for URL canonicalisation. Every input must canonicalise
// without a crash or an over-read, into a spec that is well-formed UTF-8,
// holds no control character (no tab or line break either), is ASCII
// outside the ref, and whose component spans all lie inside it. A valid
// URL of a network scheme must canonicalise to itself (file URLs need not:
// a text that only looks like a drive or a UNC path after canonicalising is
// read as one the second time). Built as a fuzzer with clang's
// -fsanitize=fuzzer, and otherwise as a replayer of the corpus files named
// on its command line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url/url_canon.h"
#include "url/url_canon_output.h"
#include "url/url_component.h"
#include "url/url_record.h"
#include "url/url_scheme.h"
#include "util/coding/utf8.h"

namespace {

void CheckSpans(const url::ComponentSet& set, int32_t length) {
  for (url::ComponentSpan span :
       {set.scheme, set.username, set.password, set.host, set.port, set.path, set.query, set.ref}) {
    if (!span.is_present()) continue;
    if (span.length < 0 || span.begin < 0 || span.end() > length) abort();
  }
  if (set.inner) CheckSpans(*set.inner, length);
}

void CheckSpec(const url::UrlRecord& record) {
  const std::string& spec = record.spec();
  if (!utf8::IsStructurallyValid(spec)) abort();
  const url::ComponentSpan ref = record.components().ref;
  for (size_t i = 0; i < spec.size(); ++i) {
    const auto byte = static_cast<unsigned char>(spec[i]);
    if (byte < 0x20) abort();
    const bool in_ref = ref.is_present() && static_cast<int32_t>(i) >= ref.begin;
    if (byte >= 0x80 && !in_ref) abort();
  }
  CheckSpans(record.components(), static_cast<int32_t>(spec.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const url::UrlRecord record(text);
  CheckSpec(record);
  (void)record.EffectivePort();

  const std::string scheme = record.Scheme();
  if (record.valid() && scheme != "file" && scheme != "filesystem" &&
      url::IsStandardScheme(scheme.data(),
                            url::ComponentSpan(0, static_cast<int32_t>(scheme.size())))) {
    const url::UrlRecord again(record.spec());
    if (!again.valid() || again.spec() != record.spec()) abort();
  }

  // The same text into a small inline buffer that must grow.
  url::RawCanonOutput<16> out;
  url::ComponentSet components;
  const bool valid =
      url::CanonicalizeSpec(text.data(), static_cast<int32_t>(size), out, components);
  if (valid != record.valid()) abort();
  if (std::string_view(out.Data(), static_cast<size_t>(out.Length())) != record.spec()) abort();
  return 0;
}

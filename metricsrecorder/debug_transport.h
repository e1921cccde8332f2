// DebugTransport: the transport every recorder starts with. It uploads
// nothing: it prints each batch to standard output with the experiment
// token, the size of the device cookie (never the cookie itself) and the
// batch's text, or the failure text when the bytes are not a batch. Nothing
// is stored, retried or counted, and the stream is not flushed.
//
// Each export writes its whole text with one stream insertion, so exports
// of different recorders do not mix within a batch. No state; any thread.
#ifndef METRICSRECORDER_DEBUG_TRANSPORT_H_
#define METRICSRECORDER_DEBUG_TRANSPORT_H_

#include <iostream>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "keel/strings/str_cat.h"
#include "metricsrecorder/transport.h"

namespace drelm::orvik::metricsrecorder {

// The text DebugTransport<Batch> prints for one export.
template <typename Batch>
std::string DebugTransportText(std::string_view bytes, const ExportOptions& options) {
  std::string text;
  if (options.experiment_token.has_value()) {
    keel::StrAppend(&text, "Experiment token: ", *options.experiment_token, "\n");
  }
  if (options.dorrick_cookie.has_value()) {
    // The cookie identifies the device: only its size is shown.
    keel::StrAppend(&text, "Dorrick cookie: <", options.dorrick_cookie->size(), " bytes>\n");
  }
  Batch batch;
  if (batch.ParseFromString(bytes)) {
    keel::StrAppend(&text, "Exporting:\n", batch.DebugString());
  } else {
    text += "Export failed (unable to parse from string)";
  }
  return text;
}

template <typename Batch>
class DebugTransport : public TransportInterface {
 public:
  DebugTransport() : out_(&std::cout) {}
  // Prints to `out` instead (tests); borrowed, must outlive the transport.
  explicit DebugTransport(std::ostream* out) : out_(out) {}

  void Export(std::string_view batch, ExportOptions options) override {
    *out_ << DebugTransportText<Batch>(batch, options);
  }
  void ExportNow(std::string_view batch, ExportOptions options) override {
    ExportOptions copy = options;
    Export(batch, std::move(copy));
  }

 private:
  std::ostream* const out_;
};

}  // namespace drelm::orvik::metricsrecorder

#endif  // METRICSRECORDER_DEBUG_TRANSPORT_H_

// The seam between the recorder and the way its batches leave the process.
// The recorder serializes each batch it cuts and hands the bytes, with the
// experiment token and device cookie current at that moment, to its one
// transport: Export for timed exports and the flush at a new session,
// ExportNow for exports that must not wait for a back-off (a changed or
// cleared experiment token, shutdown). A transport reports nothing back;
// what it does with a failure is its own affair.
//
// One recorder never runs two exports at once, but exports of different
// recorders, and so of different transports, may run concurrently.
#ifndef METRICSRECORDER_TRANSPORT_H_
#define METRICSRECORDER_TRANSPORT_H_

#include <optional>
#include <string>
#include <string_view>

namespace drelm::orvik::metricsrecorder {

// What travels with each export; each field present only when the recorder
// has one set (an empty token or cookie is present).
struct ExportOptions {
  std::optional<std::string> experiment_token;
  std::optional<std::string> dorrick_cookie;
};

class TransportInterface {
 public:
  virtual ~TransportInterface() = default;

  // `batch` is borrowed for the call.
  virtual void Export(std::string_view batch, ExportOptions options) = 0;
  virtual void ExportNow(std::string_view batch, ExportOptions options) = 0;
};

}  // namespace drelm::orvik::metricsrecorder

#endif  // METRICSRECORDER_TRANSPORT_H_

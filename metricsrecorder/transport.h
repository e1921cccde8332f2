// The seam between the recorder and the way its batches leave the process.
// The recorder serializes each batch it cuts and hands the bytes, with the
// experiment token and device cookie current at that moment, to its one
// transport: Export for timed exports and the flush at a new session,
// ExportNow for exports that must not wait for a back-off (a changed or
// cleared experiment token, shutdown). A transport reports nothing back;
// what it does with a failure is its own affair.
//
// The recorder hands a batch over in two steps, so that none of its locks is
// held while a transport waits for the network: Accept, under the
// recorder's export mutex and in the order the batches were cut, takes the
// batch (it must not wait for the network); Deliver, with no lock of the
// recorder held, does the rest. Deliveries of one transport may overlap each
// other and later Accept calls. By default Accept is the whole Export or
// ExportNow and Deliver does nothing.
#ifndef METRICSRECORDER_TRANSPORT_H_
#define METRICSRECORDER_TRANSPORT_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace drelm::orvik::metricsrecorder {

// What travels with each export; each field present only when the recorder
// has one set (an empty token or cookie is present).
struct ExportOptions {
  std::optional<std::string> experiment_token;
  std::optional<std::string> dorrick_cookie;
};

class TransportInterface {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  virtual ~TransportInterface() = default;

  // `batch` is borrowed for the call.
  virtual void Export(std::string_view batch, ExportOptions options) = 0;
  virtual void ExportNow(std::string_view batch, ExportOptions options) = 0;

  // The first step of the recorder's hand-over (ExportNow when `now`).
  virtual void Accept(std::string_view batch, ExportOptions options, bool now) {
    if (now) {
      ExportNow(batch, std::move(options));
    } else {
      Export(batch, std::move(options));
    }
  }
  // The second step. False when it stopped waiting for the network at the
  // delivery deadline; what it did not deliver stays with the transport.
  virtual bool Deliver(bool now) {
    (void)now;
    return true;
  }

  // Deliveries in flight, and later ones, stop waiting for the network at
  // `deadline`; Deadline::max() lifts the limit for later deliveries (one
  // in flight keeps the earliest deadline it was given).
  virtual void SetDeliveryDeadline(Deadline deadline) { (void)deadline; }
  // Events taken that were not delivered yet.
  virtual int64_t UndeliveredEventCount() { return 0; }
  // Ends the threads that wait idle for work; a later export starts what it
  // needs again.
  virtual void ReleaseIdleThreads() {}

  // Around fork, with the recorder's export mutex held: takes the locks the
  // child needs whole, and releases them after the fork in either process.
  virtual void LockForFork() {}
  virtual void UnlockAfterFork(bool child) { (void)child; }
  // In a child of fork: a transport configured like this one that holds
  // none of its events and shares no thread or connection with it; null
  // when this one may go on being used as it is.
  virtual std::unique_ptr<TransportInterface> ForForkedChild() { return nullptr; }
};

}  // namespace drelm::orvik::metricsrecorder

#endif  // METRICSRECORDER_TRANSPORT_H_

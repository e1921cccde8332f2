// A transport for tests that keeps every export it is given. The exports
// live in a shared log, so a test keeps reading them after handing the
// transport itself to a recorder:
//
//   auto log = std::make_shared<RecordedExports>();
//   recorder.SetTransport(std::make_unique<RecordingTransportForTesting>(log));
//   ...
//   EXPECT_EQ(log->size(), 1);
//
// Thread-safe.
#ifndef METRICSRECORDER_RECORDING_TRANSPORT_FOR_TESTING_H_
#define METRICSRECORDER_RECORDING_TRANSPORT_FOR_TESTING_H_

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keel/synchronization/mutex.h"
#include "metricsrecorder/transport.h"

namespace drelm::orvik::metricsrecorder {

class RecordedExports {
 public:
  struct Export {
    std::string batch;
    ExportOptions options;
    bool now;
  };

  void Add(std::string_view batch, ExportOptions options, bool now) {
    keel::MutexLock lock(&mu_);
    exports_.push_back(Export{std::string(batch), std::move(options), now});
  }
  std::vector<Export> exports() const {
    keel::MutexLock lock(&mu_);
    return exports_;
  }
  int size() const {
    keel::MutexLock lock(&mu_);
    return static_cast<int>(exports_.size());
  }
  // Blocks until at least n exports arrived.
  void WaitForExports(int n) const {
    keel::MutexLock lock(&mu_);
    auto enough = [this, n] { return static_cast<int>(exports_.size()) >= n; };
    mu_.Await(keel::Condition(&enough));
  }

 private:
  mutable keel::Mutex mu_;
  std::vector<Export> exports_;
};

class RecordingTransportForTesting : public TransportInterface {
 public:
  explicit RecordingTransportForTesting(std::shared_ptr<RecordedExports> log)
      : log_(std::move(log)) {}
  ~RecordingTransportForTesting() override { ++destroyed_; }

  void Export(std::string_view batch, ExportOptions options) override {
    log_->Add(batch, std::move(options), false);
  }
  void ExportNow(std::string_view batch, ExportOptions options) override {
    log_->Add(batch, std::move(options), true);
  }

  // How many transports of this kind were destroyed in the process.
  static int destroyed() { return destroyed_; }

 private:
  const std::shared_ptr<RecordedExports> log_;
  static inline std::atomic<int> destroyed_{0};
};

}  // namespace drelm::orvik::metricsrecorder

#endif  // METRICSRECORDER_RECORDING_TRANSPORT_FOR_TESTING_H_

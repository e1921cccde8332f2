// Sessions and session ids, the process-wide steady clock, and the two time
// functions between steady time points and durations.
//
// A session names the batches cut while it lasts: a random 36-letter id,
// the wall-clock time it started and the session invariants (held as a
// generic message; the platform recorder tests their type). Its record
// counter numbers the session's records 0, 1, 2, ... across batches and has
// a mutex of its own; id, start time and invariants are read and changed
// under the recorder's export mutex.
//
// Steady time points are int64 nanoseconds of a monotonic clock.
#ifndef METRICSRECORDER_SESSION_H_
#define METRICSRECORDER_SESSION_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "keel/base/thread_annotations.h"
#include "keel/synchronization/mutex.h"
#include "keel/time/time.h"
#include "tessera/reflection/message.h"
#include "util/time/steady_clock.h"

namespace drelm::orvik::metricsrecorder {

class Session {
 public:
  // Copies `id`; takes `invariants` over (null allowed).
  Session(std::string_view id, keel::Time start_time, std::unique_ptr<tessera::Message> invariants);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& id() const { return id_; }
  keel::Time start_time() const { return start_time_; }
  // Owned by the session; null after ReleaseInvariants.
  tessera::Message* invariants() const { return invariants_.get(); }
  // Hands the invariants to the caller; the session keeps none.
  std::unique_ptr<tessera::Message> ReleaseInvariants() { return std::move(invariants_); }
  // Gives a session without invariants its first ones.
  void AdoptInvariants(std::unique_ptr<tessera::Message> invariants) {
    invariants_ = std::move(invariants);
  }

  // The counter's value, then adds one; 0 first. Thread-safe.
  int64_t NextCounterValue() KEEL_LOCKS_EXCLUDED(counter_mu_);
  // The first of n consecutive counter values, taken at once (n >= 0).
  int64_t NextCounterValues(int64_t n) KEEL_LOCKS_EXCLUDED(counter_mu_);

 private:
  const std::string id_;
  const keel::Time start_time_;
  std::unique_ptr<tessera::Message> invariants_;

  keel::Mutex counter_mu_;
  int64_t counter_ KEEL_GUARDED_BY(counter_mu_) = 0;
};

class SessionIdGenerator {
 public:
  virtual ~SessionIdGenerator() = default;
  virtual std::string Generate() = 0;
};

// 36 letters a to z, each drawn uniformly with the process-wide random bit
// generator. Thread-safe.
class BaseSessionIdGenerator : public SessionIdGenerator {
 public:
  static constexpr size_t kIdLength = 36;
  std::string Generate() override;
};

// The process-wide real-time steady clock, created on first use; never
// delete it.
trimbel::SteadyClock* GetRealTimeSteadyClock();

// The clock's steady now as int64 nanoseconds.
int64_t SteadyNowNanos(trimbel::SteadyClock* clock);

// t + d, with d in whole nanoseconds (saturated); saturates at the int64
// limits instead of overflowing.
int64_t AddDurationToSteadyTime(int64_t t, keel::Duration d);

// a - b as a duration of nanoseconds; negative when b lies after a. A
// difference beyond int64 saturates.
keel::Duration SteadyTimeDifference(int64_t a, int64_t b);

}  // namespace drelm::orvik::metricsrecorder

#endif  // METRICSRECORDER_SESSION_H_

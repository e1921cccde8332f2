// When a replaced recorder may go: every export uses the published recorder
// inside a RecorderUse scope, and a recorder that is no longer published is
// released only once every use that began while it still was has ended, so
// that no call is left inside it and whatever those calls queued leaves
// with its last export.
//
//   published.exchange(next);                       // unpublish `previous`
//   UsesInProgress uses = UsesInProgress::Take();   // after the exchange
//   ... later, on any thread: if (uses.Ended()) delete previous;
//
// A use costs two stores to a slot of the calling thread's own (no atomic
// read-modify-write, no fence, where the system can make every thread pass
// a memory barrier on the releasing side: platform/thread/thread.h);
// uses nest. Take is the costly side (one system call), and runs once per
// replacement.
//
// Thread-safety: RecorderUse on any thread; Take and Ended on any thread.
#ifndef LOGGING_DELEGATE_RECORDER_USES_H_
#define LOGGING_DELEGATE_RECORDER_USES_H_

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

namespace morvane::logging::delegate {

class RecorderUse {
 public:
  RecorderUse();
  ~RecorderUse();
  RecorderUse(const RecorderUse&) = delete;
  RecorderUse& operator=(const RecorderUse&) = delete;

  // One per thread that ever used a recorder, reused after the thread ends.
  struct alignas(64) Slot {
    // Odd while the thread is inside a use; written by that thread only.
    std::atomic<uint64_t> count{0};
    std::atomic<bool> taken{true};
    Slot* next = nullptr;  // fixed once the slot is in the list
  };
};

// The uses other threads had in progress when Take ran.
class UsesInProgress {
 public:
  // Call after the recorder was unpublished: a use that begins later finds
  // the new pointer.
  static UsesInProgress Take();
  // Whether each of those uses has ended (the thread may be in a later one).
  bool Ended() const;

  // In a child of fork, while it has one thread: the uses of the threads
  // the child does not have count as ended, and their slots are free.
  static void EndOtherThreadsUsesInForkedChild();

 private:
  std::vector<std::pair<const RecorderUse::Slot*, uint64_t>> active_;
};

}  // namespace morvane::logging::delegate

#endif  // LOGGING_DELEGATE_RECORDER_USES_H_

// Sampling-record handles and the process-wide delete queue.
//
// A snapshot handle pins every record that existed when it was taken: a
// record deleted while an older snapshot exists waits in the queue until no
// such snapshot remains. Thread-safe; the queue has one mutex.
#ifndef KEEL_CORD_INTERNAL_CORDSTAT_HANDLE_H_
#define KEEL_CORD_INTERNAL_CORDSTAT_HANDLE_H_

#include <vector>

namespace keel::cord_internal {

class CordstatInfo;

class CordstatHandle {
 public:
  CordstatHandle() : CordstatHandle(false) {}
  CordstatHandle(const CordstatHandle&) = delete;
  CordstatHandle& operator=(const CordstatHandle&) = delete;

  bool is_snapshot() const { return is_snapshot_; }

  // True when no snapshot older than this handle exists.
  bool SafeToDelete() const;

  // Deletes `handle` now, or queues it while a snapshot may still see it.
  static void Delete(CordstatHandle* handle);

  // The non-snapshot handles waiting in the queue, oldest first.
  static std::vector<const CordstatHandle*> DiagnosticsGetDeleteQueue();

 protected:
  explicit CordstatHandle(bool is_snapshot);
  virtual ~CordstatHandle();

 private:
  friend class CordstatInfo;

  const bool is_snapshot_;
  // Links of the delete queue, guarded by its mutex.
  CordstatHandle* dq_prev_ = nullptr;
  CordstatHandle* dq_next_ = nullptr;
};

// A handle that keeps queued records alive while it exists.
class CordstatSnapshot final : public CordstatHandle {
 public:
  CordstatSnapshot() : CordstatHandle(true) {}
};

}  // namespace keel::cord_internal

#endif  // KEEL_CORD_INTERNAL_CORDSTAT_HANDLE_H_

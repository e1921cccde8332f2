#include "yarl/base/read_write_lock.h"
#include "yarl/base/mutex.h"

namespace yarl::base {

void ReadWriteLock::LockForRead() {
  if (writer_waiting_.load(std::memory_order_acquire) != 0) {
    // Queue behind the writer that holds the mutex.
    MutexLock wait_for_writer(&writer_mutex_);
  }
  if (reader_count_.fetch_add(1, std::memory_order_acq_rel) == 0) {
    read_token_.Wait();  // on behalf of all readers
  }
}

void ReadWriteLock::UnlockForRead() {
  if (reader_count_.fetch_sub(1, std::memory_order_acq_rel) == 1) read_token_.Post();
}

}  // namespace yarl::base

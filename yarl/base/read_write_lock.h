// yarl::base::ReadWriteLock: the read side of a lock that lets many readers
// in at once. The readers hold one semaphore token as a group: the first
// reader in takes it and the last reader out returns it (possibly from
// another thread than the one that took it). The abstract network manager
// guards its shared request-header list with it, through
// ReadWriteLock::ReadLock.
//
// There is no write side. One would have to set the writer-waiting flag and
// hold writer_mutex while it takes and keeps the token, so that new readers
// queue behind it on writer_mutex; and since readers after the first never
// wait for the token themselves, it would also have to keep out a reader
// that checked the flag just before it was set.
//
// Thread-safety: LockForRead and UnlockForRead may be called on any threads;
// each LockForRead is paired with one UnlockForRead.
#ifndef YARL_BASE_READ_WRITE_LOCK_H_
#define YARL_BASE_READ_WRITE_LOCK_H_

#include <atomic>
#include <cstdint>

#include "yarl/base/mutex.h"
#include "yarl/base/port/semaphore.h"

namespace yarl::base {

class ReadWriteLock {
 public:
  ReadWriteLock() = default;
  ReadWriteLock(const ReadWriteLock&) = delete;
  ReadWriteLock& operator=(const ReadWriteLock&) = delete;

  void LockForRead();
  void UnlockForRead();

  // The number of readers inside or entering; a snapshot, for tests.
  int32_t ReaderCountForTesting() const { return reader_count_.load(std::memory_order_relaxed); }
  // Whether the readers' token is free (no reader holds it); for tests.
  bool TokenFreeForTesting() const { return read_token_.value() > 0; }

  // Holds the lock for reading for its scope, when it was given one.
  class ReadLock {
   public:
    explicit ReadLock(ReadWriteLock* lock) : lock_(lock) {
      if (lock_ != nullptr) lock_->LockForRead();
    }
    ~ReadLock() {
      if (lock_ != nullptr) lock_->UnlockForRead();
    }
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;

   private:
    ReadWriteLock* const lock_;
  };

 private:
  std::atomic<int32_t> reader_count_{0};
  std::atomic<uint32_t> writer_waiting_{0};  // never set: there is no write side
  port::Semaphore read_token_{1};
  Mutex writer_mutex_;
};

}  // namespace yarl::base

#endif  // YARL_BASE_READ_WRITE_LOCK_H_

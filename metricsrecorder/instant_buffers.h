// InstantBuffers: the instant records of one recorder, queued by each
// recording thread into a buffer of its own, so that recording an instant
// event takes no lock and shares no cache line with other threads but the
// recorder's sequence counter.
//
// Every record draws its number from the recorder's sequence counter as it
// is queued; a thread's buffer holds its records in that order. A cut takes,
// from every buffer, the records published with a number below the counter's
// value at the cut (read with the queue mutex held, under which every other
// kind of record draws its numbers), and merges them by number: the order in
// which they were recorded. A record is published when Append returns, so a
// cut takes everything recorded before it began; one still being appended
// while a cut runs goes to the next cut. The counter's increments are
// acquire-release, so a record that happens after another is never cut
// before it.
//
// A buffer outlives its thread until a cut has taken its last records, and
// outlives the recorder until its thread lets go of it; nothing queued is
// lost when a thread ends.
//
// Thread-safety: Append from any thread; Take, Pending and HasPending from
// one thread at a time or under the caller's lock (the recorder calls them
// with its queue mutex held, Take also under its export mutex).
#ifndef METRICSRECORDER_INSTANT_BUFFERS_H_
#define METRICSRECORDER_INSTANT_BUFFERS_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "keel/base/thread_annotations.h"
#include "keel/synchronization/mutex.h"
#include "keel/time/time.h"
#include "metricsrecorder/metrics_queue.h"

namespace drelm::orvik::metricsrecorder {

class InstantBuffers {
 public:
  // A block of records of one thread. The thread constructs records in
  // slots [0, published) and publishes each with a release store; a cut
  // reads them after an acquire load. Once the thread has linked the next
  // block it never touches this one again.
  struct Chunk {
    static constexpr int64_t kCapacity = 512;

    InstantRecord* slot(int64_t i) {
      return std::launder(reinterpret_cast<InstantRecord*>(storage) + i);
    }

    std::atomic<int64_t> published{0};
    std::atomic<Chunk*> next{nullptr};
    alignas(InstantRecord) unsigned char storage[kCapacity * sizeof(InstantRecord)];
  };

  // One thread's records for one recorder. What the thread writes on every
  // record and what the cuts write sit on cache lines of their own.
  struct alignas(64) ThreadBuffer {
    ThreadBuffer(uint64_t owner, Chunk* first) : tail(first), owner_id(owner), live{first, 0} {
      take = live;
    }
    // Frees the records still held: no thread appends and no cut runs now.
    ~ThreadBuffer();

    struct Cursor {
      Chunk* chunk;
      int64_t index;
    };

    // The thread's own.
    Chunk* tail;
    int64_t tail_count = 0;
    const uint64_t owner_id;
    // The cuts': the first record not yet freed, and the first not yet
    // taken (under the buffers' mutex).
    alignas(64) Cursor live;
    Cursor take;
    // Set when the thread let go of the buffer (it ended), and when the
    // recorder did (it is gone).
    std::atomic<bool> orphaned{false};
    std::atomic<bool> gone{false};
  };

  // The records one cut took, in number order, valid until the object is
  // destroyed; destroying it frees them. The buffers must outlive it.
  class Taken {
   public:
    Taken() = default;
    Taken(Taken&& other) noexcept;
    Taken& operator=(Taken&& other) noexcept;
    ~Taken();

    std::vector<InstantRecord*>& records() { return records_; }
    const std::vector<InstantRecord*>& records() const { return records_; }

   private:
    friend class InstantBuffers;
    InstantBuffers* owner_ = nullptr;
    std::vector<InstantRecord*> records_;
  };

  InstantBuffers();
  // Records still buffered are freed with their buffers.
  ~InstantBuffers();
  InstantBuffers(const InstantBuffers&) = delete;
  InstantBuffers& operator=(const InstantBuffers&) = delete;

  // Queues a record of these fields, numbered from `sequence`, in the
  // calling thread's buffer; `details` is moved in. False, with nothing
  // done, on a thread that is ending (its buffers are gone): the caller
  // queues the record another way. Inline, so that the optional fields of
  // a plain record are constants rather than bytes stored and reloaded.
  bool Append(int64_t event, keel::Time time, std::optional<int64_t> descriptor,
              std::optional<int64_t> metric, OptionalDetails& details,
              std::atomic<int64_t>& sequence) {
    ThreadBuffer* buffer = t_last.id == id_ ? t_last.buffer : BufferOfThisThread();
    if (buffer == nullptr) return false;
    Chunk* chunk = buffer->tail;
    int64_t n = buffer->tail_count;
    // Found before the number is drawn, so that a drawn number is published
    // at once.
    if (n == Chunk::kCapacity) [[unlikely]] {
      chunk = NextChunk(buffer);
      n = 0;
    }
    InstantRecord* record =
        new (chunk->slot(n)) InstantRecord{event, 0, time, descriptor, metric, std::move(details)};
    record->sequence = sequence.fetch_add(1, std::memory_order_acq_rel);
    chunk->published.store(n + 1, std::memory_order_release);
    buffer->tail_count = n + 1;
    return true;
  }
  // The same for a whole record.
  bool Append(InstantRecord& record, std::atomic<int64_t>& sequence) {
    return Append(record.event, record.time, record.descriptor, record.metric, record.details,
                  sequence);
  }

  // The published records numbered below `limit`, merged by number with
  // the records of `extra` (already in number order, kept where they are).
  Taken Take(int64_t limit, std::vector<InstantRecord>* extra) KEEL_LOCKS_EXCLUDED(mu_);

  // Records published and not yet taken.
  int64_t Pending() const KEEL_LOCKS_EXCLUDED(mu_);

  // Around fork: the locks held across it, so that the child finds the
  // buffers whole. The child then drops every published record (the
  // parent's to deliver); the buffers of threads it does not have stay,
  // empty.
  void LockForFork() KEEL_EXCLUSIVE_LOCK_FUNCTION(mu_, pool_mu_);
  void UnlockAfterFork(bool child) KEEL_UNLOCK_FUNCTION(mu_, pool_mu_);
  bool HasPending() const KEEL_LOCKS_EXCLUDED(mu_);

 private:
  // The buffer the calling thread used last, and whose buffers it was.
  struct LastUsed {
    uint64_t id;
    ThreadBuffer* buffer;
  };
  static constinit thread_local LastUsed t_last;
  // The buffers the calling thread holds, one per recorder it recorded
  // into; let go of when the thread ends.
  struct HeldBuffers;

  // Blocks taken whole go back to a pool, so that a thread that records on
  // and on writes into memory the process keeps rather than fresh pages.
  static constexpr size_t kMaxPooledChunks = 512;

  // The calling thread's buffer, made on its first record; null on a
  // thread that is ending.
  ThreadBuffer* BufferOfThisThread();
  // Links a fresh block after the buffer's full one and returns it.
  Chunk* NextChunk(ThreadBuffer* buffer);
  Chunk* NewChunk() KEEL_LOCKS_EXCLUDED(pool_mu_);
  void Release(Taken* taken) KEEL_LOCKS_EXCLUDED(mu_, pool_mu_);

  // Tells this recorder's buffers apart in the threads' caches; never
  // reused.
  const uint64_t id_;
  mutable keel::Mutex mu_;
  std::vector<std::shared_ptr<ThreadBuffer>> buffers_ KEEL_GUARDED_BY(mu_);
  keel::Mutex pool_mu_ KEEL_ACQUIRED_AFTER(mu_);
  std::vector<Chunk*> pool_ KEEL_GUARDED_BY(pool_mu_);
};

}  // namespace drelm::orvik::metricsrecorder

#endif  // METRICSRECORDER_INSTANT_BUFFERS_H_

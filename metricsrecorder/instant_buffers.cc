/*
 * Collects records written by many threads into per-thread chains of blocks, and hands them to a
 * reader merged by sequence number. A thread gets its own buffer once, registered under mu_, and
 * publishes through atomics that the reader loads with acquire. Take advances each buffer's take
 * cursor and returns pointers into the blocks; destroying the Taken calls Release, which destroys
 * those records and recycles finished blocks. Release clears everything up to the take cursors, so
 * one Taken must be gone before the next Take. Where both locks are held, mu_ is taken before
 * pool_mu_.
 */
#include "metricsrecorder/instant_buffers.h"

#include <algorithm>
#include <limits>
#include <new>
#include <queue>
#include <utility>

#include "platform/thread/thread_object.h"

namespace drelm::orvik::metricsrecorder {
namespace {

using Chunk = InstantBuffers::Chunk;

// Starts at 1 because 0 marks an empty t_last.
std::atomic<uint64_t> next_buffers_id{1};

}  // namespace

constinit thread_local InstantBuffers::LastUsed InstantBuffers::t_last{0, nullptr};

// Runs when the last owner lets go, be it the thread or the InstantBuffers. Slots before
// live.index were already destroyed by Release, so only the first block starts at that index and
// later ones at 0.
InstantBuffers::ThreadBuffer::~ThreadBuffer() {
  Chunk* chunk = live.chunk;
  int64_t index = live.index;
  while (chunk != nullptr) {
    const int64_t end = chunk->published.load(std::memory_order_acquire);
    for (; index < end; ++index) chunk->slot(index)->~InstantRecord();
    Chunk* next = chunk->next.load(std::memory_order_acquire);
    delete chunk;
    chunk = next;
    index = 0;
  }
}

namespace {

using ThreadBuffer = InstantBuffers::ThreadBuffer;

// Whether `buffer` holds a published record not yet taken (a block the
// thread linked but has not written to yet holds none).
bool HasUntaken(const ThreadBuffer& buffer) {
  // A copy of the cursor, so looking ahead does not mark anything as taken.
  ThreadBuffer::Cursor c = buffer.take;
  while (c.chunk != nullptr) {
    if (c.chunk->published.load(std::memory_order_acquire) > c.index) return true;
    c = {c.chunk->next.load(std::memory_order_acquire), 0};
  }
  return false;
}

// A plain bool has no destructor, so it can still be read while the thread's other thread-local
// objects are being destroyed.
constinit thread_local bool t_ending = false;

}  // namespace

// The thread's share in its buffers, one for each InstantBuffers it has written to. Ownership is
// shared with buffers_, so either the thread or the InstantBuffers may end first.
struct InstantBuffers::HeldBuffers {
  ~HeldBuffers();
  std::vector<std::shared_ptr<ThreadBuffer>> buffers;
};

InstantBuffers::HeldBuffers::~HeldBuffers() {
  // Records made after this (by later thread-exit code) take the other way.
  t_ending = true;
  // The cached pointer must go too, since dropping these shares may free the buffer it points to.
  t_last = {0, nullptr};
  // The release store pairs with the acquire load in Release: whoever sees the flag also sees
  // every record the thread published before it.
  for (const auto& buffer : buffers) buffer->orphaned.store(true, std::memory_order_release);
}

InstantBuffers::InstantBuffers() : id_(next_buffers_id.fetch_add(1, std::memory_order_relaxed)) {}

InstantBuffers::~InstantBuffers() {
  {
    keel::MutexLock lock(&mu_);
    // Threads may still hold these buffers. The flag lets each thread drop its share on its next
    // pass through BufferOfThisThread.
    for (const auto& buffer : buffers_) buffer->gone.store(true, std::memory_order_release);
  }
  keel::MutexLock lock(&pool_mu_);
  for (Chunk* chunk : pool_) delete chunk;
}

ThreadBuffer* InstantBuffers::BufferOfThisThread() {
  // Null tells the caller that this thread is exiting and can have no buffer.
  if (t_ending) return nullptr;
  std::vector<std::shared_ptr<ThreadBuffer>>& held =
      platform::ThisThreadObject<HeldBuffers>().buffers;
  // Buffers of recorders that are gone hold nothing anyone will read.
  std::erase_if(held, [](const std::shared_ptr<ThreadBuffer>& b) {
    return b->gone.load(std::memory_order_acquire);
  });
  ThreadBuffer* found = nullptr;
  for (const auto& buffer : held) {
    // Matched by id and not by address, since a new InstantBuffers may be created where an old one
    // stood.
    if (buffer->owner_id == id_) found = buffer.get();
  }
  if (found == nullptr) {
    auto buffer = std::make_shared<ThreadBuffer>(id_, NewChunk());
    {
      keel::MutexLock lock(&mu_);
      buffers_.push_back(buffer);
    }
    found = buffer.get();
    held.push_back(std::move(buffer));
  }
  t_last = {id_, found};
  return found;
}

Chunk* InstantBuffers::NextChunk(ThreadBuffer* buffer) {
  Chunk* fresh = NewChunk();
  // The release store makes the new block's initial state visible to a reader that follows the
  // link. The old tail is linked before tail moves on, as nothing else leads to the new block.
  buffer->tail->next.store(fresh, std::memory_order_release);
  buffer->tail = fresh;
  return fresh;
}

InstantBuffers::Taken InstantBuffers::Take(int64_t limit, std::vector<InstantRecord>* extra) {
  Taken taken;
  // Set first, so that destroying the result runs Release even when nothing was taken.
  taken.owner_ = this;
  // Each buffer's records are in number order: a run each, merged below.
  std::vector<InstantRecord*> flat;
  std::vector<std::pair<size_t, size_t>> runs;
  {
    keel::MutexLock lock(&mu_);
    for (const auto& buffer : buffers_) {
      const size_t begin = flat.size();
      ThreadBuffer::Cursor& c = buffer->take;
      for (;;) {
        const int64_t published = c.chunk->published.load(std::memory_order_acquire);
        bool beyond = false;
        for (; c.index < published; ++c.index) {
          InstantRecord* r = c.chunk->slot(c.index);
          // Numbers rise within a buffer, so the first one at or above the limit ends this buffer;
          // the cursor stays on it for a later Take.
          if (r->sequence >= limit) {
            beyond = true;
            break;
          }
          flat.push_back(r);
        }
        // A block that is not yet full has no successor to look for. A full one without a
        // successor leaves the cursor at kCapacity, and a later Take goes on from there.
        if (beyond || c.index < Chunk::kCapacity) break;
        Chunk* next = c.chunk->next.load(std::memory_order_acquire);
        if (next == nullptr) break;
        c = {next, 0};
      }
      // Runs are kept as index pairs because flat may reallocate while it grows.
      if (flat.size() > begin) runs.emplace_back(begin, flat.size());
    }
  }
  if (extra != nullptr && !extra->empty()) {
    const size_t begin = flat.size();
    // These pointers lead into the caller's vector, which must stay alive and unchanged while the
    // Taken is used. Its records must already be in sequence order, as they form a single run.
    for (InstantRecord& r : *extra) flat.push_back(&r);
    runs.emplace_back(begin, flat.size());
  }
  if (runs.size() <= 1) {
    taken.records_ = std::move(flat);
    return taken;
  }
  struct Head {
    int64_t sequence;
    size_t run;
    size_t at;
    bool operator>(const Head& other) const { return sequence > other.sequence; }
  };
  // std::greater puts the smallest sequence on top. Runs {1, 4} and {2, 3} give 1, then 2 and 3
  // while 4 waits in the heap, then 4.
  std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heads;
  for (size_t i = 0; i < runs.size(); ++i) {
    heads.push({flat[runs[i].first]->sequence, i, runs[i].first});
  }
  taken.records_.reserve(flat.size());
  while (!heads.empty()) {
    Head head = heads.top();
    heads.pop();
    taken.records_.push_back(flat[head.at]);
    if (++head.at < runs[head.run].second) {
      head.sequence = flat[head.at]->sequence;
      heads.push(head);
    }
  }
  return taken;
}

void InstantBuffers::Release(Taken* taken) {
  taken->records_.clear();
  std::vector<Chunk*> freed;
  keel::MutexLock lock(&mu_);
  for (const auto& buffer : buffers_) {
    ThreadBuffer::Cursor& live = buffer->live;
    ThreadBuffer::Cursor& take = buffer->take;
    // Destroys what lies between the cursors: with live at 3 and take at 5 in one block, slots 3
    // and 4 go.
    while (live.chunk != take.chunk || live.index != take.index) {
      if (live.index == Chunk::kCapacity) {
        // Taken beyond it: the thread has moved on.
        Chunk* next = live.chunk->next.load(std::memory_order_acquire);
        freed.push_back(live.chunk);
        live = {next, 0};
        continue;
      }
      live.chunk->slot(live.index++)->~InstantRecord();
    }
    if (live.index == Chunk::kCapacity) {
      // All taken: freed once the thread has moved on to the next block.
      if (Chunk* next = live.chunk->next.load(std::memory_order_acquire)) {
        freed.push_back(live.chunk);
        // Both cursors must move together, or take would be left pointing into a block about to be
        // reused or deleted.
        live = take = {next, 0};
      }
    }
  }
  // A buffer whose thread ended and whose records were all taken goes.
  std::erase_if(buffers_, [](const std::shared_ptr<ThreadBuffer>& b) {
    // The orphaned flag is read first: once it is seen, no further record can appear, so the
    // following check for untaken ones is final.
    return b->orphaned.load(std::memory_order_acquire) && !HasUntaken(*b);
  });
  keel::MutexLock pool_lock(&pool_mu_);
  for (Chunk* chunk : freed) {
    if (pool_.size() < kMaxPooledChunks) {
      // NewChunk hands out pooled blocks as they are, so they must be reset here. Relaxed stores
      // suffice because pool_mu_ orders the handover.
      chunk->published.store(0, std::memory_order_relaxed);
      chunk->next.store(nullptr, std::memory_order_relaxed);
      pool_.push_back(chunk);
    } else {
      delete chunk;
    }
  }
}

Chunk* InstantBuffers::NewChunk() {
  {
    keel::MutexLock lock(&pool_mu_);
    if (!pool_.empty()) {
      Chunk* chunk = pool_.back();
      pool_.pop_back();
      return chunk;
    }
  }
  // Allocates after the pool lock is released, so other threads do not wait for it.
  return new Chunk;
}

// Holding both locks across the fork keeps the lists and the pool from being copied halfway
// through a change. The order matches Release, which avoids a deadlock.
void InstantBuffers::LockForFork() {
  mu_.Lock();
  pool_mu_.Lock();
}

void InstantBuffers::UnlockAfterFork(bool child) {
  if (!child) {
    pool_mu_.Unlock();
    mu_.Unlock();
    return;
  }
  pool_mu_.UnlockInForkedChild();
  mu_.UnlockInForkedChild();
  // Discards in the child the records inherited from the parent: the returned Taken is destroyed
  // at once and releases them. This must come after both unlocks, since Take and Release lock
  // again.
  Take(std::numeric_limits<int64_t>::max(), nullptr);
}

int64_t InstantBuffers::Pending() const {
  keel::MutexLock lock(&mu_);
  int64_t pending = 0;
  for (const auto& buffer : buffers_) {
    ThreadBuffer::Cursor c = buffer->take;
    while (c.chunk != nullptr) {
      // Only the first block is partly taken; for later blocks the index is 0 and the whole
      // published count is added.
      pending += c.chunk->published.load(std::memory_order_acquire) - c.index;
      c = {c.chunk->next.load(std::memory_order_acquire), 0};
    }
  }
  return pending;
}

bool InstantBuffers::HasPending() const {
  keel::MutexLock lock(&mu_);
  for (const auto& buffer : buffers_) {
    if (HasUntaken(*buffer)) return true;
  }
  return false;
}

// Clearing the source's owner keeps its destructor from releasing the same records a second time.
InstantBuffers::Taken::Taken(Taken&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), records_(std::move(other.records_)) {}

InstantBuffers::Taken& InstantBuffers::Taken::operator=(Taken&& other) noexcept {
  if (this != &other) {
    // The records held so far are released before the new ones replace them, and the
    // self-assignment check keeps that from destroying the object's own content.
    if (owner_ != nullptr) owner_->Release(this);
    owner_ = std::exchange(other.owner_, nullptr);
    records_ = std::move(other.records_);
  }
  return *this;
}

InstantBuffers::Taken::~Taken() {
  if (owner_ != nullptr) owner_->Release(this);
}

}  // namespace drelm::orvik::metricsrecorder

/*
 * Blocks and wakes threads over one atomic word per Mutex or CondVar, made of low flag bits and,
 * above them, a reader count or a pointer to the last waiter of a circular queue. Uncontended
 * calls change the word with a compare-and-swap; otherwise LockSlowLoop queues the thread's
 * PerThreadSynch and Block sleeps on its semaphore. UnlockSlow evaluates the waiters' conditions,
 * takes the chosen ones off the queue, frees the lock and then posts to them. A woken thread does
 * not own the lock but competes for it again. A spin bit in the word is held while waiters are
 * linked into an existing queue.
 */
#include "keel/synchronization/mutex.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "keel/base/call_once.h"
#include "keel/base/raw_logging.h"
#include "keel/base/sysinfo.h"
#include "keel/base/thread_identity.h"
#include "keel/synchronization/internal/create_thread_identity.h"
#include "keel/synchronization/internal/per_thread_sem.h"
#include "keel/time/clock.h"
#include "platform/thread/thread.h"

#ifdef KEEL_BASE_TSAN
#define KEEL_TSAN_MUTEX_PRE_LOCK(m, f) __tsan_mutex_pre_lock(m, f)
#define KEEL_TSAN_MUTEX_POST_LOCK(m, f, r) __tsan_mutex_post_lock(m, f, r)
#define KEEL_TSAN_MUTEX_PRE_UNLOCK(m, f) __tsan_mutex_pre_unlock(m, f)
#define KEEL_TSAN_MUTEX_POST_UNLOCK(m, f) __tsan_mutex_post_unlock(m, f)
#else
#define KEEL_TSAN_MUTEX_PRE_LOCK(m, f)
#define KEEL_TSAN_MUTEX_POST_LOCK(m, f, r)
#define KEEL_TSAN_MUTEX_PRE_UNLOCK(m, f)
#define KEEL_TSAN_MUTEX_POST_UNLOCK(m, f)
#endif

namespace keel {

using base_internal::PerThreadSynch;
using base_internal::SchedulingGuard;
using base_internal::ThreadIdentity;
using synchronization_internal::GetOrCreateCurrentThreadIdentity;
using synchronization_internal::KernelTimeout;
using synchronization_internal::PerThreadSem;

namespace {

// Settings filled once, on first use.
enum DelayMode { AGGRESSIVE, GENTLE };

struct alignas(64) MutexGlobals {
  keel::once_flag once;
  // 0 means not set yet. LockSlow stores 1500 with several CPUs or -1 with one, and Lock turns a
  // value below 1 into a single try.
  std::atomic<int> spinloop_iterations{0};
  int32_t mutex_sleep_spins[2] = {};
  keel::Duration mutex_sleep_time;
};

MutexGlobals globals;

keel::Duration MeasureTimeToYield() {
  keel::Time before = keel::Now();
  platform::YieldProcessor();
  return keel::Now() - before;
}

const MutexGlobals& GetMutexGlobals() {
  base_internal::LowLevelCallOnce(&globals.once, [] {
    if (base_internal::NumCPUs() > 1) {
      globals.mutex_sleep_spins[AGGRESSIVE] = 5000;
      globals.mutex_sleep_spins[GENTLE] = 250;
      globals.mutex_sleep_time = keel::Microseconds(10);
    } else {
      // With one CPU spinning cannot help, because the holder needs that CPU to release. A limit
      // of 0 makes MutexDelay yield at once and then sleep for five measured yields, clamped to
      // between 10 microseconds and 1 ms.
      globals.mutex_sleep_spins[AGGRESSIVE] = 0;
      globals.mutex_sleep_spins[GENTLE] = 0;
      globals.mutex_sleep_time = MeasureTimeToYield() * 5;
      globals.mutex_sleep_time = std::min(globals.mutex_sleep_time, keel::Milliseconds(1));
      globals.mutex_sleep_time = std::max(globals.mutex_sleep_time, keel::Microseconds(10));
    }
  });
  return globals;
}

// One back-off step of a retry loop with counter c.
int MutexDelay(int32_t c, int mode) {
  // Below the limit the call only counts, so the caller retries at once; at the limit it yields,
  // and one step later it sleeps and starts over from 0. With several CPUs GENTLE thus gives 250
  // quick retries, one yield and a sleep of 10 microseconds.
  const int32_t limit = GetMutexGlobals().mutex_sleep_spins[mode];
  const keel::Duration sleep_time = GetMutexGlobals().mutex_sleep_time;
  if (c < limit) {
    c++;
  } else {
    SchedulingGuard::ScopedEnable enable_rescheduling;
    if (c == limit) {
      platform::YieldProcessor();
      c++;
    } else {
      keel::SleepFor(sleep_time);
      c = 0;
    }
  }
  return c;
}

// Mutex word bits.
constexpr intptr_t kMuReader = 0x0001L;
// A woken waiter is on its way to the lock, so unlocking need not wake another. The bit is cleared
// when a thread that has blocked takes the lock or queues again.
constexpr intptr_t kMuDesig = 0x0002L;
// The queue is not empty: the high bits point to the last waiter, and the reader count moves to
// that waiter's readers field. While the bit is clear, the high bits are the reader count.
constexpr intptr_t kMuWait = 0x0004L;
constexpr intptr_t kMuWriter = 0x0008L;
constexpr intptr_t kMuEvent = 0x0010L;
// Keeps arriving readers from joining the current ones while a writer waits; a reader that has
// already blocked ignores it.
constexpr intptr_t kMuWrWait = 0x0020L;
// Spin lock over the waiter queue. It does not stop a fast-path Lock or Unlock from changing the
// word.
constexpr intptr_t kMuSpin = 0x0040L;
constexpr intptr_t kMuLow = 0x00ffL;
constexpr intptr_t kMuHigh = ~kMuLow;
// One reader. Two readers without waiters give 0x0201: count 2 in the high bits plus kMuReader.
constexpr intptr_t kMuOne = 0x0100;

// Flags of the slow paths.
constexpr int kMuHasBlocked = 0x01;
constexpr int kMuIsCond = 0x02;

// Waiter addresses share the word with the flags, so their low eight bits have to be zero.
static_assert(PerThreadSynch::kAlignment > kMuLow, "PerThreadSynch must be aligned above kMuLow");

// Condition-variable word bits.
constexpr intptr_t kCvSpin = 0x0001L;
constexpr intptr_t kCvEvent = 0x0002L;
constexpr intptr_t kCvLow = 0x0003L;

// End mark of a wake list, distinct from null: a thread that timed out spins in Block until its
// next is null, so it must not see null before Wakeup reaches it.
PerThreadSynch* const kPerThreadSynchNull = reinterpret_cast<PerThreadSynch*>(1);

inline intptr_t ClearDesignatedWakerMask(int flag) { return flag != 0 ? ~kMuDesig : ~intptr_t{0}; }
inline intptr_t IgnoreWaitingWritersMask(int flag) { return flag != 0 ? ~kMuWrWait : ~intptr_t{0}; }

inline PerThreadSynch* GetPerThreadSynch(intptr_t v) {
  return reinterpret_cast<PerThreadSynch*>(v & kMuHigh);
}

// Meaningful only while kMuWait is clear; with waiters the high bits are a pointer.
inline bool ExactlyOneReader(intptr_t v) { return (v & kMuHigh) == kMuOne; }

#ifdef KEEL_BASE_TSAN
inline unsigned TsanFlags(Mutex::MuHow how);
#endif

}  // namespace

// How one mode takes the lock: if v & fast_need_zero is 0, the new word is (v | fast_or) +
// fast_add. The slow masks leave out kMuEvent, and slow_inc_need_zero tells whether a reader may
// join although waiters are queued.
struct Mutex::MuHowS {
  intptr_t fast_need_zero;
  intptr_t fast_or;
  intptr_t fast_add;
  intptr_t slow_need_zero;
  intptr_t slow_inc_need_zero;
};

// A first reader turns 0 into 0x101, and a second one turns 0x101 into 0x201.
static const Mutex::MuHowS kSharedS = {
    kMuWriter | kMuWait | kMuEvent,   // fast_need_zero
    kMuReader,                        // fast_or
    kMuOne,                           // fast_add
    kMuWriter | kMuWait,              // slow_need_zero
    kMuSpin | kMuWriter | kMuWrWait,  // slow_inc_need_zero
};
// A writer turns 0 into 0x08. kMuWait is not in fast_need_zero, so a new writer may take a free
// lock ahead of queued waiters.
static const Mutex::MuHowS kExclusiveS = {
    kMuWriter | kMuReader | kMuEvent,  // fast_need_zero
    kMuWriter,                         // fast_or
    0,                                 // fast_add
    kMuWriter | kMuReader,             // slow_need_zero
    ~static_cast<intptr_t>(0),         // slow_inc_need_zero: writers never join
};
static const Mutex::MuHow kShared = &kSharedS;
static const Mutex::MuHow kExclusive = &kExclusiveS;

#ifdef KEEL_BASE_TSAN
namespace {
inline unsigned TsanFlags(Mutex::MuHow how) { return how == kShared ? __tsan_mutex_read_lock : 0; }
}  // namespace
#endif

// One blocked acquisition. It lives on the waiting thread's stack and other threads reach it
// through thread->waitp, so the thread must not leave the wait while it is still queued.
struct SynchWaitParams {
  SynchWaitParams(Mutex::MuHow how_arg, const Condition* cond_arg, KernelTimeout timeout_arg,
                  Mutex* cvmu_arg, PerThreadSynch* thread_arg, std::atomic<intptr_t>* cv_word_arg)
      : how(how_arg),
        cond(cond_arg),
        timeout(timeout_arg),
        cvmu(cvmu_arg),
        thread(thread_arg),
        cv_word(cv_word_arg) {}

  const Mutex::MuHow how;
  // Null once the wait timed out; the loops then treat it as satisfied.
  const Condition* cond;
  KernelTimeout timeout;
  Mutex* const cvmu;
  PerThreadSynch* const thread;
  // The condition variable to queue on at the moment the mutex is released.
  std::atomic<intptr_t>* cv_word;
};

namespace {

PerThreadSynch* Synch_GetPerThread() {
  ThreadIdentity* identity = GetOrCreateCurrentThreadIdentity();
  return &identity->per_thread_synch;
}

// Works only while per_thread_synch sits at the start of ThreadIdentity.
ThreadIdentity* IdentityOf(PerThreadSynch* s) { return reinterpret_cast<ThreadIdentity*>(s); }

// Waiters with the same mode, priority and condition get the same answer in a scan, so one can
// stand for the whole run linked by skip.
bool MuEquivalentWaiter(PerThreadSynch* x, PerThreadSynch* y) {
  return x->waitp->how == y->waitp->how && x->priority == y->priority &&
         Condition::GuaranteedEqual(x->waitp->cond, y->waitp->cond);
}

// Follows the skip chain from x to its end, shortening it on the way.
PerThreadSynch* Skip(PerThreadSynch* x) {
  // Visited elements are pointed two steps ahead, and x straight at the end. If a skips to b, b to
  // c and c to d, the walk leaves a, b and c all pointing at d.
  PerThreadSynch* x0 = nullptr;
  PerThreadSynch* x1 = x;
  PerThreadSynch* x2 = x->skip;
  if (x2 != nullptr) {
    while ((x0 = x1, x1 = x2, x2 = x2->skip) != nullptr) x0->skip = x2;
    x->skip = x1;
  }
  return x1;
}

// Repairs ancestor's skip before to_be_removed leaves the queue.
void FixSkip(PerThreadSynch* ancestor, PerThreadSynch* to_be_removed) {
  // Three cases: take over the removed element's own skip; without one, fall back to the direct
  // neighbour, which lies in the same run; or, if the removed element is that neighbour, drop the
  // link.
  if (ancestor->skip == to_be_removed) {
    if (to_be_removed->skip != nullptr) {
      ancestor->skip = to_be_removed->skip;
    } else if (ancestor->next != to_be_removed) {
      ancestor->skip = ancestor->next;
    } else {
      ancestor->skip = nullptr;
    }
  }
}

void CondVarEnqueue(SynchWaitParams* waitp);

// Queues waitp's thread behind head (the last waiter, or null for an empty
// queue) and returns the new last waiter. A condition-variable wait goes to
// its condition variable instead and head comes back unchanged.
PerThreadSynch* Enqueue(PerThreadSynch* head, SynchWaitParams* waitp, intptr_t mu, int flags) {
  if (waitp->cv_word != nullptr) {
    CondVarEnqueue(waitp);
    return head;
  }
  PerThreadSynch* s = waitp->thread;
  RAW_CHECK(s->waitp == nullptr || s->waitp == waitp || s->suppress_fatal_errors,
            "detected illegal recursion into Mutex code");
  s->waitp = waitp;
  s->skip = nullptr;
  s->may_skip = true;
  s->wake = false;
  s->cond_waiter = ((flags & kMuIsCond) != 0);
  if (head == nullptr) {
    s->next = s;
    // The word's reader count moves here because its high bits are about to become a pointer. The
    // flag bits come along, so the count is read through kMuHigh.
    s->readers = mu;
    s->maybe_unlocking = false;
    head = s;
  } else if ((flags & kMuHasBlocked) != 0 && s->priority >= head->next->priority &&
             (!head->maybe_unlocking ||
              (waitp->how == kExclusive && Condition::GuaranteedEqual(waitp->cond, nullptr)))) {
    // A thread that was woken and lost the race goes to the front so that it
    // does not wait through the whole queue again.
    s->next = head->next;
    // head->next is the front of the circular list, and head itself stays the last waiter. During
    // a scan an entry placed here could be missed, so the test then lets in only an exclusive
    // waiter without a condition, for which UnlockSlow looks at the front again.
    head->next = s;
    if (MuEquivalentWaiter(s, s->next)) s->skip = s->next;
  } else {
    s->next = head->next;
    head->next = s;
    // The count and the scan mark belong to the last waiter, so they move on to the new one.
    s->readers = head->readers;
    s->maybe_unlocking = head->maybe_unlocking;
    // may_skip is false on the end mark of a running scan, which Skip must not jump over.
    if (head->may_skip && MuEquivalentWaiter(head, s)) head->skip = s;
    head = s;
  }
  s->state.store(PerThreadSynch::kQueued, std::memory_order_relaxed);
  return head;
}

// Unlinks pw->next; returns the new last waiter.
PerThreadSynch* Dequeue(PerThreadSynch* head, PerThreadSynch* pw) {
  PerThreadSynch* w = pw->next;
  pw->next = w->next;
  if (head == w) {
    head = (pw == w) ? nullptr : pw;
  } else if (pw != head && MuEquivalentWaiter(pw, pw->next)) {
    // pw now has a new neighbour; if the two are equivalent, their runs are joined. The last
    // waiter is left out because its next wraps round to the front.
    if (pw->next->skip != nullptr) {
      pw->skip = pw->next->skip;
    } else {
      pw->skip = pw->next;
    }
  }
  return head;
}

// Moves the waiters marked `wake` after pw onto the wake list (stopping
// after a writer); returns the new last waiter.
PerThreadSynch* DequeueAllWakeable(PerThreadSynch* head, PerThreadSynch* pw,
                                   PerThreadSynch** wake_tail) {
  PerThreadSynch* orig_h = head;
  PerThreadSynch* w = pw->next;
  bool skipped = false;
  // Without a writer to wake, this ends once the original last waiter has been handled: either it
  // was removed, which changes head, or the walk skipped onto it, which leaves pw == head.
  do {
    if (w->wake) {
      RAW_CHECK(pw->skip == nullptr, "bad skip in DequeueAllWakeable");
      head = Dequeue(head, pw);
      // Appending at the tail keeps queue order, so the waiter nearest the front is posted first;
      // w takes over the end mark.
      w->next = *wake_tail;
      *wake_tail = w;
      wake_tail = &w->next;
      if (w->waitp->how == kExclusive) break;
    } else {
      pw = Skip(w);
      skipped = true;
    }
    w = pw->next;
  } while (orig_h == head && (pw != head || !skipped));
  return head;
}

void CheckForMutexCorruption(intptr_t v, const char* label) {
  // Both tests in one branch on the common path.
  const uintptr_t w = static_cast<uintptr_t>(v ^ kMuWait);
  static_assert(kMuReader << 3 == kMuWriter, "must match");
  static_assert(kMuWait << 3 == kMuWrWait, "must match");
  // Flipping kMuWait lets one shift find both bad pairs. For v = 0x09 (reader and writer), w =
  // 0x0d and w << 3 = 0x68 share 0x08; for v = 0x20 (kMuWrWait alone), 0x24 and 0x120 share 0x20.
  if (__builtin_expect((w & (w << 3) & (kMuWriter | kMuWrWait)) == 0, 1)) return;
  if ((v & (kMuWriter | kMuReader)) == (kMuWriter | kMuReader)) {
    RAW_LOG(FATAL,
            "Check (v & (kMuWriter | kMuReader)) != (kMuWriter | kMuReader) failed: "
            "%s: Mutex corrupt: both reader and writer lock held: %p",
            label, reinterpret_cast<void*>(v));
  }
  if ((v & (kMuWait | kMuWrWait)) == kMuWrWait) {
    RAW_LOG(FATAL,
            "Check (v & (kMuWait | kMuWrWait)) != kMuWrWait failed: %s: Mutex corrupt: "
            "waiting writer with no waiters: %p",
            label, reinterpret_cast<void*>(v));
  }
}

}  // namespace

#ifdef KEEL_BASE_TSAN
Mutex::~Mutex() { __tsan_mutex_destroy(this, 0); }
#endif

// Tells only that some thread holds the write lock; the word does not record which.
void Mutex::AssertHeld() const {
  if ((mu_.load(std::memory_order_relaxed) & kMuWriter) == 0) {
    RAW_LOG(FATAL, "thread should hold write lock on Mutex %p %s", static_cast<const void*>(this),
            "");
  }
}

void Mutex::AssertReaderHeld() const {
  if ((mu_.load(std::memory_order_relaxed) & (kMuReader | kMuWriter)) == 0) {
    RAW_LOG(FATAL, "thread should hold at least a read lock on Mutex %p %s",
            static_cast<const void*>(this), "");
  }
}

void Mutex::Lock() {
  KEEL_TSAN_MUTEX_PRE_LOCK(this, 0);
  intptr_t v = mu_.load(std::memory_order_relaxed);
  if ((v & (kMuWriter | kMuReader | kMuEvent)) != 0 ||
      !mu_.compare_exchange_strong(v, kMuWriter | v, std::memory_order_acquire,
                                   std::memory_order_relaxed)) {
    // Spin a little before queueing.
    int c = std::max(globals.spinloop_iterations.load(std::memory_order_relaxed), 1);
    bool acquired = false;
    do {
      v = mu_.load(std::memory_order_relaxed);
      // Only a writer is spun on here; a reader or kMuEvent ends the spin and leads to LockSlow.
      if ((v & (kMuReader | kMuEvent)) != 0) break;
      if ((v & kMuWriter) == 0 &&
          mu_.compare_exchange_strong(v, kMuWriter | v, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
        acquired = true;
        break;
      }
    } while (--c > 0);
    if (!acquired) this->LockSlow(kExclusive, nullptr, 0);
  }
  KEEL_TSAN_MUTEX_POST_LOCK(this, 0, 0);
}

void Mutex::ReaderLock() {
  KEEL_TSAN_MUTEX_PRE_LOCK(this, __tsan_mutex_read_lock);
  intptr_t v = mu_.load(std::memory_order_relaxed);
  for (;;) {
    if ((v & (kMuWriter | kMuWait | kMuEvent)) != 0) {
      this->LockSlow(kShared, nullptr, 0);
      break;
    }
    if (mu_.compare_exchange_weak(v, (kMuReader | v) + kMuOne, std::memory_order_acquire,
                                  std::memory_order_relaxed)) {
      break;
    }
  }
  KEEL_TSAN_MUTEX_POST_LOCK(this, __tsan_mutex_read_lock, 0);
}

void Mutex::LockWhen(const Condition& cond) {
  KEEL_TSAN_MUTEX_PRE_LOCK(this, 0);
  this->LockSlow(kExclusive, &cond, 0);
  KEEL_TSAN_MUTEX_POST_LOCK(this, 0, 0);
}

void Mutex::ReaderLockWhen(const Condition& cond) {
  KEEL_TSAN_MUTEX_PRE_LOCK(this, __tsan_mutex_read_lock);
  this->LockSlow(kShared, &cond, 0);
  KEEL_TSAN_MUTEX_POST_LOCK(this, __tsan_mutex_read_lock, 0);
}

void Mutex::Unlock() {
  KEEL_TSAN_MUTEX_PRE_UNLOCK(this, 0);
  intptr_t v = mu_.load(std::memory_order_relaxed);
  // x is zero exactly when the writer bit is set and the trace bit clear;
  // y is zero exactly when waiters exist without a designated waker.
  const intptr_t x = (v & (kMuWriter | kMuEvent)) ^ kMuWriter;
  const intptr_t y = (v & (kMuWait | kMuDesig)) ^ kMuWait;
  // x is 0 or at least 8 and y is at most 6, so x < y means x == 0 and y != 0. A held word 0x08
  // gives 0 < 4 and takes the fast path; with waiters but no waker, 0x0c gives 0 < 0 and goes to
  // UnlockSlow.
  if (x < y && mu_.compare_exchange_strong(v, v & ~(kMuWrWait | kMuWriter),
                                           std::memory_order_release, std::memory_order_relaxed)) {
    // fast path done
  } else {
    this->UnlockSlow(nullptr);
  }
  KEEL_TSAN_MUTEX_POST_UNLOCK(this, 0);
}

// Drops the waiters, reader count and flags copied from the parent, whose other threads do not
// exist in the child, and then unlocks as a lone writer.
void Mutex::UnlockInForkedChild() {
  mu_.store(kMuWriter, std::memory_order_relaxed);
  Unlock();
}

void Mutex::ReaderUnlock() {
  KEEL_TSAN_MUTEX_PRE_UNLOCK(this, __tsan_mutex_read_lock);
  intptr_t v = mu_.load(std::memory_order_relaxed);
  bool done = false;
  while ((v & (kMuWait | kMuReader | kMuEvent)) == kMuReader) {
    // The last reader also clears kMuReader: 0x201 becomes 0x101, which then becomes 0.
    const intptr_t clear = ExactlyOneReader(v) ? kMuReader | kMuOne : kMuOne;
    if (mu_.compare_exchange_strong(v, v - clear, std::memory_order_release,
                                    std::memory_order_relaxed)) {
      done = true;
      break;
    }
  }
  if (!done) this->UnlockSlow(nullptr);
  KEEL_TSAN_MUTEX_POST_UNLOCK(this, __tsan_mutex_read_lock);
}

void Mutex::LockSlow(MuHow how, const Condition* cond, int flags) {
  if (globals.spinloop_iterations.load(std::memory_order_relaxed) == 0) {
    globals.spinloop_iterations.store(base_internal::NumCPUs() > 1 ? 1500 : -1,
                                      std::memory_order_relaxed);
  }
  RAW_CHECK(this->LockSlowWithDeadline(how, cond, KernelTimeout::Never(), flags),
            "condition untrue on return from LockSlow");
}

bool Mutex::LockSlowWithDeadline(MuHow how, const Condition* cond, KernelTimeout t, int flags) {
  intptr_t v = mu_.load(std::memory_order_relaxed);
  bool unlock = false;
  if ((v & how->fast_need_zero) == 0 &&
      mu_.compare_exchange_strong(
          v, (how->fast_or | (v & ClearDesignatedWakerMask(flags & kMuHasBlocked))) + how->fast_add,
          std::memory_order_acquire, std::memory_order_relaxed)) {
    if (cond == nullptr || cond->Eval()) return true;
    // The lock was taken but the condition is false. UnlockSlow has to queue this thread before it
    // frees the lock, so that no change is missed in between.
    unlock = true;
  }
  SynchWaitParams waitp(how, cond, t, nullptr, Synch_GetPerThread(), nullptr);
  if (cond != nullptr) flags |= kMuIsCond;
  if (unlock) {
    this->UnlockSlow(&waitp);
    this->Block(waitp.thread);
    flags |= kMuHasBlocked;
  }
  this->LockSlowLoop(&waitp, flags);
  // A null waitp.cond with a non-null cond means that the wait timed out; the lock is held by now,
  // so the condition gets a last look.
  return waitp.cond != nullptr || cond == nullptr || cond->Eval();
}

// Retries until the lock is held and waitp->cond is true or null. A pass takes a free lock, starts
// a queue, joins the current readers or appends to the queue under kMuSpin; a lost
// compare-and-swap or a taken spin bit leads to MutexDelay and another pass. On entry the thread
// must neither hold the lock nor be queued.
void Mutex::LockSlowLoop(SynchWaitParams* waitp, int flags) {
  SchedulingGuard::ScopedDisable disable_rescheduling;
  int c = 0;
  intptr_t v = mu_.load(std::memory_order_relaxed);
  RAW_CHECK(waitp->thread->waitp == nullptr || waitp->thread->suppress_fatal_errors,
            "detected illegal recursion into Mutex code");
  for (;;) {
    v = mu_.load(std::memory_order_relaxed);
    CheckForMutexCorruption(v, "Lock");
    if ((v & waitp->how->slow_need_zero) == 0) {
      if (mu_.compare_exchange_strong(
              v,
              (waitp->how->fast_or | (v & ClearDesignatedWakerMask(flags & kMuHasBlocked))) +
                  waitp->how->fast_add,
              std::memory_order_acquire, std::memory_order_relaxed)) {
        if (waitp->cond == nullptr || waitp->cond->Eval()) break;
        this->UnlockSlow(waitp);  // got the lock but the condition is false
        this->Block(waitp->thread);
        flags |= kMuHasBlocked;
        c = 0;
      }
    } else {
      bool dowait = false;
      if ((v & (kMuSpin | kMuWait)) == 0) {  // no queue yet
        PerThreadSynch* new_h = Enqueue(nullptr, waitp, v, flags);
        intptr_t nv = (v & ClearDesignatedWakerMask(flags & kMuHasBlocked) & kMuLow) | kMuWait;
        RAW_CHECK(new_h != nullptr, "Enqueue to empty list failed");
        // A writer queued behind readers stops newcomers from joining them, so that the count can
        // drain to zero.
        if (waitp->how == kExclusive && (v & kMuReader) != 0) nv |= kMuWrWait;
        if (mu_.compare_exchange_strong(v, reinterpret_cast<intptr_t>(new_h) | nv,
                                        std::memory_order_release, std::memory_order_relaxed)) {
          dowait = true;
        } else {
          waitp->thread->waitp = nullptr;  // the queue appeared meanwhile
        }
      } else if ((v & waitp->how->slow_inc_need_zero &
                  IgnoreWaitingWritersMask(flags & kMuHasBlocked)) == 0) {
        // A reader joins the holders; the count lives in the last waiter.
        if (mu_.compare_exchange_strong(
                v, (v & ClearDesignatedWakerMask(flags & kMuHasBlocked)) | kMuSpin | kMuReader,
                std::memory_order_acquire, std::memory_order_relaxed)) {
          // The lock may have been free with waiters queued; setting kMuReader together with
          // kMuSpin kept writers out until the count is raised here.
          PerThreadSynch* h = GetPerThreadSynch(v);
          h->readers += kMuOne;
          do {
            v = mu_.load(std::memory_order_relaxed);
          } while (!mu_.compare_exchange_weak(
              v, (v & ~kMuSpin) | kMuReader, std::memory_order_release, std::memory_order_relaxed));
          if (waitp->cond == nullptr || waitp->cond->Eval()) break;
          this->UnlockSlow(waitp);
          this->Block(waitp->thread);
          flags |= kMuHasBlocked;
          c = 0;
        }
      } else if ((v & kMuSpin) == 0 &&
                 mu_.compare_exchange_strong(
                     v, (v & ClearDesignatedWakerMask(flags & kMuHasBlocked)) | kMuSpin | kMuWait,
                     std::memory_order_acquire, std::memory_order_relaxed)) {
        PerThreadSynch* h = GetPerThreadSynch(v);
        PerThreadSynch* new_h = Enqueue(h, waitp, v, flags);
        intptr_t wr_wait = 0;
        RAW_CHECK(new_h != nullptr, "Enqueue to list failed");
        if (waitp->how == kExclusive && (v & kMuReader) != 0) wr_wait = kMuWrWait;
        // Meanwhile the holder may release, or a new writer take the lock, on the fast path;
        // building from a fresh value keeps that change.
        do {
          v = mu_.load(std::memory_order_relaxed);
        } while (!mu_.compare_exchange_weak(
            v, (v & (kMuLow & ~kMuSpin)) | kMuWait | wr_wait | reinterpret_cast<intptr_t>(new_h),
            std::memory_order_release, std::memory_order_relaxed));
        dowait = true;
      }
      if (dowait) {
        this->Block(waitp->thread);
        flags |= kMuHasBlocked;
        c = 0;
      }
    }
    RAW_CHECK(waitp->thread->waitp == nullptr || waitp->thread->suppress_fatal_errors,
              "detected illegal recursion into Mutex code");
    c = MutexDelay(c, GENTLE);
  }
  RAW_CHECK(waitp->thread->waitp == nullptr || waitp->thread->suppress_fatal_errors,
            "detected illegal recursion into Mutex code");
}

// Gives up the caller's hold and chooses waiters to wake. With waitp set it also queues the caller
// before the lock is released, which LockSlowLoop, AwaitCommon and WaitImpl rely on so as not to
// miss a change. With waiters the loop may take several passes: one scans the queue without
// kMuSpin, and the next retakes the bit and either acts on the result in w and pw or scans the
// newcomers.
void Mutex::UnlockSlow(SynchWaitParams* waitp) {
  SchedulingGuard::ScopedDisable disable_rescheduling;
  intptr_t v = mu_.load(std::memory_order_relaxed);
  this->AssertReaderHeld();
  CheckForMutexCorruption(v, "Unlock");
  RAW_CHECK(
      waitp == nullptr || waitp->thread->waitp == nullptr || waitp->thread->suppress_fatal_errors,
      "detected illegal recursion into Mutex code");

  PerThreadSynch* w = nullptr;      // the waiter found to wake, if any
  PerThreadSynch* pw = nullptr;     // its predecessor
  PerThreadSynch* old_h = nullptr;  // the last waiter of the previous scan
  PerThreadSynch* wake_list = kPerThreadSynchNull;
  intptr_t wr_wait = 0;
  int c = 0;
  for (;;) {
    v = mu_.load(std::memory_order_relaxed);
    if ((v & kMuWriter) != 0 && (v & (kMuWait | kMuDesig)) != kMuWait && waitp == nullptr) {
      // A writer with nobody to wake.
      if (mu_.compare_exchange_strong(v, v & ~(kMuWrWait | kMuWriter), std::memory_order_release,
                                      std::memory_order_relaxed)) {
        return;
      }
    } else if ((v & (kMuReader | kMuWait)) == kMuReader && waitp == nullptr) {
      // A reader without waiters.
      const intptr_t clear = ExactlyOneReader(v) ? kMuReader | kMuOne : kMuOne;
      if (mu_.compare_exchange_strong(v, v - clear, std::memory_order_release,
                                      std::memory_order_relaxed)) {
        return;
      }
    } else if ((v & kMuSpin) == 0 &&
               mu_.compare_exchange_strong(v, v | kMuSpin, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
      if ((v & kMuWait) == 0) {
        // No waiters: queue our own wait as the only one.
        intptr_t nv;
        bool do_enqueue = true;
        RAW_CHECK(waitp != nullptr, "UnlockSlow is confused");
        do {
          v = mu_.load(std::memory_order_relaxed);
          // Without waiters the high bits are the reader count, so one of two readers leaving
          // turns 0x201 into 0x101; a writer's word is below kMuOne and stays.
          const intptr_t new_readers = (v >= kMuOne) ? v - kMuOne : v;
          PerThreadSynch* new_h = nullptr;
          if (do_enqueue) {
            // A condition-variable wait is queued once; a retry must not
            // queue it again.
            do_enqueue = (waitp->cv_word == nullptr);
            new_h = Enqueue(nullptr, waitp, new_readers, kMuIsCond);
          }
          intptr_t clear = kMuWrWait | kMuWriter;
          if ((v & kMuWriter) == 0 && ExactlyOneReader(v)) clear = kMuWrWait | kMuReader;
          nv = (v & kMuLow & ~clear & ~kMuSpin);
          if (new_h != nullptr) {
            nv |= kMuWait | reinterpret_cast<intptr_t>(new_h);
          } else {
            // The caller went to a condition variable, so the remaining reader count stays in the
            // word.
            nv |= new_readers & kMuHigh;
          }
        } while (!mu_.compare_exchange_weak(v, nv, std::memory_order_release,
                                            std::memory_order_relaxed));
        break;
      }

      PerThreadSynch* h = GetPerThreadSynch(v);
      if ((v & kMuReader) != 0 && (h->readers & kMuHigh) > kMuOne) {
        // A reader, but not the last one.
        h->readers -= kMuOne;
        // v was read before kMuSpin was set, so storing it drops the bit. A plain store is enough:
        // with the lock held, waiters queued and the spin bit taken, no other path changes the
        // word.
        intptr_t nv = v;
        if (waitp != nullptr) {
          PerThreadSynch* new_h = Enqueue(h, waitp, v, kMuIsCond);
          RAW_CHECK(new_h != nullptr, "waiters disappeared during Enqueue()!");
          nv &= kMuLow;
          nv |= kMuWait | reinterpret_cast<intptr_t>(new_h);
        }
        mu_.store(nv, std::memory_order_release);  // releases the spin bit
        break;
      }

      // The lock becomes free; maybe somebody can be woken.
      RAW_CHECK(old_h == nullptr || h->maybe_unlocking, "Mutex queue changed beneath us");
      if (old_h != nullptr && !old_h->may_skip) {
        old_h->may_skip = true;
        RAW_CHECK(old_h->skip == nullptr, "illegal skip from head");
        if (h != old_h && MuEquivalentWaiter(old_h, old_h->next)) old_h->skip = old_h->next;
      }
      if (h->next->waitp->how == kExclusive && h->next->waitp->cond == nullptr) {
        // The first waiter wants the lock exclusively, unconditionally.
        pw = h;
        w = h->next;
        w->wake = true;
        // Holds back arriving readers so that they do not keep overtaking the woken writer.
        wr_wait = kMuWrWait;
      } else if (w != nullptr && (w->waitp->how == kExclusive || h == old_h)) {
        // Wake what the previous scan found.
        if (pw == nullptr) pw = h;
      } else {
        if (old_h == h) {
          // Everything was scanned and nothing new arrived: nobody to wake.
          intptr_t nv = (v & ~(kMuReader | kMuWriter | kMuWrWait));
          h->readers = 0;
          h->maybe_unlocking = false;
          if (waitp != nullptr) {
            PerThreadSynch* new_h = Enqueue(h, waitp, v, kMuIsCond);
            nv &= kMuLow;
            if (new_h != nullptr) nv |= kMuWait | reinterpret_cast<intptr_t>(new_h);
          }
          mu_.store(nv, std::memory_order_release);
          break;
        }
        // Scan the queue without the spin bit; h is the end sentinel.
        PerThreadSynch* w_walk;
        PerThreadSynch* pw_walk;
        // A repeated scan looks only at newcomers: if A, B and C were scanned and D was queued
        // meanwhile, old_h is C and the walk starts at D.
        if (old_h != nullptr) {
          pw_walk = old_h;
          w_walk = old_h->next;
        } else {
          // The first waiter's predecessor is the last one, which may change during the scan; pw
          // is filled in from h later.
          pw_walk = nullptr;
          w_walk = h->next;
        }
        // Keeps Enqueue from linking h to equivalent newcomers, so that Skip stops at h and the
        // loop below ends.
        h->may_skip = false;
        RAW_CHECK(h->skip == nullptr, "illegal skip from head");
        h->maybe_unlocking = true;
        mu_.store(v, std::memory_order_release);  // releases the spin bit
        old_h = h;
        // The lock itself is still held, so TryRemove cannot unlink a waiter, and new ones go in
        // after h, outside the stretch walked here. This thread evaluates the other threads'
        // conditions for them.
        while (pw_walk != h) {
          w_walk->wake = false;
          if (w_walk->waitp->cond == nullptr || w_walk->waitp->cond->Eval()) {
            // The first waiter that can run decides: a writer is woken alone, a reader together
            // with the other readers whose conditions are true. For R1, W1, R2 in that order, all
            // true, R1 and R2 are woken and kMuWrWait is set for W1.
            if (w == nullptr) {
              w_walk->wake = true;
              w = w_walk;
              pw = pw_walk;
              if (w_walk->waitp->how == kExclusive) {
                wr_wait = kMuWrWait;
                break;
              }
            } else if (w_walk->waitp->how == kShared) {
              w_walk->wake = true;
            } else {
              wr_wait = kMuWrWait;
            }
          }
          if (w_walk->wake) {
            pw_walk = w_walk;
          } else {
            pw_walk = Skip(w_walk);
          }
          // At h the next pointer is not read, since Enqueue may be changing it.
          if (pw_walk != h) w_walk = pw_walk->next;
        }
        continue;  // retake the spin bit
      }
      RAW_CHECK(pw->next == w, "pw not w's predecessor");
      h = DequeueAllWakeable(h, pw, &wake_list);
      intptr_t nv = (v & kMuEvent) | kMuDesig;
      if (waitp != nullptr) h = Enqueue(h, waitp, v, kMuIsCond);
      RAW_CHECK(wake_list != kPerThreadSynchNull, "unexpected empty wake list");
      if (h != nullptr) {
        // Cleared after Enqueue, which may have copied an old count from v or from the previous
        // last waiter.
        h->readers = 0;
        h->maybe_unlocking = false;
        nv |= wr_wait | kMuWait | reinterpret_cast<intptr_t>(h);
      }
      mu_.store(nv, std::memory_order_release);
      break;
    }
    // Others cannot get the lock before this finishes, so it spins longer before yielding: 5000
    // rounds instead of 250 with several CPUs.
    c = MutexDelay(c, AGGRESSIVE);
  }
  // Posts only after the word is stored.
  while (wake_list != kPerThreadSynchNull) wake_list = Wakeup(wake_list);
}

// Returns the next entry, read first because the thread may reuse its links once state changes. If
// the thread sees kAvailable before the post arrives, the post stays counted, and the loops in
// Block and WaitImpl absorb it by testing state again.
PerThreadSynch* Mutex::Wakeup(PerThreadSynch* w) {
  PerThreadSynch* next = w->next;
  w->next = nullptr;
  w->state.store(PerThreadSynch::kAvailable, std::memory_order_release);
  PerThreadSem::Post(IdentityOf(w));
  return next;
}

// Tries once to take s, the calling thread's waiter, off the queue. It needs the lock free and the
// spin bit clear and takes both, so no scan is under way; otherwise it changes nothing and Block
// retries. If a waker has already taken s, the search does not find it.
void Mutex::TryRemove(PerThreadSynch* s) {
  SchedulingGuard::ScopedDisable disable_rescheduling;
  intptr_t v = mu_.load(std::memory_order_relaxed);
  if ((v & (kMuWait | kMuSpin | kMuWriter | kMuReader)) == kMuWait &&
      mu_.compare_exchange_strong(v, v | kMuSpin | kMuWriter, std::memory_order_acquire,
                                  std::memory_order_relaxed)) {
    PerThreadSynch* h = GetPerThreadSynch(v);
    if (h != nullptr) {
      PerThreadSynch* pw = h;
      PerThreadSynch* w;
      if ((w = pw->next) != s) {
        do {
          if (!MuEquivalentWaiter(s, w)) {
            pw = Skip(w);  // skip a block of non-equivalent waiters
          } else {
            // Predecessors in the same run may skip to s. That link has to go before s leaves the
            // queue, or a later walk would follow it to a thread that no longer waits here.
            FixSkip(w, s);
            pw = w;
          }
        } while ((w = pw->next) != s && pw != h);
      }
      if (w == s) {
        h = Dequeue(h, pw);
        s->next = nullptr;
        s->state.store(PerThreadSynch::kAvailable, std::memory_order_release);
      }
    }
    intptr_t nv;
    do {
      v = mu_.load(std::memory_order_relaxed);
      nv = v & (kMuDesig | kMuEvent);
      if (h != nullptr) {
        nv |= kMuWait | reinterpret_cast<intptr_t>(h);
        h->readers = 0;
        h->maybe_unlocking = false;
      }
    } while (
        !mu_.compare_exchange_weak(v, nv, std::memory_order_release, std::memory_order_relaxed));
  }
}

// Sleeps until s, the calling thread's waiter, is off the queue. Posts can be left over from
// earlier waits, so state decides and not the semaphore.
void Mutex::Block(PerThreadSynch* s) {
  while (s->state.load(std::memory_order_acquire) == PerThreadSynch::kQueued) {
    if (!PerThreadSem::Wait(s->waitp->timeout)) {
      // Timed out: leave the queue, then wait for the lock without limit.
      this->TryRemove(s);
      int c = 0;
      // next becomes null through TryRemove or through a waker's Wakeup. In the second case state
      // may still be kQueued for a moment, and the outer loop then waits for the post without a
      // limit.
      while (s->next != nullptr) {
        c = MutexDelay(c, GENTLE);
        this->TryRemove(s);
      }
      s->waitp->timeout = KernelTimeout::Never();
      s->waitp->cond = nullptr;
    }
  }
  RAW_CHECK(s->waitp != nullptr || s->suppress_fatal_errors,
            "detected illegal recursion in Mutex code");
  // Marks the thread as not waiting, which LockSlowLoop and UnlockSlow check.
  s->waitp = nullptr;
}

// The caller holds the lock in either mode and holds it again on return, even after a timeout.
bool Mutex::AwaitCommon(const Condition& cond, KernelTimeout t) {
  if (cond.Eval()) return true;
  MuHow how = (mu_.load(std::memory_order_relaxed) & kMuWriter) ? kExclusive : kShared;
#ifdef KEEL_BASE_TSAN
  const unsigned tsan_flags = TsanFlags(how);
#endif
  KEEL_TSAN_MUTEX_PRE_UNLOCK(this, tsan_flags);
  SynchWaitParams waitp(how, &cond, t, nullptr, Synch_GetPerThread(), nullptr);
  this->UnlockSlow(&waitp);
  this->Block(waitp.thread);
  KEEL_TSAN_MUTEX_POST_UNLOCK(this, tsan_flags);
  KEEL_TSAN_MUTEX_PRE_LOCK(this, tsan_flags);
  // kMuHasBlocked lets the thread clear kMuDesig, join as a reader despite a waiting writer, and
  // possibly queue at the front if it loses the race.
  this->LockSlowLoop(&waitp, kMuHasBlocked | kMuIsCond);
  bool res = waitp.cond != nullptr || cond.Eval();
  KEEL_TSAN_MUTEX_POST_LOCK(this, tsan_flags, 0);
  RAW_CHECK(res || t.has_timeout(), "condition untrue on return from Await");
  return res;
}

// Retakes the lock after a condition-variable wait, without a deadline and as a thread that has
// already blocked.
void Mutex::Trans(MuHow how) { this->LockSlow(how, nullptr, kMuHasBlocked | kMuIsCond); }

// ---- Condition ----

bool Condition::CallBoolPointer(const Condition* c) {
  const bool* p = nullptr;
  std::memcpy(&p, c->callback_, sizeof(p));
  return *p;
}

Condition::Condition(const bool* cond) : eval_(&CallBoolPointer), arg_(nullptr) {
  StoreCallback(cond);
  arg_ = const_cast<void*>(static_cast<const void*>(cond));
}

const Condition Condition::kTrue;

// True only if both are known to be the same; false may also mean unknown, which at worst forgoes
// a shortcut in the queue. A null pointer and a Condition without an evaluation function both
// count as no condition.
bool Condition::GuaranteedEqual(const Condition* a, const Condition* b) {
  if (a == nullptr || b == nullptr) {
    return (a == nullptr || a->eval_ == nullptr) && (b == nullptr || b->eval_ == nullptr);
  }
  return a->eval_ == b->eval_ && a->arg_ == b->arg_ &&
         std::memcmp(a->callback_, b->callback_, sizeof(a->callback_)) == 0;
}

// ---- CondVar ----

namespace {

// Runs inside UnlockSlow while the mutex is still held, so a thread that changes the state under
// the mutex and then signals finds this waiter in the list.
void CondVarEnqueue(SynchWaitParams* waitp) {
  std::atomic<intptr_t>* cv_word = waitp->cv_word;
  waitp->cv_word = nullptr;
  intptr_t v = cv_word->load(std::memory_order_relaxed);
  int c = 0;
  while ((v & kCvSpin) != 0 ||
         !cv_word->compare_exchange_weak(v, v | kCvSpin, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
    c = MutexDelay(c, GENTLE);
    v = cv_word->load(std::memory_order_relaxed);
  }
  RAW_CHECK(waitp->thread->waitp == nullptr, "waiting when shouldn't be");
  waitp->thread->waitp = waitp;
  // The word points to the last waiter and the list is circular, so h->next is the front; the new
  // waiter goes between the two and becomes the last.
  PerThreadSynch* h = reinterpret_cast<PerThreadSynch*>(v & ~kCvLow);
  if (h == nullptr) {
    waitp->thread->next = waitp->thread;
  } else {
    waitp->thread->next = h->next;
    h->next = waitp->thread;
  }
  waitp->thread->state.store(PerThreadSynch::kQueued, std::memory_order_relaxed);
  cv_word->store((v & kCvEvent) | reinterpret_cast<intptr_t>(waitp->thread),
                 std::memory_order_release);
}

}  // namespace

// Takes s, the calling thread's waiter, out of the list. If a signal got there first, s is not
// found and the list stays as it is; the signalling thread then sets its state to kAvailable.
void CondVar::Remove(PerThreadSynch* s) {
  int c = 0;
  for (intptr_t v = cv_.load(std::memory_order_relaxed);; v = cv_.load(std::memory_order_relaxed)) {
    if ((v & kCvSpin) == 0 && cv_.compare_exchange_strong(v, v | kCvSpin, std::memory_order_acquire,
                                                          std::memory_order_relaxed)) {
      PerThreadSynch* h = reinterpret_cast<PerThreadSynch*>(v & ~kCvLow);
      if (h != nullptr) {
        PerThreadSynch* w = h;
        while (w->next != s && w->next != h) w = w->next;
        if (w->next == s) {
          w->next = s->next;
          if (h == s) h = (w == s) ? nullptr : w;
          s->next = nullptr;
          // No post is needed, because the thread that would sleep is the one running here.
          s->state.store(PerThreadSynch::kAvailable, std::memory_order_release);
        }
      }
      cv_.store((v & kCvEvent) | reinterpret_cast<intptr_t>(h), std::memory_order_release);
      return;
    }
    c = MutexDelay(c, GENTLE);
  }
}

// Returns true once the timeout has passed, even if a signal took the thread off the list at the
// same time. The mutex must be held on entry and is held again in the same mode on return.
bool CondVar::WaitImpl(Mutex* mutex, KernelTimeout t) {
  bool rc = false;
  const intptr_t mutex_v = mutex->mu_.load(std::memory_order_relaxed);
  Mutex::MuHow mutex_how = ((mutex_v & kMuWriter) != 0) ? kExclusive : kShared;
#ifdef KEEL_BASE_TSAN
  const unsigned tsan_flags = TsanFlags(mutex_how);
#endif
  KEEL_TSAN_MUTEX_PRE_UNLOCK(mutex, tsan_flags);
  SynchWaitParams waitp(mutex_how, nullptr, t, mutex, Synch_GetPerThread(), &cv_);
  mutex->UnlockSlow(&waitp);
  while (waitp.thread->state.load(std::memory_order_acquire) == PerThreadSynch::kQueued) {
    if (!PerThreadSem::Wait(t)) {
      // Timed out; a signal may still have taken us off the list meanwhile.
      t = KernelTimeout::Never();
      this->Remove(waitp.thread);
      rc = true;
    }
  }
  RAW_CHECK(waitp.thread->waitp != nullptr, "not waiting when should be");
  // Cleared before Trans, since LockSlowLoop takes a non-null waitp for recursion.
  waitp.thread->waitp = nullptr;
  KEEL_TSAN_MUTEX_POST_UNLOCK(mutex, tsan_flags);
  KEEL_TSAN_MUTEX_PRE_LOCK(mutex, tsan_flags);
  mutex->Trans(mutex_how);
  KEEL_TSAN_MUTEX_POST_LOCK(mutex, tsan_flags, 0);
  return rc;
}

// Wakes the waiter at the front: with A, B and C queued and C last, A is taken and C links to B. A
// word of 0 means that no thread waits, and the call returns at once.
void CondVar::Signal() {
  int c = 0;
  for (intptr_t v = cv_.load(std::memory_order_relaxed); v != 0;
       v = cv_.load(std::memory_order_relaxed)) {
    if ((v & kCvSpin) == 0 && cv_.compare_exchange_strong(v, v | kCvSpin, std::memory_order_acquire,
                                                          std::memory_order_relaxed)) {
      PerThreadSynch* h = reinterpret_cast<PerThreadSynch*>(v & ~kCvLow);
      PerThreadSynch* w = nullptr;
      if (h != nullptr) {
        w = h->next;
        if (w == h) {
          h = nullptr;
        } else {
          h->next = w->next;
        }
      }
      cv_.store((v & kCvEvent) | reinterpret_cast<intptr_t>(h), std::memory_order_release);
      if (w != nullptr) {
        w->next = nullptr;
        w->state.store(PerThreadSynch::kAvailable, std::memory_order_release);
        PerThreadSem::Post(IdentityOf(w));
      }
      break;
    }
    c = MutexDelay(c, GENTLE);
  }
}

// Empties the list with one compare-and-swap, so the detached waiters belong to this thread alone
// and the spin bit is not needed.
void CondVar::SignalAll() {
  int c = 0;
  for (intptr_t v = cv_.load(std::memory_order_relaxed); v != 0;
       v = cv_.load(std::memory_order_relaxed)) {
    if ((v & kCvSpin) == 0 &&
        cv_.compare_exchange_strong(v, v & kCvEvent, std::memory_order_acquire,
                                    std::memory_order_relaxed)) {
      PerThreadSynch* h = reinterpret_cast<PerThreadSynch*>(v & ~kCvLow);
      if (h != nullptr) {
        PerThreadSynch* w;
        PerThreadSynch* n = h->next;
        do {
          w = n;
          // Read before w is released, because w's thread may then queue itself elsewhere and
          // overwrite next.
          n = n->next;
          w->next = nullptr;
          w->state.store(PerThreadSynch::kAvailable, std::memory_order_release);
          PerThreadSem::Post(IdentityOf(w));
        } while (w != h);
      }
      break;
    }
    c = MutexDelay(c, GENTLE);
  }
}

// ---- holders ----

void ReleasableMutexLock::Release() {
  RAW_CHECK(this->mu_ != nullptr, "ReleasableMutexLock::Release may only be called once");
  this->mu_->Unlock();
  // Null marks the lock as given up, so a second call stops at the check above.
  this->mu_ = nullptr;
}

}  // namespace keel

/*
 * Exercises keel::Mutex, Condition, CondVar and the scoped holders through their public calls, and
 * reads the raw word through WordForTesting to see which state bits are set. Single-threaded cases
 * pin exact word values and misuse messages. The stress cases start many threads on one mutex,
 * have them record violations in atomics, join them, and only then check totals and that the word
 * is back to zero. That final zero shows that no hold, reader count or waiter flag was left
 * behind.
 */
#include "keel/synchronization/mutex.h"

#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "keel/base/internal/tsan.h"
#include "keel/synchronization/internal/create_thread_identity.h"
#include "keel/time/clock.h"

namespace keel {
namespace {

// These bit values must match the ones the mutex implementation keeps in its word, because the
// tests compare them directly with WordForTesting.
constexpr intptr_t kMuReader = 0x01;
constexpr intptr_t kMuWait = 0x04;
constexpr intptr_t kMuWriter = 0x08;
constexpr intptr_t kMuWrWait = 0x20;

TEST(Mutex, UncontendedWordTransitions) {
  Mutex mu;
  EXPECT_EQ(mu.WordForTesting(), 0);
  mu.Lock();
  EXPECT_EQ(mu.WordForTesting(), kMuWriter);
  mu.AssertHeld();
  mu.AssertReaderHeld();
  mu.Unlock();
  EXPECT_EQ(mu.WordForTesting(), 0);
  mu.ReaderLock();
  mu.ReaderLock();
  // Each shared hold adds 0x100 on top of the reader bit, so two holds read 2 * 0x100 + 0x01 =
  // 0x201. One release leaves 0x101, and the last one clears the count and the bit together.
  EXPECT_EQ(mu.WordForTesting(), 0x201);
  mu.AssertReaderHeld();
  mu.ReaderUnlock();
  EXPECT_EQ(mu.WordForTesting(), 0x101);
  mu.ReaderUnlock();
  EXPECT_EQ(mu.WordForTesting(), 0);
}

// Writers keep a counter pair consistent; readers check it under the
// shared lock. Every increment must be counted exactly once.
TEST(MutexStress, ReadersAndWritersExclude) {
  Mutex mu;
  // Plain integers on purpose: only the mutex orders access to them, so a failure to exclude can
  // show up as a lost increment or as a != b.
  int64_t a = 0;
  int64_t b = 0;
  std::atomic<int> readers_inside{0};
  std::atomic<int> max_readers_inside{0};
  std::atomic<bool> bad{false};
  constexpr int kWriters = 6;
  constexpr int kReaders = 10;
  constexpr int kIters = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIters; ++i) {
        MutexLock l(&mu);
        // Readers raise this count only while holding the shared lock, so a writer that sees it
        // non-zero has overlapped with a reader.
        if (readers_inside.load() != 0) bad = true;
        ++a;
        ++b;
      }
    });
  }
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIters; ++i) {
        ReaderMutexLock l(&mu);
        int inside = readers_inside.fetch_add(1) + 1;
        int prev = max_readers_inside.load();
        // Raises the maximum without a lock. A failed exchange reloads prev, so the loop ends once
        // this thread has stored its value or another has stored one at least as large.
        while (inside > prev && !max_readers_inside.compare_exchange_weak(prev, inside)) {
        }
        if (a != b) bad = true;
        readers_inside.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(bad.load());
  EXPECT_EQ(a, int64_t{kWriters} * kIters);
  EXPECT_EQ(b, a);
  EXPECT_EQ(mu.WordForTesting(), 0);
}

TEST(MutexStress, AwaitWithConditionsAndTimeouts) {
  Mutex mu;
  int value = 0;
  std::atomic<int> satisfied{0};
  std::atomic<int> timed_out{0};
  std::vector<std::thread> threads;
  constexpr int kWaiters = 12;
  for (int t = 0; t < kWaiters; ++t) {
    // t is captured by value because the loop variable changes while the threads run.
    threads.emplace_back([&, t] {
      struct Arg {
        int* value;
        int target;
      } arg{&value, t % 2 == 0 ? 50 : 1000000};
      auto reached = [](Arg* a) { return *a->value >= a->target; };
      MutexLock l(&mu);
      // Odd waiters can never see their target and must time out.
      bool ok =
          mu.AwaitWithTimeout(Condition(+reached, &arg), Milliseconds(t % 2 == 0 ? 20000 : 30));
      // The mutex is held exclusively again whether the wait succeeded or expired.
      mu.AssertHeld();
      (ok ? satisfied : timed_out).fetch_add(1);
      if (ok) {
        EXPECT_GE(value, 50);
      }
    });
  }
  for (int i = 0; i < 100; ++i) {
    MutexLock l(&mu);
    ++value;
    // Sleeps with the mutex held on every tenth step, which makes waiters whose time-out passes
    // contend for a busy lock.
    if (i % 10 == 0) SleepFor(Milliseconds(1));
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(satisfied.load(), kWaiters / 2);
  EXPECT_EQ(timed_out.load(), kWaiters / 2);
  EXPECT_EQ(mu.WordForTesting(), 0);
}

// Twenty threads: writers advance a counter, readers wait in shared mode
// for thresholds (some with time-outs that must expire), and the queue sees
// joins, removals after time-outs and wake-ups of reader groups.
TEST(MutexStress, SharedWaitersWritersAndTimeouts) {
  Mutex mu;
  int64_t counter = 0;
  std::atomic<bool> bad{false};
  std::atomic<int> expired{0};
  std::vector<std::thread> threads;
  constexpr int kWriters = 6;
  constexpr int kPerWriter = 400;
  constexpr int64_t kTotal = int64_t{kWriters} * kPerWriter;
  struct Target {
    const int64_t* counter;
    int64_t at;
  };
  auto reached = [](Target* t) { return *t->counter >= t->at; };
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerWriter; ++i) {
        MutexLock l(&mu);
        ++counter;
      }
    });
  }
  for (int r = 0; r < 14; ++r) {
    threads.emplace_back([&, r] {
      for (int64_t step = 1; step <= 8; ++step) {
        // kTotal is 2400, so the thresholds run 300, 600, up to 2400. The last equals the final
        // count, so an Await without a time-out can always finish.
        Target t{&counter, step * kTotal / 8};
        ReaderMutexLock l(&mu);
        if (r % 4 == 0) {
          // Never reachable: must time out with the lock held in shared mode.
          Target never{&counter, kTotal + 1};
          if (mu.AwaitWithTimeout(Condition(+reached, &never), Microseconds(300))) bad = true;
          expired.fetch_add(1);
          // Tests the reader bit alone, since other readers and queued threads may change the rest
          // of the word at the same moment.
          if ((mu.WordForTesting() & kMuReader) == 0) bad = true;
        } else {
          mu.Await(Condition(+reached, &t));
          if (counter < t.at) bad = true;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(bad.load());
  EXPECT_EQ(counter, kTotal);
  // r % 4 == 0 picks threads 0, 4, 8 and 12, and each expires once in each of its 8 steps.
  EXPECT_EQ(expired.load(), 4 * 8);
  EXPECT_EQ(mu.WordForTesting(), 0);
}

TEST(Mutex, AwaitBoolConditionAndLockWhen) {
  Mutex mu;
  bool ready = false;
  std::thread t([&] {
    MutexLock l(&mu, Condition(&ready));
    EXPECT_TRUE(ready);
  });
  std::thread r([&] {
    mu.ReaderLockWhen(Condition(&ready));
    EXPECT_TRUE(ready);
    mu.ReaderUnlock();
  });
  // Gives both threads time to start waiting, though the test also passes if they arrive after
  // ready is set.
  SleepFor(Milliseconds(5));
  {
    MutexLock l(&mu);
    // No signal is needed: the waiters' conditions are evaluated when the mutex is released.
    ready = true;
  }
  t.join();
  r.join();
}

TEST(Mutex, FunctorConditionsAndEquivalence) {
  Mutex mu;
  int n = 0;
  // Condition keeps only a pointer to the functor, so the lambda needs a name and must live until
  // Await returns.
  auto at_least_three = [&n] { return n >= 3; };
  std::thread t([&] {
    for (int i = 0; i < 3; ++i) {
      MutexLock l(&mu);
      ++n;
    }
  });
  {
    MutexLock l(&mu);
    mu.Await(Condition(&at_least_three));
    EXPECT_GE(n, 3);
  }
  t.join();
  bool a = false;
  bool b = false;
  const Condition ca(&a);
  const Condition ca2(&a);
  // a and b hold the same value, but equivalence compares the argument's address, so cb differs
  // from ca.
  const Condition cb(&b);
  EXPECT_TRUE(Condition::GuaranteedEqual(&ca, &ca2));
  EXPECT_FALSE(Condition::GuaranteedEqual(&ca, &cb));
  EXPECT_TRUE(Condition::GuaranteedEqual(nullptr, &Condition::kTrue));
  EXPECT_FALSE(Condition::GuaranteedEqual(nullptr, &ca));
}

TEST(Mutex, AwaitFalseConditionTimesOutHeld) {
  Mutex mu;
  bool never = false;
  mu.ReaderLock();
  EXPECT_FALSE(mu.AwaitWithTimeout(Condition(&never), Milliseconds(10)));
  EXPECT_EQ(mu.WordForTesting() & (kMuReader | kMuWriter), kMuReader);
  mu.ReaderUnlock();
  mu.Lock();
  // A deadline in the past or a negative time-out still returns false with the mutex held, rather
  // than failing.
  EXPECT_FALSE(mu.AwaitWithDeadline(Condition(&never), Now() - Seconds(1)));
  EXPECT_FALSE(mu.AwaitWithTimeout(Condition(&never), -Seconds(3)));
  bool yes = true;
  // The result reports the condition, not the clock: a true condition gives true even with no time
  // to wait.
  EXPECT_TRUE(mu.AwaitWithTimeout(Condition(&yes), ZeroDuration()));
  mu.AssertHeld();
  mu.Unlock();
}

// Once a writer waits behind readers, a new reader queues instead of
// joining; it gets in after the writer.
TEST(Mutex, WaitingWriterBlocksNewReaders) {
  Mutex mu;
  std::atomic<int> order{0};
  int writer_pos = -1;
  int reader_pos = -1;
  mu.ReaderLock();
  std::thread writer([&] {
    mu.Lock();
    writer_pos = order.fetch_add(1);
    mu.Unlock();
  });
  // Polls for up to about two seconds until the writer is queued; starting the reader earlier
  // would let it join the current shared hold.
  for (int i = 0; i < 2000 && (mu.WordForTesting() & kMuWrWait) == 0; ++i)
    SleepFor(Milliseconds(1));
  ASSERT_NE(mu.WordForTesting() & kMuWrWait, 0);
  ASSERT_NE(mu.WordForTesting() & kMuWait, 0);
  std::thread reader([&] {
    mu.ReaderLock();
    reader_pos = order.fetch_add(1);
    mu.ReaderUnlock();
  });
  SleepFor(Milliseconds(20));
  EXPECT_EQ(order.load(), 0);  // the new reader did not join
  // Dropping the only shared hold lets the writer in first, so it draws 0 from order and the
  // reader draws 1.
  mu.ReaderUnlock();
  writer.join();
  reader.join();
  EXPECT_EQ(writer_pos, 0);
  EXPECT_EQ(reader_pos, 1);
}

TEST(CondVar, TimesOutWithMutexHeldInSameMode) {
  Mutex mu;
  CondVar cv;
  mu.Lock();
  Time start = Now();
  EXPECT_TRUE(cv.WaitWithTimeout(&mu, Milliseconds(20)));
  // Allows one millisecond of slack below the requested 20.
  EXPECT_GE(Now() - start, Milliseconds(19));
  mu.AssertHeld();
  EXPECT_TRUE(cv.WaitWithDeadline(&mu, Now() + Milliseconds(5)));
  mu.Unlock();
  mu.ReaderLock();
  EXPECT_TRUE(cv.WaitWithTimeout(&mu, Milliseconds(5)));
  EXPECT_EQ(mu.WordForTesting() & (kMuReader | kMuWriter), kMuReader);
  mu.ReaderUnlock();
}

TEST(CondVarStress, ManyTimedWaitersAndSignals) {
  Mutex mu;
  CondVar cv;
  int signalled_rounds = 0;
  std::atomic<int> timeouts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        MutexLock l(&mu);
        // Whether a given wait ends by signal or time-out depends on scheduling, so the test
        // requires only that all threads finish and the word returns to zero.
        if (cv.WaitWithTimeout(&mu, Milliseconds(2))) timeouts.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    MutexLock l(&mu);
    ++signalled_rounds;
    if (i % 2 == 0) {
      cv.Signal();
    } else {
      cv.SignalAll();
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(signalled_rounds, 50);
  EXPECT_EQ(mu.WordForTesting(), 0);
}

TEST(CondVar, SignalBeforeTimeoutReturnsFalse) {
  Mutex mu;
  CondVar cv;
  bool waiting = false;
  // Starts as true so that the false checked at the end must come from the wait itself.
  bool timed_out = true;
  std::thread t([&] {
    MutexLock l(&mu);
    waiting = true;
    timed_out = cv.WaitWithTimeout(&mu, Seconds(60));
  });
  for (;;) {
    MutexLock l(&mu);
    // waiting is set under mu, and mu is next released inside the wait. Seeing it true with mu
    // held therefore means the thread is already waiting, and the signal cannot be lost.
    if (waiting) {
      cv.Signal();
      break;
    }
  }
  t.join();
  EXPECT_FALSE(timed_out);
}

TEST(Mutex, ThreadIdentitiesAreReused) {
  std::thread([] {
    Mutex mu;
    bool f = false;
    mu.Lock();
    mu.AwaitWithTimeout(Condition(&f), Milliseconds(1));
    mu.Unlock();
  }).join();
  const int free_before = synchronization_internal::FreeThreadIdentityCountForTesting();
  EXPECT_GE(free_before, 1);
  // The second thread should take an identity from the free list and give it back on exit, leaving
  // the count unchanged.
  std::thread([] { synchronization_internal::GetOrCreateCurrentThreadIdentity(); }).join();
  EXPECT_EQ(synchronization_internal::FreeThreadIdentityCountForTesting(), free_before);
}

using MutexDeathTest = ::testing::Test;

TEST(MutexDeathTest, MisuseIsFatal) {
#ifdef KEEL_BASE_TSAN
  GTEST_SKIP() << "the sanitizer reports unlocking a free mutex first";
#endif
  // Even the exclusive Unlock reports a missing read lock here, because the mutex is not held in
  // any mode. The pattern accepts the address with or without 0x.
  EXPECT_DEATH(
      {
        Mutex mu;
        mu.Unlock();
      },
      "thread should hold at least a read lock on Mutex (0x)?[0-9a-f]+ ");
  EXPECT_DEATH(
      {
        Mutex mu;
        mu.ReaderUnlock();
      },
      "thread should hold at least a read lock on Mutex");
  EXPECT_DEATH(
      {
        Mutex mu;
        mu.ReaderLock();
        mu.AssertHeld();
      },
      "thread should hold write lock on Mutex (0x)?[0-9a-f]+ ");
}

TEST(MutexDeathTest, SecondReleaseIsFatal) {
  EXPECT_DEATH(
      {
        Mutex mu;
        ReleasableMutexLock l(&mu);
        l.Release();
        l.Release();
      },
      "\\] RAW: Check this->mu_ != nullptr failed: ReleasableMutexLock::Release may only be "
      "called once");
}

TEST(Mutex, ReleasedHolderDestructorDoesNothing) {
  Mutex mu;
  {
    ReleasableMutexLock l(&mu);
    l.Release();
    // Were the holder's destructor to unlock after Release, it would drop this new hold and the
    // word below would be 0 instead of kMuWriter.
    mu.Lock();  // free again
  }
  EXPECT_EQ(mu.WordForTesting(), kMuWriter);
  mu.Unlock();
}

}  // namespace
}  // namespace keel

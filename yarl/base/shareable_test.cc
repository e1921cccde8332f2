/*
 * Checks the counting rules of SharedPtr with objects whose destructor increments an int owned by
 * the test, so destructions can still be counted after the objects are gone. Reading GetRefCount
 * between steps shows a reference that was counted twice or lost. The objects are made with new
 * because the last release deletes them.
 */
#include "yarl/base/shareable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace yarl::base {
namespace {

class Counted : public Shareable {
 public:
  explicit Counted(int* destroyed) : destroyed_(destroyed) {}
  ~Counted() override { ++*destroyed_; }

 private:
  int* const destroyed_;
};

class Derived : public Counted {
 public:
  using Counted::Counted;
};

TEST(SharedPtr, CountsReferencesAndDestroysOnTheLast) {
  int destroyed = 0;
  auto* object = new Counted(&destroyed);
  EXPECT_EQ(object->GetRefCount(), 0);
  {
    SharedPtr<Counted> first(object);
    EXPECT_EQ(object->GetRefCount(), 1);
    SharedPtr<Counted> second = first;
    EXPECT_EQ(object->GetRefCount(), 2);
    SharedPtr<Counted> moved = std::move(second);
    EXPECT_FALSE(second);
    EXPECT_EQ(object->GetRefCount(), 2);
    EXPECT_EQ(moved.Get(), object);
    EXPECT_EQ(&*moved, object);
    // Only moved refers to the object after this, so it survives until the block ends.
    first.Reset();
    EXPECT_FALSE(first);
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);
  SharedPtr<Counted> empty;
  EXPECT_FALSE(empty);
  EXPECT_TRUE(empty == nullptr);
}

TEST(SharedPtr, SelfAssignmentAndSameObjectAssignmentKeepTheCount) {
  int destroyed = 0;
  SharedPtr<Counted> a(new Counted(&destroyed));
  SharedPtr<Counted> b = a;
  SharedPtr<Counted>& alias = a;
  a = alias;
  EXPECT_EQ(a->GetRefCount(), 2);
  a = b;
  EXPECT_EQ(a->GetRefCount(), 2);
  // Here source and target are the same SharedPtr, so the assignment must do nothing; resetting
  // the source would empty a itself.
  a = std::move(alias);
  EXPECT_EQ(a->GetRefCount(), 2);
  EXPECT_TRUE(a);
  b = std::move(a);  // same object: a gives its reference up
  EXPECT_EQ(b->GetRefCount(), 1);
  EXPECT_FALSE(a);
  EXPECT_EQ(destroyed, 0);
  // The temporary built from the raw pointer raises the count to 2. The assignment finds the same
  // object on both sides and only resets the temporary, which brings it back to 1.
  b.Reset(b.Get());
  EXPECT_EQ(b->GetRefCount(), 1);
}

// An object that holds the only reference to its successor: assigning that
// reference over the holder must count the successor before the holder (and
// with it the reference being copied) goes.
class Holder : public Counted {
 public:
  Holder(int* destroyed, SharedPtr<Counted> next) : Counted(destroyed), next_(std::move(next)) {}
  SharedPtr<Counted> next_;
};

TEST(SharedPtr, AssignmentCountsTheNewObjectBeforeReleasingTheOld) {
  int destroyed = 0;
  auto* next = new Counted(&destroyed);
  auto* holder = new Holder(&destroyed, SharedPtr<Counted>(next));
  SharedPtr<Counted> slot(holder);
  EXPECT_EQ(next->GetRefCount(), 1);
  // The count of next rises from 1 to 2 before holder is released, and destroying holder with its
  // next_ brings it back to 1. Releasing first would delete next in the middle of the copy.
  slot = holder->next_;
  EXPECT_EQ(destroyed, 1);  // the holder only
  EXPECT_EQ(slot.Get(), next);
  EXPECT_EQ(next->GetRefCount(), 1);
  slot.Reset();
  EXPECT_EQ(destroyed, 2);
}

SharedPtr<Counted>* watched = nullptr;
bool watched_was_empty = false;

class Observer : public Counted {
 public:
  using Counted::Counted;
  // Runs inside Reset, while the object is being destroyed, so watched must already point to a
  // live SharedPtr.
  ~Observer() override { watched_was_empty = !*watched; }
};

TEST(SharedPtr, ReleaseEmptiesTheReferenceBeforeTheObjectGoes) {
  int destroyed = 0;
  SharedPtr<Counted> reference(new Observer(&destroyed));
  watched = &reference;
  reference.Reset();
  EXPECT_TRUE(watched_was_empty);
  EXPECT_EQ(destroyed, 1);
  watched = nullptr;
}

TEST(SharedPtr, UpcastsKeepOneCount) {
  int destroyed = 0;
  SharedPtr<Derived> derived(new Derived(&destroyed));
  SharedPtr<Counted> copy = derived;
  EXPECT_EQ(derived->GetRefCount(), 2);
  // The upcasting move takes over the reference of derived without touching the count, so copy and
  // moved make 2.
  SharedPtr<Counted> moved = std::move(derived);
  EXPECT_FALSE(derived);
  EXPECT_EQ(moved->GetRefCount(), 2);
  copy.Reset();
  moved.Reset();
  EXPECT_EQ(destroyed, 1);
}

TEST(SharedPtr, ReferencesTakenAndReleasedOnManyThreads) {
  int destroyed = 0;
  SharedPtr<Counted> root(new Counted(&destroyed));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Each closure holds its own reference for as long as its thread runs. A pass adds one
    // reference and drops one, and the move changes nothing, so after the joins only the reference
    // of root is left.
    threads.emplace_back([copy = root] {
      for (int n = 0; n < 20000; ++n) {
        SharedPtr<Counted> local = copy;
        SharedPtr<Counted> other = std::move(local);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(root->GetRefCount(), 1);
  root.Reset();
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
}  // namespace yarl::base

/*
 * Exercises the hand-over of allocators between operator new, constructors, destructors and
 * operator delete, then the tracker and the per-thread storage beneath it. Counting allocators
 * show which allocator gave and took back a block, and a live count of zero means that nothing
 * leaked. Storage failures are injected by operation and error code, and in the shared test
 * process a fault is set back to 0 before later code relies on working storage. The test that
 * needs storage to fail from the start runs itself again in a child process.
 */
#include "yarl/base/allocator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread/thread.h"
#include "testing/fresh_process.h"
#include "testing/stderr_capture.h"
#include "yarl/base/test_allocator.h"
#include "yarl/base/thread_local_object.h"

namespace yarl::base {
namespace {

class Part : public Allocatable {
 public:
  Part() = default;
};

// Polymorphic and not empty, so as the second base of Object it has an address other than the
// Allocatable part's.
class OtherBase {
 public:
  virtual ~OtherBase() = default;
  int padding = 0;
};

// Allocatable first, then another base, and an allocatable member.
class Object : public Allocatable, public OtherBase {
 public:
  Object() = default;
  explicit Object(bool fail) {
    // The base and the member are already built here, so unwinding runs their destructors and the
    // block reaches Delete with a deallocation record.
    if (fail) throw std::runtime_error("construction failed");
  }
  Part member;
};

class Throws {
 public:
  Throws() { throw std::runtime_error("before any allocatable part"); }
  virtual ~Throws() = default;
};

// Bases are built in the order listed, so Throws fails while the record made by New is still
// unclaimed; Delete has to find the block in that list instead.
class ThrowsFirst : public Throws, public Allocatable {};

AllocatorPtr NewCounting() { return AllocatorPtr(new CountingAllocator); }
// The cast is unchecked: pass only allocators that really are a CountingAllocator.
CountingAllocator* Counting(const AllocatorPtr& allocator) {
  return static_cast<CountingAllocator*>(allocator.Get());
}

TEST(Allocatable, ObjectIsFreedThroughItsOwnAllocatorAlsoThroughAnotherBase) {
  AllocatorPtr allocator = NewCounting();
  auto* object = new (allocator) Object;
  EXPECT_EQ(object->GetAllocator().Get(), allocator.Get());
  EXPECT_EQ(Counting(allocator)->allocations(), 1);
  OtherBase* other = object;
  // The virtual destructor finds the whole object, and operator delete gets the start of the
  // block, which is the address the Allocatable part recorded.
  delete other;
  EXPECT_EQ(Counting(allocator)->deallocations(), 1);
  EXPECT_EQ(allocator->GetRefCount(), 1);  // the object released its reference
}

TEST(Allocatable, MembersAndStackObjectsHaveNoAllocatorOfTheirOwn) {
  AllocatorPtr allocator = NewCounting();
  auto* object = new (allocator) Object;
  // The member lies inside the same block, but the base part, built first, has already claimed and
  // erased the record.
  EXPECT_FALSE(object->member.GetAllocator());
  delete object;

  Part on_stack;
  EXPECT_FALSE(on_stack.GetAllocator());
  const AllocatorPtr& fallback = AllocationManager::GetInstance()->GetDefaultAllocator();
  EXPECT_EQ(on_stack.GetNonNullAllocator().Get(), fallback.Get());
}

TEST(Allocatable, PlainNewUsesTheDefaultAllocatorOfKind1) {
  AllocationManager* manager = AllocationManager::GetInstance();
  Allocator* kind1 = manager->GetDefaultAllocatorForKind(1).Get();
  EXPECT_EQ(manager->GetDefaultAllocator().Get(), kind1);
  // In this system every kind is the one malloc allocator.
  EXPECT_EQ(manager->GetDefaultAllocatorForKind(0).Get(), kind1);
  EXPECT_EQ(manager->GetDefaultAllocatorForKind(2).Get(), kind1);
  EXPECT_NE(dynamic_cast<AllocationManager::MallocAllocator*>(kind1), nullptr);
  EXPECT_EQ(manager->GetDefaultAllocatorForKind(7).Get(), kind1);
  EXPECT_EQ(kind1->GetAllocatorForKind(2).Get(), kind1);

  auto* object = new Object;
  EXPECT_EQ(object->GetAllocator().Get(), kind1);
  delete object;
}

TEST(Allocatable, ElementsOfAnAllocatorAwareContainerTakeItsAllocator) {
  AllocatorPtr allocator = NewCounting();
  {
    std::vector<Part, AllocatorAdapter<Part>> parts{AllocatorAdapter<Part>(allocator)};
    parts.emplace_back();
    // If the vector grows here, the first element's Allocatable part is copied into new storage;
    // that construction goes through the adapter too, so the copy takes the same allocator.
    parts.emplace_back();
    EXPECT_GE(Counting(allocator)->allocations(), 1);  // the vector's storage
    for (const Part& part : parts) EXPECT_EQ(part.GetAllocator().Get(), allocator.Get());
    // Outside the container's construction, no placement allocator is left.
    Part outside;
    EXPECT_FALSE(outside.GetAllocator());
  }
  EXPECT_EQ(Counting(allocator)->live(), 0);
}

TEST(Allocatable, AllocatorOutOfMemoryGivesNullAndBuildsNothing) {
  AllocatorPtr allocator = NewCounting();
  Counting(allocator)->set_out_of_memory(true);
  // operator new is noexcept, so a null result makes the new expression skip the constructor.
  Object* object = new (allocator) Object(true);  // would throw if it were built
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(Counting(allocator)->allocations(), 1);
}

TEST(Allocatable, FailedConstructionFreesTheBlockThroughItsAllocator) {
  AllocatorPtr allocator = NewCounting();
  EXPECT_THROW(new (allocator) Object(true), std::runtime_error);
  EXPECT_EQ(Counting(allocator)->allocations(), 1);
  EXPECT_EQ(Counting(allocator)->deallocations(), 1);
  // Also when it fails before the allocatable part was built.
  EXPECT_THROW(new (allocator) ThrowsFirst, std::runtime_error);
  EXPECT_EQ(Counting(allocator)->live(), 0);
  // Nothing is left pending: the next object claims its own block.
  auto* object = new (allocator) Object;
  EXPECT_EQ(object->GetAllocator().Get(), allocator.Get());
  delete object;
  EXPECT_EQ(Counting(allocator)->live(), 0);
}

TEST(Allocatable, DeletedOnAnotherThreadStillGoesToItsAllocator) {
  AllocatorPtr allocator = NewCounting();
  auto* object = new (allocator) Object;
  // The destructor and Delete both run on the deleting thread, so the record between them is found
  // there; only construction is tied to the allocating thread.
  std::thread([object] { delete object; }).join();
  EXPECT_EQ(Counting(allocator)->live(), 0);
}

class RecordingTracker : public AllocationTracker {
 public:
  void OnAllocation(Allocator*, std::size_t size, void* address) override {
    events.push_back("alloc " + std::to_string(size) + (address != nullptr ? "" : " null"));
  }
  void OnDeallocation(Allocator*, void* address) override {
    events.push_back(address != nullptr ? "free" : "free null");
  }
  std::vector<std::string> events;
};

TEST(Allocator, TrackerIsToldOfEveryBlock) {
  auto* tracker = new RecordingTracker;
  // Holds a count for the whole test, so the raw tracker pointer stays valid for the check at the
  // end.
  SharedPtr<AllocationTracker> tracker_ref(tracker);
  AllocatorPtr allocator(new CountingAllocator(tracker_ref));
  auto* object = new (allocator) Part;
  delete object;
  EXPECT_THAT(tracker->events,
              testing::ElementsAre("alloc " + std::to_string(sizeof(Part)), "free"));
}

struct Tracked {
  Tracked() { ++created; }
  ~Tracked() { ++destroyed; }
  static inline int created = 0;
  static inline int destroyed = 0;
};

TEST(ThreadLocalObject, EachThreadGetsItsOwnUntilTheObjectIsDestroyed) {
  // The counters are shared by the tests that use Tracked, so each starts by clearing them.
  Tracked::created = Tracked::destroyed = 0;
  {
    ThreadLocalObject<Tracked> object;
    Tracked* mine = object.Get();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(object.Get(), mine);
    Tracked* theirs = nullptr;
    std::thread([&] {
      theirs = object.Get();
      EXPECT_EQ(object.Get(), theirs);
    }).join();
    EXPECT_NE(theirs, nullptr);
    EXPECT_NE(theirs, mine);
    EXPECT_EQ(Tracked::created, 2);
    EXPECT_EQ(Tracked::destroyed, 0);  // not when the thread ended
    EXPECT_EQ(object.InstanceCountForTesting(), 2u);
  }
  EXPECT_EQ(Tracked::destroyed, 2);
}

using platform::SetTlsFaultForTesting;
using platform::TlsOperation;

TEST(ThreadLocalObject, StorageFailuresAreReportedOnStandardError) {
  Tracked::created = Tracked::destroyed = 0;
  {
    mv_testing::StderrCapture capture;
    SetTlsFaultForTesting(TlsOperation::kAllocate, 11);
    {
      ThreadLocalObject<Tracked> no_key;
      EXPECT_EQ(no_key.Get(), nullptr);
    }
    SetTlsFaultForTesting(TlsOperation::kAllocate, 0);
    // The exact match also shows that destroying an object without a key reports nothing more.
    EXPECT_EQ(capture.Stop(), "***YARL error: Unable to create thread-local storage key: 11\n");
  }
  {
    // Built before the fault is set, so it has a valid key and only storing the pointer fails.
    auto object = std::make_unique<ThreadLocalObject<Tracked>>();
    mv_testing::StderrCapture capture;
    SetTlsFaultForTesting(TlsOperation::kSetValue, 12);
    Tracked* first = object->Get();
    Tracked* second = object->Get();  // not stored, so made again
    SetTlsFaultForTesting(TlsOperation::kSetValue, 0);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(second, first);
    SetTlsFaultForTesting(TlsOperation::kFree, 22);
    object.reset();
    SetTlsFaultForTesting(TlsOperation::kFree, 0);
    EXPECT_EQ(capture.Stop(),
              "***YARL error: Unable to set thread-local storage pointer: 12\n"
              "***YARL error: Unable to set thread-local storage pointer: 12\n"
              "***YARL error: Unable to delete thread-local storage key: 22\n");
    // Both instances are destroyed with the object although neither was stored in the thread's
    // slot.
    EXPECT_EQ(Tracked::destroyed, 2);
  }
}

// Without thread-local storage the allocatable objects still work: New
// records nothing, and Delete frees through the default allocator.
TEST(Allocatable, WorksWithoutThreadLocalStorage) {
  if (mv_testing::ChildSwitch() == "no-tls") {
    // The object holding the per-thread records is made once per process, on first use, so the
    // fault must be set before any allocatable object exists.
    SetTlsFaultForTesting(TlsOperation::kAllocate, 24);
    auto* object = new Object;
    const bool no_allocator = !object->GetAllocator();
    delete object;
    Part on_stack;
    // Ends the child here, so that it doesn't go on to start another child; the exit code carries
    // the result.
    std::exit(no_allocator && !on_stack.GetAllocator() ? 0 : 1);
  }
  const mv_testing::ProcessResult result = mv_testing::RerunThisTest("no-tls");
  ASSERT_TRUE(result.exited) << result.stderr_text;
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  EXPECT_THAT(result.stderr_text,
              testing::HasSubstr("***YARL error: Unable to create thread-local storage key: 24\n"));
}

}  // namespace
}  // namespace yarl::base

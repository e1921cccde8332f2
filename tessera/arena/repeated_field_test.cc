/*
 * Exercises three containers: RepeatedField, which holds values, RepeatedPtrField, which holds
 * pointers, and StringPieceField, a single byte buffer. Several cases run the same steps with a
 * null arena (heap storage) and a real one, because ownership differs between the two. Besides
 * contents they pin down capacities, addresses (a cleared element must come back where it was) and
 * counts of live objects, which two small message types supply. The seeded tests at the end apply
 * random operations to a field and a std::vector together and compare them after each step.
 */
#include "tessera/arena/repeated_field.h"

#include <climits>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "keel/cord/cord.h"
#include "tessera/arena/arena.h"
#include "tessera/arena/repeated_ptr_field.h"
#include "tessera/arena/string_piece_field.h"

namespace tessera {
namespace {

using ::testing::ElementsAre;

// Records the capacity only when it changes, so the result is the growth sequence. The values
// alternate 0 and 1, which bool can hold too; reading them back shows that growth carried the
// elements along.
template <typename T>
std::vector<int> CapacitiesWhileAdding(Arena* arena, int count) {
  RepeatedField<T> field(arena);
  std::vector<int> caps;
  for (int i = 0; i < count; ++i) {
    field.Add(static_cast<T>(i & 1));
    if (caps.empty() || caps.back() != field.Capacity()) {
      caps.push_back(field.Capacity());
    }
  }
  for (int i = 0; i < count; ++i) EXPECT_EQ(field.Get(i), static_cast<T>(i & 1));
  return caps;
}

// Each step doubles the capacity and adds a constant that depends on the element size: 2 * 8 + 8 =
// 24 for bool, 2 * 2 + 2 = 6 for the 4-byte types, 2 * 1 + 1 = 3 for the 8-byte ones.
TEST(RepeatedFieldTest, GrowthFamilies) {
  for (Arena* arena : {static_cast<Arena*>(nullptr), new Arena}) {
    EXPECT_THAT(CapacitiesWhileAdding<bool>(arena, 9), ElementsAre(8, 24));
    EXPECT_THAT(CapacitiesWhileAdding<int32_t>(arena, 30), ElementsAre(2, 6, 14, 30));
    EXPECT_THAT(CapacitiesWhileAdding<float>(arena, 7), ElementsAre(2, 6, 14));
    EXPECT_THAT(CapacitiesWhileAdding<int64_t>(arena, 15), ElementsAre(1, 3, 7, 15));
    EXPECT_THAT(CapacitiesWhileAdding<double>(arena, 4), ElementsAre(1, 3, 7));
    delete arena;
  }
}

TEST(RepeatedFieldTest, ReserveSizeRule) {
  using internal::CalculateReserveSize;
  struct Case {
    int capacity, wanted, bool_cap, int32_cap, int64_cap;
  };
  // A request above the doubled value is taken as it is (100). The last two rows sit on either
  // side of the doubling limit: 1073741819 * 2 + 8 = 2147483646 still fits an int, while from
  // 1073741820 the bool sum would overflow, and all three types go to INT_MAX together.
  for (const Case& c : {
           Case{0, 1, 8, 2, 1},
           Case{0, 100, 100, 100, 100},
           Case{8, 9, 24, 18, 17},
           Case{1073741819, 1073741820, 2147483646, 2147483640, 2147483639},
           Case{1073741820, 1073741821, INT_MAX, INT_MAX, INT_MAX},
       }) {
    EXPECT_EQ(CalculateReserveSize<bool>(c.capacity, c.wanted), c.bool_cap);
    EXPECT_EQ(CalculateReserveSize<int32_t>(c.capacity, c.wanted), c.int32_cap);
    EXPECT_EQ(CalculateReserveSize<int64_t>(c.capacity, c.wanted), c.int64_cap);
  }
}

TEST(RepeatedFieldTest, ReserveNeverShrinks) {
  RepeatedField<int32_t> field;
  field.Reserve(10);
  EXPECT_EQ(field.Capacity(), 10);
  // An unchanged address shows that neither later call reallocated.
  const int32_t* data = field.data();
  field.Reserve(3);
  field.Reserve(10);
  EXPECT_EQ(field.Capacity(), 10);
  EXPECT_EQ(field.data(), data);
}

TEST(RepeatedFieldTest, ArenaFieldKeepsArenaAndRecyclesBlocks) {
  Arena arena;
  RepeatedField<int32_t> field(&arena);
  EXPECT_EQ(field.GetArena(), &arena);
  for (int i = 0; i < 100; ++i) field.Add(i);
  EXPECT_EQ(field.GetArena(), &arena);
  // The outgrown 16-byte and 32-byte blocks went back to the arena: a second
  // field's first blocks come from them.
  RepeatedField<int64_t> other(&arena);
  other.Add(1);
  other.Add(2);
  EXPECT_THAT(other, ElementsAre(1, 2));
  int64_t sum = 0;
  for (int32_t v : field) sum += v;
  // 0 + 1 + ... + 99 = 4950, so the second field's blocks did not overlap the first field's live
  // one.
  EXPECT_EQ(sum, 4950);
}

// The argument may refer into the field's own block, so an Add that grows must secure the value
// before giving that block up. With 8-byte elements growth happens at sizes 1, 3, 7 and 15.
TEST(RepeatedFieldTest, AddAliasedElementWhileGrowing) {
  RepeatedField<int64_t> field;
  field.Add(42);
  for (int i = 0; i < 20; ++i) field.Add(field.Get(0));
  EXPECT_EQ(field.size(), 21);
  for (int64_t v : field) EXPECT_EQ(v, 42);
}

TEST(RepeatedFieldTest, SwapAcrossArenas) {
  Arena a1, a2;
  RepeatedField<int32_t> x(&a1), y(&a2), heap;
  x.Add(1);
  x.Add(2);
  y.Add(3);
  // Storage cannot change owner between two arenas, so the contents cross over while each field
  // keeps its arena.
  x.Swap(&y);
  EXPECT_THAT(x, ElementsAre(3));
  EXPECT_THAT(y, ElementsAre(1, 2));
  EXPECT_EQ(x.GetArena(), &a1);
  EXPECT_EQ(y.GetArena(), &a2);
  heap.Add(9);
  heap.Swap(&x);
  EXPECT_THAT(heap, ElementsAre(3));
  EXPECT_THAT(x, ElementsAre(9));
  EXPECT_EQ(heap.GetArena(), nullptr);
  EXPECT_EQ(x.GetArena(), &a1);
  RepeatedField<int32_t> z(&a1);
  z.Add(5);
  const int32_t* zdata = z.data();
  z.Swap(&x);  // same arena: the storage changes hands
  EXPECT_EQ(x.data(), zdata);
}

TEST(RepeatedFieldTest, EditingOperations) {
  RepeatedField<int32_t> field;
  for (int i = 0; i < 6; ++i) field.Add(i);
  field.RemoveLast();
  field.SwapElements(0, 4);
  EXPECT_THAT(field, ElementsAre(4, 1, 2, 3, 0));
  int32_t removed[2];
  field.ExtractSubrange(1, 2, removed);
  EXPECT_THAT(field, ElementsAre(4, 3, 0));
  EXPECT_EQ(removed[0], 1);
  EXPECT_EQ(removed[1], 2);
  // 7 fills only the two new slots.
  field.Resize(5, 7);
  EXPECT_THAT(field, ElementsAre(4, 3, 0, 7, 7));
  field.Truncate(2);
  RepeatedField<int32_t> copy(field);
  copy.MergeFrom(field);
  EXPECT_THAT(copy, ElementsAre(4, 3, 4, 3));
  RepeatedField<int32_t> moved(std::move(copy));
  EXPECT_THAT(moved, ElementsAre(4, 3, 4, 3));
  moved.Clear();
  EXPECT_TRUE(moved.empty());
  EXPECT_GT(moved.Capacity(), 0);
}

TEST(RepeatedFieldTest, NonTrivialElementsAreDestroyed) {
  // Cord-like elements: constructed in place, moved on growth, destroyed on
  // Clear, RemoveLast and destruction (the leak checker watches).
  Arena arena;
  for (Arena* a : {static_cast<Arena*>(nullptr), &arena}) {
    RepeatedField<std::string> field(a);
    for (int i = 0; i < 40; ++i) field.Add(std::string(100 + i, 'x'));
    EXPECT_EQ(field.Get(39).size(), 139u);
    field.RemoveLast();
    EXPECT_EQ(field.size(), 39);
    RepeatedField<std::string> copy(a, field);
    field.Clear();
    field.Add(std::string(200, 'y'));
    // The copy owns its strings: clearing and refilling the source leaves element 38, with 100 +
    // 38 characters, intact.
    EXPECT_EQ(copy.Get(38).size(), 138u);
  }
}

TEST(RepeatedFieldTest, CordElements) {
  Arena arena;
  for (Arena* a : {static_cast<Arena*>(nullptr), &arena}) {
    RepeatedField<keel::Cord> field(a);
    std::vector<int> caps;
    for (int i = 0; i < 10; ++i) {
      field.Add(keel::Cord(std::string(100 + i, 'c')));
      if (caps.empty() || caps.back() != field.Capacity()) caps.push_back(field.Capacity());
    }
    EXPECT_EQ(sizeof(keel::Cord), 16u);
    EXPECT_THAT(caps, ElementsAre(1, 3, 7, 15));
    size_t bytes = 0;
    for (int i = 0; i < 10; ++i) bytes += 100 + i;
    // Only elements in use count, not the 15 slots of capacity: 10 * 16 + (100 + ... + 109) = 160
    // + 1045 = 1205.
    EXPECT_EQ(field.SpaceUsedExcludingSelfLong(), 10 * sizeof(keel::Cord) + bytes);
    RepeatedField<keel::Cord> copy(a);
    copy.CopyFrom(field);
    EXPECT_EQ(copy.Get(9), keel::Cord(std::string(109, 'c')));
    field.RemoveLast();
    field.SwapElements(0, 8);
    EXPECT_EQ(field.Get(0).size(), 108u);
    field.Clear();
    EXPECT_EQ(field.SpaceUsedExcludingSelfLong(), 0u);
  }
}

// The second add leaves the short form for a rep of max(1 + 1, 2 * 1 + 1) = 3 slots. The third add
// fills it, and the fourth extends to 2 * 3 + 1 = 7.
TEST(RepeatedPtrFieldTest, ShortFormThenRep) {
  RepeatedPtrField<std::string> field;
  field.Add("one");
  EXPECT_TRUE(field.using_sso_for_testing());
  EXPECT_EQ(field.Capacity(), 1);
  field.Add("two");
  EXPECT_FALSE(field.using_sso_for_testing());
  EXPECT_EQ(field.Capacity(), 3);
  for (int i = 0; i < 2; ++i) field.Add("x");
  EXPECT_EQ(field.Capacity(), 7);
  EXPECT_THAT(field, ElementsAre("one", "two", "x", "x"));
}

TEST(RepeatedPtrFieldTest, ClearedElementsAreReused) {
  for (Arena* arena : {static_cast<Arena*>(nullptr), new Arena}) {
    RepeatedPtrField<std::string> field(arena);
    std::string* a = field.Add();
    std::string* b = field.Add();
    a->assign(100, 'a');
    // Empties the strings but keeps both allocated, so the next two adds must return a and b, in
    // that order.
    field.InternalBase().ClearNonEmptyStrings();
    EXPECT_EQ(field.size(), 0);
    EXPECT_EQ(field.allocated_size(), 2);
    EXPECT_EQ(field.Add(), a);
    EXPECT_EQ(field.Add(), b);
    EXPECT_TRUE(a->empty());
    EXPECT_GE(a->capacity(), 100u);
    field.RemoveLast();
    EXPECT_TRUE(b->empty());
    EXPECT_EQ(field.allocated_size(), 2);
    EXPECT_EQ(field.Add(), b);
    // The short form also keeps its cleared element.
    RepeatedPtrField<std::string> one(arena);
    std::string* only = one.Add();
    one.Clear();
    EXPECT_EQ(one.Add(), only);
    // Runs while both fields are in scope. An arena field's destructor only tests its arena
    // pointer and touches no element or rep; on the heap pass this deletes null, and the
    // destructors free the strings.
    delete arena;
  }
}

TEST(RepeatedPtrFieldTest, MergeReusesClearedThenAllocates) {
  RepeatedPtrField<std::string> src;
  for (const char* s : {"a", "b", "c", "d"}) src.Add(s);
  RepeatedPtrField<std::string> dst;
  std::string* first = dst.Add();
  std::string* second = dst.Add();
  dst.Clear();
  // dst has size 0, two cleared strings and capacity 3. Four elements make it extend to 7; the
  // first two are assigned into the cleared strings and the other two are created.
  dst.MergeFrom(src);
  EXPECT_THAT(dst, ElementsAre("a", "b", "c", "d"));
  EXPECT_EQ(&dst.Get(0), first);
  EXPECT_EQ(&dst.Get(1), second);
  EXPECT_EQ(dst.allocated_size(), 4);
  RepeatedPtrField<std::string> empty_dst;
  empty_dst.MergeFrom(src);  // from nothing, through the short form
  RepeatedPtrField<std::string> single;
  RepeatedPtrField<std::string> one_src;
  one_src.Add("z");
  // One element fits the capacity of 1, so its pointer is written straight into the field and no
  // rep is made.
  single.MergeFrom(one_src);
  EXPECT_TRUE(single.using_sso_for_testing());
  EXPECT_THAT(single, ElementsAre("z"));
  // Leaves the short form with 1 + 4 = 5 slots, since that is more than 2 * 1 + 1.
  single.MergeFrom(src);
  EXPECT_THAT(single, ElementsAre("z", "a", "b", "c", "d"));
}

TEST(RepeatedPtrFieldTest, SwapAcrossArenasKeepsOwnership) {
  Arena a1, a2;
  RepeatedPtrField<std::string> x(&a1), y(&a2);
  x.Add("x1");
  x.Add("x2");
  y.Add("y1");
  // Copies x into a temporary on y's arena, clears x and merges y into it, then lets y trade
  // storage with the temporary.
  x.Swap(&y);
  EXPECT_THAT(x, ElementsAre("y1"));
  EXPECT_THAT(y, ElementsAre("x1", "x2"));
  EXPECT_EQ(x.GetArena(), &a1);
  RepeatedPtrField<std::string> heap;
  heap.Add("h");
  heap.Swap(&y);
  EXPECT_THAT(heap, ElementsAre("x1", "x2"));
  EXPECT_THAT(y, ElementsAre("h"));
}

TEST(RepeatedPtrFieldTest, AddAllocatedAndRelease) {
  RepeatedPtrField<std::string> field;
  field.Add("a");
  field.Add("b");
  field.Clear();  // two cleared elements
  field.Add("c");
  // Slot 1 holds a cleared string. It moves to the free slot 2 and the new pointer takes its
  // place; ReleaseLast then moves it back into the hole.
  field.AddAllocated(new std::string("d"));
  EXPECT_THAT(field, ElementsAre("c", "d"));
  std::unique_ptr<std::string> last(field.ReleaseLast());
  EXPECT_EQ(*last, "d");
  EXPECT_THAT(field, ElementsAre("c"));
  Arena arena;
  RepeatedPtrField<std::string> on_arena(&arena);
  on_arena.AddAllocated(new std::string("heap"));  // copied onto the arena
  std::unique_ptr<std::string> released(on_arena.ReleaseLast());
  EXPECT_EQ(*released, "heap");
  EXPECT_TRUE(on_arena.empty());
}

// Minimal message for GenericTypeHandler that counts live objects. GetArena tells AddAllocated who
// owns a value. MergeFrom adds instead of assigning, so merging into an element that was not
// cleared would give a wrong sum.
struct FakeMessage {
  using InternalArenaConstructable_ = void;
  explicit FakeMessage(Arena* arena) : arena(arena) { ++live; }
  ~FakeMessage() { --live; }
  FakeMessage* New(Arena* a) const { return Arena::Create<FakeMessage>(a); }
  void Clear() { value = 0; }
  void MergeFrom(const FakeMessage& other) { value += other.value; }
  Arena* GetArena() const { return arena; }
  Arena* arena;
  int value = 0;
  static int live;
};
int FakeMessage::live = 0;

TEST(RepeatedPtrFieldTest, MessagesReuseClearedAndDestroyAll) {
  {
    RepeatedPtrField<FakeMessage> field;
    FakeMessage prototype(nullptr);
    FakeMessage* m = field.InternalBase().AddMessage(&prototype);
    m->value = 5;
    field.Add()->value = 6;
    field.Clear();
    EXPECT_EQ(field.InternalBase().AddMessage(&prototype), m);
    EXPECT_EQ(m->value, 0);
    RepeatedPtrField<FakeMessage> copy(field);
    EXPECT_EQ(copy.size(), 1);
    // The prototype, two elements of field (one in use, one cleared) and one in copy, because
    // copying takes only elements in use.
    EXPECT_EQ(FakeMessage::live, 4);
  }
  EXPECT_EQ(FakeMessage::live, 0);  // cleared elements were deleted too
  {
    Arena arena;
    RepeatedPtrField<FakeMessage> field(&arena);
    field.Add()->value = 1;
    EXPECT_EQ(field.Get(0).arena, &arena);
  }
  // The field went first and deleted nothing; the arena ran the element's destructor.
  EXPECT_EQ(FakeMessage::live, 0);
}

// DestroyProtos deletes through this base, so the destructor must be virtual for the derived one
// to run.
struct MessageBase {
  virtual ~MessageBase() = default;
};
// Counts through a pointer to the test's variable, which must outlive the elements. The empty
// Clear is needed because the type handler calls it.
struct CountedMessage : MessageBase {
  explicit CountedMessage(int* live) : live(live) { ++*live; }
  ~CountedMessage() override { --*live; }
  void Clear() {}
  int* live;
};

TEST(RepeatedPtrFieldTest, DestroyProtosDeletesClearedElementsToo) {
  int live = 0;
  internal::RepeatedPtrFieldBase field;
  for (int i = 0; i < 5; ++i) {
    // AddInternal is a template and accepts a capturing lambda; AddOutOfLineHelper takes only a
    // plain function pointer.
    field.AddInternal([&](Arena*) -> void* { return new CountedMessage(&live); });
  }
  EXPECT_EQ(live, 5);
  field.Clear<internal::GenericTypeHandler<CountedMessage>>();
  EXPECT_EQ(field.size(), 0);
  EXPECT_EQ(field.allocated_size(), 5);
  // The base class does not free anything when destroyed, so this call must. It walks the
  // allocated size, 5, and not the size, 0.
  field.DestroyProtos<MessageBase>();
  EXPECT_EQ(live, 0);
  EXPECT_EQ(field.allocated_size(), 0);
}

TEST(StringPieceFieldTest, SetGrowsOnHeapAndArena) {
  internal::StringPieceField heap;
  heap.Set("abc");
  EXPECT_EQ(heap.Get(), "abc");
  EXPECT_EQ(heap.capacity(), 3u);
  heap.Set("ab");
  EXPECT_EQ(heap.capacity(), 3u);
  heap.Set(std::string(100, 'q'));
  EXPECT_EQ(heap.capacity(), 100u);
  // The source lies inside the buffer being written, so Set must not lose it before the copy is
  // done.
  heap.Set(heap.Get().substr(10, 20));  // from its own buffer
  EXPECT_EQ(heap.Get(), std::string(20, 'q'));
  keel::Cord cord(std::string(5000, 'k'));
  cord.Append(keel::Cord(std::string(3000, 'm')));
  heap.Set(cord);
  EXPECT_EQ(heap.Get(), std::string(5000, 'k') + std::string(3000, 'm'));
  Arena arena;
  // Placed in arena memory, so nothing here deletes it.
  auto* on_arena = new (arena.AllocateAligned(sizeof(internal::StringPieceField)))
      internal::StringPieceField(&arena);
  on_arena->Set("hello");
  EXPECT_EQ(on_arena->Get(), "hello");
}

TEST(StringPieceFieldTest, RepeatedPiecesMerge) {
  Arena arena;
  RepeatedPtrField<internal::StringPieceField> src, dst(&arena);
  src.Add()->Set("one");
  src.Add()->Set("two");
  dst.Add()->Set("old");
  dst.Clear();
  // The cleared piece takes "one"; a second piece is created on dst's arena although src is on the
  // heap.
  dst.MergeFrom(src);
  ASSERT_EQ(dst.size(), 2);
  EXPECT_EQ(dst.Get(0).Get(), "one");
  EXPECT_EQ(dst.Get(1).Get(), "two");
  EXPECT_EQ(dst.Get(1).arena(), &arena);
}

}  // namespace
}  // namespace tessera

namespace tessera {
namespace {

// Seeded model-based checks: random operation sequences against std::vector.
TEST(RepeatedFieldModelTest, MatchesVector) {
  // The fixed seed repeats the same operations on each run, so a printed round and step can be
  // replayed.
  std::mt19937 rng(20261227);
  for (int round = 0; round < 40; ++round) {
    Arena arena;
    Arena* a = round % 2 ? &arena : nullptr;
    RepeatedField<int64_t> field(a);
    std::vector<int64_t> model;
    for (int step = 0; step < 400; ++step) {
      const int op = static_cast<int>(rng() % 8);
      const int64_t v = static_cast<int64_t>(rng() % 1000);
      switch (op) {
        case 0:
        case 1:
          field.Add(v);
          model.push_back(v);
          break;
        case 2:
          if (!model.empty()) {
            field.RemoveLast();
            model.pop_back();
          }
          break;
        case 3:
          if (!model.empty()) {
            const int i = static_cast<int>(rng() % model.size());
            field.Set(i, v);
            model[i] = v;
          }
          break;
        case 4:
          if (rng() % 10 == 0) {
            field.Clear();
            model.clear();
          }
          break;
        case 5: {
          RepeatedField<int64_t> copy(a, field);
          field.MergeFrom(copy);
          model.insert(model.end(), model.begin(), model.end());
          // Each merge doubles the size, so it is cut back to 50 once past 300.
          if (model.size() > 300) {
            field.Truncate(50);
            model.resize(50);
          }
          break;
        }
        case 6:
          // Indices 1 and 2 must exist, hence three elements. The null output drops the removed
          // values.
          if (model.size() >= 3) {
            field.ExtractSubrange(1, 2, nullptr);
            model.erase(model.begin() + 1, model.begin() + 3);
          }
          break;
        case 7: {
          Arena other_arena;
          // The partner is on the heap or on its own arena, which covers both storage exchange and
          // copying. Two swaps must restore the field.
          RepeatedField<int64_t> other(rng() % 2 ? &other_arena : nullptr);
          other.Add(v);
          field.Swap(&other);
          field.Swap(&other);
          break;
        }
      }
      ASSERT_EQ(std::vector<int64_t>(field.begin(), field.end()), model) << round << " " << step;
    }
  }
}

TEST(RepeatedPtrFieldModelTest, MatchesVector) {
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    Arena arena;
    Arena* a = round % 2 ? &arena : nullptr;
    RepeatedPtrField<std::string> field(a);
    std::vector<std::string> model;
    for (int step = 0; step < 300; ++step) {
      const std::string v(rng() % 40, static_cast<char>('a' + rng() % 26));
      switch (rng() % 8) {
        case 0:
        case 1:
          *field.Add() = v;
          model.push_back(v);
          break;
        case 2:
          if (!model.empty()) {
            field.RemoveLast();
            model.pop_back();
          }
          break;
        case 3:
          // About one step in 64 clears, leaving elements for later adds and merges to reuse.
          if (rng() % 8 == 0) {
            field.Clear();
            model.clear();
          }
          break;
        case 4: {
          RepeatedPtrField<std::string> src;
          src.Add(std::string(v));
          src.Add("x");
          field.MergeFrom(src);
          model.push_back(v);
          model.push_back("x");
          break;
        }
        case 5:
          // A heap field takes this pointer over; an arena field copies the string and deletes it.
          field.AddAllocated(new std::string(v));
          model.push_back(v);
          break;
        case 6:
          if (!model.empty()) {
            std::unique_ptr<std::string> last(field.ReleaseLast());
            ASSERT_EQ(*last, model.back());
            model.pop_back();
          }
          break;
        case 7:
          if (model.size() >= 2) {
            field.SwapElements(0, static_cast<int>(model.size()) - 1);
            std::swap(model.front(), model.back());
          }
          break;
      }
      ASSERT_EQ(std::vector<std::string>(field.begin(), field.end()), model)
          << round << " " << step;
      // Cleared elements sit behind the used ones in the same array, so size <= allocated size <=
      // capacity must hold. Comparing contents cannot show this.
      ASSERT_GE(field.allocated_size(), field.size());
      ASSERT_LE(field.allocated_size(), field.Capacity());
    }
  }
}

}  // namespace
}  // namespace tessera

/*
 * Checks the one-word string field in each of its ownership states, plus lazily built defaults and
 * the splitting of type URLs. The field tests set a value with a null arena or a real one, then
 * check the tag bits, the address of the string object and its contents, since together these show
 * who must free what. ArenaStringPtr has no destructor, so a test that leaves a heap string in a
 * field has to call Destroy, Release or SetAllocated itself. Strings on an arena are left to the
 * arena, which therefore has to outlive the fields' last use.
 */
#include "tessera/arena/arena_string_ptr.h"

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tessera/arena/any_type_url.h"
#include "tessera/arena/arena.h"
#include "testing/counting_allocator.h"

namespace tessera {
namespace internal {
namespace {

using Tag = TaggedStringPtr::Type;

// Constant initialisation works because the constructor takes only the address of the empty
// string's storage. The string itself is built at load by InitEmptyString, before a test can read
// it.
constinit ArenaStringPtr kConstantField;  // must be constant-initialisable

TEST(ArenaStringPtrTest, StartsAtTheSharedEmptyString) {
  EXPECT_TRUE(kConstantField.IsDefault());
  EXPECT_EQ(&kConstantField.Get(), &GetEmptyStringAlreadyInited());
  EXPECT_EQ(kConstantField.Get(), "");
}

TEST(ArenaStringPtrTest, SetTagsByOwner) {
  Arena arena;
  struct Case {
    Arena* arena;
    Tag tag;
  };
  for (const Case& c :
       {Case{nullptr, TaggedStringPtr::kAllocated}, Case{&arena, TaggedStringPtr::kMutableArena}}) {
    ArenaStringPtr field;
    field.Set(std::string_view("hello"), c.arena);
    EXPECT_EQ(field.tagged_ptr_.type(), c.tag);
    const std::string* object = &field.Get();
    // An rvalue set on a mutable string move-assigns into the existing object, so the address
    // taken above stays valid even though the character buffer changes.
    field.Set(std::string("world, long enough to leave the inline buffer"), c.arena);
    EXPECT_EQ(&field.Get(), object);  // the object is reused
    field.Set(field.Get(), c.arena);  // self-assignment changes nothing
    EXPECT_EQ(field.Get(), "world, long enough to leave the inline buffer");
    std::string moved(300, 'm');
    field.Set(std::move(moved), c.arena);
    EXPECT_EQ(field.Get(), std::string(300, 'm'));
    // Deletes the string in the null-arena pass (tag 2) and does nothing in the arena pass (tag
    // 3), where the arena runs the destructor.
    field.Destroy();
  }
}

TEST(ArenaStringPtrTest, MoveIntoFixedSizeArenaStringRegistersOneCleanup) {
  Arena arena;
  arena.AllocateAligned(8);
  auto* fixed = new (arena.AllocateAligned(sizeof(std::string))) std::string();
  ArenaStringPtr field;
  field.tagged_ptr_.SetFixedSizeArena(fixed);
  SerialArena* serial = arena.impl().SerialArenaForTesting();
  // Read after the string object has been allocated, so the later difference covers just what Set
  // takes from the arena.
  const size_t before = serial->FreeBytesForTesting();
  field.Set(std::string(500, 'z'), &arena);
  EXPECT_EQ(field.tagged_ptr_.type(), TaggedStringPtr::kMutableArena);
  EXPECT_EQ(field.UnsafeMutablePointer(), fixed);
  // Set builds the new string over the old object and registers the std::string destructor. That
  // kind is stored in the low bits of a single word, so the node takes 8 bytes and not 16.
  EXPECT_EQ(serial->FreeBytesForTesting(), before - 8);  // one short node
  EXPECT_EQ(field.Get(), std::string(500, 'z'));         // freed by the arena (leak check)
}

// A field as the parser leaves it on an arena: a fixed-size arena string
// whose bytes lie in the arena.
ArenaStringPtr ParsedOnArena(Arena* arena, std::string_view bytes) {
  ArenaStringPtr field;
  bool presized = false;
  // Passing true for field_is_default skips the reuse check, so a new string is made. It already
  // has its final size, and the caller only has to fill in the bytes.
  std::string* s = field.PrepareArenaStringForParse(arena, bytes.size(), true, &presized);
  EXPECT_TRUE(presized);
  std::memcpy(s->data(), bytes.data(), bytes.size());
  return field;
}

TEST(ArenaStringPtrTest, FixedSizeArenaStringsKeepTheirBytesInTheArena) {
  if (!ArenaStringPtr::kFixedSizeStrings) GTEST_SKIP() << "strings keep bytes on the heap here";
  // A lent block with room for all: nothing comes from the heap.
  alignas(8) static char block[1 << 15];
  ArenaOptions options;
  options.initial_block = block;
  options.initial_block_size = sizeof(block);
  Arena arena(options);
  // The sizes straddle the 15-byte inline limit. At 15 the bytes sit inside the 32-byte object; at
  // 16 the room is (16 + 1 + 7) rounded down to a multiple of 8, which is 24, giving a capacity of
  // 23.
  for (size_t size : {0u, 5u, 15u, 16u, 100u, 5000u}) {
    const std::string bytes(size, 'b');
    // Starts after `bytes` is built, because that string's own heap buffer would otherwise be
    // counted.
    mv_testing::AllocationCounter counter;
    ArenaStringPtr field = ParsedOnArena(&arena, bytes);
    EXPECT_EQ(counter.allocations(), 0) << size;
    EXPECT_GE(field.Get().data(), block);
    EXPECT_LT(field.Get().data(), block + sizeof(block));
    EXPECT_EQ(field.tagged_ptr_.type(), TaggedStringPtr::kFixedSizeArena);
    const std::string& s = field.Get();
    EXPECT_EQ(s, bytes);
    // Shows that the NUL after the payload is in place, although the parser writes only `size`
    // bytes.
    EXPECT_EQ(std::strlen(s.c_str()), size);
    EXPECT_GE(s.capacity(), size);
    // Copies and comparisons read it as any string.
    std::string copy = s;
    EXPECT_EQ(copy, bytes);
    EXPECT_EQ(s.compare(bytes), 0);
  }
}

TEST(ArenaStringPtrTest, FixedSizeArenaStringsNeverGrowInPlace) {
  // Every operation that gives such a field new contents, with contents that
  // fit and that do not; the address sanitizer sees any free of arena bytes.
  Arena arena;
  static constexpr LazyString kLongDefault(
      "a default well beyond the capacity of a twenty-byte string");
  // Twenty bytes get 24 bytes of room, so the capacity is 23: this value fits in place, while the
  // 300-byte one forces a new object.
  const std::string twenty(20, 't');
  const std::string longer(300, 'L');
  using Op = void (*)(ArenaStringPtr&, Arena*, const std::string&);
  const Op ops[] = {
      [](ArenaStringPtr& f, Arena* a, const std::string& v) { f.Set(std::string_view(v), a); },
      [](ArenaStringPtr& f, Arena* a, const std::string& v) { f.Set(v, a); },
      [](ArenaStringPtr& f, Arena* a, const std::string& v) { f.Set(std::string(v), a); },
      [](ArenaStringPtr& f, Arena* a, const std::string& v) { *f.Mutable(a) += v; },
      [](ArenaStringPtr& f, Arena* a, const std::string& v) { *f.MutableNoCopy(a) = v; },
      [](ArenaStringPtr& f, Arena* a, const std::string& v) { f.MutableForParse(a)->append(v); },
  };
  for (const std::string* value : {&twenty, &longer}) {
    for (size_t i = 0; i < std::size(ops); ++i) {
      ArenaStringPtr field = ParsedOnArena(&arena, "0123456789abcdefghij");
      ops[i](field, &arena, *value);
      // Index 3 is the Mutable entry, the one operation here that keeps the old contents.
      // Reordering `ops` means changing this index too.
      const std::string expected = i == 3 ? "0123456789abcdefghij" + *value : *value;
      EXPECT_EQ(field.Get(), expected) << i;
    }
  }
  {
    ArenaStringPtr field = ParsedOnArena(&arena, "0123456789abcdefghij");
    field.ClearToDefault(kLongDefault, &arena);
    EXPECT_EQ(field.Get(), kLongDefault.get());
    field.ClearToEmpty();
    EXPECT_EQ(field.Get(), "");
  }
  {
    // Released as a heap copy; the field's bytes stay the arena's.
    ArenaStringPtr field = ParsedOnArena(&arena, longer);
    std::unique_ptr<std::string> released(field.Release());
    EXPECT_EQ(*released, longer);
    EXPECT_TRUE(field.IsDefault());
    // Growing the released string makes it replace its buffer, which would go wrong if that buffer
    // were still arena memory.
    released->append(longer);
  }
  {
    ArenaStringPtr field = ParsedOnArena(&arena, longer);
    TaggedStringPtr copy = field.tagged_ptr_.ForceCopy(nullptr);
    EXPECT_EQ(*copy.Get(), longer);
    delete copy.Get();
    ArenaStringPtr other;
    other.Set(std::string_view("x"), &arena);
    // Only the tagged words are exchanged, so each tag travels with its string. Both strings live
    // on the same arena, so their owner does not change.
    ArenaStringPtr::InternalSwap(&field, &other);
    EXPECT_EQ(other.Get(), longer);
    EXPECT_EQ(field.Get(), "x");
  }
}

TEST(ArenaStringPtrTest, MutableForms) {
  Arena arena;
  static constexpr LazyString kDefault("dflt");
  for (Arena* a : {static_cast<Arena*>(nullptr), &arena}) {
    ArenaStringPtr f1, f2, f3, f4;
    f1.Mutable(a)->append("x");
    EXPECT_EQ(f1.Get(), "x");
    EXPECT_EQ(*f2.Mutable(kDefault, a), "dflt");
    EXPECT_EQ(*f3.MutableNoCopy(a), "");
    EXPECT_EQ(*f4.MutableForParse(a), "");
    for (ArenaStringPtr* f : {&f1, &f2, &f3, &f4}) {
      EXPECT_EQ(f->tagged_ptr_.type(),
                a ? TaggedStringPtr::kMutableArena : TaggedStringPtr::kAllocated);
      f->Destroy();
    }
  }
}

TEST(ArenaStringPtrTest, ClearAndDestroy) {
  static constexpr LazyString kDefault("the default");
  ArenaStringPtr field;
  field.ClearToEmpty();
  EXPECT_TRUE(field.IsDefault());
  // A default field returns early here and keeps pointing at the shared empty string; the lazy
  // default is not copied into it.
  field.ClearToDefault(kDefault, nullptr);
  EXPECT_TRUE(field.IsDefault());
  field.Set(std::string(100, 'c'), nullptr);
  const size_t capacity = field.Get().capacity();
  field.ClearToEmpty();
  EXPECT_EQ(field.Get(), "");
  EXPECT_FALSE(field.IsDefault());
  EXPECT_EQ(field.Get().capacity(), capacity);
  // The text is assigned into the existing heap string, so the field keeps tag 2 and still needs
  // Destroy.
  field.ClearToDefault(kDefault, nullptr);
  EXPECT_EQ(field.Get(), "the default");
  EXPECT_FALSE(field.IsDefault());
  field.Destroy();  // frees the heap string (leak check)

  // Destroy leaves tags 0, 1 and 3 alone.
  Arena arena;
  ArenaStringPtr on_arena;
  on_arena.Set("arena", &arena);
  on_arena.Destroy();
  EXPECT_EQ(on_arena.Get(), "arena");
  ArenaStringPtr untouched;
  untouched.Destroy();
  EXPECT_TRUE(untouched.IsDefault());
}

TEST(ArenaStringPtrTest, CopyReleaseAndSetAllocated) {
  Arena arena;
  ArenaStringPtr source;
  source.Set("copy me", nullptr);
  // The destination's arena decides the kind of copy: the same heap source gives tag 2 here and
  // tag 3 on the next line.
  ArenaStringPtr heap_copy(nullptr, source);
  ArenaStringPtr arena_copy(&arena, source);
  ArenaStringPtr default_copy(&arena, ArenaStringPtr());
  EXPECT_EQ(heap_copy.tagged_ptr_.type(), TaggedStringPtr::kAllocated);
  EXPECT_EQ(arena_copy.tagged_ptr_.type(), TaggedStringPtr::kMutableArena);
  EXPECT_TRUE(default_copy.IsDefault());
  EXPECT_EQ(arena_copy.Get(), "copy me");
  EXPECT_NE(&heap_copy.Get(), &source.Get());

  // The contents are moved into a new heap string that the caller owns; the emptied arena object
  // stays behind for the arena to destroy.
  std::unique_ptr<std::string> released(arena_copy.Release());
  EXPECT_EQ(*released, "copy me");
  EXPECT_TRUE(arena_copy.IsDefault());
  EXPECT_EQ(ArenaStringPtr().Release(), nullptr);
  arena_copy.SetAllocated(new std::string("owned by the arena"), &arena);
  // SetAllocated frees the old heap string before going back to the default, so heap_copy needs no
  // Destroy at the end.
  heap_copy.SetAllocated(nullptr, nullptr);
  EXPECT_TRUE(heap_copy.IsDefault());
  source.Destroy();
}

TEST(ArenaStringPtrTest, ParsePreparationPresizesUpToTheLimit) {
  Arena arena;
  ArenaStringPtr field;
  bool presized = false;
  std::string* s = field.PrepareArenaStringForParse(&arena, 10, true, &presized);
  EXPECT_TRUE(presized);
  EXPECT_EQ(s->size(), 10u);
  // Enough capacity: the same object.
  EXPECT_EQ(field.PrepareArenaStringForParse(&arena, 5, false, &presized), s);
  EXPECT_EQ(s->size(), 5u);
  // The limit is inclusive: exactly kMaxPresize bytes are still presized, and one byte more gives
  // an empty string.
  std::string* big =
      field.PrepareArenaStringForParse(&arena, ArenaStringPtr::kMaxPresize, false, &presized);
  EXPECT_TRUE(presized);
  EXPECT_EQ(big->size(), ArenaStringPtr::kMaxPresize);
  ArenaStringPtr other;
  std::string* grown =
      other.PrepareArenaStringForParse(&arena, ArenaStringPtr::kMaxPresize + 1, true, &presized);
  EXPECT_FALSE(presized);
  EXPECT_TRUE(grown->empty());
}

TEST(LazyStringTest, BuiltOnceAcrossThreads) {
  static constexpr LazyString kValue("lazy default value that is long");
  std::vector<std::thread> threads;
  // Sized up front so that each thread writes its own element and the vector never reallocates
  // under them.
  std::vector<const std::string*> seen(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { seen[i] = &kValue.get(); });
  }
  for (auto& t : threads) t.join();
  // Threads that find no string yet queue on the mutex in Init and check again once inside, so one
  // builds it and the rest get the same address.
  for (const std::string* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(*seen[0], "lazy default value that is long");
}

TEST(ParseAnyTypeUrlTest, Cases) {
  struct Case {
    const char* url;
    bool ok;
    const char* prefix;
    const char* name;
  };
  for (const Case& c : {
           // The split falls after the last slash, which stays with the prefix: "a/b/c.D" gives
           // "a/b/" and "c.D". An empty name is refused.
           Case{"type.example.com/pkg.Msg", true, "type.example.com/", "pkg.Msg"},
           Case{"a/b/c.D", true, "a/b/", "c.D"},
           Case{"/x", true, "/", "x"},
           Case{"no.slash.Msg", false, "keep", "keep"},
           Case{"ends/with/", false, "keep", "keep"},
           Case{"", false, "keep", "keep"},
       }) {
    // The preset "keep" shows that a refused URL leaves both outputs unwritten.
    std::string prefix = "keep", name = "keep";
    EXPECT_EQ(ParseAnyTypeUrl(c.url, &prefix, &name), c.ok) << c.url;
    EXPECT_EQ(prefix, c.prefix) << c.url;
    EXPECT_EQ(name, c.name) << c.url;
  }
  std::string name;
  EXPECT_TRUE(ParseAnyTypeUrl("x/y", &name));
  EXPECT_EQ(name, "y");
}

}  // namespace
}  // namespace internal
}  // namespace tessera

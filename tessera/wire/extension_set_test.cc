/*
 * Tests ExtensionSet, a container of typed values keyed by field number, from its in-memory
 * storage through its wire form to the process-wide registry that parsing consults. A static
 * initializer registers a dozen numbers for one extendee and one for a second before the tests
 * run, and the parse and registry tests depend on them. Serialize and Parse carry data between a
 * set and its bytes, with rejected fields landing in the host message's unknown fields. The lazy
 * tests install a holder class through a static hook and remove it afterwards. Most sets live on
 * the heap, while some are built on an arena to check who frees what.
 */
#include "tessera/wire/extension_set.h"

#include <atomic>
#include <climits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tessera/arena/arena.h"
#include "tessera/io/coded_stream.h"
#include "tessera/wire/extension_set_test_message.h"
#include "tessera/wire/parse_context.h"
#include "tessera/wire/wire_format_verify.h"
#include "testing/log_matchers.h"

namespace tessera {
namespace internal {
namespace {

using ::tessera::testing::ExtTestMessage;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The default instance keeps one address for the whole process, so each call yields the same
// registry key.
const MessageLite* Extendee() { return &ExtTestMessage::default_instance(); }
// A second extendable type: registrations are keyed by address.
const MessageLite* OtherExtendee() {
  // The object is never deleted, so its address stays usable as a key until the process ends and
  // cannot be taken by another object.
  static const ExtTestMessage* const other = new ExtTestMessage();
  return other;
}

// Accepts 0, 1 and 2. The enum tests rely on 5, 7 and 9 being rejected.
bool SmallEnumIsValid(int value) { return value >= 0 && value <= 2; }

// Registrations for (Extendee(), number); a few also on the other type.
enum : int {
  // These numbers fix the tag bytes spelled out in the tests: a tag is number * 8 + wire type.
  // kInt32 as a varint gives 0x08, and kRepString as a length-delimited field gives 12 * 8 + 2 =
  // 98 = 0x62. Renumbering an entry means rewriting its expected bytes.
  kInt32 = 1,
  kRepInt32 = 2,
  kPackedSInt64 = 3,
  kEnum = 4,
  kPackedEnum = 5,
  kBytes = 6,
  kMessage = 7,
  kRepMessage = 8,
  kGroup = 9,
  kPackedFixed32 = 10,
  kDouble = 11,
  kRepString = 12,
};

bool RegisterAll() {
  const MessageLite* e = Extendee();
  // This is the same object as the extendee, here in its other role as the prototype from which
  // message values are created.
  const MessageLite* proto = &ExtTestMessage::default_instance();
  ExtensionSet::RegisterExtension(e, kInt32, kTypeInt32, false, false);
  // The two flags are is_repeated and is_packed, in that order, so this entry is repeated but
  // written with one tag per element.
  ExtensionSet::RegisterExtension(e, kRepInt32, kTypeInt32, true, false);
  ExtensionSet::RegisterExtension(e, kPackedSInt64, kTypeSInt64, true, true);
  ExtensionSet::RegisterEnumExtension(e, kEnum, kTypeEnum, false, false, &SmallEnumIsValid);
  ExtensionSet::RegisterEnumExtension(e, kPackedEnum, kTypeEnum, true, true, &SmallEnumIsValid);
  ExtensionSet::RegisterExtension(e, kBytes, kTypeBytes, false, false);
  // Of the message registrations, this one alone passes a verify function. The registry test
  // expects to get it back for kMessage and null for kRepMessage.
  ExtensionSet::RegisterMessageExtension(e, kMessage, kTypeMessage, false, false, proto,
                                         &EagerVerifyMessage, LazyAnnotation::kUndefined);
  ExtensionSet::RegisterMessageExtension(e, kRepMessage, kTypeMessage, true, false, proto, nullptr,
                                         LazyAnnotation::kUndefined);
  ExtensionSet::RegisterMessageExtension(e, kGroup, kTypeGroup, false, false, proto, nullptr,
                                         LazyAnnotation::kUndefined);
  ExtensionSet::RegisterExtension(e, kPackedFixed32, kTypeFixed32, true, true);
  ExtensionSet::RegisterExtension(e, kDouble, kTypeDouble, false, false);
  ExtensionSet::RegisterExtension(e, kRepString, kTypeString, true, false);
  // The same number on another extendee is another key.
  ExtensionSet::RegisterExtension(OtherExtendee(), kInt32, kTypeString, false, false);
  return true;
}
// Initializing a namespace-scope variable runs the registrations before main starts the tests.
// They must run just once, because registering a pair of extendee and number a second time ends
// the process.
const bool registered = RegisterAll();

// Writes the entries with start <= number < end. The buffer is sized for the whole set, so a
// narrower window leaves unused bytes at the end that are cut off afterwards.
std::string Serialize(const ExtensionSet& set, int start = 0, int end = INT_MAX) {
  // ByteSize has to come before the write: besides giving the buffer size, it refreshes the cached
  // message sizes from which the writer takes its length prefixes.
  const size_t size = set.ByteSize();
  std::string out(size, '\0');
  io::EpsCopyOutputStream stream(out.data(), static_cast<int>(out.size()), false);
  uint8_t* ptr = set._InternalSerialize(Extendee(), start, end,
                                        reinterpret_cast<uint8_t*>(out.data()), &stream);
  // ptr is one past the last byte written, so the string ends up with exactly the bytes produced.
  out.resize(static_cast<size_t>(ptr - reinterpret_cast<uint8_t*>(out.data())));
  EXPECT_FALSE(stream.HadError());
  return out;
}

// Parses every field of `bytes` through the set; false on a parse failure.
bool Parse(std::string_view bytes, ExtensionSet* set, ExtTestMessage* host,
           const MessageLite* extendee = Extendee()) {
  const char* ptr;
  // The constructor points ptr at the start of the input. The first argument is the depth budget
  // for nested messages and groups; a budget of 0 makes even a single group fail, as a later test
  // shows.
  ParseContext ctx(100, false, &ptr, bytes);
  while (!ctx.Done(&ptr)) {
    uint32_t tag;
    ptr = ReadTag(ptr, &tag);
    if (ptr == nullptr) return false;
    // The tag has been consumed by now, so the set gets it as an argument with ptr just behind it.
    // Fields the set does not take are stored through the host's metadata and still count as
    // success.
    ptr = set->ParseField(tag, ptr, extendee, host->metadata(), &ctx);
    if (ptr == nullptr) return false;
  }
  // Done receives ptr by address and may change it, so the pointer is tested again after the loop.
  // Parsing must also have stopped at the end of the input.
  return ptr != nullptr && ctx.EndedAtLimit();
}

// Taking ints lets callers write values such as 0xFF in braces, which would be a narrowing error
// in a list of signed char. Appending byte by byte also keeps embedded zeros, where a C string
// would stop.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Operations on a set without entries must work without allocating: even after Clear and a merge
// from another empty set, the capacity is still 0.
TEST(ExtensionSetTest, EmptySet) {
  ExtensionSet set;
  EXPECT_FALSE(set.Has(1));
  EXPECT_EQ(set.NumExtensions(), 0);
  EXPECT_TRUE(set.empty());
  set.Clear();
  ExtensionSet other;
  set.MergeFrom(Extendee(), other);
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(set.ByteSize(), 0u);
  EXPECT_EQ(Serialize(set), "");
  EXPECT_EQ(set.MessageSetByteSize(), 0u);
  EXPECT_EQ(set.FlatCapacityForTesting(), 0);
  EXPECT_EQ(set.ExtensionSize(5), 0);
  // The second argument is the value returned when the number is absent.
  EXPECT_EQ(set.GetInt32(1, 42), 42);
}

TEST(ExtensionSetTest, CapacityStepsAndSortedReverseInserts) {
  ExtensionSet set;
  std::vector<int> capacities;
  for (int n = 5; n >= 1; --n) {
    // Numbers arrive as 5, 4, 3, 2, 1, so each new entry belongs in front of those already stored.
    set.SetInt32(n, kTypeInt32, n * 10, nullptr);
    capacities.push_back(set.FlatCapacityForTesting());
  }
  // The first entry gets capacity 1, the second to fourth fit into 4, and the fifth forces the
  // step to 16.
  EXPECT_THAT(capacities, ElementsAre(1, 4, 4, 4, 16));
  // Written in ascending number order.
  EXPECT_EQ(Serialize(set), Bytes({0x08, 10, 0x10, 20, 0x18, 30, 0x20, 40, 0x28, 50}));
  // Adds 251 numbers to the five present, filling the flat array to exactly 256 entries, the
  // largest count that does not yet switch to the map.
  for (int n = 6; n <= 256; ++n) set.SetInt32(n, kTypeInt32, n, nullptr);
  EXPECT_EQ(set.FlatCapacityForTesting(), 256);
  EXPECT_FALSE(set.is_large());
}

// Builds the same content once below and once above the switch to the map:
// lookups, order, sizes, bytes and merges must not change.
TEST(ExtensionSetTest, SwitchToMapAt257thNumberKeepsResults) {
  ExtensionSet flat;
  ExtensionSet large;
  // Numbers 2, 4, ..., 512 in a scattered order.
  std::vector<int> numbers;
  // 97 is odd and so shares no factor with 256, which makes i * 97 % 256 hit each of 0 to 255
  // once. The sequence starts 2, 196, 390, 72. Odd numbers stay unused, leaving 3, 1001 and 1003
  // free for the checks below.
  for (int i = 0; i < 256; ++i) numbers.push_back(((i * 97) % 256 + 1) * 2);
  for (int n : numbers) {
    flat.SetInt32(n, kTypeInt32, n, nullptr);
    large.SetInt32(n, kTypeInt32, n, nullptr);
  }
  EXPECT_FALSE(large.is_large());
  large.SetInt32(1001, kTypeInt32, 7, nullptr);  // the 257th number
  EXPECT_TRUE(large.is_large());
  // Capacity grows by a factor of four, so the step after 256 reports 1024.
  EXPECT_EQ(large.FlatCapacityForTesting(), 1024);
  large.AddString(1003, kTypeString, nullptr)->assign("x");
  EXPECT_EQ(large.NumExtensions(), 258);

  // The same two additions give both sets the same 258 entries before their bytes are compared.
  flat.SetInt32(1001, kTypeInt32, 7, nullptr);
  flat.AddString(1003, kTypeString, nullptr)->assign("x");
  EXPECT_EQ(Serialize(large), Serialize(flat));
  for (int n : numbers) EXPECT_EQ(large.GetInt32(n, -1), n);
  EXPECT_FALSE(large.Has(3));
  // The window covers the 50 even numbers from 100 to 198; 200 is excluded. The range must be
  // found and walked in number order whatever order the entries were inserted in.
  EXPECT_EQ(Serialize(large, 100, 200), Serialize(flat, 100, 200));

  large.Erase(2);
  EXPECT_FALSE(large.Has(2));
  EXPECT_TRUE(large.is_large());  // never turns back

  // Merging into a flat set grows it straight to the map.
  ExtensionSet target;
  target.SetInt32(3, kTypeInt32, 3, nullptr);
  target.MergeFrom(Extendee(), flat);
  EXPECT_TRUE(target.is_large());
  // Number 3 does not occur in the source, so its 258 entries join the one already here: 258 + 1 =
  // 259.
  EXPECT_EQ(target.NumExtensions(), 259);
  EXPECT_EQ(target.GetInt32(1001, 0), 7);
}

TEST(ExtensionSetTest, ClearedEntries) {
  ExtensionSet set;
  set.SetInt32(1, kTypeInt32, 5, nullptr);
  set.AddInt32(2, kTypeInt32, false, 9, nullptr);
  set.SetString(6, kTypeString, "abc", nullptr);
  EXPECT_EQ(set.NumExtensions(), 3);
  // Clearing hides the value from Has, the getters and the count, which drops from 3 to 2, and
  // reads fall back to the caller's default.
  set.ClearExtension(1);
  EXPECT_FALSE(set.Has(1));
  EXPECT_EQ(set.GetInt32(1, 77), 77);
  EXPECT_EQ(set.NumExtensions(), 2);
  set.Clear();
  EXPECT_EQ(set.ByteSize(), 0u);
  EXPECT_EQ(Serialize(set), "");
  // A cleared repeated entry still yields its (empty) container.
  const auto* container =
      static_cast<const RepeatedField<int32_t>*>(set.GetRawRepeatedField(2, nullptr));
  // The pointer is non-null because Clear keeps the entry and its container; only the elements are
  // gone.
  ASSERT_NE(container, nullptr);
  EXPECT_EQ(container->size(), 0);
  EXPECT_EQ(set.GetString(6, "default"), "default");
  // Refilling reuses the entry and its string.
  const std::string* before = set.MutableString(6, kTypeString, nullptr);
  EXPECT_EQ(set.MutableString(6, kTypeString, nullptr), before);
  // The earlier "abc" must not show through once the entry is in use again.
  EXPECT_EQ(*before, "");
}

TEST(ExtensionSetTest, MergeOfClearedOnlySetAddsNothing) {
  ExtensionSet other;
  other.SetInt32(1, kTypeInt32, 5, nullptr);
  other.MutableMessage(kMessage, kTypeMessage, ExtTestMessage::default_instance(), nullptr);
  // Clear leaves both entries in storage marked as cleared. The merge has to skip them, and the
  // capacity check shows that it does not reserve room for them either.
  other.Clear();
  ExtensionSet set;
  set.MergeFrom(Extendee(), other);
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(set.FlatCapacityForTesting(), 0);
  EXPECT_EQ(set.NumExtensions(), 0);
}

// Covers the merge rules by kind: a singular scalar is overwritten, repeated elements are
// appended, a message is merged into the existing one, and numbers missing from the target are
// created.
TEST(ExtensionSetTest, MergeFromByKind) {
  ExtensionSet set;
  set.SetInt32(1, kTypeInt32, 1, nullptr);
  set.AddInt32(2, kTypeInt32, false, 1, nullptr);
  set.MutableMessage(kMessage, kTypeMessage, ExtTestMessage::default_instance(), nullptr);
  ExtensionSet other;
  other.SetInt32(1, kTypeInt32, 2, nullptr);
  other.AddInt32(2, kTypeInt32, false, 2, nullptr);
  other.AddInt32(2, kTypeInt32, false, 3, nullptr);
  static_cast<ExtTestMessage*>(
      other.MutableMessage(kMessage, kTypeMessage, ExtTestMessage::default_instance(), nullptr))
      ->set_a(8);
  static_cast<ExtTestMessage*>(
      other.AddMessage(kRepMessage, kTypeMessage, ExtTestMessage::default_instance(), nullptr))
      ->set_a(4);
  other.AddString(kRepString, kTypeString, nullptr)->assign("s");
  other.SetDouble(kDouble, kTypeDouble, 1.5, nullptr);
  set.MergeFrom(Extendee(), other);

  EXPECT_EQ(set.GetInt32(1, 0), 2);
  // The target's single element 1 is followed by 2 and 3 from the source, giving size 3 with 3 at
  // index 2.
  EXPECT_EQ(set.ExtensionSize(2), 3);
  EXPECT_EQ(set.GetRepeatedInt32(2, 2), 3);
  EXPECT_EQ(static_cast<const ExtTestMessage&>(
                set.GetMessage(kMessage, ExtTestMessage::default_instance()))
                .a,
            8);
  EXPECT_EQ(static_cast<const ExtTestMessage&>(set.GetRepeatedMessage(kRepMessage, 0)).a, 4);
  EXPECT_EQ(set.GetRepeatedString(kRepString, 0), "s");
  EXPECT_EQ(set.GetDouble(kDouble, 0), 1.5);
  // Merging copies: the source is untouched and separate.
  static_cast<ExtTestMessage*>(set.MutableRepeatedMessage(kRepMessage, 0))->set_a(5);
  EXPECT_EQ(static_cast<const ExtTestMessage&>(other.GetRepeatedMessage(kRepMessage, 0)).a, 4);
}

TEST(ExtensionSetTest, RepeatedMessagesReuseClearedElements) {
  ExtensionSet set;
  MessageLite* first =
      set.AddMessage(kRepMessage, kTypeMessage, ExtTestMessage::default_instance(), nullptr);
  set.AddMessage(kRepMessage, kTypeMessage, ExtTestMessage::default_instance(), nullptr);
  // RemoveLast and Clear reduce the number of elements in use but keep the message objects. The
  // next AddMessage therefore hands out the first object again, which is why its address is
  // compared.
  set.RemoveLast(kRepMessage);
  EXPECT_EQ(set.ExtensionSize(kRepMessage), 1);
  set.Clear();
  EXPECT_EQ(set.ExtensionSize(kRepMessage), 0);
  EXPECT_EQ(set.AddMessage(kRepMessage, kTypeMessage, ExtTestMessage::default_instance(), nullptr),
            first);
}

TEST(ExtensionSetTest, IsInitialized) {
  ExtensionSet set;
  set.SetInt32(1, kTypeInt32, 1, nullptr);
  EXPECT_TRUE(set.IsInitialized(Extendee()));
  auto* msg = static_cast<ExtTestMessage*>(
      set.MutableMessage(kMessage, kTypeMessage, ExtTestMessage::default_instance(), nullptr));
  // ExtTestMessage reports itself as uninitialized while a is -1, which gives the tests a simple
  // way to make the check fail.
  msg->set_a(-1);
  EXPECT_FALSE(set.IsInitialized(Extendee()));
  // A cleared message no longer takes part in the check.
  set.ClearExtension(kMessage);
  EXPECT_TRUE(set.IsInitialized(Extendee()));
  // One uninitialized element is enough to fail a repeated message entry too.
  static_cast<ExtTestMessage*>(
      set.AddMessage(kRepMessage, kTypeMessage, ExtTestMessage::default_instance(), nullptr))
      ->set_a(-1);
  EXPECT_FALSE(set.IsInitialized(Extendee()));
}

TEST(ExtensionSetTest, UnsafeArenaSetAllocatedMessage) {
  ExtensionSet set;
  auto* mine = new ExtTestMessage();
  mine->set_a(3);
  // The set stores the pointer itself without copying and, being on the heap, now owns the object,
  // so the test must not delete it. The address comparison below confirms that no copy was made.
  set.UnsafeArenaSetAllocatedMessage(kMessage, kTypeMessage, nullptr, mine);
  EXPECT_EQ(&set.GetMessage(kMessage, ExtTestMessage::default_instance()), mine);
  // Replacing deletes the old one (heap set); null clears the entry.
  set.UnsafeArenaSetAllocatedMessage(kMessage, kTypeMessage, nullptr, new ExtTestMessage());
  set.UnsafeArenaSetAllocatedMessage(kMessage, kTypeMessage, nullptr, nullptr);
  EXPECT_FALSE(set.Has(kMessage));
}

TEST(ExtensionSetTest, EverythingOnAnArena) {
  Arena arena;
  // The first argument says where the set object is placed, the second goes to its constructor so
  // that its own storage comes from the same arena.
  auto* set = Arena::Create<ExtensionSet>(&arena, &arena);
  // Strings of 100 characters exceed the usual inline buffer of std::string and so own heap
  // memory. It is freed only if the arena runs their destructors. The 300 numbers 1001 to 1300
  // also push the set past the switch to the map.
  for (int n = 1; n <= 300; ++n) set->AddString(n + 1000, kTypeString, nullptr)->assign(100, 'x');
  set->MutableMessage(kMessage, kTypeMessage, ExtTestMessage::default_instance(), nullptr);
  set->AddMessage(kRepMessage, kTypeMessage, ExtTestMessage::default_instance(), nullptr);
  set->SetString(kBytes, kTypeBytes, std::string(64, 'y'), nullptr);
  EXPECT_TRUE(set->is_large());
  // 300 strings plus the message, the repeated message and the bytes entry.
  EXPECT_EQ(set->NumExtensions(), 303);
  // The arena frees it all (the sanitizer build checks for leaks).
}

TEST(ExtensionSetTest, ReleaseMessage) {
  ExtensionSet set;
  auto* msg = static_cast<ExtTestMessage*>(
      set.MutableMessage(kMessage, kTypeMessage, ExtTestMessage::default_instance(), nullptr));
  msg->set_a(6);
  // A heap set gives up the very object it held and drops the entry. Ownership moves to the
  // caller, hence the delete below; a second release finds nothing and returns null.
  EXPECT_EQ(set.ReleaseMessage(kMessage, ExtTestMessage::default_instance()), msg);
  EXPECT_FALSE(set.Has(kMessage));
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(set.ReleaseMessage(kMessage, ExtTestMessage::default_instance()), nullptr);
  delete msg;

  Arena arena;
  auto* on_arena = Arena::Create<ExtensionSet>(&arena, &arena);
  static_cast<ExtTestMessage*>(
      on_arena->MutableMessage(kMessage, kTypeMessage, ExtTestMessage::default_instance(), nullptr))
      ->set_a(7);
  // The caller owns a released message and will delete it, which must not happen to memory
  // belonging to an arena. A set on an arena therefore returns a heap copy, as the null GetArena
  // confirms.
  std::unique_ptr<MessageLite> copy(
      on_arena->ReleaseMessage(kMessage, ExtTestMessage::default_instance()));
  EXPECT_EQ(copy->GetArena(), nullptr);
  EXPECT_EQ(static_cast<ExtTestMessage&>(*copy).a, 7);
  EXPECT_EQ(on_arena->NumExtensions(), 0);
}

// Random operations against a std::map model, across the switch to the map.
TEST(ExtensionSetTest, MatchesAModelUnderRandomOperations) {
  // The fixed seed gives the same sequence of operations on each run, so a failure can be
  // reproduced.
  std::mt19937 rng(1234);
  ExtensionSet set;
  std::map<int, int> model;  // present singular int32 values
  std::map<int, int> sizes;  // element counts of repeated entries (numbers > 1000)
  for (int step = 0; step < 4000; ++step) {
    const int op = static_cast<int>(rng() % 10);
    // Singular entries use 1 to 700 and repeated ones 1001 to 1700. A number is thus never used
    // with both kinds, and the singular entries come first in number order.
    const int number = static_cast<int>(rng() % 700) + 1;
    const int value = static_cast<int>(rng() % 1000);
    // Half of the steps set a value, a fifth clear one, a tenth erase one and a fifth append to a
    // repeated entry.
    if (op < 5) {
      set.SetInt32(number, kTypeInt32, value, nullptr);
      model[number] = value;
    } else if (op < 7) {
      // Clearing keeps the entry in storage while Erase removes it, but callers see no difference,
      // so the model treats both as removal.
      set.ClearExtension(number);
      model.erase(number);
    } else if (op < 8) {
      set.Erase(number);
      model.erase(number);
    } else {
      set.AddInt32(number + 1000, kTypeInt32, false, value, nullptr);
      ++sizes[number + 1000];
    }
    // The full comparison looks up 700 numbers and serializes the set, so it runs every 500 steps
    // and once more after the last one.
    if (step % 500 == 0 || step == 3999) {
      EXPECT_EQ(set.NumExtensions(), static_cast<int>(model.size() + sizes.size()));
      for (int n = 1; n <= 700; ++n) {
        auto it = model.find(n);
        // ASSERT stops at the first mismatch instead of reporting hundreds that follow from it.
        ASSERT_EQ(set.Has(n), it != model.end()) << n;
        if (it != model.end()) {
          ASSERT_EQ(set.GetInt32(n, -1), it->second);
        }
      }
      for (const auto& [n, count] : sizes) ASSERT_EQ(set.ExtensionSize(n), count);
      // Bytes come out in number order: singular entries, then repeated.
      std::string expected;
      for (const auto& [n, v] : model) {
        ExtensionSet one;
        one.SetInt32(n, kTypeInt32, v, nullptr);
        expected += Serialize(one);
      }
      const std::string bytes = Serialize(set);
      // Only the leading part is compared, since the repeated entries with numbers above 1000
      // follow it.
      ASSERT_EQ(bytes.substr(0, expected.size()), expected);
    }
  }
  EXPECT_TRUE(set.is_large());
}

TEST(ExtensionSetTest, SwapExchangesEverything) {
  ExtensionSet a;
  ExtensionSet b;
  a.SetInt32(1, kTypeInt32, 1, nullptr);
  b.SetInt32(2, kTypeInt32, 2, nullptr);
  b.SetInt32(3, kTypeInt32, 3, nullptr);
  a.InternalSwap(&b);
  EXPECT_EQ(a.NumExtensions(), 2);
  EXPECT_EQ(b.GetInt32(1, 0), 1);
}

// A holder that keeps its message parsed: stands in for the reflection
// library's lazy holder to drive the set's lazy paths.
class EagerHolder final : public ExtensionSet::LazyMessageExtension {
 public:
  // The arena decides ownership: with null the holder owns msg_ and deletes it, otherwise the
  // arena does.
  explicit EagerHolder(Arena* arena) : arena_(arena) {}
  ~EagerHolder() override {
    // A message on an arena is freed with that arena, so deleting it here would free it twice.
    if (arena_ == nullptr) delete msg_;
  }
  LazyMessageExtension* New(Arena* arena) const override { return Make(arena); }
  const MessageLite& GetMessage(const MessageLite& prototype, Arena*) const override {
    // An empty holder reads as the prototype, so readers never see a null message.
    return msg_ != nullptr ? *msg_ : prototype;
  }
  MessageLite* MutableMessage(const MessageLite& prototype, Arena* arena) override {
    // The message is created on first write. The arena passed in must be the holder's own, because
    // the destructor goes by arena_ when deciding whether to delete the message.
    if (msg_ == nullptr) msg_ = prototype.New(arena);
    return msg_;
  }
  void SetAllocatedMessage(MessageLite* message, Arena* arena) override {
    if (arena == nullptr) delete msg_;
    msg_ = message;
  }
  void UnsafeArenaSetAllocatedMessage(MessageLite* message, Arena* arena) override {
    SetAllocatedMessage(message, arena);
  }
  MessageLite* ReleaseMessage(const MessageLite& prototype, Arena* arena) override {
    return UnsafeArenaReleaseMessage(prototype, arena);
  }
  // Hands over the pointer, or null if nothing is held, and leaves the holder empty so that its
  // destructor has nothing left to delete.
  MessageLite* UnsafeArenaReleaseMessage(const MessageLite&, Arena*) override {
    MessageLite* out = msg_;
    msg_ = nullptr;
    return out;
  }
  size_t SpaceUsedLong() const override { return sizeof(*this); }
  const char* _InternalParse(const MessageLite& prototype, Arena* arena, const char* ptr,
                             ParseContext* ctx) override {
    // Parses into the held message at once instead of keeping the raw bytes.
    return MutableMessage(prototype, arena)->_InternalParse(ptr, ctx);
  }
  bool IsInitialized(const MessageLite*, Arena*) const override {
    return msg_ == nullptr || msg_->IsInitialized();
  }
  size_t ByteSizeLong() const override {
    // The result includes the length prefix but not the tag: a message of 2 bytes counts as 3, an
    // empty holder as 1. The nested ByteSizeLong call also refreshes the cached size that
    // WriteMessageToArray uses later.
    return WireFormatLite::LengthDelimitedSize(msg_ == nullptr ? 0 : msg_->ByteSizeLong());
  }
  void MergeFrom(const MessageLite* prototype, const LazyMessageExtension& other,
                 Arena* arena) override {
    // If the other holder is empty, its GetMessage returns the prototype and the merge adds
    // nothing.
    MutableMessage(*prototype, arena)->CheckTypeAndMergeFrom(other.GetMessage(*prototype, arena));
  }
  void MergeFromMessage(const MessageLite& message, Arena* arena) override {
    // The message to merge doubles as the prototype, since creating an instance needs only its
    // type.
    MutableMessage(message, arena)->CheckTypeAndMergeFrom(message);
  }
  void Clear() override {
    // Empties the message but keeps the object for the next use.
    if (msg_ != nullptr) msg_->Clear();
  }
  uint8_t* WriteMessageToArray(const MessageLite* prototype, int number, uint8_t* target,
                               io::EpsCopyOutputStream* stream) const override {
    const MessageLite& msg = GetMessage(*prototype, arena_);
    // Writes the tag, the length and the message. The length comes from the cached size, so the
    // sizes must have been computed after the last change to the message.
    return WireFormatLite::InternalWriteMessage(number, msg, msg.GetCachedSize(), target, stream);
  }

  // Has the signature of the set's creation hook, so the fixture can install it directly. New goes
  // through it as well.
  static LazyMessageExtension* Make(Arena* arena) {
    return arena == nullptr ? new EagerHolder(nullptr) : Arena::Create<EagerHolder>(arena, arena);
  }

 private:
  Arena* const arena_;
  MessageLite* msg_ = nullptr;
};

class LazyExtensionTest : public ::testing::Test {
 protected:
  // The hook is a static shared by the whole process. TearDown resets it so that tests outside
  // this fixture go on storing plain messages.
  void SetUp() override { ExtensionSet::maybe_create_lazy_extension_ = &EagerHolder::Make; }
  void TearDown() override { ExtensionSet::maybe_create_lazy_extension_ = nullptr; }
};

TEST_F(LazyExtensionTest, MergedMessagesBecomeLazyAndBehaveAlike) {
  const auto& proto = ExtTestMessage::default_instance();
  ExtensionSet eager;
  static_cast<ExtTestMessage*>(eager.MutableMessage(kMessage, kTypeMessage, proto, nullptr))
      ->set_a(5);
  const std::string bytes = Serialize(eager);

  ExtensionSet lazy;
  // The target has no kMessage entry yet, so the merge creates one and asks the hook for a holder.
  lazy.MergeFrom(Extendee(), eager);
  EXPECT_TRUE(lazy.HasLazy(kMessage));
  EXPECT_EQ(static_cast<const ExtTestMessage&>(lazy.GetMessage(kMessage, proto)).a, 5);
  EXPECT_EQ(Serialize(lazy), bytes);
  EXPECT_EQ(lazy.MessageSetByteSize(), eager.MessageSetByteSize());

  // Lazy into lazy, lazy into eager, eager into lazy.
  ExtensionSet lazy2;
  lazy2.MergeFrom(Extendee(), lazy);
  // The first merge had to create a holder; this one merges into the holder that already exists.
  lazy2.MergeFrom(Extendee(), lazy);
  EXPECT_TRUE(lazy2.HasLazy(kMessage));
  // With the hook off, new entries hold plain messages, while holders created earlier keep working
  // because they no longer need it.
  ExtensionSet::maybe_create_lazy_extension_ = nullptr;
  ExtensionSet eager2;
  eager2.MutableMessage(kMessage, kTypeMessage, proto, nullptr);
  eager2.MergeFrom(Extendee(), lazy);
  EXPECT_FALSE(eager2.HasLazy(kMessage));
  EXPECT_EQ(static_cast<const ExtTestMessage&>(eager2.GetMessage(kMessage, proto)).a, 5);
  // The target's entry is already lazy and stays so, although the source is eager and the hook is
  // off.
  lazy.MergeFrom(Extendee(), eager2);
  EXPECT_TRUE(lazy.HasLazy(kMessage));

  // The returned pointer is the holder's own message, so the change is visible to IsInitialized
  // through the holder.
  static_cast<ExtTestMessage*>(lazy.MutableMessage(kMessage, kTypeMessage, proto, nullptr))
      ->set_a(-1);
  EXPECT_FALSE(lazy.IsInitialized(Extendee()));
  lazy.Clear();
  EXPECT_FALSE(lazy.Has(kMessage));
  EXPECT_TRUE(lazy.IsInitialized(Extendee()));
  lazy.UnsafeArenaSetAllocatedMessage(kMessage, kTypeMessage, nullptr, new ExtTestMessage());
  // On a heap set the released message belongs to the caller, here the unique_ptr.
  std::unique_ptr<MessageLite> released(lazy.ReleaseMessage(kMessage, proto));
  EXPECT_NE(released, nullptr);
  EXPECT_TRUE(lazy.empty());
}

TEST_F(LazyExtensionTest, LazyHoldersOnAnArena) {
  Arena arena;
  ExtensionSet eager;
  static_cast<ExtTestMessage*>(
      eager.MutableMessage(kMessage, kTypeMessage, ExtTestMessage::default_instance(), nullptr))
      ->set_a(2);
  auto* set = Arena::Create<ExtensionSet>(&arena, &arena);
  // The source is on the heap and the target on the arena, so the holder and its message are
  // created on the arena and freed together with it.
  set->MergeFrom(Extendee(), eager);
  EXPECT_TRUE(set->HasLazy(kMessage));
  EXPECT_EQ(Serialize(*set), Serialize(eager));
}

// ---------------------------------------------------------------- wire

struct WireCase {
  const char* name;
  // A plain function pointer accepts just those lambdas that capture nothing.
  void (*fill)(ExtensionSet*);
  // Serves as the expected output and as the input for parsing back.
  std::string bytes;
};

TEST(ExtensionSetWireTest, SerializesAndParsesBack) {
  const MessageLite& proto = ExtTestMessage::default_instance();
  // Being static, kProto can be used inside the lambdas below without a capture, which keeps them
  // convertible to function pointers.
  static const ExtTestMessage* const kProto = &ExtTestMessage::default_instance();
  (void)proto;
  // A negative int32 is sign-extended to 64 bits before encoding, so -1 takes ten varint bytes:
  // nine 0xFF and a final 0x01.
  const std::vector<WireCase> cases = {
      {"int32 negative", [](ExtensionSet* s) { s->SetInt32(kInt32, kTypeInt32, -1, nullptr); },
       Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"repeated int32 unpacked",
       [](ExtensionSet* s) {
         s->AddInt32(kRepInt32, kTypeInt32, false, 1, nullptr);
         // 300 is split into groups of seven bits, lowest first: 300 = 2 * 128 + 44, giving 44 |
         // 0x80 = 0xAC and then 0x02.
         s->AddInt32(kRepInt32, kTypeInt32, false, 300, nullptr);
       },
       Bytes({0x10, 0x01, 0x10, 0xAC, 0x02})},
      {"packed sint64",
       [](ExtensionSet* s) {
         // sint64 uses zigzag encoding, mapping -1 to 1 and 1 to 2. Packed form writes the tag
         // 0x1A and the length 2 once, followed by both values.
         s->AddInt64(kPackedSInt64, kTypeSInt64, true, -1, nullptr);
         s->AddInt64(kPackedSInt64, kTypeSInt64, true, 1, nullptr);
       },
       Bytes({0x1A, 0x02, 0x01, 0x02})},
      {"enum", [](ExtensionSet* s) { s->SetEnum(kEnum, kTypeEnum, 2, nullptr); },
       Bytes({0x20, 0x02})},
      {"bytes", [](ExtensionSet* s) { s->SetString(kBytes, kTypeString, "hi", nullptr); },
       Bytes({0x32, 0x02, 'h', 'i'})},
      {"message",
       [](ExtensionSet* s) {
         static_cast<ExtTestMessage*>(s->MutableMessage(kMessage, kTypeMessage, *kProto, nullptr))
             ->set_a(5);
       },
       Bytes({0x3A, 0x02, 0x08, 0x05})},
      {"repeated message",
       [](ExtensionSet* s) {
         // The empty element still has to be written, as 0x42 0x00, or the element count would be
         // lost in a round trip.
         s->AddMessage(kRepMessage, kTypeMessage, *kProto, nullptr);
         static_cast<ExtTestMessage*>(s->AddMessage(kRepMessage, kTypeMessage, *kProto, nullptr))
             ->set_a(1);
       },
       Bytes({0x42, 0x00, 0x42, 0x02, 0x08, 0x01})},
      {"group",
       [](ExtensionSet* s) {
         // A group has no length prefix. It is enclosed by a start tag, 9 * 8 + 3 = 0x4B, and an
         // end tag, 9 * 8 + 4 = 0x4C.
         static_cast<ExtTestMessage*>(s->MutableMessage(kGroup, kTypeGroup, *kProto, nullptr))
             ->set_a(3);
       },
       Bytes({0x4B, 0x08, 0x03, 0x4C})},
      {"packed fixed32",
       [](ExtensionSet* s) { s->AddUInt32(kPackedFixed32, kTypeFixed32, true, 1, nullptr); },
       Bytes({0x52, 0x04, 0x01, 0x00, 0x00, 0x00})},
      {"double", [](ExtensionSet* s) { s->SetDouble(kDouble, kTypeDouble, 1.0, nullptr); },
       Bytes({0x59, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F})},
      {"repeated string",
       [](ExtensionSet* s) {
         s->AddString(kRepString, kTypeString, nullptr)->assign("a");
         s->AddString(kRepString, kTypeString, nullptr)->assign("");
       },
       Bytes({0x62, 0x01, 'a', 0x62, 0x00})},
  };
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExtensionSet set;
    c.fill(&set);
    EXPECT_EQ(set.ByteSize(), c.bytes.size());
    EXPECT_EQ(Serialize(set), c.bytes);
    ExtensionSet parsed;
    ExtTestMessage host;
    ASSERT_TRUE(Parse(c.bytes, &parsed, &host));
    // Empty unknown fields show that the set accepted the whole input, so the round trip below
    // tests the set alone.
    EXPECT_EQ(host.unknown(), "");
    EXPECT_EQ(Serialize(parsed), c.bytes);
  }
}

TEST(ExtensionSetWireTest, EmptyPackedEntryWritesNothing) {
  ExtensionSet set;
  // Creates the entry without elements. A packed field with no elements writes neither a tag nor a
  // zero length.
  set.MutableRawRepeatedField(kPackedSInt64, kTypeSInt64, true, nullptr);
  EXPECT_EQ(set.ByteSize(), 0u);
  EXPECT_EQ(Serialize(set), "");
}

TEST(ExtensionSetWireTest, WindowedSerialization) {
  ExtensionSet set;
  for (int n : {50, 100, 150, 200}) set.SetInt32(n, kTypeInt32, 1, nullptr);
  const std::string bytes = Serialize(set, 100, 200);
  // The start is included and the end is not, so 100 and 150 are written. Their tags take two
  // bytes: 100 * 8 = 800 = 6 * 128 + 32 gives 0xA0 0x06, and 150 * 8 = 1200 = 9 * 128 + 48 gives
  // 0xB0 0x09.
  EXPECT_EQ(bytes, Bytes({0xA0, 0x06, 0x01, 0xB0, 0x09, 0x01}));
}

TEST(ExtensionSetWireTest, BytesAreStoredAsStrings) {
  ExtensionSet set;
  ExtTestMessage host;
  ASSERT_TRUE(Parse(Bytes({0x32, 0x01, 'z'}), &set, &host));
  EXPECT_EQ(set.GetString(kBytes, ""), "z");
  EXPECT_EQ(Serialize(set), Bytes({0x32, 0x01, 'z'}));
}

TEST(ExtensionSetWireTest, PackedAndUnpackedFormsBothAccepted) {
  ExtensionSet set;
  ExtTestMessage host;
  // kRepInt32 is registered unpacked, kPackedSInt64 packed: each takes both.
  ASSERT_TRUE(Parse(Bytes({0x12, 0x02, 0x01, 0x02, 0x10, 0x03, 0x18, 0x04, 0x1A, 0x01, 0x03}), &set,
                    &host));
  // The packed run supplies 1 and 2, and the single field with tag 0x10 appends 3.
  EXPECT_EQ(set.ExtensionSize(kRepInt32), 3);
  EXPECT_EQ(set.GetRepeatedInt32(kRepInt32, 2), 3);
  EXPECT_EQ(set.ExtensionSize(kPackedSInt64), 2);
  // The sint64 values are zigzag-encoded: 4 decodes to 2 and 3 decodes to -2.
  EXPECT_EQ(set.GetRepeatedInt64(kPackedSInt64, 0), 2);
  EXPECT_EQ(set.GetRepeatedInt64(kPackedSInt64, 1), -2);
  EXPECT_EQ(host.unknown(), "");
}

TEST(ExtensionSetWireTest, UnknownNumbersAndMismatchesGoToUnknownFields) {
  ExtensionSet set;
  ExtTestMessage host;
  // 99 is unregistered; kInt32 with wire type 2 and kDouble with wire type 0
  // do not match their registrations.
  const std::string bytes = Bytes({0x98, 0x06, 0x07, 0x0A, 0x01, 0x41, 0x58, 0x01});
  ASSERT_TRUE(Parse(bytes, &set, &host));
  EXPECT_TRUE(set.empty());
  // A wire type that does not fit the registration is no parse error. The field is kept with its
  // tag, in input order, so the bytes come back unchanged.
  EXPECT_EQ(host.unknown(), bytes);
  // Nothing registered for the other extendee under 99 either; its own
  // kInt32 is a string.
  ExtensionSet other;
  ExtTestMessage other_host;
  // Tag 0x0A was rejected above for number 1, but here the extendee passed to Parse selects a
  // different registration.
  ASSERT_TRUE(Parse(Bytes({0x0A, 0x01, 'q'}), &other, &other_host, OtherExtendee()));
  EXPECT_EQ(other.GetString(kInt32, ""), "q");
}

TEST(ExtensionSetWireTest, InvalidEnumValuesGoToUnknownFieldsInOrder) {
  ExtensionSet set;
  ExtTestMessage host;
  // Packed run 1, 7, 2, 9 and a singular 5: 7, 9 and 5 are invalid.
  ASSERT_TRUE(Parse(Bytes({0x2A, 0x04, 0x01, 0x07, 0x02, 0x09, 0x20, 0x05}), &set, &host));
  ASSERT_EQ(set.ExtensionSize(kPackedEnum), 2);
  EXPECT_EQ(set.GetRepeatedEnum(kPackedEnum, 0), 1);
  EXPECT_EQ(set.GetRepeatedEnum(kPackedEnum, 1), 2);
  EXPECT_FALSE(set.Has(kEnum));
  // Invalid values from the packed run are kept as separate varint fields with tag 5 * 8 = 0x28,
  // not as a run with tag 0x2A. The singular 5 keeps its tag 0x20.
  EXPECT_EQ(host.unknown(), Bytes({0x28, 0x07, 0x28, 0x09, 0x20, 0x05}));
}

TEST(ExtensionSetWireTest, MalformedFieldsFailTheParse) {
  // In the third input 0x4B opens a group with number 9 while 0x54 is the end tag of number 10.
  // The last one announces 127 bytes and supplies one.
  const std::vector<std::string> bad = {
      Bytes({0x08, 0xFF}),              // varint cut off
      Bytes({0x3A, 0x05, 0x08}),        // message longer than the input
      Bytes({0x4B, 0x08, 0x01, 0x54}),  // group closed by another end tag
      Bytes({0x4B, 0x08, 0x01}),        // group never closed
      Bytes({0x1A, 0x03, 0x01}),        // packed run cut off
      Bytes({0x32, 0x7F, 'a'}),         // string cut off
  };
  for (const std::string& bytes : bad) {
    ExtensionSet set;
    ExtTestMessage host;
    EXPECT_FALSE(Parse(bytes, &set, &host)) << ::testing::PrintToString(bytes);
  }
}

// Garbage and mutated inputs: parses may fail but never crash, and what
// parsed serializes again (checked under the sanitizers).
TEST(ExtensionSetWireTest, RandomInputNeverCrashes) {
  std::mt19937 rng(99);
  // The seed is valid input with an int32, two packed runs, a message, a group, a string and a
  // double, so small edits reach the parsing code of many kinds. The enum run includes the invalid
  // value 7 to cover the unknown-field path.
  const std::string seed = Bytes({0x08, 0x01, 0x12, 0x02, 0x01, 0x02, 0x2A, 0x02, 0x01, 0x07,
                                  0x3A, 0x02, 0x08, 0x05, 0x4B, 0x08, 0x03, 0x4C, 0x62, 0x01,
                                  'a',  0x59, 0,    0,    0,    0,    0,    0,    0xF0, 0x3F});
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = seed;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // The modulo needs a non-empty string. Truncation at position 0 can empty it, so the end of
      // the loop puts one byte back.
      const size_t pos = rng() % bytes.size();
      switch (rng() % 3) {
        case 0:
          bytes[pos] = static_cast<char>(rng());
          break;
        case 1:
          bytes.resize(pos);
          break;
        default:
          bytes.insert(pos, 1, static_cast<char>(rng()));
      }
      if (bytes.empty()) bytes = "\x08";
    }
    ExtensionSet set;
    ExtTestMessage host;
    // A failed parse is acceptable here. After a successful one, Serialize also checks that the
    // output stream reports no error.
    if (Parse(bytes, &set, &host)) Serialize(set);
  }
}

TEST(ExtensionSetWireTest, NestedMessagesUseTheDepthBudget) {
  // Ten nested kMessage fields inside each other's unknown bytes are plain
  // bytes to ExtTestMessage; a group chain exercises the group depth.
  std::string bytes = Bytes({0x08, 0x01});
  for (int i = 0; i < 3; ++i) {
    // Three rounds produce 4B 4B 4B 08 01 4C 4C 4C, three groups around a single varint field.
    bytes = Bytes({0x4B}) + bytes + Bytes({0x4C});
  }
  ExtensionSet set;
  ExtTestMessage host;
  // The outer group parses into ExtTestMessage, whose unknown fields take
  // the inner groups.
  ASSERT_TRUE(Parse(bytes, &set, &host));
  const char* ptr;
  // With a budget of 0 the outermost group already needs a level that is not there, so ParseField
  // must return null.
  ParseContext ctx(0, false, &ptr, std::string_view(bytes));
  uint32_t tag;
  ptr = ReadTag(ptr, &tag);
  ExtensionSet shallow;
  EXPECT_EQ(shallow.ParseField(tag, ptr, Extendee(), host.metadata(), &ctx), nullptr);
}

TEST(ExtensionSetWireTest, MessageSetItems) {
  ExtensionSet set;
  static_cast<ExtTestMessage*>(
      set.MutableMessage(kMessage, kTypeMessage, ExtTestMessage::default_instance(), nullptr))
      ->set_a(5);
  set.MutableMessage(300, kTypeMessage, ExtTestMessage::default_instance(), nullptr);
  set.MutableMessage(301, kTypeMessage, ExtTestMessage::default_instance(), nullptr);
  set.ClearExtension(301);
  // The write below works with cached sizes, so this call has to come first.
  const size_t size = set.MessageSetByteSize();
  std::string out(size, '\0');
  io::EpsCopyOutputStream stream(out.data(), static_cast<int>(size), false);
  uint8_t* end = set.InternalSerializeMessageSetWithCachedSizes(
      Extendee(), reinterpret_cast<uint8_t*>(out.data()), &stream);
  out.resize(static_cast<size_t>(end - reinterpret_cast<uint8_t*>(out.data())));
  // Each item is a group with number 1 holding the extension number in field 2 and the message in
  // field 3. 300 is written as 0xAC 0x02 and its empty message as length 0, while the cleared 301
  // leaves no trace.
  EXPECT_EQ(out, Bytes({0x0B, 0x10, 0x07, 0x1A, 0x02, 0x08, 0x05, 0x0C,  //
                        0x0B, 0x10, 0xAC, 0x02, 0x1A, 0x00, 0x0C}));
  EXPECT_EQ(out.size(), size);
}

TEST(ExtensionSetWireTest, NonMessageEntryInMessageSetWarnsAndWritesField) {
  ExtensionSet set;
  set.SetInt32(1, kTypeInt32, 3, nullptr);
  // The capture has to be in place before the size and write calls, as either might log.
  mv_testing::ScopedLogCapture capture;
  const size_t size = set.MessageSetByteSize();
  std::string out(size, '\0');
  io::EpsCopyOutputStream stream(out.data(), static_cast<int>(size), false);
  uint8_t* end = set.InternalSerializeMessageSetWithCachedSizes(
      Extendee(), reinterpret_cast<uint8_t*>(out.data()), &stream);
  out.resize(static_cast<size_t>(end - reinterpret_cast<uint8_t*>(out.data())));
  // The int32 is written as an ordinary field, tag 0x08 and value 3, without the item group.
  EXPECT_EQ(out, Bytes({0x08, 0x03}));
  // Just one message is expected for the size and write calls together.
  EXPECT_THAT(capture.texts(), ElementsAre("Invalid message set extension."));
}

// ---------------------------------------------------------------- registry

TEST(ExtensionRegistryTest, Lookups) {
  ExtensionInfo info;
  ASSERT_TRUE(ExtensionSet::FindRegisteredExtension(Extendee(), kPackedEnum, &info));
  EXPECT_EQ(info.type, kTypeEnum);
  EXPECT_TRUE(info.is_repeated);
  EXPECT_TRUE(info.is_packed);
  // The check is called with the stored argument first and the value second. 1 lies in the
  // accepted range of 0 to 2, and 3 is the first value above it.
  EXPECT_TRUE(info.enum_validity_check.func(info.enum_validity_check.arg, 1));
  EXPECT_FALSE(info.enum_validity_check.func(info.enum_validity_check.arg, 3));
  ASSERT_TRUE(ExtensionSet::FindRegisteredExtension(OtherExtendee(), kInt32, &info));
  EXPECT_EQ(info.type, kTypeString);
  EXPECT_FALSE(ExtensionSet::FindRegisteredExtension(OtherExtendee(), kEnum, &info));
  // Same type as Extendee() but another address, so the lookup finds nothing.
  ExtTestMessage unregistered;
  EXPECT_FALSE(ExtensionSet::FindRegisteredExtension(&unregistered, kInt32, &info));
  EXPECT_EQ(ExtensionSet::GetPrototypeForLazyMessage(Extendee(), kMessage),
            &ExtTestMessage::default_instance());
  EXPECT_EQ(ExtensionSet::GetPrototypeForLazyMessage(Extendee(), kInt32), nullptr);
  EXPECT_EQ(FindExtensionLazyEagerVerifyFn(Extendee(), kMessage), &EagerVerifyMessage);
  // A registration without a verify function and a number never registered both give null.
  EXPECT_EQ(FindExtensionLazyEagerVerifyFn(Extendee(), kRepMessage), nullptr);
  EXPECT_EQ(FindExtensionLazyEagerVerifyFn(Extendee(), 999), nullptr);
}

// A late registration (as the edition features' one) while other threads
// look extensions up and parse.
TEST(ExtensionRegistryTest, LateRegistrationsWhileOthersLookUp) {
  // A separate extendee keeps these 2000 numbers from colliding with the shared registrations. It
  // is never deleted, so the key outlives the test.
  static const ExtTestMessage* const late = new ExtTestMessage();
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&done] {
      ExtensionInfo info;
      while (!done.load()) {
        ASSERT_TRUE(ExtensionSet::FindRegisteredExtension(Extendee(), kPackedEnum, &info));
        ASSERT_EQ(info.type, kTypeEnum);
        // The result is ignored because 17 may or may not be registered yet; what matters is a
        // lookup running alongside the insertions.
        ExtensionSet::FindRegisteredExtension(late, 17, &info);
      }
    });
  }
  for (int n = 1; n <= 2000; ++n) {
    ExtensionSet::RegisterExtension(late, n, kTypeInt64, false, false);
  }
  // Ends the reader loops. The joins must follow before done goes out of scope, because the
  // threads hold a reference to it.
  done.store(true);
  for (std::thread& t : readers) t.join();
  ExtensionInfo info;
  ASSERT_TRUE(ExtensionSet::FindRegisteredExtension(late, 2000, &info));
  EXPECT_EQ(info.type, kTypeInt64);
}

using ExtensionDeathTest = ::testing::Test;

// GoogleTest runs suites whose names end in DeathTest before the others, so these run before the
// test that starts threads.
TEST_F(ExtensionDeathTest, DuplicateRegistrationEndsTheProcess) {
  // The statement runs in a child process, so neither its exit nor its changes to the registry
  // affect the tests that follow.
  EXPECT_DEATH(ExtensionSet::RegisterExtension(Extendee(), kDouble, kTypeDouble, false, false),
               "Multiple extension registrations for type "
               "\"tessera.testing.ExtTestMessage\", field number 11\\.");
}

TEST_F(ExtensionDeathTest, RegistrationTypeChecks) {
  // Number 500 is not registered, so the type check is what ends the process, not the duplicate
  // check.
  EXPECT_DEATH(ExtensionSet::RegisterExtension(Extendee(), 500, kTypeEnum, false, false),
               "type != WireFormatLite::TYPE_ENUM");
  EXPECT_DEATH(ExtensionSet::RegisterExtension(Extendee(), 500, kTypeMessage, false, false),
               "type != WireFormatLite::TYPE_MESSAGE");
  EXPECT_DEATH(ExtensionSet::RegisterExtension(Extendee(), 500, kTypeGroup, false, false),
               "type != WireFormatLite::TYPE_GROUP");
  EXPECT_DEATH(ExtensionSet::RegisterEnumExtension(Extendee(), 500, kTypeInt32, false, false,
                                                   &SmallEnumIsValid),
               "type == WireFormatLite::TYPE_ENUM");
  EXPECT_DEATH(
      ExtensionSet::RegisterMessageExtension(Extendee(), 500, kTypeString, false, false, Extendee(),
                                             nullptr, LazyAnnotation::kUndefined),
      "type == WireFormatLite::TYPE_MESSAGE \\|\\| type == WireFormatLite::TYPE_GROUP");
}

TEST_F(ExtensionDeathTest, FatalAccessTexts) {
  ExtensionSet set;
  // A number without an entry is treated as an empty repeated field, so no index is valid.
  EXPECT_DEATH(set.GetRepeatedInt32(3, 0),
               "Check failed: extension != nullptr Index out-of-bounds \\(field is empty\\)\\.");
  EXPECT_DEATH(set.RemoveLast(3), "Index out-of-bounds \\(field is empty\\)\\.");
  set.SetInt32(1, kTypeInt32, 1, nullptr);
  // Number 1 holds a singular value, and ExtensionSize accepts only repeated entries, apart from
  // absent ones, which give 0.
  EXPECT_DEATH(set.ExtensionSize(1), "Can't get here\\.");
  set.AddString(2, kTypeString, nullptr);
  // Creating a packed string entry succeeds; the impossible combination is detected when the size
  // is computed.
  set.MutableRawRepeatedField(4, kTypeString, true, nullptr);
  EXPECT_DEATH(set.ByteSize(), "Non-primitive types can't be packed\\.");
}

}  // namespace
}  // namespace internal
}  // namespace tessera

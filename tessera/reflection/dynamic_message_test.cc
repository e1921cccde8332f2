// Dynamic messages: layout, prototypes, and the reflective wire format
// against the generated classes of every compiled-in schema file.

#include "tessera/reflection/dynamic_message.h"

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "keel/cord/cord.h"
#include "protos/logs/proto/wireless/vistrel/drelm/morvane/morvane_records.pb.h"
#include "protos/net/tessera/proto/descriptor.pb.h"
#include "tessera/arena/arena.h"
#include "tessera/descriptor/descriptor.h"
#include "tessera/reflection/generated_message_reflection.h"
#include "tessera/reflection/map_field.h"
#include "tessera/reflection/reflection_ops.h"
#include "tessera/reflection/reflection_test_util.h"
#include "tessera/text/text_format.h"
#include "tessera/wire/lazy_field.h"
#include "tessera/wire/unknown_field_set.h"

namespace tessera {
namespace {

// Gathers the default instance of each message in each registered descriptor table. The pointers
// are borrowed from the tables, so callers must not delete them; they call New on an instance to
// get a message of their own.
std::vector<const Message*> AllPrototypes() {
  std::vector<const Message*> out;
  for (const internal::DescriptorTable* table : internal::RegisteredDescriptorTables()) {
    for (int i = 0; i < table->num_messages; ++i) out.push_back(table->default_instances[i]);
  }
  return out;
}

// Uses the partial form of serialization, which does not insist on required fields, so a randomly
// filled message can be written even when some of them are missing.
std::string Bytes(const Message& m) {
  std::string out;
  m.AppendPartialToString(&out);
  return out;
}

// For each type, a randomly filled generated message is written to bytes, and a dynamic message
// parses them and must write the same bytes again. Copy, merge and clear are then held against the
// generated class doing the same steps, so the generated code serves as the reference throughout.
TEST(DynamicMessageTest, EveryCompiledInTypeParsesAndWritesTheGeneratedBytes) {
  DynamicMessageFactory factory;
  // A fixed seed gives the same engine sequence on each run, which lets a failure be reproduced.
  std::mt19937_64 rng(36);
  size_t total = 0;
  for (const Message* generated : AllPrototypes()) {
    // A map entry written alone always carries its key and value; the
    // generated entry classes write what is set (on the wire both meet only
    // inside their maps).
    if (generated->GetDescriptor()->options().map_entry()) continue;
    const Message* prototype = factory.GetPrototype(generated->GetDescriptor());
    ASSERT_NE(prototype, nullptr);
    // A second request must return the very same pointer, because a type is laid out once per
    // factory.
    EXPECT_EQ(factory.GetPrototype(generated->GetDescriptor()), prototype);
    for (int round = 0; round < 4; ++round) {
      std::unique_ptr<Message> source(generated->New());
      testing::FillRandomly(source.get(), rng);
      const std::string bytes = Bytes(*source);
      total += bytes.size();
      Arena arena;
      // Even rounds build the message on the arena and odd rounds on the heap, so both ways of
      // owning memory are covered. Only the odd rounds need the delete at the end of the loop.
      Message* dynamic = prototype->New(round % 2 == 0 ? &arena : nullptr);
      ASSERT_TRUE(dynamic->ParsePartialFromString(bytes)) << generated->GetTypeName();
      EXPECT_EQ(Bytes(*dynamic), bytes) << generated->GetTypeName();
      // The computed size must agree with the bytes actually written, since a length prefix in an
      // enclosing message depends on it.
      EXPECT_EQ(dynamic->ByteSizeLong(), bytes.size());
      // And back: a generated message reads what the dynamic one wrote.
      std::unique_ptr<Message> again(generated->New());
      ASSERT_TRUE(again->ParsePartialFromString(Bytes(*dynamic)));
      EXPECT_EQ(testing::DescribeDifference(*source, *again), "") << generated->GetTypeName();
      // Copy, merge and clear through reflection alone.
      std::unique_ptr<Message> copy(prototype->New());
      copy->CopyFrom(*dynamic);
      // Merging the same content again appends to repeated fields and sets singular ones once
      // more. A repeated field with 2 elements ends up with 4, and the generated pair below has to
      // give the same result.
      copy->MergeFrom(*dynamic);
      std::unique_ptr<Message> twice(generated->New());
      twice->CopyFrom(*source);
      twice->MergeFrom(*source);
      EXPECT_EQ(Bytes(*copy), Bytes(*twice)) << generated->GetTypeName();
      // Between the two classes of one type, both ways.
      std::unique_ptr<Message> crossed(generated->New());
      crossed->CopyFrom(*dynamic);
      // Both sides end up with the source three times over: crossed takes one and then two, while
      // back takes two and then one. For a repeated field of 2 elements that is 2 + 4 against 4 +
      // 2, with the elements in the same order.
      crossed->MergeFrom(*copy);
      // This message is on the arena in every round, so it is not deleted by hand even when
      // dynamic is.
      Message* back = prototype->New(&arena);
      back->MergeFrom(*twice);
      back->MergeFrom(*source);
      EXPECT_EQ(testing::DescribeDifference(*crossed, *back), "") << generated->GetTypeName();
      copy->Clear();
      EXPECT_EQ(copy->ByteSizeLong(), 0u);
      if (round % 2 != 0) delete dynamic;
    }
  }
  // Guards against passing without testing much, as would happen if no types were registered or
  // the random filling left the messages nearly empty.
  EXPECT_GT(total, 20000u);
}

// -0.0 and NaNs compare by their bits.
template <typename T>
std::string BitsOf(T value) {
  // Copies the value's object representation. With ==, 0.0 and -0.0 would count as equal although
  // their sign bits differ, and a NaN would differ even from itself.
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// The singular values that ListFields leaves out, which a clear must
// still have put back to their defaults.
std::string DescribeDefaultsDifference(const Message& a, const Message& b) {
  const Reflection* ra = a.GetReflection();
  const Reflection* rb = b.GetReflection();
  const Descriptor* type = a.GetDescriptor();
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* f = type->field(i);
    // Repeated fields have no default to restore, and weak fields are not stored as ordinary
    // members of the layout, so neither is compared here.
    if (f->is_repeated() || f->options().weak()) continue;
    bool same = true;
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        same = ra->GetInt32(a, f) == rb->GetInt32(b, f);
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        same = ra->GetInt64(a, f) == rb->GetInt64(b, f);
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        same = ra->GetUInt32(a, f) == rb->GetUInt32(b, f);
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        same = ra->GetUInt64(a, f) == rb->GetUInt64(b, f);
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        same = BitsOf(ra->GetFloat(a, f)) == BitsOf(rb->GetFloat(b, f));
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        same = BitsOf(ra->GetDouble(a, f)) == BitsOf(rb->GetDouble(b, f));
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        same = ra->GetBool(a, f) == rb->GetBool(b, f);
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        same = ra->GetEnumValue(a, f) == rb->GetEnumValue(b, f);
        break;
      case FieldDescriptor::CPPTYPE_STRING:
        same = ra->GetString(a, f) == rb->GetString(b, f);
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        // Only presence is compared for sub-messages. Their contents are not visited, which also
        // keeps self-recursive types from needing any special handling.
        same = ra->HasField(a, f) == rb->HasField(b, f);
        break;
    }
    if (!same) return f->full_name();
  }
  return "";
}

// Clear leaves what the field-by-field reflective clear leaves: no field
// listed, every default back, extensions the pool does not know and
// nothing else, and at least the memory that one keeps (strings without a
// default keep their buffers); a later merge reads the same again.
TEST(DynamicMessageTest, ClearLeavesWhatTheReflectiveClearLeavesOnEveryType) {
  // Two dynamic messages parse the same bytes. One is then cleared by the type's own Clear and the
  // other by the field-by-field reflective version, and every observation afterwards must agree.
  DynamicMessageFactory factory;
  std::mt19937_64 rng(11);
  for (const Message* generated : AllPrototypes()) {
    const Message* prototype = factory.GetPrototype(generated->GetDescriptor());
    for (int round = 0; round < 4; ++round) {
      std::unique_ptr<Message> source(generated->New());
      testing::FillRandomly(source.get(), rng);
      // An unknown field gives even a type without fields something to parse and to clear.
      source->GetReflection()->MutableUnknownFields(source.get())->AddVarint(536870000, 7);
      const std::string bytes = Bytes(*source);
      Arena arena;
      Arena* on = round % 2 == 0 ? &arena : nullptr;
      Message* fast = prototype->New(on);
      Message* reflective = prototype->New(on);
      ASSERT_TRUE(fast->ParsePartialFromString(bytes)) << generated->GetTypeName();
      ASSERT_TRUE(reflective->ParsePartialFromString(bytes));
      // The virtual Clear reaches DynamicMessage's override, whereas the next line calls the
      // reflective routine directly. Calling Clear on both would compare the override with itself.
      fast->Clear();
      internal::ReflectionOps::Clear(reflective);
      EXPECT_EQ(testing::DescribeDifference(*fast, *reflective), "") << generated->GetTypeName();
      EXPECT_EQ(DescribeDefaultsDifference(*fast, *reflective), "") << generated->GetTypeName();
      EXPECT_EQ(Bytes(*fast), Bytes(*reflective)) << generated->GetTypeName();
      EXPECT_GE(fast->SpaceUsedLong(), reflective->SpaceUsedLong()) << generated->GetTypeName();
      // A merge does not clear the message first, as a parse would. Anything that either clear
      // left behind would therefore show up in the bytes compared below instead of being wiped
      // beforehand.
      ASSERT_TRUE(fast->MergePartialFromCord(keel::Cord(bytes)));
      ASSERT_TRUE(reflective->MergePartialFromCord(keel::Cord(bytes)));
      EXPECT_EQ(Bytes(*fast), bytes) << generated->GetTypeName();
      EXPECT_EQ(testing::DescribeDifference(*fast, *reflective), "") << generated->GetTypeName();
      if (on == nullptr) {
        delete fast;
        delete reflective;
      }
    }
  }
}

// A type's wire plan is built on first use, which threads may reach at once.
TEST(DynamicMessageTest, ThreadsWritingANewTypeAtOnceGetTheGeneratedBytes) {
  std::mt19937_64 rng(7);
  wireless_vistrel_drelm_morvane::MorvaneRecordBatch source;
  // Twenty records ensure that the expected bytes are not empty, even if some records were filled
  // with nothing.
  for (int i = 0; i < 20; ++i) testing::FillRandomly(source.add_records(), rng);
  const std::string bytes = Bytes(source);
  DynamicMessageFactory factory;
  // The prototype is fetched before any thread starts, so the threads meet at the first parse and
  // first write of the type, not at the factory's mutex.
  const Message* prototype = factory.GetPrototype(source.GetDescriptor());
  constexpr int kThreads = 8;
  // Sized in advance so that no element moves while the threads run. Each thread writes only its
  // own slot, which is why no lock is needed.
  std::vector<std::string> written(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      std::unique_ptr<Message> batch(prototype->New());
      // A failed parse leaves the slot empty, and the comparison after the joins then reports it.
      // The checks are made on the main thread once all writers have finished.
      if (batch->ParsePartialFromString(bytes)) written[i] = Bytes(*batch);
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& w : written) EXPECT_EQ(w, bytes);
}

TEST(DynamicMessageTest, LayoutOfAnEmptyTypeAndSelfRecursion) {
  // Declared before the factory so that it is destroyed after it: the layouts refer to descriptors
  // owned by this pool. The messages below come later still, and so are gone before the factory.
  DescriptorPool pool;
  FileDescriptorProto file;
  file.set_name("dyn.proto");
  file.set_package("dyn");
  file.add_message_type()->set_name("Empty");
  DescriptorProto* node = file.add_message_type();
  node->set_name("Node");
  FieldDescriptorProto* child = node->add_field();
  child->set_name("child");
  child->set_number(1);
  child->set_label(FieldDescriptorProto::LABEL_OPTIONAL);
  child->set_type(FieldDescriptorProto::TYPE_MESSAGE);
  // The leading dot makes the name fully qualified, so it resolves to the Node type being defined
  // here, and the type contains itself.
  child->set_type_name(".dyn.Node");
  FieldDescriptorProto* value = node->add_field();
  value->set_name("value");
  value->set_number(2);
  value->set_label(FieldDescriptorProto::LABEL_OPTIONAL);
  value->set_type(FieldDescriptorProto::TYPE_INT32);
  ASSERT_NE(pool.BuildFile(file), nullptr);

  DynamicMessageFactory factory;
  const Message* empty = factory.GetPrototype(pool.FindMessageTypeByName("dyn.Empty"));
  const internal::ReflectionSchema& schema = empty->GetReflection()->schema();
  // An offset of -1 means that the layout has no such part. An empty type needs no has-bits,
  // extension set or weak field map.
  EXPECT_EQ(schema.has_bits_offset, -1);
  EXPECT_EQ(schema.extensions_offset, -1);
  EXPECT_EQ(schema.weak_field_map_offset, -1);

  const Descriptor* type = pool.FindMessageTypeByName("dyn.Node");
  const Message* prototype = factory.GetPrototype(type);
  const Reflection* r = prototype->GetReflection();
  const FieldDescriptor* child_field = type->FindFieldByName("child");
  // Reading an unset sub-message returns the prototype of its type. Here that type is Node itself,
  // so the prototype has to be linked to itself, which cannot be done until it has been made.
  EXPECT_EQ(&r->GetMessage(*prototype, child_field), prototype);
  std::unique_ptr<Message> m(prototype->New());
  Message* inner = r->MutableMessage(m.get(), child_field);
  // Builds three levels: the outer message, a child, and a grandchild whose value is 7.
  r->SetInt32(r->MutableMessage(inner, child_field), type->FindFieldByName("value"), 7);
  const std::string bytes = Bytes(*m);
  // 0a is field 1 with a length prefix (1 << 3 | 2), and 04 says that four bytes follow. Inside,
  // 0a 02 opens the grandchild with two bytes: 10 is field 2 as a varint (2 << 3 | 0), and 07 is
  // its value.
  EXPECT_EQ(bytes, std::string("\x0a\x04\x0a\x02\x10\x07", 6));
  std::unique_ptr<Message> parsed(prototype->New());
  ASSERT_TRUE(parsed->ParseFromString(bytes));
  EXPECT_EQ(testing::DescribeDifference(*m, *parsed), "");
}

}  // namespace
}  // namespace tessera

namespace tessera {
namespace internal {

// Forwards to Reflection's lower-level accessors so that tests can look at the state of the
// storage. Public reads are no substitute, since they may change that state: GetMessage, for one,
// parses a lazy field that was still unparsed.
class ReflectionTestPeer {
 public:
  static MapFieldBase* Map(Message* m, const FieldDescriptor* field) {
    return m->GetReflection()->MutableMapData(m, field);
  }
  static const LazyField* Lazy(const Message& m, const FieldDescriptor* field) {
    return m.GetReflection()->GetLazyField(m, field);
  }
  // Records presence only and does not touch the value, so a test that uses it must fill the
  // field's storage itself.
  static void MarkPresent(Message* m, const FieldDescriptor* field) {
    m->GetReflection()->SetBit(m, field);
  }
  static LazyField* MutableLazy(Message* m, const FieldDescriptor* field) {
    return m->GetReflection()->MutableLazyField(m, field);
  }
};

}  // namespace internal

namespace {

using internal::MapFieldBase;
using internal::ReflectionTestPeer;
using ::testing::ElementsAre;

// Makes messages of the types in the dynamic test pool. Messages local to a test body are
// destroyed before the fixture's members, so they are gone by the time factory_ is destroyed, as
// the factory requires.
class DynamicFeatureTest : public ::testing::Test {
 protected:
  // With an arena, the result is a null unique_ptr and the message is left at the back of arenas_,
  // because a unique_ptr would delete memory that the arena owns. Tests that want an arena message
  // call OnArena instead.
  std::unique_ptr<Message> New(const char* name, Arena* arena = nullptr) {
    const Descriptor* type = testing::DynamicTestPool().FindMessageTypeByName(name);
    EXPECT_NE(type, nullptr) << name;
    Message* m = factory_.GetPrototype(type)->New(arena);
    if (arena != nullptr) {
      arenas_.push_back(m);
      return nullptr;
    }
    return std::unique_ptr<Message>(m);
  }
  Message* OnArena(const char* name, Arena* arena) {
    New(name, arena);
    // Picks up the message that New has just appended, so nothing may be added to arenas_ between
    // the two lines.
    return arenas_.back();
  }
  static const FieldDescriptor* F(const Message& m, const char* name) {
    const FieldDescriptor* f = m.GetDescriptor()->FindFieldByName(name);
    // ASSERT macros return from a void function, so a function that returns a value uses EXPECT. A
    // wrong name is reported here, and the null is still passed on to the caller.
    EXPECT_NE(f, nullptr) << name;
    return f;
  }
  // Sets one entry of an int32 to int32 map. MutableMap comes first, and after this call the map
  // counts as the newer of the two views. The insertion yields a reference to the value whether or
  // not the key was there, so an existing key has its value overwritten.
  static void Put(Message* m, const FieldDescriptor* map, int32_t key, int32_t value) {
    MapFieldBase* field = ReflectionTestPeer::Map(m, map);
    field->MutableMap();
    MapKey k;
    k.SetInt32Value(key);
    MapValueRef v;
    field->InsertOrLookupMapValueNoSync(k, &v);
    v.SetInt32Value(value);
  }

  DynamicMessageFactory factory_;
  // Holds messages created on arenas, not the arenas themselves. The pointers are borrowed: the
  // arenas free the messages, and after a test body ends they must not be followed.
  std::vector<Message*> arenas_;
};

// A map field can be seen as a map or as repeated entries, and its state tells which view is
// newer. The test alternates between writing one view and reading the other, checking the state
// after each step.
TEST_F(DynamicFeatureTest, MapViewsStayInStep) {
  auto m = New("tessera_dynamic.Maps");
  const FieldDescriptor* ints = F(*m, "int32_int32");
  MapFieldBase* map = ReflectionTestPeer::Map(m.get(), ints);
  // Fetching the field's map data must not create anything by itself: an untouched map has no
  // payload, yet it already answers size queries from both sides with zero.
  EXPECT_FALSE(map->has_payload_for_testing());
  EXPECT_TRUE(map->IsMapValid());
  EXPECT_FALSE(map->IsRepeatedFieldValid());
  EXPECT_EQ(map->size(), 0);
  EXPECT_EQ(map->GetRepeatedField().size(), 0);
  EXPECT_EQ(map->state_for_testing(), MapFieldBase::STATE_CLEAN);

  for (int k : {10, 20, 30, 40, 50}) Put(m.get(), ints, k, k + 1);
  EXPECT_EQ(map->state_for_testing(), MapFieldBase::STATE_MAP_DIRTY);
  // The repeated view follows the map's bucket order.
  std::vector<int32_t> map_order;
  const Reflection* r = m->GetReflection();
  // The order of a hash map is not fixed, so the keys are collected as the iterator gives them and
  // used as the expectation, instead of assuming 10, 20, 30, 40, 50.
  for (MapIterator it = r->MapBegin(m.get(), ints), end = r->MapEnd(m.get(), ints); it != end;
       ++it) {
    map_order.push_back(it.GetKey().GetInt32Value());
  }
  std::vector<int32_t> view_order;
  // Reading entries by index brings the repeated view up to date with the map. Both views then
  // agree, which is why the state is expected to be clean afterwards.
  for (int i = 0; i < r->FieldSize(*m, ints); ++i) {
    const Message& entry = r->GetRepeatedMessage(*m, ints, i);
    view_order.push_back(entry.GetReflection()->GetInt32(entry, entry.GetDescriptor()->map_key()));
  }
  EXPECT_EQ(view_order, map_order);
  EXPECT_EQ(map->state_for_testing(), MapFieldBase::STATE_CLEAN);

  // Deleting an absent key still marks the map newer.
  MapKey absent;
  absent.SetInt32Value(99);
  EXPECT_FALSE(map->DeleteMapValue(absent));
  EXPECT_EQ(map->state_for_testing(), MapFieldBase::STATE_MAP_DIRTY);
  // Writing through the repeated view makes it the newer one.
  Message* added = r->AddMessage(m.get(), ints);
  added->GetReflection()->SetInt32(added, added->GetDescriptor()->map_key(), 60);
  EXPECT_EQ(map->state_for_testing(), MapFieldBase::STATE_REPEATED_DIRTY);
  // The five entries from Put and the added key 60 make six. The map was the newer view before the
  // addition, so a count of 1 would mean that its entries had not been carried over first.
  EXPECT_EQ(map->size(), 6);  // the map is rebuilt
  EXPECT_EQ(map->state_for_testing(), MapFieldBase::STATE_CLEAN);
  // Clear leaves both views empty and the map the newer one.
  r->ClearField(m.get(), ints);
  // The map is the newer view here, so asking for its size needs no rebuild and leaves the state
  // as it was.
  EXPECT_EQ(map->size(), 0);
  EXPECT_EQ(map->state_for_testing(), MapFieldBase::STATE_MAP_DIRTY);
}

TEST_F(DynamicFeatureTest, MapKeysOfEveryTypeAndTheEmptyString) {
  auto m = New("tessera_dynamic.Maps");
  const FieldDescriptor* strings = F(*m, "string_string");
  MapFieldBase* map = ReflectionTestPeer::Map(m.get(), strings);
  map->MutableMap();
  for (const char* key : {"", "a", "b"}) {
    MapKey k;
    k.SetStringValue(key);
    MapValueRef v;
    // Returns true only when the key is new, so the empty string has to count as a key in its own
    // right.
    EXPECT_TRUE(map->InsertOrLookupMapValueNoSync(k, &v));
    v.SetStringValue(std::string("v") + key);
  }
  MapKey empty;
  empty.SetStringValue("");
  MapValueConstRef value;
  ASSERT_TRUE(m->GetReflection()->LookupMapValue(*m, strings, empty, &value));
  EXPECT_EQ(value.GetStringValue(), "v");
  std::unique_ptr<Message> copy(m->New());
  copy->CopyFrom(*m);
  std::string a, b;
  m->AppendPartialToString(&a);
  copy->AppendPartialToString(&b);
  // Only the sizes are compared, as the copy's map need not iterate in the same order as the
  // original's.
  EXPECT_EQ(a.size(), b.size());
  EXPECT_EQ(m->GetReflection()->MapSize(*copy, strings), 3);
  EXPECT_GT(m->SpaceUsedLong(), sizeof(void*) * 4);
}

TEST_F(DynamicFeatureTest, MapSwapOnOneArenaAndAcross) {
  Arena arena;
  auto heap = New("tessera_dynamic.Maps");
  Message* on_arena = OnArena("tessera_dynamic.Maps", &arena);
  const FieldDescriptor* ints = F(*heap, "int32_int32");
  Put(heap.get(), ints, 1, 2);
  Put(on_arena, ints, 3, 4);
  Put(on_arena, ints, 5, 6);
  // The two messages have different owners for their memory, so the contents must change places
  // without either keeping storage of the other. The entry counts go from 1 and 2 to 2 and 1.
  heap->GetReflection()->Swap(heap.get(), on_arena);
  EXPECT_EQ(heap->GetReflection()->MapSize(*heap, ints), 2);
  EXPECT_EQ(heap->GetReflection()->MapSize(*on_arena, ints), 1);
  auto other = New("tessera_dynamic.Maps");
  // Both messages are on the heap this time. The two entries gained from the arena message move on
  // to other, and heap is left with its empty map.
  heap->GetReflection()->Swap(heap.get(), other.get());
  EXPECT_EQ(heap->GetReflection()->MapSize(*other, ints), 2);
  EXPECT_EQ(heap->GetReflection()->MapSize(*heap, ints), 0);
}

// Values of every kind keep their contents when swapped across arenas,
// merged, and read back through the repeated view after the map view.
TEST_F(DynamicFeatureTest, MapValuesOfEveryKindAcrossArenasAndViews) {
  constexpr char kA[] =
      "int32_int32 { key: 1 value: -2 } string_string { key: \"k\" value: \"v\" } "
      "int64_item { key: 7 value { value: 3 text: \"t\" } } bool_color { key: true value: BLUE } "
      "uint32_double { key: 4 value: 1.5 } sint64_bytes { key: -5 value: \"\\001\\002\" }";
  constexpr char kB[] =
      "int32_int32 { key: 9 value: 10 } string_string { key: \"x\" value: \"y\" } "
      "bool_color { key: false value: GREEN } uint32_double { key: 8 value: -0.25 }";
  Arena arena;
  auto heap = New("tessera_dynamic.Maps");
  Message* on_arena = OnArena("tessera_dynamic.Maps", &arena);
  ASSERT_TRUE(TextFormat::ParseFromString(kA, heap.get()));
  ASSERT_TRUE(TextFormat::ParseFromString(kB, on_arena));
  // The texts are taken before the swap, as the messages no longer hold these contents afterwards.
  const std::string a = heap->ShortDebugString();
  const std::string b = on_arena->ShortDebugString();
  heap->GetReflection()->Swap(heap.get(), on_arena);
  EXPECT_EQ(heap->ShortDebugString(), b);
  EXPECT_EQ(on_arena->ShortDebugString(), a);

  auto merged = New("tessera_dynamic.Maps");
  // After the swap on_arena holds the kA content and heap the kB content, so merging in this order
  // corresponds to parsing kA followed by kB.
  merged->MergeFrom(*on_arena);
  merged->MergeFrom(*heap);
  auto expected = New("tessera_dynamic.Maps");
  ASSERT_TRUE(TextFormat::ParseFromString(std::string(kA) + " " + kB, expected.get()));
  EXPECT_EQ(merged->ShortDebugString(), expected->ShortDebugString());
  // The wire form goes through the entries of the repeated view.
  auto parsed = New("tessera_dynamic.Maps");
  ASSERT_TRUE(parsed->ParseFromString(merged->SerializeAsString()));
  EXPECT_EQ(parsed->ShortDebugString(), expected->ShortDebugString());
}

// EXPECT_DEATH runs its statement in a child process and matches the error output against a
// regular expression. The maps and keys here therefore stay usable from one check to the next.
TEST_F(DynamicFeatureTest, MapUsageErrors) {
  MapValueConstRef unset;
  EXPECT_DEATH(unset.GetInt32Value(),
               "Tessera map usage error:\nMapValueConstRef::type MapValueConstRef is not "
               "initialized.");
  MapKey key;
  EXPECT_DEATH(key.GetInt32Value(),
               "Tessera map usage error:\nMapKey::type MapKey is not initialized. Call set "
               "methods to initialize MapKey.");
  auto m = New("tessera_dynamic.Maps");
  const FieldDescriptor* strings = F(*m, "string_string");
  MapFieldBase* map = ReflectionTestPeer::Map(m.get(), strings);
  map->MutableMap();
  MapKey k;
  k.SetStringValue("x");
  MapValueRef v;
  map->InsertOrLookupMapValueNoSync(k, &v);
  // The entry's value is a string, so reading it as an int32 is a type mismatch. The message names
  // MapValueConstRef although v is a MapValueRef.
  EXPECT_DEATH(v.GetInt32Value(),
               "Tessera map usage error:\nMapValueConstRef::GetInt32Value type does not match\n"
               "  Expected : int32\n  Actual   : string");
  EXPECT_DEATH(k.GetInt64Value(),
               "MapKey::GetInt64Value type does not match\n  Expected : int64\n  Actual   : "
               "string");
  auto lazy = New("tessera_dynamic.Lazy");
  EXPECT_DEATH(lazy->GetReflection()->MapBegin(lazy.get(), F(*lazy, "plain_item")),
               "tessera::Reflection::\"MapBegin\"\n.*\n.*\n  Problem     : Field is not a map "
               "field.");
}

TEST_F(DynamicFeatureTest, LazyFieldsParseOnFirstReadAndOnce) {
  auto m = New("tessera_dynamic.Lazy");
  // The reflection belongs to the factory, not to the message. It stays valid when m is replaced
  // below, and it also serves the arena message of the same type.
  const Reflection* r = m->GetReflection();
  const FieldDescriptor* lazy = F(*m, "lazy_item");
  const FieldDescriptor* value = F(r->GetMessage(*m, lazy), "value");
  EXPECT_TRUE(r->IsLazyField(lazy));
  EXPECT_TRUE(r->IsLazilyVerifiedLazyField(lazy));
  // An empty field reads the prototype and stays as it was.
  EXPECT_EQ(&r->GetMessage(*m, lazy), factory_.GetPrototype(lazy->message_type()));
  EXPECT_FALSE(r->HasField(*m, lazy));
  // A reflective parse stores the message itself.
  ASSERT_TRUE(m->ParseFromString(std::string("\x0a\x02\x08\x07", 4)));
  EXPECT_TRUE(r->HasField(*m, lazy));
  EXPECT_EQ(ReflectionTestPeer::Lazy(*m, lazy)->state(), internal::LazyField::kParsed);
  // Bytes merged into an empty field stay unparsed until first read.
  m = New("tessera_dynamic.Lazy");
  ReflectionTestPeer::MarkPresent(m.get(), lazy);
  // The cord holds just the payload, field 1 with value 7, without the outer tag and length. Since
  // it goes straight into the lazy storage, the has-bit is set by hand on the line above.
  ReflectionTestPeer::MutableLazy(m.get(), lazy)
      ->MergeFromCord(nullptr, keel::Cord(std::string("\x08\x07", 2)), nullptr);
  EXPECT_EQ(ReflectionTestPeer::Lazy(*m, lazy)->state(), internal::LazyField::kUnparsed);
  EXPECT_TRUE(r->HasField(*m, lazy));
  std::vector<const Message*> seen(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // All four threads may be the first to read the field. Each must get the same pointer, so a
    // single parsed message is kept however the race turns out.
    threads.emplace_back([&, i] { seen[i] = &r->GetMessage(*m, lazy); });
  }
  for (auto& t : threads) t.join();
  for (const Message* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(seen[0]->GetReflection()->GetInt32(*seen[0], value), 7);
  std::string bytes;
  m->AppendPartialToString(&bytes);
  EXPECT_EQ(bytes, std::string("\x0a\x02\x08\x07", 4));
  // Mutation makes the message the value; release hands it out.
  Message* mutable_item = r->MutableMessage(m.get(), lazy);
  mutable_item->GetReflection()->SetInt32(mutable_item, value, 9);
  bytes.clear();
  m->AppendPartialToString(&bytes);
  EXPECT_EQ(bytes, std::string("\x0a\x02\x08\x09", 4));
  // The unsafe release hands over the pointer without regard to arenas. The unique_ptr may own it
  // here because m is on the heap.
  std::unique_ptr<Message> released(r->UnsafeArenaReleaseMessage(m.get(), lazy));
  ASSERT_NE(released, nullptr);
  EXPECT_FALSE(r->HasField(*m, lazy));
  // A lazy oneof member on an arena.
  Arena arena;
  Message* a = OnArena("tessera_dynamic.Lazy", &arena);
  const FieldDescriptor* oneof_lazy = F(*a, "oneof_lazy");
  r->MutableMessage(a, oneof_lazy);
  EXPECT_TRUE(r->HasField(*a, oneof_lazy));
  // A oneof holds one member at a time, so setting the integer removes the lazy message.
  r->SetInt32(a, F(*a, "oneof_int"), 3);
  EXPECT_FALSE(r->HasField(*a, oneof_lazy));
}

TEST_F(DynamicFeatureTest, WeakFieldsLiveInTheMap) {
  auto m = New("tessera_dynamic.Lazy");
  const Reflection* r = m->GetReflection();
  const FieldDescriptor* weak = F(*m, "weak_item");
  const Message& prototype = r->GetMessage(*m, weak);
  EXPECT_FALSE(r->HasField(*m, weak));
  Message* a = r->MutableMessage(m.get(), weak);
  // A second mutable access must find the message created by the first one instead of making
  // another, and that message must not be the shared prototype.
  EXPECT_EQ(r->MutableMessage(m.get(), weak), a);
  EXPECT_NE(a, &prototype);
  EXPECT_TRUE(r->HasField(*m, weak));
  r->SetInt32(m.get(), F(*m, "oneof_int"), 1);
  std::vector<const FieldDescriptor*> fields;
  // A weak field is kept apart from the ordinary members, but it must still be listed along with
  // them.
  r->ListFields(*m, &fields);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0]->name(), "oneof_int");
  EXPECT_EQ(fields[1]->name(), "weak_item");
  // Swap with an arena message copies across.
  Arena arena;
  Message* other = OnArena("tessera_dynamic.Lazy", &arena);
  r->Swap(m.get(), other);
  EXPECT_FALSE(r->HasField(*m, weak));
  EXPECT_TRUE(r->HasField(*other, weak));
  r->ClearField(other, weak);
  EXPECT_FALSE(r->HasField(*other, weak));
  // The swap left the field absent in m, and handing over a null message has to keep it that way.
  r->SetAllocatedMessage(m.get(), nullptr, weak);
  EXPECT_FALSE(r->HasField(*m, weak));
}

TEST_F(DynamicFeatureTest, CordAndStringFieldsSwapByCopying) {
  auto m = New("tessera_dynamic.Lazy");
  const Reflection* r = m->GetReflection();
  const FieldDescriptor* cords = F(*m, "repeated_cord");
  const FieldDescriptor* strings = F(*m, "repeated_string");
  const FieldDescriptor* pieces = F(*m, "repeated_piece");
  r->AddString(m.get(), cords, "A1");
  r->AddString(m.get(), cords, "A2");
  for (const char* s : {"B1", "B2", "B3"}) r->AddString(m.get(), strings, s);
  auto cord_ref = r->GetMutableRepeatedFieldRef<std::string>(m.get(), cords);
  auto string_ref = r->GetMutableRepeatedFieldRef<std::string>(m.get(), strings);
  // One field stores cords and the other strings, so their storage cannot simply be exchanged and
  // the elements are copied across. The unequal lengths matter: with 2 and 3 elements, B3 has no
  // partner and must move over while its old field shrinks.
  cord_ref.Swap(string_ref);
  std::vector<std::string> got_cords, got_strings;
  for (int i = 0; i < r->FieldSize(*m, cords); ++i)
    got_cords.push_back(r->GetRepeatedString(*m, cords, i));
  for (int i = 0; i < r->FieldSize(*m, strings); ++i) {
    got_strings.push_back(r->GetRepeatedString(*m, strings, i));
  }
  EXPECT_THAT(got_cords, ElementsAre("B1", "B2", "B3"));
  EXPECT_THAT(got_strings, ElementsAre("A1", "A2"));
  // The cord accessor refills its scratch; string pieces own their copies.
  std::string scratch;
  // A cord has no std::string inside to refer to, so the text is copied into the caller's scratch
  // and the returned reference is to that. It is valid only while scratch lives and is not
  // refilled.
  EXPECT_EQ(&r->GetRepeatedStringReference(*m, cords, 0, &scratch), &scratch);
  std::string source = "piece";
  r->AddString(m.get(), pieces, source);
  // Changing the source after the call shows whether the field kept a copy or merely pointed at
  // the caller's buffer.
  source[0] = 'P';
  EXPECT_EQ(r->GetRepeatedString(*m, pieces, 0), "piece");
  r->RemoveLast(m.get(), pieces);
  EXPECT_EQ(r->FieldSize(*m, pieces), 0);
}

TEST_F(DynamicFeatureTest, OneofMembersWithCordAndPieceStorage) {
  auto m = New("tessera_dynamic.Lazy");
  const Reflection* r = m->GetReflection();
  const FieldDescriptor* cord = F(*m, "oneof_cord");
  const FieldDescriptor* piece = F(*m, "oneof_piece");
  const FieldDescriptor* text = F(*m, "oneof_string");
  r->SetString(m.get(), text, "t");
  r->SetString(m.get(), cord, keel::Cord(std::string(100, 'c')));
  EXPECT_FALSE(r->HasField(*m, text));
  EXPECT_EQ(r->GetString(*m, cord), std::string(100, 'c'));
  // Replacing a hundred characters with five also shows that nothing of the longer value remains.
  r->SetString(m.get(), cord, "again");  // the same cord is reused
  EXPECT_EQ(r->GetCord(*m, cord), "again");
  // Reading a member that is not the active one gives its empty default and leaves the cord in
  // place.
  EXPECT_EQ(r->GetString(*m, piece), "");
  r->SetString(m.get(), piece, "p");
  EXPECT_EQ(r->GetString(*m, piece), "p");
  EXPECT_FALSE(r->HasField(*m, cord));
  std::string bytes;
  m->AppendPartialToString(&bytes);
  std::unique_ptr<Message> parsed(m->New());
  // Only the active member is written, so the parsed message must come back with the piece set.
  ASSERT_TRUE(parsed->ParseFromString(bytes));
  EXPECT_EQ(r->GetString(*parsed, piece), "p");
  Arena arena;
  Message* a = OnArena("tessera_dynamic.Lazy", &arena);
  r->SetString(a, cord, "on arena");
  // Repeats the switch from cord to piece on an arena, where the storage given up is not the
  // heap's.
  r->SetString(a, piece, "then a piece");
  EXPECT_EQ(r->GetString(*a, piece), "then a piece");
}

TEST_F(DynamicFeatureTest, MergeIntoItselfAndBetweenTypesEndTheProcess) {
  auto m = New("tessera_dynamic.Lazy");
  auto maps = New("tessera_dynamic.Maps");
  EXPECT_DEATH(m->MergeFrom(*m), "&from != to");
  // The parentheses are escaped because the expected text is a regular expression, in which bare
  // ones would form a group and not match the printed characters.
  EXPECT_DEATH(m->MergeFrom(*maps),
               "Tried to merge messages of different types \\(merge tessera_dynamic.Maps to "
               "tessera_dynamic.Lazy\\)");
}

}  // namespace
}  // namespace tessera

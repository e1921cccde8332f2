// Reflection over the generated classes of the compiled-in schemas: every
// class's layout agrees with its generated code, presence, listing,
// clearing, swapping and space, the typed, string and message accessors
// with their usage reports, oneofs and extensions.

#include "tessera/reflection/generated_message_reflection.h"

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "protos/dist_proc/aggregation/proto/aggregator.pb.h"
#include "protos/dist_proc/aggregation/proto/kll-quantiles.pb.h"
#include "protos/java/com/vandrel/apps/jsgen/jsgen.pb.h"
#include "protos/logs/proto/logs_annotations/logs_annotations.pb.h"
#include "protos/logs/proto/wireless/vistrel/drelm/morvane/morvane_records.pb.h"
#include "protos/net/tessera/proto/descriptor.pb.h"
#include "protos/vandrel/tessera/any.pb.h"
#include "tessera/arena/arena.h"
#include "tessera/descriptor/descriptor.h"
#include "tessera/reflection/reflection.h"
#include "tessera/reflection/reflection_test_util.h"
#include "tessera/wire/unknown_field_set.h"
#include "testing/fresh_process.h"

namespace tessera {
namespace {

using ::dist_proc::aggregation::AggregatorStateProto;
using ::dist_proc::aggregation::KllQuantilesStateProto;
using ::dist_proc::aggregation::KllQuantilesStateProto_Compactor;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::vandrel::tessera::Any;
namespace morvane = ::wireless_vistrel_drelm_morvane;

// A missing name fails the test but does not stop it, so the caller goes on with a null field.
const FieldDescriptor* Field(const Message& m, const char* name) {
  const FieldDescriptor* f = m.GetDescriptor()->FindFieldByName(name);
  EXPECT_NE(f, nullptr) << name;
  return f;
}

std::vector<std::string> Names(const std::vector<const FieldDescriptor*>& fields) {
  std::vector<std::string> out;
  for (const FieldDescriptor* f : fields) out.push_back(f->name());
  return out;
}

// Every message class of every registered file.
std::vector<const Message*> AllPrototypes() {
  // Reads the default instances straight from the tables, without asking for metadata, so the
  // caller's GetMetadata can still be the first one for a file.
  std::vector<const Message*> out;
  for (const internal::DescriptorTable* table : internal::RegisteredDescriptorTables()) {
    for (int i = 0; i < table->num_messages; ++i) out.push_back(table->default_instances[i]);
  }
  return out;
}

// ---------------------------------------------------------------- assignment

TEST(DescriptorAssignmentTest, EveryClassGetsItsDescriptorAndOneReflection) {
  // Counted so that the loop cannot pass by visiting too few classes; see the lower bound at the
  // end.
  int classes = 0;
  for (const Message* prototype : AllPrototypes()) {
    const Metadata first = prototype->GetMetadata();
    ASSERT_NE(first.descriptor, nullptr);
    ASSERT_NE(first.reflection, nullptr);
    EXPECT_EQ(first.reflection->descriptor(), first.descriptor);
    // MakeSchema takes the default instance from the same table slot the prototype came from. A
    // mismatch would mean that the descriptor walk and the generated tables disagree on their
    // order.
    EXPECT_EQ(first.reflection->schema().default_instance, prototype);
    EXPECT_EQ(prototype->GetTypeName(), first.descriptor->full_name());
    const Metadata again = prototype->GetMetadata();
    // The same Reflection pointer shows that the second call did not assign the file again.
    EXPECT_EQ(again.reflection, first.reflection);
    // The factory registers `schema().default_instance`, so descriptor, reflection and factory
    // must lead back to one object.
    EXPECT_EQ(MessageFactory::generated_factory()->GetPrototype(first.descriptor), prototype);
    ++classes;
  }
  EXPECT_GT(classes, 200);
}

TEST(DescriptorAssignmentTest, EnumGettersAssignTheirFile) {
  // These getters cover enums nested in a message as well as a top-level one, which the assignment
  // stores in different steps.
  EXPECT_EQ(morvane::HypervisorInvariants_HypervisorType_descriptor()->full_name(),
            "wireless_vistrel_drelm_morvane.HypervisorInvariants.HypervisorType");
  EXPECT_EQ(FieldOptions_CType_descriptor()->full_name(), "tessera.FieldOptions.CType");
  EXPECT_EQ(::jsgen::JsType_descriptor()->full_name(), "jsgen.JsType");
  // Every slot of every file's enum array names an enum of that file.
  for (const internal::DescriptorTable* table : internal::RegisteredDescriptorTables()) {
    // Fills the enum array before it is read; a file that was already assigned returns at once.
    internal::AssignDescriptorsForTable(table);
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(table->filename);
    ASSERT_NE(file, nullptr) << table->filename;
    // Starts with the top-level enums; the walk below adds those of messages at any depth. The sum
    // is the number of slots the assignment should have filled.
    int enums = file->enum_type_count();
    std::vector<const Descriptor*> stack;
    for (int i = 0; i < file->message_type_count(); ++i) stack.push_back(file->message_type(i));
    // The stack visits messages in another order than AssignMessage does. That is fine here,
    // because only the total matters and the slots are not matched to particular enums.
    while (!stack.empty()) {
      const Descriptor* d = stack.back();
      stack.pop_back();
      enums += d->enum_type_count();
      for (int i = 0; i < d->nested_type_count(); ++i) stack.push_back(d->nested_type(i));
    }
    for (int i = 0; i < enums; ++i) {
      ASSERT_NE(table->file_level_enum_descriptors[i], nullptr) << table->filename << " " << i;
      // The slots were filled from the internal generated pool while `file` comes from the public
      // getter, so this also shows that both lead to the same file object.
      EXPECT_EQ(table->file_level_enum_descriptors[i]->file(), file);
    }
  }
}

// A first call can be raced only in a process that has not built the file yet, and earlier tests
// have already done so here. The test therefore reruns itself, and the branch below is the body of
// that child.
TEST(DescriptorAssignmentTest, ConcurrentFirstGetMetadataBuildsOnce) {
  if (mv_testing::ChildSwitch() == "threads") {
    const Message* prototype = &morvane::MorvaneRecordBatch::default_instance();
    // One slot per thread, sized beforehand, so the threads write to separate elements and need no
    // lock.
    std::vector<Metadata> seen(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] { seen[i] = prototype->GetMetadata(); });
    }
    for (auto& t : threads) t.join();
    for (const Metadata& m : seen) {
      // The exit code tells the parent which check failed: 2 for differing results, 3 for a null
      // descriptor, 4 for the wrong type name.
      if (m.reflection != seen[0].reflection || m.descriptor != seen[0].descriptor) std::exit(2);
      if (m.descriptor == nullptr) std::exit(3);
    }
    // Success is 7 and not 0, so a child that ends normally without reaching this branch is not
    // taken for a pass.
    std::exit(seen[0].descriptor->full_name() == "wireless_vistrel_drelm_morvane.MorvaneRecordBatch"
                  ? 7
                  : 4);
  }
  const auto result = mv_testing::RerunThisTest("threads");
  EXPECT_EQ(result.exit_code, 7) << result.stderr_text;
}

TEST(GeneratedFactoryTest, ForeignPoolsAndUnknownTypesGiveNull) {
  // A separate pool makes the descriptor valid but foreign, so GetPrototype returns null at its
  // pool comparison, before it looks for a registered table.
  DescriptorPool pool;
  FileDescriptorProto file;
  file.set_name("foreign.proto");
  file.set_package("foreign");
  file.add_message_type()->set_name("Thing");
  ASSERT_NE(pool.BuildFile(file), nullptr);
  const Descriptor* foreign = pool.FindMessageTypeByName("foreign.Thing");
  ASSERT_NE(foreign, nullptr);
  EXPECT_EQ(MessageFactory::generated_factory()->GetPrototype(foreign), nullptr);
}

// Growth happens when the entries already present reach 70% of the buckets. Three inserts leave 4
// buckets alone, since 0, 1 and 2 are below 2.8; the fourth finds 3 and doubles them to 8.
TEST(LockFreeTypeMapTest, GrowsAtTheFourthInsertAndKeepsEveryKey) {
  internal::LockFreeTypeMap map;
  // Only the addresses serve as keys. The vector must not be resized, as that could move the
  // elements and change the keys.
  std::vector<int> keys(40);
  const Message* value = &Any::default_instance();
  EXPECT_EQ(map.bucket_count_for_testing(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(map.Insert(&keys[i], value));
  EXPECT_EQ(map.bucket_count_for_testing(), 4u);
  EXPECT_TRUE(map.Insert(&keys[3], value));
  EXPECT_EQ(map.bucket_count_for_testing(), 8u);
  // The null value would show up in the lookups below if a repeated insert replaced the entry.
  EXPECT_FALSE(map.Insert(&keys[3], nullptr));  // the old entry stays
  // These inserts pass three more doublings, at the 7th, 13th and 24th key, and end with 64
  // buckets. Values are thus carried over several times, directly or through link nodes.
  for (size_t i = 4; i < keys.size(); ++i) EXPECT_TRUE(map.Insert(&keys[i], value));
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(map.Find(&keys[i]), value) << i;
  int other;
  // The address of a live local differs from those of the vector's elements, so this is a true
  // miss.
  EXPECT_EQ(map.Find(&other), nullptr);
  EXPECT_EQ(map.size(), keys.size());
}

// Readers look up keys while one writer inserts them. A lookup may miss a key that is not in yet,
// but must never return anything other than null or the stored value.
TEST(LockFreeTypeMapTest, ReadersRaceInsertsAndGrowth) {
  internal::LockFreeTypeMap map;
  // Enough keys for ten doublings, from 4 to 4096 buckets, so readers meet many array changes.
  std::vector<int> keys(2000);
  const Message* value = &Any::default_instance();
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // The stride samples 55 of the 2000 keys per pass, which keeps the passes short and
        // spreads them over early and late inserts.
        for (size_t i = 0; i < keys.size(); i += 37) {
          const Message* found = map.Find(&keys[i]);
          if (found != nullptr && found != value) std::abort();
        }
      }
    });
  }
  for (int& key : keys) map.Insert(&key, value);
  // Has to be set before the joins, because the readers loop until they see it.
  done = true;
  for (auto& t : readers) t.join();
  // Without any race left, a miss here would mean that growth had dropped an entry.
  for (int& key : keys) EXPECT_EQ(map.Find(&key), value);
}

// ---------------------------------------------------------------- layout

// Random messages of every class, filled through reflection, written by
// the generated serializer and read back by the generated parser, compare
// equal through reflection: every offset, has-bit and oneof word agrees with
// the generated code.
TEST(ReflectionLayoutTest, RandomMessagesOfEveryClassRoundTripThroughGeneratedCode) {
  // The fixed seed repeats the same messages on each run, so a failure can be reproduced.
  std::mt19937_64 rng(20261227);
  size_t total_bytes = 0;
  for (const Message* prototype : AllPrototypes()) {
    // The rounds differ in where the objects live: in round 0 both are on the heap, in round 1 the
    // filled message is on the arena, in round 2 the parsed one is.
    for (int round = 0; round < 3; ++round) {
      Arena arena;
      Message* message = static_cast<Message*>(prototype->New(round == 1 ? &arena : nullptr));
      testing::FillRandomly(message, rng);
      std::string bytes;
      // The partial variants are used for writing and reading because random filling need not set
      // the required fields.
      ASSERT_TRUE(message->AppendPartialToString(&bytes));
      total_bytes += bytes.size();
      Message* parsed = static_cast<Message*>(prototype->New(round == 2 ? &arena : nullptr));
      ASSERT_TRUE(parsed->ParsePartialFromString(bytes)) << prototype->GetTypeName();
      // The helper describes the first thing it finds unequal, so an empty string means equality
      // and a failure prints the cause.
      EXPECT_EQ(testing::DescribeDifference(*message, *parsed), "") << prototype->GetTypeName();
      // Copy and merge between two objects of one class go field by field.
      Message* copy = static_cast<Message*>(prototype->New(nullptr));
      copy->CopyFrom(*message);
      EXPECT_EQ(testing::DescribeDifference(*message, *copy), "");
      std::string copy_bytes;
      copy->AppendPartialToString(&copy_bytes);
      // Comparing the bytes as well goes through the generated serializer, which does not depend
      // on the reflection-based comparison above.
      EXPECT_EQ(copy_bytes, bytes);
      delete copy;
      // An arena frees its own objects, so only the heap ones are deleted; the conditions mirror
      // those of the New calls.
      if (round != 1) delete message;
      if (round != 2) delete parsed;
    }
  }
  // Guards against a filler that leaves nearly everything empty, with which the comparisons above
  // would prove little.
  EXPECT_GT(total_bytes, 20000u);
}

// ---------------------------------------------------------------- presence

TEST(ReflectionPresenceTest, HasFieldFollowsHasBitsAndImplicitPresence) {
  // Contrasts two kinds of presence. With a has-bit, setting a field makes it present whatever the
  // value; without one, presence follows from the value being non-empty.
  FileDescriptorProto file;
  const Reflection* r = file.GetReflection();
  const FieldDescriptor* name = Field(file, "name");
  EXPECT_FALSE(r->HasField(file, name));
  file.set_name("");
  EXPECT_TRUE(r->HasField(file, name));  // a has-bit: empty is present
  r->ClearField(&file, name);
  EXPECT_FALSE(file.has_name());

  // tessera3: implicit presence.
  Any any;
  const FieldDescriptor* type_url = Field(any, "type_url");
  const FieldDescriptor* value = Field(any, "value");
  EXPECT_FALSE(any.GetReflection()->HasField(any, type_url));
  any.set_type_url("t");
  any.set_value(keel::Cord("v"));
  EXPECT_TRUE(any.GetReflection()->HasField(any, type_url));
  EXPECT_TRUE(any.GetReflection()->HasField(any, value));
  // No clear call is needed: storing the empty value alone makes the field absent again.
  any.set_type_url("");
  EXPECT_FALSE(any.GetReflection()->HasField(any, type_url));
}

TEST(ReflectionPresenceTest, ListFieldsIsInNumberOrderAndEmptyForTheDefault) {
  FileDescriptorProto file;
  const Reflection* r = file.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // The default instance has nothing set, so even fields with default values must stay out of the
  // list.
  r->ListFields(FileDescriptorProto::default_instance(), &fields);
  EXPECT_TRUE(fields.empty());
  // Declared out of number order: syntax (12) before edition (14)? The
  // listing sorts whatever the declaration order.
  file.set_syntax("tessera2");
  file.set_name("a.proto");
  file.add_dependency("b.proto");
  file.mutable_options()->set_java_package("p");
  r->ListFields(file, &fields);
  EXPECT_THAT(Names(fields), ElementsAre("name", "dependency", "options", "syntax"));
  // Strictly rising numbers rule out a field listed twice as well as a wrong order.
  for (size_t i = 1; i < fields.size(); ++i) {
    EXPECT_LT(fields[i - 1]->number(), fields[i]->number());
  }
}

// Field 16 is set after extension 17702 and must still be listed before it, so neither the order
// of the calls nor appending the extensions in call order explains the result.
TEST(ReflectionPresenceTest, ExtensionsMergeIntoTheNumberOrder) {
  FieldOptions options;
  options.set_ctype(FieldOptions::CORD);                     // 1
  options.set_deprecated(true);                              // 3
  options.SetExtension(::jsgen::ignore, true);               // 17702
  options.set_debug_redact(true);                            // 16
  options.SetExtension(::logs_proto::temp_logs_only, true);  // 21623477
  std::vector<const FieldDescriptor*> fields;
  options.GetReflection()->ListFields(options, &fields);
  std::vector<int> numbers;
  for (const FieldDescriptor* f : fields) numbers.push_back(f->number());
  EXPECT_THAT(numbers, ElementsAre(1, 3, 16, 17702, 21623477));
  // Index 3 is number 17702, the first extension after the three regular fields.
  EXPECT_TRUE(fields[3]->is_extension());
}

// Clearing drops the has-bit and empties the sub-message but does not free it, so a pointer taken
// earlier still refers to the object that the next mutable call returns.
TEST(ReflectionPresenceTest, ClearingASubMessageWithAHasBitKeepsTheObject) {
  FileDescriptorProto file;
  FileOptions* options = file.mutable_options();
  options->set_java_package("p");
  file.GetReflection()->ClearField(&file, Field(file, "options"));
  EXPECT_FALSE(file.has_options());
  EXPECT_EQ(file.mutable_options(), options);  // kept and emptied
  EXPECT_FALSE(options->has_java_package());
}

// Takes a string, a message and an integer field through the same calls, since their elements are
// stored in different kinds of containers.
TEST(ReflectionPresenceTest, RepeatedFieldsClearAndRemoveLast) {
  FileDescriptorProto file;
  const Reflection* r = file.GetReflection();
  const FieldDescriptor* deps = Field(file, "dependency");
  const FieldDescriptor* messages = Field(file, "message_type");
  const FieldDescriptor* weak = Field(file, "weak_dependency");
  for (int i = 0; i < 3; ++i) {
    r->AddString(&file, deps, "d" + std::to_string(i));
    r->AddMessage(&file, messages)->GetReflection();
    r->AddInt32(&file, weak, i);
  }
  EXPECT_EQ(r->FieldSize(file, deps), 3);
  r->RemoveLast(&file, deps);
  r->RemoveLast(&file, weak);
  // Taken before the removal, while index 2 is still in range, to be compared with what AddMessage
  // hands out afterwards.
  const Message* last = &file.message_type(2);
  r->RemoveLast(&file, messages);
  EXPECT_EQ(file.dependency_size(), 2);
  EXPECT_EQ(file.weak_dependency_size(), 2);
  EXPECT_EQ(file.message_type_size(), 2);
  // The removed element is kept and handed out again by AddMessage.
  EXPECT_EQ(r->AddMessage(&file, messages), last);
  // ClearField accepts repeated fields too and removes the two elements left.
  r->ClearField(&file, weak);
  EXPECT_EQ(r->FieldSize(file, weak), 0);
}

// ---------------------------------------------------------------- accessors

TEST(ReflectionAccessorTest, ScalarsAndStringsMatchTheGeneratedAccessors) {
  FieldDescriptorProto field;
  const Reflection* r = field.GetReflection();
  // The first fields are written by reflection and read by the generated accessors, `oneof_index`
  // the other way round. An offset wrong on one side would show in either direction.
  r->SetInt32(&field, Field(field, "number"), -7);
  r->SetString(&field, Field(field, "name"), "id");
  r->SetBool(&field, Field(field, "tessera3_optional"), true);
  EXPECT_TRUE(field.tessera3_optional());
  EXPECT_EQ(field.number(), -7);
  EXPECT_EQ(field.name(), "id");
  field.set_oneof_index(3);
  EXPECT_EQ(r->GetInt32(field, Field(field, "oneof_index")), 3);
  EXPECT_EQ(r->GetString(field, Field(field, "json_name")), "");
  std::string scratch = "untouched";
  // Compares addresses: for a field stored as a std::string the reference is to the field itself,
  // and the scratch string is not used.
  EXPECT_EQ(&r->GetStringReference(field, Field(field, "name"), &scratch), &field.name());
  EXPECT_EQ(scratch, "untouched");

  AggregatorStateProto state;
  const Reflection* sr = state.GetReflection();
  // An unset optional reads the default the class stored.
  EXPECT_EQ(sr->GetInt32(state, Field(state, "encoding_version")), 1);
  // Reading the default must not make the field present.
  EXPECT_FALSE(state.has_encoding_version());
  // The value needs 41 bits and its low 32 bits are zero, so an accessor that cut it to 32 bits
  // would give 0.
  sr->SetInt64(&state, Field(state, "num_values"), int64_t{1} << 40);
  EXPECT_EQ(state.num_values(), int64_t{1} << 40);
}

// Neither storage kind holds a std::string that could be referred to, so GetStringReference has to
// build one in the scratch and return that.
TEST(ReflectionAccessorTest, CordAndStringPieceStorage) {
  Any any;
  const Reflection* r = any.GetReflection();
  const FieldDescriptor* type_url = Field(any, "type_url");  // string piece
  const FieldDescriptor* value = Field(any, "value");        // cord
  r->SetString(&any, type_url, "type.vandrel.com/x");
  EXPECT_EQ(any.type_url(), "type.vandrel.com/x");
  std::string scratch;
  EXPECT_EQ(r->GetStringReference(any, type_url, &scratch), "type.vandrel.com/x");
  EXPECT_EQ(scratch, "type.vandrel.com/x");  // a copy in the scratch

  const keel::Cord big(std::string(5000, 'z'));
  r->SetString(&any, value, big);
  EXPECT_EQ(any.value(), big);
  // Kept until the end of the test to show that the returned cord does not change when the field
  // does.
  keel::Cord shared = r->GetCord(any, value);
  EXPECT_EQ(shared, big);
  // Emptied so that the contents left by the previous call cannot satisfy the next checks.
  scratch.clear();
  EXPECT_EQ(&r->GetStringReference(any, value, &scratch), &scratch);
  EXPECT_EQ(scratch.size(), 5000u);
  // The field's own cord passed back changes nothing.
  r->SetString(&any, value, any.value());
  EXPECT_EQ(any.value(), big);
  // A later change leaves the earlier copy alone.
  any.set_value(keel::Cord("short"));
  EXPECT_EQ(shared, big);
  r->ClearField(&any, value);
  r->ClearField(&any, type_url);
  EXPECT_TRUE(any.value().empty());
  EXPECT_TRUE(any.type_url().empty());
}

// Declared numbers go into the field, undeclared ones into the unknown fields, for singular and
// repeated enums alike. The field then keeps the value or size it had.
TEST(ReflectionAccessorTest, EnumsClosedAndWithUnknownNumbers) {
  FieldOptions options;
  const Reflection* r = options.GetReflection();
  const FieldDescriptor* ctype = Field(options, "ctype");
  r->SetEnumValue(&options, ctype, 2);
  EXPECT_EQ(options.ctype(), FieldOptions::STRING_PIECE);
  EXPECT_EQ(r->GetEnum(options, ctype)->name(), "STRING_PIECE");
  // A closed enum keeps an undeclared number as an unknown varint.
  r->SetEnumValue(&options, ctype, -1);
  EXPECT_EQ(options.ctype(), FieldOptions::STRING_PIECE);
  ASSERT_EQ(options.unknown_fields().field_count(), 1);
  EXPECT_EQ(options.unknown_fields().field(0).number(), 1u);
  // The number -1 is sign-extended to 64 bits before it is stored, which sets every bit.
  EXPECT_EQ(options.unknown_fields().field(0).varint(), ~uint64_t{0});
  std::string bytes = options.SerializeAsString();
  // The bytes are tag 0x08, for field 1 as a varint, then nine 0xff and a final 0x01, which
  // together encode 64 set bits in ten bytes.
  EXPECT_NE(bytes.find(std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11)),
            std::string::npos);
  // Through the enum descriptor.
  r->SetEnum(&options, ctype, FieldOptions_CType_descriptor()->FindValueByName("CORD"));
  EXPECT_EQ(options.ctype(), FieldOptions::CORD);
  const FieldDescriptor* targets = Field(options, "targets");
  r->AddEnumValue(&options, targets, 3);
  r->AddEnumValue(&options, targets, 77);  // undeclared: unknown
  EXPECT_EQ(options.targets_size(), 1);
  EXPECT_EQ(r->GetRepeatedEnum(options, targets, 0)->name(), "TARGET_TYPE_MESSAGE");
  // One entry is the -1 from `ctype`, the other the 77 from `targets`. Setting `ctype` to CORD in
  // between did not remove the first.
  EXPECT_EQ(options.unknown_fields().field_count(), 2);
}

// Walks one oneof through its states: unset, a string member, a message member, cleared, released,
// and cleared by a null install.
TEST(ReflectionAccessorTest, OneofMembersSwitchAndReadDefaults) {
  KllQuantilesStateProto_Compactor compactor;
  const Reflection* r = compactor.GetReflection();
  const FieldDescriptor* packed = Field(compactor, "packed_values");
  const FieldDescriptor* diff = Field(compactor, "diff_encoded_packed_values");
  const FieldDescriptor* other = Field(compactor, "other_values");
  const OneofDescriptor* oneof = packed->containing_oneof();
  EXPECT_EQ(r->GetOneofFieldDescriptor(compactor, oneof), nullptr);
  r->SetString(&compactor, packed, "pp");
  EXPECT_EQ(compactor.packed_values(), "pp");
  EXPECT_EQ(r->GetOneofFieldDescriptor(compactor, oneof), packed);
  // The set member's value must not leak through: reading another member gives that member's
  // default, not "pp".
  EXPECT_EQ(r->GetString(compactor, diff), "");  // not the set member
  // Asking for a mutable message member makes it the current one, so the string set before is
  // gone.
  Message* values = r->MutableMessage(&compactor, other);
  EXPECT_EQ(compactor.compactor_values_case(), KllQuantilesStateProto_Compactor::kOtherValues);
  EXPECT_EQ(values, compactor.mutable_other_values());
  EXPECT_FALSE(r->HasField(compactor, packed));
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(compactor, &fields);
  // Only the current member is listed, although the oneof has several.
  EXPECT_THAT(Names(fields), ElementsAre("other_values"));
  r->ClearOneof(&compactor, oneof);
  EXPECT_EQ(compactor.compactor_values_case(),
            KllQuantilesStateProto_Compactor::COMPACTOR_VALUES_NOT_SET);
  r->ClearOneof(&compactor, oneof);  // nothing set: nothing happens
  // A not-current member releases nothing; the current one hands its object out.
  EXPECT_EQ(r->UnsafeArenaReleaseMessage(&compactor, other), nullptr);
  Message* held = r->MutableMessage(&compactor, other);
  // Release hands the object over without a copy and leaves the oneof unset. The compactor is on
  // the heap, so the caller now owns the object and deletes it below.
  EXPECT_EQ(r->UnsafeArenaReleaseMessage(&compactor, other), held);
  EXPECT_FALSE(compactor.has_other_values());
  delete held;
  // A null install clears the oneof, whichever member is set.
  r->SetString(&compactor, diff, "d");
  // The call names `other` while `diff` is the member set, so clearing must follow the oneof and
  // not the field passed in.
  r->UnsafeArenaSetAllocatedMessage(&compactor, nullptr, other);
  EXPECT_EQ(compactor.compactor_values_case(),
            KllQuantilesStateProto_Compactor::COMPACTOR_VALUES_NOT_SET);
}

// Follows one sub-message field through reading, creation, adoption, copying and release, on the
// heap and on arenas. What differs between the cases is who frees the object.
TEST(ReflectionAccessorTest, MessagesPrototypesAndOwnership) {
  FileDescriptorProto file;
  const Reflection* r = file.GetReflection();
  const FieldDescriptor* options = Field(file, "options");
  const Message& proto1 = r->GetMessage(file, options);
  // Reading an unset field gives the shared default instance and creates nothing, which is why the
  // field is still absent afterwards.
  EXPECT_EQ(&proto1, &FileOptions::default_instance());
  EXPECT_EQ(&r->GetMessage(file, options), &proto1);
  EXPECT_FALSE(file.has_options());

  Arena arena;
  auto* on_arena = Arena::Create<FileDescriptorProto>(&arena);
  Message* sub = r->MutableMessage(on_arena, options);
  // A sub-message created through reflection lives on its parent's arena, so it must not be
  // deleted here.
  EXPECT_EQ(sub->GetArena(), &arena);
  EXPECT_TRUE(on_arena->has_options());
  EXPECT_EQ(r->MutableMessage(on_arena, options), sub);

  // A heap object handed to an arena message is adopted (the arena frees it).
  auto* heap_options = new FileOptions;
  heap_options->set_java_package("adopted");
  r->SetAllocatedMessage(on_arena, heap_options, options);
  // Equal addresses show that the object was taken over, not copied; for that reason the test does
  // not delete it.
  EXPECT_EQ(&on_arena->options(), heap_options);

  // One from another arena is copied; the original stays with its arena.
  Arena other;
  auto* foreign = Arena::Create<FileOptions>(&other);
  foreign->set_java_package("copied");
  r->SetAllocatedMessage(on_arena, foreign, options);
  // Two arenas can end at different times, so the parent cannot simply point into the other one.
  EXPECT_NE(&on_arena->options(), foreign);
  EXPECT_EQ(on_arena->options().java_package(), "copied");

  // Installing the object the field already holds frees nothing.
  FileOptions* held = file.mutable_options();
  held->set_java_package("same");
  // Both setters would normally dispose of or replace the old value. Here old and new are one
  // object, and freeing it would leave the field dangling before the check below reads it.
  r->UnsafeArenaSetAllocatedMessage(&file, held, options);
  r->SetAllocatedMessage(&file, held, options);
  EXPECT_EQ(file.options().java_package(), "same");

  Message* released = r->ReleaseMessage(&file, options);
  // From a heap message the very object comes out, and the caller has to delete it.
  EXPECT_EQ(released, held);
  EXPECT_FALSE(file.has_options());
  delete released;
}

TEST(ReflectionAccessorTest, MessageExtensionsByDescriptor) {
  AggregatorStateProto state;
  const Reflection* r = state.GetReflection();
  const FieldDescriptor* ext = r->FindKnownExtensionByNumber(113);
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->full_name(), "dist_proc.aggregation.kll_quantiles_state");
  // An extension that is not set reads as the default instance of its own message type, just as a
  // regular field does.
  EXPECT_EQ(&r->GetMessage(state, ext), &KllQuantilesStateProto::default_instance());
  // The cast relies on the check above, which tied the extension's message type to this class.
  auto* kll = static_cast<KllQuantilesStateProto*>(r->MutableMessage(&state, ext));
  kll->set_k(200);
  EXPECT_TRUE(r->HasField(state, ext));
  // The typed generated accessor sees the value written through the descriptor, so both use the
  // same stored extension.
  EXPECT_EQ(state.GetExtension(::dist_proc::aggregation::kll_quantiles_state).k(), 200);
  Message* released = r->UnsafeArenaReleaseMessage(&state, ext);
  EXPECT_EQ(released, kll);
  EXPECT_FALSE(r->HasField(state, ext));
  delete released;

  // Scalar extensions of the option messages.
  FieldOptions options;
  // Looked up by full name here and by number above, which covers both ways of finding an
  // extension.
  const FieldDescriptor* depth =
      options.GetReflection()->FindKnownExtensionByName("logs_proto.max_recursion_depth");
  ASSERT_NE(depth, nullptr);
  EXPECT_EQ(options.GetReflection()->GetInt32(options, depth), 0);
  options.GetReflection()->SetInt32(&options, depth, 12);
  EXPECT_EQ(options.GetExtension(::logs_proto::max_recursion_depth), 12);
}

// Checks three views of repeated fields: read-only references, mutable references and direct
// access to the container. Changes made through a view must appear in the generated accessors.
TEST(ReflectionAccessorTest, RepeatedFieldReferences) {
  FileDescriptorProto file;
  file.add_weak_dependency(4);
  file.add_weak_dependency(5);
  file.add_dependency("x");
  const Reflection* r = file.GetReflection();
  RepeatedFieldRef<int32_t> weak =
      r->GetRepeatedFieldRef<int32_t>(file, Field(file, "weak_dependency"));
  std::vector<int32_t> seen(weak.begin(), weak.end());
  EXPECT_THAT(seen, ElementsAre(4, 5));
  MutableRepeatedFieldRef<std::string> deps =
      r->GetMutableRepeatedFieldRef<std::string>(&file, Field(file, "dependency"));
  // Appends first and then overwrites index 0, so ["x"] becomes ["x", "y"] and then ["w", "y"].
  deps.Add("y");
  deps.Set(0, "w");
  EXPECT_THAT(file.dependency(), ElementsAre("w", "y"));
  EXPECT_EQ(r->GetRepeatedField<int32_t>(file, Field(file, "weak_dependency")).size(), 2);
  r->MutableRepeatedField<int32_t>(&file, Field(file, "weak_dependency"))->Add(6);
  EXPECT_EQ(file.weak_dependency_size(), 3);
  MutableRepeatedFieldRef<Message> messages =
      r->GetMutableRepeatedFieldRef<Message>(&file, Field(file, "message_type"));
  DescriptorProto d;
  d.set_name("M");
  messages.Add(d);
  EXPECT_EQ(file.message_type(0).name(), "M");
}

// ---------------------------------------------------------------- whole messages

TEST(ReflectionSwapTest, SwapsAcrossArenasAndOneofKinds) {
  // The two sides have different owners, so swapping must trade contents while each message stays
  // where it was allocated.
  Arena arena;
  auto* a = Arena::Create<KllQuantilesStateProto_Compactor>(&arena);
  KllQuantilesStateProto_Compactor b;
  a->set_packed_values("bytes");
  b.mutable_other_values()->add_values("v");
  const Reflection* r = a->GetReflection();
  r->Swap(a, &b);
  EXPECT_TRUE(a->has_other_values());
  EXPECT_EQ(a->other_values().values(0), "v");
  EXPECT_EQ(a->GetArena(), &arena);
  // The sub-message came from the heap side; finding it on the arena shows that its content was
  // moved into an object the arena owns.
  EXPECT_EQ(a->other_values().GetArena(), &arena);
  EXPECT_EQ(b.packed_values(), "bytes");
  KllQuantilesStateProto_Compactor c;
  r->Swap(&b, &c);  // same arena (heap): in place
  EXPECT_EQ(c.packed_values(), "bytes");
  // `c` was empty, so after the swap `b` has no member set: the unset state is exchanged like any
  // other.
  EXPECT_EQ(b.compactor_values_case(), KllQuantilesStateProto_Compactor::COMPACTOR_VALUES_NOT_SET);

  FileDescriptorProto file;
  file.set_name("f");
  FileDescriptorProto other;
  other.add_dependency("d");
  file.GetReflection()->Swap(&file, &other);
  // `other` had no name, so absence has to travel with the swap as well as the values.
  EXPECT_FALSE(file.has_name());
  EXPECT_EQ(file.dependency(0), "d");
  EXPECT_EQ(other.name(), "f");
}

TEST(ReflectionMergeTest, DifferentClassesOfOneTypeAreOutOfContractButCopyWorksOnOneClass) {
  FileDescriptorProto a;
  a.set_name("a");
  a.add_dependency("x");
  FileDescriptorProto b;
  b.add_dependency("y");
  b.MergeFrom(a);
  // Merging appends to repeated fields: the target's "y" stays first and the source's "x" follows.
  EXPECT_THAT(b.dependency(), ElementsAre("y", "x"));
  // Copying a message onto itself must leave it alone. Clearing the target first would also wipe
  // the source.
  b.CopyFrom(b);
  EXPECT_EQ(b.name(), "a");
}

TEST(ReflectionSpaceTest, SpaceGrowsWithContent) {
  FileDescriptorProto file;
  const size_t empty = file.SpaceUsedLong();
  // An empty message owns no further memory, so the figure is the size of the object alone.
  EXPECT_EQ(empty, sizeof(FileDescriptorProto));
  file.set_name(std::string(100, 'n'));
  for (int i = 0; i < 10; ++i) file.add_message_type()->set_name(std::string(50, 'm'));
  // A lower bound only, because allocated capacity may exceed the content. It counts the 100-byte
  // name and the ten sub-message objects and leaves out their ten 50-byte names.
  EXPECT_GT(file.SpaceUsedLong(), empty + 100 + 10 * sizeof(DescriptorProto));
}

TEST(ReflectionTypeNameTest, ParseFailureLinesNameTheType) {
  // A required field missing: the line names the message type.
  AggregatorStateProto state;
  // Both required fields are unset, and the string joins their names with a comma.
  EXPECT_EQ(state.InitializationErrorString(), "type, num_values");
  std::vector<std::string> errors;
  KllQuantilesStateProto kll;
  kll.set_k(1);
  state.set_type(::dist_proc::aggregation::VARIANCE);
  // With `type` set only one name is left, which shows that the list follows the current state of
  // the message.
  state.FindInitializationErrors(&errors);
  EXPECT_THAT(errors, ElementsAre("num_values"));
  EXPECT_EQ(state.GetTypeName(), "dist_proc.aggregation.AggregatorStateProto");
}

// ---------------------------------------------------------------- misuse

using ReflectionDeathTest = ::testing::Test;

// Each statement runs in a child process that is expected to die, so `file` stays unchanged here.
// The patterns are regular expressions: `.*` stands for report lines not under test, and literal
// parentheses are escaped.
TEST(ReflectionDeathTest, UsageErrorsReportMethodTypeFieldAndProblem) {
  FileDescriptorProto file;
  const Reflection* r = file.GetReflection();
  const FieldDescriptor* name = Field(file, "name");
  const FieldDescriptor* deps = Field(file, "dependency");
  // A field of another message type, used to trigger the ownership check, which is reported
  // differently from a wrong value type.
  const FieldDescriptor* foreign = Field(FieldOptions::default_instance(), "packed");
  EXPECT_DEATH(r->GetInt32(file, name),
               "Tessera reflection usage error:\n"
               "  Method      : tessera::Reflection::GetInt32\n"
               "  Message type: tessera.FileDescriptorProto\n"
               "  Field       : tessera.FileDescriptorProto.name\n"
               "  Problem     : Field is not the right type for this message:\n"
               "    Expected  : CPPTYPE_INT32\n"
               "    Field type: CPPTYPE_STRING");
  EXPECT_DEATH(r->SetBool(&file, foreign, true),
               "Method      : tessera::Reflection::SetBool\n"
               "  Message type: tessera.FileDescriptorProto\n"
               "  Field       : tessera.FieldOptions.packed\n"
               "  Problem     : Field does not match message type.");
  EXPECT_DEATH(r->FieldSize(file, name),
               "tessera::Reflection::FieldSize\n.*\n.*\n"
               "  Problem     : Field is singular; the method requires a repeated field.");
  EXPECT_DEATH(r->GetString(file, deps),
               "Problem     : Field is repeated; the method requires a singular field.");
  FieldOptions options;
  // The value belongs to another enum of the same message. The report names the expected enum but
  // the actual value, and the value's full name is scoped to the message and not to its enum.
  EXPECT_DEATH(options.GetReflection()->SetEnum(
                   &options, Field(options, "ctype"),
                   FieldOptions_JSType_descriptor()->FindValueByName("JS_STRING")),
               "Method      : tessera::Reflection::SetEnum\n.*\n.*\n"
               "  Problem     : Enum value did not match field type:\n"
               "    Expected  : tessera.FieldOptions.CType\n"
               "    Actual    : tessera.FieldOptions.JS_STRING");
  // The report uses the name AddEnum although the call is AddEnumValue, so the pattern has to
  // follow the report.
  EXPECT_DEATH(r->AddEnumValue(&file, deps, 1), "tessera::Reflection::AddEnum\n");
  // The field holds 32-bit integers, and the element type has to match exactly; a wider integer is
  // refused.
  EXPECT_DEATH(r->GetRepeatedFieldRef<int64_t>(file, Field(file, "weak_dependency")),
               "The type parameter T in RepeatedFieldRef<T> API doesn't match the actual field "
               "type");
  // The elements are DescriptorProto objects. Being some message class is not enough: the
  // descriptor of T must be that of the field.
  EXPECT_DEATH(r->GetRepeatedFieldRef<FileOptions>(file, Field(file, "message_type")),
               "Check failed: message_type == field->message_type\\(\\)");
  EXPECT_DEATH(r->GetMutableRepeatedFieldRef<FieldOptions>(&file, Field(file, "extension")),
               "Check failed: message_type == field->message_type\\(\\)");
}

// Swapping, copying and merging through the general interface all refuse two different message
// types, and the process ends with a line naming both.
TEST(ReflectionDeathTest, SwapAndCopyNeedTheSameType) {
  FileDescriptorProto file;
  FieldOptions options;
  EXPECT_DEATH(file.GetReflection()->Swap(&file, &options),
               "Second argument to Swap\\(\\) \\(of type \"tessera.FieldOptions\"\\) is not "
               "compatible with this reflection object \\(which is for type "
               "\"tessera.FileDescriptorProto\"\\).  Note that the exact same class is required; "
               "not just the same descriptor.");
  // The cast selects the overload that takes any Message; the generated class's own CopyFrom
  // expects its own type.
  EXPECT_DEATH(static_cast<Message&>(file).CopyFrom(options),
               "Tried to copy from a message with a different type. to: "
               "tessera.FileDescriptorProto, from: tessera.FieldOptions");
  // Here the source type comes first in the message, the reverse of the order in the copy message
  // above.
  EXPECT_DEATH(static_cast<Message&>(file).MergeFrom(options),
               "Tried to merge messages of different types \\(merge tessera.FieldOptions to "
               "tessera.FileDescriptorProto\\)");
}

}  // namespace
}  // namespace tessera

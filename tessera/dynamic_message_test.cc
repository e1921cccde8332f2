// Dynamic messages: layout, prototypes, and the reflective wire format
// against the generated classes of every compiled-in schema file.

#include "tessera/dynamic_message.h"

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "protos/logs/proto/wireless/vistrel/drelm/morvane/morvane_records.pb.h"
#include "protos/net/tessera/proto/descriptor.pb.h"
#include "tessera/arena.h"
#include "tessera/descriptor.h"
#include "tessera/generated_message_reflection.h"
#include "tessera/reflection_test_util.h"
#include "tessera/unknown_field_set.h"

namespace tessera {
namespace {

std::vector<const Message*> AllPrototypes() {
  std::vector<const Message*> out;
  for (const internal::DescriptorTable* table : internal::RegisteredDescriptorTables()) {
    // num_messages is the length of default_instances, so it must bound the index.
    for (int i = 0; i < table->num_messages; ++i) out.push_back(table->default_instances[i]);
  }
  return out;
}

std::string Bytes(const Message& m) {
  std::string out;
  // The partial form does not insist on required fields, which a randomly filled message may lack.
  m.AppendPartialToString(&out);
  return out;
}

TEST(DynamicMessageTest, EveryCompiledInTypeParsesAndWritesTheGeneratedBytes) {
  DynamicMessageFactory factory;
  // The seed is fixed, so the generator yields the same sequence on each run and a failure can be
  // repeated.
  std::mt19937_64 rng(36);
  size_t total = 0;
  for (const Message* generated : AllPrototypes()) {
    // A map entry written alone always carries its key and value; the
    // generated entry classes write what is set (on the wire both meet only
    // inside their maps).
    if (generated->GetDescriptor()->options().map_entry()) continue;
    const Message* prototype = factory.GetPrototype(generated->GetDescriptor());
    ASSERT_NE(prototype, nullptr);
    // The factory keeps one prototype for each type. It also owns that prototype, so the test
    // never deletes it.
    EXPECT_EQ(factory.GetPrototype(generated->GetDescriptor()), prototype);
    for (int round = 0; round < 4; ++round) {
      std::unique_ptr<Message> source(generated->New());
      testing::FillRandomly(source.get(), rng);
      const std::string bytes = Bytes(*source);
      total += bytes.size();
      Arena arena;
      // Rounds 0 and 2 create the message on the arena, rounds 1 and 3 on the heap, so both ways
      // of allocating are covered twice.
      Message* dynamic = prototype->New(round % 2 == 0 ? &arena : nullptr);
      ASSERT_TRUE(dynamic->ParsePartialFromString(bytes)) << generated->GetTypeName();
      EXPECT_EQ(Bytes(*dynamic), bytes) << generated->GetTypeName();
      EXPECT_EQ(dynamic->ByteSizeLong(), bytes.size());
      // And back: a generated message reads what the dynamic one wrote.
      std::unique_ptr<Message> again(generated->New());
      ASSERT_TRUE(again->ParsePartialFromString(Bytes(*dynamic)));
      // Compares contents field by field, which also finds a difference that the byte comparison
      // above cannot place.
      EXPECT_EQ(testing::DescribeDifference(*source, *again), "") << generated->GetTypeName();
      // Copy, merge and clear through reflection alone.
      std::unique_ptr<Message> copy(prototype->New());
      copy->CopyFrom(*dynamic);
      // Merging the same message a second time appends its repeated elements again while singular
      // scalars keep their value. The generated class goes through the same two steps, so its
      // bytes are the expected result.
      copy->MergeFrom(*dynamic);
      std::unique_ptr<Message> twice(generated->New());
      twice->CopyFrom(*source);
      twice->MergeFrom(*source);
      EXPECT_EQ(Bytes(*copy), Bytes(*twice)) << generated->GetTypeName();
      copy->Clear();
      // A cleared message must have nothing left to write, so its size is zero.
      EXPECT_EQ(copy->ByteSizeLong(), 0u);
      // Only the heap rounds are deleted here; a message on the arena is released with the arena.
      if (round % 2 != 0) delete dynamic;
    }
  }
  // Guards against a run that passes because the messages were nearly all empty.
  EXPECT_GT(total, 20000u);
}

TEST(DynamicMessageTest, LayoutOfAnEmptyTypeAndSelfRecursion) {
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
  // The leading dot marks a fully qualified name. It points back at Node itself, so the layout of
  // Node has to be made while Node is still being defined.
  child->set_type_name(".dyn.Node");
  FieldDescriptorProto* value = node->add_field();
  value->set_name("value");
  value->set_number(2);
  value->set_label(FieldDescriptorProto::LABEL_OPTIONAL);
  value->set_type(FieldDescriptorProto::TYPE_INT32);
  ASSERT_NE(pool.BuildFile(file), nullptr);

  // Declared after the pool and so destroyed before it, which keeps the descriptors alive for as
  // long as the factory may use them.
  DynamicMessageFactory factory;
  const Message* empty = factory.GetPrototype(pool.FindMessageTypeByName("dyn.Empty"));
  const internal::ReflectionSchema& schema = empty->GetReflection()->schema();
  // An offset of -1 says that the layout has no such part. A type without fields needs no presence
  // bits, and this one has no extensions or weak fields either.
  EXPECT_EQ(schema.has_bits_offset, -1);
  EXPECT_EQ(schema.extensions_offset, -1);
  EXPECT_EQ(schema.weak_field_map_offset, -1);

  const Descriptor* type = pool.FindMessageTypeByName("dyn.Node");
  const Message* prototype = factory.GetPrototype(type);
  const Reflection* r = prototype->GetReflection();
  const FieldDescriptor* child_field = type->FindFieldByName("child");
  // Reading an unset child gives the default instance of its type. Since that type is Node again,
  // this must be the prototype's own address and not a second object.
  EXPECT_EQ(&r->GetMessage(*prototype, child_field), prototype);
  std::unique_ptr<Message> m(prototype->New());
  Message* inner = r->MutableMessage(m.get(), child_field);
  // Creates a child inside the child, so the value 7 sits two levels below `m`.
  r->SetInt32(r->MutableMessage(inner, child_field), type->FindFieldByName("value"), 7);
  const std::string bytes = Bytes(*m);
  // The value takes two bytes, and each of the two enclosing children adds a tag and a length: 2 +
  // 2 + 2 = 6.
  EXPECT_EQ(bytes, std::string("\x0a\x04\x0a\x02\x10\x07", 6));
  std::unique_ptr<Message> parsed(prototype->New());
  ASSERT_TRUE(parsed->ParseFromString(bytes));
  EXPECT_EQ(testing::DescribeDifference(*m, *parsed), "");
}

}  // namespace
}  // namespace tessera

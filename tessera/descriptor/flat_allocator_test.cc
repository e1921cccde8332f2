// The flat storage of one file: what each schema element plans, the block
// layout, and the checks that end the process on a planning error.
#include "tessera/descriptor/flat_allocator.h"

#include <string>

#include "gtest/gtest.h"
#include "tessera/descriptor/descriptor_test_util.h"

namespace tessera {
namespace {

using internal::FlatAllocator;
using internal::kFlatKind;
using internal::RoundUpTo8;
using namespace testing_util;  // NOLINT

// Kind 0 is the shared byte region that holds the plain arrays, so its plan is a number of bytes.
// For a kind such as std::string or an options class the plan is a number of objects.
int Planned(const FlatAllocator& alloc, int kind) { return alloc.planned_for_testing(kind); }

// The strings one field plans.
int FieldStrings(const FieldDescriptorProto& field) {
  // Planning takes a whole list of fields, so the one field is copied into a list of its own. The
  // allocator is new for each call, which keeps the count to this field.
  RepeatedPtrField<FieldDescriptorProto> fields;
  *fields.Add() = field;
  FlatAllocator alloc;
  PlanAllocationSize(fields, alloc);
  return Planned(alloc, kFlatKind<std::string>);
}

TEST(FlatAllocatorTest, FieldNamesShareEqualForms) {
  struct Case {
    const char* name;
    const char* json_name;
    int strings;
  };
  // "count" needs two strings, its name and its full name, because its other forms equal the name.
  // Each further form that differs adds one. An explicit JSON name equal to the derived one adds
  // nothing, so "item_count" stays at 3 with or without "itemCount".
  const Case cases[] = {
      {"count", nullptr, 2},   {"item_count", nullptr, 3},     {"itemCount", nullptr, 3},
      {"URL", nullptr, 4},     {"item_count", "itemCount", 3}, {"count", "FOO", 3},
      {"Foo_bar", nullptr, 5},
  };
  for (const Case& c : cases) {
    FieldDescriptorProto field;
    field.set_name(c.name);
    if (c.json_name != nullptr) field.set_json_name(c.json_name);
    EXPECT_EQ(FieldStrings(field), c.strings) << c.name;
  }
  // Only string and bytes defaults need a string of their own.
  FieldDescriptorProto field;
  field.set_name("count");
  field.set_default_value("7");
  field.set_type(FieldDescriptorProto::TYPE_INT32);
  EXPECT_EQ(FieldStrings(field), 2);
  // The default text "7" is still set here. Only the type changed, so the third string comes from
  // the type alone.
  field.set_type(FieldDescriptorProto::TYPE_BYTES);
  EXPECT_EQ(FieldStrings(field), 3);
}

TEST(FlatAllocatorTest, MessagesPlanTheirOneofsRangesAndNames) {
  FileDescriptorProto file = File("a.proto");
  DescriptorProto* m = AddMessage(&file, "M");
  m->add_oneof_decl()->set_name("a");
  m->add_oneof_decl()->set_name("b");
  // Asking for the mutable options marks them as present though they stay empty, and presence
  // alone plans an options object. Oneof "a" has none, so one OneofOptions is planned for two
  // oneofs.
  m->mutable_oneof_decl(1)->mutable_options();
  AddExtensionRange(m, 10, 20)->mutable_options();
  m->add_reserved_name("x");
  FlatAllocator alloc;
  PlanAllocationSize(file.message_type(), alloc);
  // Two for the message's name and full name, two for each of the two oneofs, and one for the
  // reserved name.
  EXPECT_EQ(Planned(alloc, kFlatKind<std::string>), 2 + 4 + 1);
  EXPECT_EQ(Planned(alloc, kFlatKind<OneofOptions>), 1);
  EXPECT_EQ(Planned(alloc, kFlatKind<ExtensionRangeOptions>), 1);
  EXPECT_EQ(Planned(alloc, kFlatKind<MessageOptions>), 0);
  // Each array is rounded up to 8 on its own, so the terms must not be added up before rounding.
  // The reserved name appears here only as a pointer; its text is counted among the strings above.
  EXPECT_EQ(Planned(alloc, 0), RoundUpTo8(sizeof(Descriptor)) +
                                   RoundUpTo8(2 * sizeof(OneofDescriptor)) +
                                   RoundUpTo8(sizeof(Descriptor::ExtensionRange)) +
                                   RoundUpTo8(sizeof(const std::string*)));
}

TEST(FlatAllocatorTest, FilePlans) {
  FlatAllocator empty;
  PlanFileAllocationSize(File("a.proto"), empty);
  EXPECT_EQ(Planned(empty, 0), RoundUpTo8(sizeof(FileDescriptor)));
  EXPECT_EQ(Planned(empty, kFlatKind<std::string>), 2);
  EXPECT_EQ(Planned(empty, kFlatKind<FileDescriptorTables>), 1);
  // Parts that the file does not set must plan nothing, not even an empty object.
  for (int kind : {kFlatKind<FileOptions>, kFlatKind<SourceCodeInfo>, kFlatKind<FeatureSet>}) {
    EXPECT_EQ(Planned(empty, kind), 0);
  }

  // Three public imports: their index array takes 12 bytes rounded to 16.
  FileDescriptorProto with_imports = File("b.proto");
  for (int i = 0; i < 3; ++i) {
    with_imports.add_dependency("d" + std::to_string(i));
    with_imports.add_public_dependency(i);
  }
  with_imports.mutable_options();
  FlatAllocator alloc;
  PlanFileAllocationSize(with_imports, alloc);
  // Subtracting the empty file's plan removes the FileDescriptor itself. What is left is 8 bytes
  // for each of the three imports plus the rounded index array: 24 + 16 = 40.
  EXPECT_EQ(Planned(alloc, 0) - Planned(empty, 0), 3 * 8 + 16);
  EXPECT_EQ(Planned(alloc, kFlatKind<FileOptions>), 1);
}

TEST(FlatAllocatorTest, BlockLayoutAndHandOut) {
  DescriptorPool::Tables tables;
  FlatAllocator alloc;
  alloc.PlanArray<FileDescriptor>(1);
  alloc.PlanArray<int>(3);
  alloc.PlanArray<std::string>(2);
  alloc.PlanArray<FieldOptions>(1);
  EXPECT_FALSE(alloc.has_allocated());
  // Planning has to be complete by this point: the sizes are fixed here and the tables receive a
  // single block for all kinds.
  alloc.FinalizePlanning(&tables);
  ASSERT_TRUE(alloc.has_allocated());
  ASSERT_EQ(tables.flat_allocation_count_for_testing(), 1u);

  FileDescriptor* file = alloc.AllocateArray<FileDescriptor>(1);
  int* numbers = alloc.AllocateArray<int>(3);
  // Arrays of the byte region are handed out in call order, so the integers start right where the
  // rounded FileDescriptor ends.
  EXPECT_EQ(reinterpret_cast<char*>(numbers) - reinterpret_cast<char*>(file),
            RoundUpTo8(sizeof(FileDescriptor)));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(numbers) % 8, 0u);
  const std::string* names = alloc.AllocateStrings("simple", "full.simple");
  EXPECT_EQ(names[0], "simple");
  EXPECT_EQ(names[1], "full.simple");
  // Strings follow the characters; an empty kind has no region.
  EXPECT_EQ(reinterpret_cast<const char*>(names) - reinterpret_cast<char*>(file),
            RoundUpTo8(sizeof(FileDescriptor)) + 16);
  // Asking for zero objects of a kind that was never planned is allowed and gives null.
  EXPECT_EQ(alloc.AllocateArray<MessageOptions>(0), nullptr);
  FieldOptions* options = alloc.AllocateArray<FieldOptions>(1);
  ASSERT_NE(options, nullptr);
  EXPECT_FALSE(options->has_packed());
  // Passes because all that was planned has been handed out: one file, three integers, two strings
  // and one options object.
  alloc.ExpectConsumed();
}

using FlatAllocatorDeathTest = ::testing::Test;

TEST(FlatAllocatorDeathTest, PlanningErrorsEndTheProcess) {
  // Plans one FileDescriptor and one string and fixes the layout, the common start of the cases
  // that fail after planning.
  auto finalized = [](DescriptorPool::Tables* tables, FlatAllocator* alloc) {
    alloc->PlanArray<FileDescriptor>(1);
    alloc->PlanArray<std::string>(1);
    alloc->FinalizePlanning(tables);
  };
  // The first string uses up the plan, so the second request brings the use to 2 against a total
  // of 1. The expected texts are regular expressions, hence the escaped parentheses.
  EXPECT_DEATH(
      {
        DescriptorPool::Tables tables;
        FlatAllocator alloc;
        finalized(&tables, &alloc);
        alloc.AllocateStrings("one");
        alloc.AllocateStrings("two");
      },
      "Check failed: used <= total_.template Get<TypeToUse>\\(\\) \\(2 vs. 1\\)");
  EXPECT_DEATH(
      {
        DescriptorPool::Tables tables;
        FlatAllocator alloc;
        finalized(&tables, &alloc);
        alloc.PlanArray<Descriptor>(1);
      },
      "Check failed: !has_allocated\\(\\)");
  EXPECT_DEATH(
      {
        DescriptorPool::Tables tables;
        FlatAllocator alloc;
        finalized(&tables, &alloc);
        alloc.FinalizePlanning(&tables);
      },
      "Check failed: !has_allocated\\(\\)");
  EXPECT_DEATH(
      {
        FlatAllocator alloc;
        alloc.PlanArray<FileDescriptor>(1);
        alloc.AllocateArray<FileDescriptor>(1);
      },
      "Check failed: has_allocated\\(\\)");
  // With only a string planned the byte region is empty, and FinalizePlanning ends the process on
  // its own has_allocated() check. A plan therefore needs something in the byte region, as the
  // FileDescriptor provides in the other cases.
  EXPECT_DEATH(
      {
        DescriptorPool::Tables tables;
        FlatAllocator alloc;
        alloc.PlanArray<std::string>(1);
        alloc.FinalizePlanning(&tables);
      },
      "Check failed: has_allocated\\(\\)");
  // The FileDescriptor is taken but the planned string is not, which gives 1 planned vs. 0 used.
  EXPECT_DEATH(
      {
        DescriptorPool::Tables tables;
        FlatAllocator alloc;
        finalized(&tables, &alloc);
        alloc.AllocateArray<FileDescriptor>(1);
        alloc.ExpectConsumed();
      },
      "Check failed: total_.template Get<U>\\(\\) == used_.template Get<U>\\(\\) \\(1 vs. 0\\)");
}

}  // namespace
}  // namespace tessera

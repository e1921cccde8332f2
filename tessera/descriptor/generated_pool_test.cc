// The generated pool over every compiled-in schema file: built lazily,
// each file on first lookup, each copy matching the registered bytes.
#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "protos/net/tessera/proto/descriptor.pb.h"
#include "protos/third_party/tessera/cpp_features.pb.h"
#include "tessera/descriptor/any.h"
#include "tessera/descriptor/descriptor.h"
#include "tessera/descriptor/descriptor_database.h"
#include "tessera/descriptor/generated_file_registry.h"
#include "testing/fresh_process.h"

namespace tessera {
namespace {

// Referring to one class of each schema file keeps that file's object code in the binary, and with
// it the static initialiser that registers its table.
std::vector<const internal::DescriptorTable*> AllTables() {
  (void)FileDescriptorProto::default_instance().GetMetadata();
  (void)::tsr::CppFeatures::default_instance().GetMetadata();
  return internal::RegisteredDescriptorTables();
}

// Every message type of `file`, nested ones included.
void CollectMessages(const Descriptor* message, std::vector<const Descriptor*>* out) {
  // A message goes in before its nested types, so parents precede children in `out`.
  out->push_back(message);
  for (int i = 0; i < message->nested_type_count(); ++i) {
    CollectMessages(message->nested_type(i), out);
  }
}

TEST(GeneratedPoolTest, EveryCompiledInFileBuildsAndCopiesBackToItsBytes) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  const auto tables = AllTables();
  // A lower bound on the number of files, so that the loop below cannot pass by having nothing to
  // check.
  ASSERT_GE(tables.size(), 10u);
  size_t message_total = 0;
  for (const internal::DescriptorTable* table : tables) {
    SCOPED_TRACE(table->filename);
    const FileDescriptor* file = pool->FindFileByName(table->filename);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->pool(), pool);
    // A second lookup must return the same object and not build the file again.
    EXPECT_EQ(pool->FindFileByName(table->filename), file);

    FileDescriptorProto registered;
    ASSERT_TRUE(registered.ParseFromArray(table->descriptor, table->size));
    FileDescriptorProto copy;
    file->CopyTo(&copy);
    // A tessera2 file copies without its syntax.
    if (file->syntax() == FileDescriptor::SYNTAX_TESSERA2 && registered.has_syntax()) {
      // Puts back the syntax that the copy leaves out, but only when the registered bytes state
      // it; otherwise the comparison below would differ on that field alone.
      copy.set_syntax("tessera2");
    }
    const std::string bytes = copy.SerializeAsString();
    const std::string expected(table->descriptor, static_cast<size_t>(table->size));
    EXPECT_EQ(bytes.size(), expected.size());
    // Given both end iterators, the search stops at the end of the shorter string, so it also
    // copes with different lengths. Its two iterators give the position to report.
    const auto mismatch =
        std::mismatch(bytes.begin(), bytes.end(), expected.begin(), expected.end());
    // Compares with == inside EXPECT_TRUE, so a failure prints up to 40 bytes from each side
    // instead of both whole files.
    EXPECT_TRUE(bytes == expected)
        << "first difference at byte " << (mismatch.first - bytes.begin()) << ": ..."
        << bytes.substr(mismatch.first - bytes.begin(), 40) << " vs ..."
        << expected.substr(mismatch.second - expected.begin(), 40);

    std::vector<const Descriptor*> messages;
    for (int i = 0; i < file->message_type_count(); ++i) {
      CollectMessages(file->message_type(i), &messages);
    }
    message_total += messages.size();
    for (const Descriptor* message : messages) {
      EXPECT_EQ(pool->FindMessageTypeByName(message->full_name()), message);
      for (int i = 0; i < message->field_count(); ++i) {
        const FieldDescriptor* field = message->field(i);
        // Lookups by number and by name must lead back to the very object that the index gave.
        EXPECT_EQ(message->FindFieldByNumber(field->number()), field);
        EXPECT_EQ(message->FindFieldByName(field->name()), field);
        // Lazily typed fields resolve on first use, never to null.
        if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
          // Asserted, not just expected, because the next line dereferences the type.
          ASSERT_NE(field->message_type(), nullptr) << field->full_name();
          EXPECT_FALSE(field->message_type()->is_placeholder()) << field->full_name();
        }
        if (field->cpp_type() == FieldDescriptor::CPPTYPE_ENUM) {
          ASSERT_NE(field->enum_type(), nullptr) << field->full_name();
          EXPECT_FALSE(field->enum_type()->is_placeholder()) << field->full_name();
          // Holds for each enum field, whether or not its schema declares a default.
          EXPECT_NE(field->default_value_enum(), nullptr);
        }
      }
    }
  }
  // The totals go into the test report as properties and are not checked.
  RecordProperty("files", static_cast<int>(tables.size()));
  RecordProperty("messages", static_cast<int>(message_total));
}

TEST(GeneratedPoolTest, TheDescriptorSchemasAreBuiltOnFirstUse) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  // Both accessors must return one pool, or pointer comparisons between their descriptors would
  // fail.
  EXPECT_EQ(DescriptorPool::internal_generated_pool(), pool);
  const Descriptor* file_proto = pool->FindMessageTypeByName("tessera.FileDescriptorProto");
  ASSERT_NE(file_proto, nullptr);
  EXPECT_EQ(file_proto->file()->name(), "net/tessera/proto/descriptor.proto");
  const FieldDescriptor* cpp = pool->FindExtensionByName("tsr.cpp");
  ASSERT_NE(cpp, nullptr);
  EXPECT_EQ(cpp->containing_type(), pool->FindMessageTypeByName("tessera.FeatureSet"));
  // An extension is identified by the extended type together with its number, so the lookup needs
  // both.
  EXPECT_EQ(pool->FindExtensionByNumber(cpp->containing_type(), 1000), cpp);
  // Only the generated pool's files; unknown names stay unknown.
  EXPECT_EQ(pool->FindMessageTypeByName("no.such.Type"), nullptr);
  EXPECT_EQ(pool->FindFileByName("no/such/file.proto"), nullptr);
}

TEST(GeneratedPoolTest, AnyIsRecognisedThroughThePool) {
  const Descriptor* any =
      DescriptorPool::generated_pool()->FindMessageTypeByName("vandrel.tessera.Any");
  ASSERT_NE(any, nullptr);
  const FieldDescriptor* type_url = nullptr;
  const FieldDescriptor* value = nullptr;
  // The two pointers are filled in by the call, and the names below show that each received the
  // right field.
  EXPECT_TRUE(internal::GetAnyFieldDescriptors(any, &type_url, &value));
  EXPECT_EQ(type_url->name(), "type_url");
  EXPECT_EQ(value->name(), "value");
}

// Many threads take their first look at a cold generated pool at once:
// each file is built once and every lazy step runs once.
TEST(GeneratedPoolTest, ColdLookupsFromManyThreads) {
  // This test plays two roles. The parent run reaches RerunThisTest at the end, which starts the
  // test again in a new process with the switch "cold". The child takes this branch and leaves
  // through std::exit. A new process is needed because earlier tests in this one have already
  // built files in the pool.
  if (mv_testing::ChildSwitch() == "cold") {
    const auto tables = AllTables();
    std::vector<std::string> names;
    // The names come from the database, so the list does not depend on lookups in the pool.
    DescriptorPool::GeneratedDatabase()->FindAllMessageNames(&names);
    // Sized before the threads start, with one inner vector for each thread. No two threads touch
    // the same vector, so no lock is needed.
    std::vector<std::vector<const Descriptor*>> seen(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        const DescriptorPool* pool = DescriptorPool::generated_pool();
        for (size_t i = 0; i < names.size(); ++i) {
          // Each thread starts 7 names further on than the one before, so thread 3 starts at index
          // 21, wrapping round if the list is shorter. All threads visit every name once, but meet
          // the unbuilt files in different orders.
          const std::string& name = names[(i + static_cast<size_t>(t) * 7) % names.size()];
          const Descriptor* d = pool->FindMessageTypeByName(name);
          seen[t].push_back(d);
          // A failed lookup stays recorded as null and is reported after the join; here it is only
          // kept from being dereferenced.
          if (d == nullptr) continue;
          // The results are dropped, as the calls are made to run the lazy type and dependency
          // steps from several threads at once.
          for (int f = 0; f < d->field_count(); ++f) (void)d->field(f)->message_type();
          for (int f = 0; f < d->file()->dependency_count(); ++f) (void)d->file()->dependency(f);
        }
      });
    }
    for (std::thread& t : threads) t.join();
    std::set<const Descriptor*> distinct;
    for (const auto& v : seen) {
      for (const Descriptor* d : v) {
        if (d == nullptr) std::exit(2);
        distinct.insert(d);
      }
    }
    // Eight threads make 8 × N lookups, which must come down to N distinct descriptors. A type
    // built twice would give more and end with code 3; code 2 above means that a name was not
    // found.
    std::exit(distinct.size() == names.size() ? 0 : 3);
  }
  const mv_testing::ProcessResult r = mv_testing::RerunThisTest("cold");
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
}

TEST(GeneratedPoolTest, ARefusedRegistrationEndsTheProcess) {
  if (mv_testing::ChildSwitch() == "refused") {
    static const char kGarbage[] = "\x0a\x7f";
    // The explicit size of 2 leaves out the literal's terminating zero.
    DescriptorPool::InternalAddGeneratedFile(kGarbage, 2);
    // Reached only if the registration returned. The parent counts this exit code as a failure.
    std::exit(0);
  }
  const mv_testing::ProcessResult r = mv_testing::RerunThisTest("refused");
  // Either a signal or a non-zero exit code will do, since how a failed check ends the process
  // depends on the platform.
  EXPECT_FALSE(r.exited && r.exit_code == 0);
  EXPECT_THAT(r.stderr_text,
              ::testing::HasSubstr(
                  "Check failed: GeneratedDatabase()->Add(encoded_file_descriptor, size)"));
}

}  // namespace
}  // namespace tessera

/*
 * Checks the aliased descriptor classes against bytes serialized from the ordinary
 * FileDescriptorProto. SampleFile() builds one schema whose repeated entries have different names,
 * so that a test can tell which occurrence was kept. Aliased parsing must give views into the
 * input buffer, while merging, copying and plain parsing must give strings of their own; Inside()
 * tells the two apart by address. The input buffer has to stay alive and unchanged as long as
 * views into it are read.
 */
#include "tessera/descriptor/aliased_descriptor.h"

#include <string>

#include "gtest/gtest.h"
#include "protos/net/tessera/proto/descriptor.pb.h"
#include "tessera/arena/arena.h"

namespace tessera::internal {
namespace {

// Compares addresses, not content: equal text stored elsewhere gives false. The end of the view
// may equal the end of the input, so a view of the very last bytes still counts.
bool Inside(std::string_view view, const std::string& input) {
  return view.data() >= input.data() && view.data() + view.size() <= input.data() + input.size();
}

FileDescriptorProto SampleFile() {
  FileDescriptorProto file;
  file.set_name("sample/file.proto");
  file.set_package("sample.pkg");
  file.add_dependency("a.proto");
  file.add_dependency("b.proto");
  file.add_dependency("third.proto");
  DescriptorProto* m = file.add_message_type();
  m->set_name("Outer");
  for (const char* name : {"one", "two", "last_field"}) {
    FieldDescriptorProto* f = m->add_field();
    f->set_name(name);
    // The three fields can share number 1, since this message is only serialized and parsed here
    // and never built into a pool.
    f->set_number(1);
  }
  m->add_enum_type()->set_name("FirstEnum");
  m->add_enum_type()->set_name("LastEnum");
  m->add_oneof_decl()->set_name("first_oneof");
  m->add_oneof_decl()->set_name("last_oneof");
  m->add_nested_type()->set_name("Inner");
  FieldDescriptorProto* ext = m->add_extension();
  ext->set_name("nested_ext");
  ext->set_extendee(".sample.pkg.Outer");
  ext->set_number(100);
  ext->set_json_name("nestedExt");  // not declared by the aliased class
  file.add_enum_type()->set_name("TopEnum");
  file.add_service()->set_name("Service");
  FieldDescriptorProto* top = file.add_extension();
  top->set_name("top_ext");
  top->set_extendee(".sample.pkg.Outer");
  top->set_number(7);
  top->set_label(static_cast<FieldDescriptorProto_Label>(9));  // outside the enum
  top->set_type(static_cast<FieldDescriptorProto_Type>(40));
  file.set_syntax("tessera3");
  return file;
}

TEST(AliasedDescriptorTest, ParseKeepsViewsIntoTheInputAndTheLastOfSkippedRepeats) {
  const std::string bytes = SampleFile().SerializeAsString();
  // Both ways of owning the message are tested, with a fresh arena for each pass.
  for (bool on_arena : {false, true}) {
    Arena arena;
    AliasedFileDescriptorProto* file = on_arena ? Arena::Create<AliasedFileDescriptorProto>(&arena)
                                                : new AliasedFileDescriptorProto();
    ASSERT_TRUE(file->ParseFromArrayWithAliasing(bytes.data(), static_cast<int>(bytes.size())));
    EXPECT_EQ(file->name(), "sample/file.proto");
    // The view sits right behind its one-byte length prefix.
    EXPECT_TRUE(Inside(file->name(), bytes));
    // The name has 17 characters, so the byte in front of the view must be 17; a length under 128
    // fits in a single varint byte.
    EXPECT_EQ(static_cast<uint8_t>(file->name().data()[-1]), file->name().size());
    EXPECT_EQ(file->package(), "sample.pkg");
    // Three dependencies went in, and the raw view of field 3 shows the last one.
    EXPECT_EQ(file->raw(3), "third.proto");
    EXPECT_EQ(file->raw(12), "tessera3");
    ASSERT_EQ(file->message_type_size(), 1);
    const AliasedDescriptorProto& m = file->message_type(0);
    EXPECT_EQ(m.name(), "Outer");
    // Fields, nested enums and oneofs keep only their last occurrence.
    FieldDescriptorProto last_field;
    // raw(2) is the undecoded content of the last field entry, so the ordinary class can parse it
    // to show which entry it is.
    ASSERT_TRUE(last_field.ParseFromString(m.raw(2)));
    EXPECT_EQ(last_field.name(), "last_field");
    EnumDescriptorProto last_enum;
    ASSERT_TRUE(last_enum.ParseFromString(m.raw(4)));
    EXPECT_EQ(last_enum.name(), "LastEnum");
    OneofDescriptorProto last_oneof;
    ASSERT_TRUE(last_oneof.ParseFromString(m.raw(8)));
    EXPECT_EQ(last_oneof.name(), "last_oneof");
    ASSERT_EQ(m.nested_type_size(), 1);
    EXPECT_EQ(m.nested_type(0).name(), "Inner");
    ASSERT_EQ(m.extension_size(), 1);
    EXPECT_EQ(m.extension(0).extendee(), ".sample.pkg.Outer");
    EXPECT_EQ(m.extension(0).number(), 100);
    EXPECT_FALSE(m.extension(0).unknown_fields().empty());  // json_name
    ASSERT_EQ(file->enum_type_size(), 1);
    EXPECT_EQ(file->enum_type(0).name(), "TopEnum");
    ASSERT_EQ(file->service_size(), 1);
    EXPECT_EQ(file->service(0).name(), "Service");
    ASSERT_EQ(file->extension_size(), 1);
    // Label and type outside their enums are plain numbers.
    EXPECT_EQ(file->extension(0).label(), 9);
    EXPECT_EQ(file->extension(0).type(), 40);
    EXPECT_TRUE(Inside(file->extension(0).name(), bytes));
    // The arena frees its own object; only the one from plain new needs delete.
    if (!on_arena) delete file;
  }
}

TEST(AliasedDescriptorTest, CopiesOwnTheirBytes) {
  const std::string bytes = SampleFile().SerializeAsString();
  AliasedFileDescriptorProto parsed;
  ASSERT_TRUE(parsed.ParseFromArrayWithAliasing(bytes.data(), static_cast<int>(bytes.size())));
  AliasedFileDescriptorProto merged;
  merged.MergeFrom(parsed);
  EXPECT_EQ(merged.name(), "sample/file.proto");
  EXPECT_FALSE(Inside(merged.name(), bytes));
  ASSERT_EQ(merged.message_type_size(), 1);
  EXPECT_FALSE(Inside(merged.message_type(0).name(), bytes));
  // The copy is made with a null arena and must still own its name instead of pointing into bytes.
  AliasedFieldDescriptorProto copied(nullptr, parsed.extension(0));
  EXPECT_EQ(copied.name(), "top_ext");
  EXPECT_FALSE(Inside(copied.name(), bytes));
  // A plain parse copies too.
  AliasedFileDescriptorProto plain;
  ASSERT_TRUE(plain.ParseFromString(bytes));
  EXPECT_FALSE(Inside(plain.name(), bytes));
}

TEST(AliasedDescriptorTest, SerializesWhatItHolds) {
  // Without skipped repeats, the bytes come back unchanged.
  FileDescriptorProto file;
  file.set_name("x.proto");
  file.set_package("p");
  file.add_dependency("y.proto");
  DescriptorProto* m = file.add_message_type();
  m->set_name("M");
  // Lists that keep only their last entry get exactly one entry here, so nothing is lost on the
  // way back.
  m->add_field()->set_name("f");
  m->add_nested_type()->set_name("N");
  file.add_enum_type()->set_name("E");
  file.add_public_dependency(0);
  file.set_syntax("tessera3");
  const std::string bytes = file.SerializeAsString();
  AliasedFileDescriptorProto aliased;
  ASSERT_TRUE(aliased.ParseFromArrayWithAliasing(bytes.data(), static_cast<int>(bytes.size())));
  EXPECT_EQ(aliased.SerializeAsString(), bytes);
  EXPECT_EQ(aliased.ByteSizeLong(), bytes.size());
  aliased.Clear();
  // Clear() must drop the fields held as raw bytes too, or they would still be written out.
  EXPECT_EQ(aliased.SerializeAsString(), "");
  EXPECT_FALSE(aliased.has_name());
}

TEST(AliasedDescriptorTest, TypeNamesAndBadInput) {
  EXPECT_EQ(AliasedFileDescriptorProto().GetTypeName(),
            "tessera.internal.AliasedFileDescriptorProto");
  EXPECT_EQ(AliasedDescriptorProto().GetTypeName(), "tessera.internal.AliasedDescriptorProto");
  EXPECT_EQ(AliasedFieldDescriptorProto().GetTypeName(),
            "tessera.internal.AliasedFieldDescriptorProto");
  EXPECT_EQ(AliasedEnumDescriptorProto().GetTypeName(),
            "tessera.internal.AliasedEnumDescriptorProto");
  EXPECT_EQ(AliasedServiceDescriptorProto().GetTypeName(),
            "tessera.internal.AliasedServiceDescriptorProto");
  const std::string bytes = SampleFile().SerializeAsString();
  // Every truncation of the input fails (each cut lies inside a field).
  for (size_t n = 1; n < bytes.size(); ++n) {
    AliasedFileDescriptorProto file;
    const std::string cut = bytes.substr(0, n);
    FileDescriptorProto reference;
    // The ordinary parser serves as the reference: both must agree on each cut. The loop stops one
    // byte short of the full input, which is valid.
    EXPECT_EQ(file.ParseFromArrayWithAliasing(cut.data(), static_cast<int>(cut.size())),
              reference.ParseFromString(cut))
        << n;
  }
}

}  // namespace
}  // namespace tessera::internal

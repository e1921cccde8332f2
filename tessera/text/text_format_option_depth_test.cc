// How deep aggregate option values may nest: the option interpreter reads
// them with a nesting limit of 100; a parser of its own may be allowed more.
#include <memory>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tessera/descriptor/descriptor.h"
#include "tessera/descriptor/descriptor_test_util.h"
#include "tessera/reflection/dynamic_message.h"
#include "tessera/reflection/message.h"
#include "tessera/text/text_format.h"

namespace tessera {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace testing_util;  // NOLINT

using FDP = FieldDescriptorProto;

// `depth` nested "child { ... }" blocks around "v: 1".
std::string Nested(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "child { ";
  text += "v: 1 ";
  for (int i = 0; i < depth; ++i) text += "} ";
  return text;
}

// Both builds in a test go into the one pool_, so each call needs its own package name: it sets
// the file name and Node's full name, which would otherwise collide.
class OptionDepthTest : public ::testing::Test {
 protected:
  OptionDepthTest() {
    // Files made by BuildWithOption depend on descriptor.proto and extend tessera.FileOptions, so
    // pool_ needs its own copy of that schema before they are built.
    FileDescriptorProto schema;
    DescriptorPool::generated_pool()
        ->FindFileByName("net/tessera/proto/descriptor.proto")
        ->CopyTo(&schema);
    EXPECT_NE(pool_.BuildFileCollectingErrors(schema, &errors_), nullptr);
  }

  // A file of package `package` with the recursive message Node and the
  // file option (node) of that type set to `aggregate`.
  const FileDescriptor* BuildWithOption(const std::string& package, const std::string& aggregate) {
    FileDescriptorProto file = File(package + ".proto", package);
    file.add_dependency("net/tessera/proto/descriptor.proto");
    DescriptorProto* node = AddMessage(&file, "Node");
    AddField(node, "child", 1, FDP::TYPE_MESSAGE, FDP::LABEL_OPTIONAL, "." + package + ".Node");
    AddField(node, "v", 2);
    AddExtension(&file, "node", 1000, ".tessera.FileOptions", FDP::TYPE_MESSAGE)
        ->set_type_name("." + package + ".Node");
    // The option is left uninterpreted, so building the file has to parse the aggregate text, and
    // that is the step whose depth limit is tested.
    UninterpretedOption* option = file.mutable_options()->add_uninterpreted_option();
    UninterpretedOption_NamePart* name = option->add_name();
    name->set_name_part("node");
    name->set_is_extension(true);
    option->set_aggregate_value(aggregate);
    return pool_.BuildFileCollectingErrors(file, &errors_);
  }

  DescriptorPool pool_;
  CollectingErrorCollector errors_;
};

TEST_F(OptionDepthTest, AggregateValuesNestAHundredLevelsAndNoMore) {
  EXPECT_NE(BuildWithOption("shallow", Nested(100)), nullptr);
  // An empty list here ties the single error counted below to the "deep" build.
  EXPECT_THAT(errors_.errors(), ElementsAre());

  // A block takes one level on entry. The 100th brings the count from 100 to 0 and is accepted;
  // the 101st would make it -1.
  EXPECT_EQ(BuildWithOption("deep", Nested(101)), nullptr);
  ASSERT_EQ(errors_.errors().size(), 1u);
  EXPECT_THAT(errors_.errors()[0],
              HasSubstr("Error while parsing option value for \"node\": Message is too deep, the "
                        "parser exceeded the configured recursion limit of 100."));
}

TEST_F(OptionDepthTest, AParserAllowedMoreReadsDeeperText) {
  ASSERT_NE(BuildWithOption("plain", "v: 1"), nullptr);
  DynamicMessageFactory factory(&pool_);
  const Descriptor* type = pool_.FindMessageTypeByName("plain.Node");
  ASSERT_NE(type, nullptr);
  // Declared after the factory so that it is destroyed first; its prototype comes from that
  // factory.
  std::unique_ptr<Message> message(factory.GetPrototype(type)->New());
  TextFormat::Parser parser;
  EXPECT_FALSE(parser.ParseFromString(Nested(1000), message.get()));
  parser.SetRecursionLimit(1000);
  // The failed attempt may have left nested children in the message, but ParseFromString clears it
  // before reading.
  EXPECT_TRUE(parser.ParseFromString(Nested(1000), message.get()));
}

}  // namespace
}  // namespace tessera

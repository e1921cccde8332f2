// The generated descriptor classes parse alike through their fast entries
// and through the field lookup alone: every table is cloned with no fast
// entries (sub-message tables pointing at the clones), and the serialized
// description of descriptor.proto parses into the same message both ways.

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "keel/cord/cord.h"
#include "protos/net/tessera/proto/descriptor.pb.h"
#include "tessera/descriptor/generated_file_registry.h"
#include "tessera/wire/generated_message_tctable_impl.h"
#include "tessera/wire/parse_context.h"

namespace tessera {
namespace {

using internal::TcParser;
using internal::TcParseTableBase;
namespace fl = internal::field_layout;

// Copies the generated parse tables of the descriptor messages and rewires the copies so that
// parsing goes through MiniParse. Tables() builds the set once: Add copies a table and cuts its
// fast part down to one entry, then Link redirects the sub-message pointers, which must wait for
// the last Add because a table can refer to one copied later. ParseWithTable runs the parser on a
// chosen copy, and the tests compare the outcome with the input bytes. The generated originals
// stay untouched, so ParseFromString keeps its normal path.
class MiniTables {
 public:
  template <typename T>
  void Add() {
    const TcParseTableBase* original = &T::_table_.header;
    // The uint64_t array gives the copy eight-byte alignment, and the division plus one rounds the
    // size up: 20 bytes take 3 words, 24 bytes take 4. Growing the vector moves the unique_ptrs
    // but not the blocks they own, so the pointers kept in clones_ stay valid.
    auto& copy = storage_.emplace_back(new uint64_t[sizeof(typename T::TableType_) / 8 + 1]);
    std::memcpy(copy.get(), original, sizeof(typename T::TableType_));
    auto* table = reinterpret_cast<TcParseTableBase*>(copy.get());
    auto* fast = const_cast<TcParseTableBase::FastFieldEntry*>(table->fast_entry(0));
    *fast = {&TcParser::MiniParse, internal::TcFieldData()};
    // With a zero mask every tag selects entry 0, which now holds MiniParse. Other fast entries
    // copied along are still in memory but are not selected.
    table->fast_idx_mask = 0;
    clones_[original] = table;
  }

  // Points the sub-message tables of every clone at their clones.
  void Link() {
    for (auto& [original, table] : clones_) {
      const auto* entries = table->field_entries_begin();
      for (int i = 0; i < table->num_field_entries; ++i) {
        const uint16_t card = entries[i].type_card;
        // The aux slot holds a parse table just for this pairing of field kind and card bits, so
        // parse_table must not be read for other fields.
        if ((card & fl::kFkMask) != fl::kFkMessage || (card & fl::kTvMask) != fl::kTvTable)
          continue;
        auto* aux = const_cast<TcParseTableBase::FieldAux*>(table->field_aux(entries[i].aux_idx));
        auto it = clones_.find(aux->parse_table);
        // The copied slot still names the original table, which is the map's key. A sub-message
        // type that was not added keeps its original table, fast entries included, and no error is
        // raised.
        if (it != clones_.end()) aux->parse_table = it->second;
      }
    }
  }

  template <typename T>
  const TcParseTableBase* Of() const {
    // at() throws if T was not in the list given to Build.
    return clones_.at(&T::_table_.header);
  }

 private:
  std::vector<std::unique_ptr<uint64_t[]>> storage_;
  std::map<const TcParseTableBase*, TcParseTableBase*> clones_;
};

template <typename... T>
MiniTables* Build() {
  auto* tables = new MiniTables();
  (tables->Add<T>(), ...);
  tables->Link();
  return tables;
}

const MiniTables& Tables() {
  // Built on the first call and never deleted, so the returned reference stays valid until the
  // process ends.
  static const MiniTables* const tables =
      Build<FileDescriptorSet, FileDescriptorProto, DescriptorProto_ExtensionRange,
            DescriptorProto_ReservedRange, DescriptorProto, ExtensionRangeOptions_Metadata,
            ExtensionRangeOptions_Declaration, ExtensionRangeOptions, FieldDescriptorProto,
            OneofDescriptorProto, EnumDescriptorProto_EnumReservedRange, EnumDescriptorProto,
            EnumValueDescriptorProto, ServiceDescriptorProto, MethodDescriptorProto,
            StreamDescriptorProto, FileOptions, MessageOptions, FieldOptions_UpgradedOption,
            FieldOptions_EditionDefault, FieldOptions, OneofOptions, EnumOptions, EnumValueOptions,
            ServiceOptions, MethodOptions, StreamOptions, UninterpretedOption_NamePart,
            UninterpretedOption, FeatureSet, FeatureSetDefaults_FeatureSetEditionDefault,
            FeatureSetDefaults, SourceCodeInfo_Location, SourceCodeInfo,
            GeneratedCodeInfo_Annotation, GeneratedCodeInfo>();
  return *tables;
}

bool ParseWithTable(MessageLite* msg, const std::string& bytes, const TcParseTableBase* table) {
  const char* ptr;
  // ptr has no value until this constructor sets it through its address, so ctx has to be built
  // before ParseLoop reads ptr.
  internal::ParseContext ctx(100, false, &ptr, std::string_view(bytes));
  ptr = TcParser::ParseLoop(msg, ptr, &ctx, table);
  // Null means malformed input; a non-null pointer must also have reached the end of the bytes.
  // Required fields are not checked here.
  return ptr != nullptr && ctx.EndedAtLimit();
}

std::string Description() {
  const auto& table = descriptor_table_net_tessera_proto_descriptor_proto;
  // The size is passed because serialized bytes may contain zeros, at which a plain C string would
  // end.
  return std::string(table.descriptor, static_cast<size_t>(table.size));
}

TEST(GeneratedParsePathsTest, DescriptionParsesAlikeOnTheMiniPath) {
  const std::string bytes = Description();
  FileDescriptorProto fast;
  ASSERT_TRUE(fast.ParseFromString(bytes));
  FileDescriptorProto mini;
  ASSERT_TRUE(ParseWithTable(&mini, bytes, Tables().Of<FileDescriptorProto>()));
  EXPECT_EQ(mini.SerializeAsString(), bytes);
  EXPECT_EQ(mini.message_type_size(), fast.message_type_size());
  EXPECT_EQ(mini.enum_type_size(), fast.enum_type_size());
}

TEST(GeneratedParsePathsTest, EveryOptionFieldOnTheMiniPath) {
  // Fields up to 50 and 999, messages, enums, bools and strings.
  FileOptions options;
  options.set_java_package("p");
  options.set_cc_api_version(7);
  options.set_optimize_for(FileOptions::CODE_SIZE);
  options.set_java_multiple_files(true);
  options.set_cc_enable_arenas(false);
  options.set_ruby_package("r");
  options.set_go_api_flag("g");
  options.set_cc_enable_method_handles(true);
  options.mutable_features()->set_field_presence(FeatureSet::IMPLICIT);
  options.add_uninterpreted_option()->set_identifier_value("x");
  options.mutable_uninterpreted_option(0)->add_name()->set_name_part("n");
  options.mutable_uninterpreted_option(0)->mutable_name(0)->set_is_extension(true);
  options.mutable_uninterpreted_option(0)->set_negative_int_value(-5);
  options.mutable_uninterpreted_option(0)->set_double_value(1.5);
  const std::string bytes = options.SerializeAsString();
  FileOptions mini;
  ASSERT_TRUE(ParseWithTable(&mini, bytes, Tables().Of<FileOptions>()));
  EXPECT_EQ(mini.SerializeAsString(), bytes);
  EXPECT_EQ(mini.uninterpreted_option(0).negative_int_value(), -5);
  EXPECT_EQ(mini.uninterpreted_option(0).name(0).name_part(), "n");
}

TEST(GeneratedParsePathsTest, MissingRequiredFieldFailsTheParseWithoutEndingTheProcess) {
  // FileOptions { uninterpreted_option { name { name_part: "x" } } }: the
  // name part lacks its required is_extension.
  const std::string bytes("\xba\x3e\x05\x12\x03\x0a\x01x", 8);
  FileOptions options;
  // The bytes are well formed, so the message is filled before the required-field check makes the
  // call return false. That is why the name part can still be read afterwards.
  EXPECT_FALSE(options.ParseFromString(bytes));
  EXPECT_EQ(options.uninterpreted_option(0).name(0).name_part(), "x");
  FileOptions partial;
  EXPECT_TRUE(partial.ParsePartialFromCord(keel::Cord(bytes)));
}

}  // namespace
}  // namespace tessera

// Enum names by descriptor: exact-name parsing, first-declared names of
// aliases, the dense table with its gaps and its race, and agreement with the
// generated name tables the recorder's setters use.

#include "tessera/reflection/generated_enum_util.h"

#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "protos/logs/proto/wireless/vistrel/drelm/morvane/morvane_records.pb.h"
#include "protos/storage/ostrand/public/proto/type_annotation.pb.h"
#include "tessera/descriptor/descriptor.h"

namespace tessera::internal {
namespace {

namespace morvane = ::wireless_vistrel_drelm_morvane;

TEST(EnumNamesTest, ParseNamedEnumIsExactAndLeavesTheValueOnFailure) {
  const EnumDescriptor* type = morvane::DiskInterfaceType_descriptor();
  // 42 is a marker. It is set again after the successful parse, so that the check at the end
  // proves that none of the three failed lookups wrote to it.
  int value = 42;
  EXPECT_TRUE(ParseNamedEnum(type, "RAID", &value));
  EXPECT_EQ(value, 10);
  value = 42;
  EXPECT_FALSE(ParseNamedEnum(type, "raid", &value));
  EXPECT_FALSE(ParseNamedEnum(type, "", &value));
  EXPECT_FALSE(ParseNamedEnum(type, "RAID ", &value));
  EXPECT_EQ(value, 42);
}

TEST(EnumNamesTest, NameOfEnumGivesTheFirstDeclaredAlias) {
  const EnumDescriptor* type = ::ostrand::DeprecatedEncoding_Encoding_descriptor();
  // Number 1 has several names in this enum; the one declared first is expected. Nothing is
  // declared under 7, which gives the empty string.
  EXPECT_EQ(NameOfEnum(type, 1), "DATE_PACKED32");
  EXPECT_EQ(NameOfEnum(type, -1), "__FieldFormat_Encoding__switch_must_have_a_default__");
  EXPECT_EQ(NameOfEnum(type, 7), "");
}

// The range -1 to 18 makes a table of 20 slots with index value + 1, so INTERVAL (14) sits in slot
// 15. The names pointer starts null, and the first lookup in the test builds the table.
DenseEnumCacheInfo format_cache = {{nullptr}, -1, 18, &::ostrand::FieldFormat_Format_descriptor};

TEST(EnumNamesTest, DenseTableHasEmptyNamesForGapsAndOutsideTheRange) {
  EXPECT_EQ(NameOfDenseEnum(14, &format_cache), "INTERVAL");
  EXPECT_EQ(NameOfDenseEnum(13, &format_cache), "");  // a gap
  EXPECT_EQ(NameOfDenseEnum(-1, &format_cache), "__FieldFormat_Type__switch_must_have_a_default__");
  // 19 and -2 lie one step outside each end. The inline form passes them to the slow function,
  // which returns before it touches the table.
  EXPECT_EQ(NameOfDenseEnum(19, &format_cache), "");
  EXPECT_EQ(NameOfDenseEnum(-2, &format_cache), "");
  EXPECT_NE(format_cache.names.load(), nullptr);
}

TEST(EnumNamesTest, RacingFirstReadersShareOnePublishedTable) {
  // A record local to the test starts without a table, so all eight threads may find it null and
  // try to build one.
  DenseEnumCacheInfo cache = {{nullptr}, 0, 11, &morvane::DiskInterfaceType_descriptor};
  // Sized before the threads start. Each thread writes only its own element and the results are
  // read after the joins, so no lock is needed.
  std::vector<const std::string*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing i while the threads run.
    threads.emplace_back([&, i] { seen[i] = &NameOfDenseEnum(4, &cache); });
  }
  for (auto& t : threads) t.join();
  // Compares addresses and not text: every thread must get a reference to the same string object.
  for (const std::string* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(*seen[0], "USB");
  // This record ends with the test, so its table is freed here. Only the array is deleted, as the
  // strings belong to the descriptors.
  delete[] cache.names.load();
}

// The recorder's setters of the disk bus, hypervisor and graphics API take
// names; the generated lookups they call agree with the descriptor ones on
// every declared value, on other cases and on numbers nothing declares.
template <typename E>
void ExpectGeneratedTablesAgree(const EnumDescriptor* type, bool (*parse)(std::string_view, E*),
                                std::string_view (*name)(E)) {
  for (int i = 0; i < type->value_count(); ++i) {
    const EnumValueDescriptor* v = type->value(i);
    // The two results start out different, -100 and 0, so two parsers that both reported success
    // without writing a value would fail the comparison.
    int by_descriptor = -100;
    E generated{};
    ASSERT_TRUE(ParseNamedEnum(type, v->name(), &by_descriptor));
    ASSERT_TRUE(parse(v->name(), &generated));
    EXPECT_EQ(static_cast<int>(generated), by_descriptor) << v->name();
    std::string lower = v->name();
    // std::tolower is undefined for negative values other than EOF, hence the step through
    // unsigned char.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A name without capital letters equals its lower-case form and would parse correctly, so the
    // mismatch check applies only when the two differ, as with RAID and raid.
    if (lower != v->name()) {
      EXPECT_FALSE(ParseNamedEnum(type, lower, &by_descriptor));
      EXPECT_FALSE(parse(lower, &generated));
    }
  }
  // The range reaches below zero and past small declared values, so it also meets numbers that
  // have no name, for which both lookups must return the empty string.
  for (int number = -3; number < 40; ++number) {
    EXPECT_EQ(std::string(name(static_cast<E>(number))), NameOfEnum(type, number)) << number;
  }
}

TEST(EnumNamesTest, GeneratedTablesOfTheRecorderSettersAgreeWithTheDescriptors) {
  ExpectGeneratedTablesAgree<morvane::DiskInterfaceType>(morvane::DiskInterfaceType_descriptor(),
                                                         &morvane::DiskInterfaceType_Parse,
                                                         &morvane::DiskInterfaceType_Name);
  ExpectGeneratedTablesAgree<morvane::HypervisorInvariants_HypervisorType>(
      morvane::HypervisorInvariants_HypervisorType_descriptor(),
      &morvane::HypervisorInvariants_HypervisorType_Parse,
      &morvane::HypervisorInvariants_HypervisorType_Name);
  ExpectGeneratedTablesAgree<morvane::GraphicsApiType>(morvane::GraphicsApiType_descriptor(),
                                                       &morvane::GraphicsApiType_Parse,
                                                       &morvane::GraphicsApiType_Name);
}

}  // namespace
}  // namespace tessera::internal

/*
 * Checks the registration order and the refusal of a second table for one file name, using
 * hand-made tables that carry only a name and dependencies. The tables go through the same calls
 * as generated ones, and the result is read back from the process-wide list.
 */
#include "tessera/descriptor/generated_file_registry.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tessera::internal {
namespace {

DescriptorTable MakeTable(const char* name, const DescriptorTable* const* deps, int32_t num_deps) {
  // The values follow the field order of DescriptorTable. The first one, is_initialized, must be
  // false, or the registry would skip the table.
  return DescriptorTable{false, false,   0,       "",      name,    nullptr, deps,    num_deps,
                         0,     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
}

std::vector<std::string> Names() {
  std::vector<std::string> out;
  for (const DescriptorTable* t : RegisteredDescriptorTables()) out.push_back(t->filename);
  return out;
}

// The registry is process-wide: every case uses file names of its own.
TEST(GeneratedFileRegistryTest, DependenciesComeFirstAndOnce) {
  const DescriptorTable base = MakeTable("reg/base.proto", nullptr, 0);
  const DescriptorTable* const left_deps[] = {&base};
  const DescriptorTable left = MakeTable("reg/left.proto", left_deps, 1);
  // `base` is reachable both through `left` and directly, and the null entry must be skipped.
  const DescriptorTable* const top_deps[] = {&left, nullptr, &base};
  const DescriptorTable top = MakeTable("reg/top.proto", top_deps, 3);
  AddDescriptorsRunner runner(&top);
  AddDescriptors(&top);
  AddDescriptors(&left);
  EXPECT_TRUE(base.is_initialized);
  EXPECT_THAT(Names(),
              testing::IsSupersetOf({"reg/base.proto", "reg/left.proto", "reg/top.proto"}));
  std::vector<std::string> mine;
  for (const std::string& n : Names()) {
    // Keeps only this test's names, since schema files linked into the binary register in the same
    // list.
    if (n.rfind("reg/", 0) == 0) mine.push_back(n);
  }
  EXPECT_THAT(mine, testing::ElementsAre("reg/base.proto", "reg/left.proto", "reg/top.proto"));
}

TEST(GeneratedFileRegistryDeathTest, SecondTableOfOneFileEndsTheProcess) {
  EXPECT_DEATH(
      {
        static const DescriptorTable first = MakeTable("reg/twice.proto", nullptr, 0);
        static const DescriptorTable second = MakeTable("reg/twice.proto", nullptr, 0);
        AddDescriptors(&first);
        AddDescriptors(&second);
      },
      "File is already registered: reg/twice.proto");
}

}  // namespace
}  // namespace tessera::internal

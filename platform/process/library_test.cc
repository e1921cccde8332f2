// Pinning a loaded module: an address inside one is pinned, an address
// outside every module is refused.

#include "platform/process/library.h"

#include <memory>

#include "gtest/gtest.h"

namespace platform::process {
namespace {

int in_this_program = 0;

TEST(LibraryTest, PinsTheModuleOfAnAddress) {
  EXPECT_TRUE(PinModuleOfAddress(reinterpret_cast<const void*>(&PinModuleOfAddress)));
  EXPECT_TRUE(PinModuleOfAddress(&in_this_program));
  auto heap = std::make_unique<int>(0);
  EXPECT_FALSE(PinModuleOfAddress(heap.get()));
  EXPECT_FALSE(PinModuleOfAddress(nullptr));
}

}  // namespace
}  // namespace platform::process

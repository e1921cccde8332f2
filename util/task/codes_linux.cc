// Code_IsValid where the generated code of the codes schema may be absent.
// Weak: where that code is linked in, its definition (the same rule) takes
// over and the two never collide. The PE linker resolves no weak
// definition, so the Windows build always links the generated one instead
// of this file (util/task/CMakeLists.txt).
#include "util/task/codes.h"

namespace util {
namespace error {

[[gnu::weak]] bool Code_IsValid(int value) { return (value >= 0 && value <= 16) || value == 20; }

}  // namespace error
}  // namespace util

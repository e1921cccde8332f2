// The same-user rule of the Windows pipes compares whole SIDs, not their
// last part alone.
#include <gtest/gtest.h>

#include "platform/ipc/user_id_win.h"

namespace platform::ipc {
namespace {

// S-1-5-21-a-b-c-rid, freed on destruction.
class Sid {
 public:
  Sid(DWORD a, DWORD b, DWORD c, DWORD rid) {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    EXPECT_TRUE(AllocateAndInitializeSid(&nt, 5, 21, a, b, c, rid, 0, 0, 0, &sid_));
  }
  ~Sid() { FreeSid(sid_); }
  PSID get() const { return sid_; }

 private:
  PSID sid_ = nullptr;
};

TEST(UserIdOfSid, EqualsTheCurrentUsersOnlyForTheSameSid) {
  const Sid current(11, 22, 33, 1001);
  const Sid same(11, 22, 33, 1001);
  const Sid other_domain(44, 55, 66, 1001);  // the same relative id elsewhere
  const Sid other_user(11, 22, 33, 1002);
  const uint32_t own = UserIdOfSid(current.get(), current.get());
  EXPECT_EQ(own, 1001u);
  EXPECT_EQ(UserIdOfSid(same.get(), current.get()), own);
  EXPECT_NE(UserIdOfSid(other_domain.get(), current.get()), own);
  EXPECT_EQ(UserIdOfSid(other_user.get(), current.get()), 1002u);
  EXPECT_EQ(UserIdOfSid(other_domain.get(), nullptr), 1001u);
}

}  // namespace
}  // namespace platform::ipc

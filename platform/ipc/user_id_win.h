// The user number of the Windows pipe layer. PeerCredentials carries a
// number, as a Linux user id; a Windows user is a SID, whose last part (the
// relative id) alone is shared by accounts of different domains and
// machines. The number of a SID equals the current user's number exactly
// when the SID is the current user's.
#ifndef PLATFORM_IPC_USER_ID_WIN_H_
#define PLATFORM_IPC_USER_ID_WIN_H_

#include "platform/win_api.h"

#include <cstdint>

namespace platform::ipc {

// The relative id of `sid`; when that equals the relative id of `current`
// but the SIDs differ, the relative id with its top bit flipped.
uint32_t UserIdOfSid(PSID sid, PSID current);

}  // namespace platform::ipc

#endif  // PLATFORM_IPC_USER_ID_WIN_H_

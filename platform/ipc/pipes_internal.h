// What the system halves of the pipe layer share with its portable half
// (pipes.cc), which holds the test seams: the pipe directory of the tests
// and the stand-in for the kernel's peer credentials.
#ifndef PLATFORM_IPC_PIPES_INTERNAL_H_
#define PLATFORM_IPC_PIPES_INTERNAL_H_

#include <string>

#include "platform/ipc/pipes.h"

namespace platform::ipc::internal {

// The directory SetPipeDirectoryForTesting named, in UTF-8; empty for the
// default one. Only Linux keeps pipes in a folder: on Windows they live in
// the system's one pipe namespace, and their descriptor, not a folder,
// keeps them private.
std::string PipeDirectoryForTesting();

// The kernel's answer for GetPeerCredentials.
bool SystemGetPeerCredentials(Handle pipe, PeerCredentials* credentials);

}  // namespace platform::ipc::internal

#endif  // PLATFORM_IPC_PIPES_INTERNAL_H_

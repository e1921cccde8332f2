// How many handles the handler program may hold: each client it serves
// holds four (its process and three events) for as long as it is
// registered.
#ifndef CRASHKIT_HANDLER_HANDLE_LIMIT_H_
#define CRASHKIT_HANDLER_HANDLE_LIMIT_H_

namespace crashkit_handler {

// Raises the calling process's limit of open handles as far as it may go
// (Linux: the soft limit of open descriptors to the hard one; Windows has
// no such limit to speak of). Call once at start.
void RaiseHandleLimit();

}  // namespace crashkit_handler

#endif  // CRASHKIT_HANDLER_HANDLE_LIMIT_H_

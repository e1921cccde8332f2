// The calling thread's own T, destroyed when the thread ends; for code that
// may not reach the platform layer directly. See
// platform/thread/thread_object.h for why a thread_local with a destructor
// is not used.
#ifndef KEEL_BASE_THREAD_OBJECT_H_
#define KEEL_BASE_THREAD_OBJECT_H_

#include "platform/thread/thread_object.h"

namespace keel::base_internal {

using ::platform::ThisThreadObject;

}  // namespace keel::base_internal

#endif  // KEEL_BASE_THREAD_OBJECT_H_

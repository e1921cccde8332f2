#include "crashkit/handler/handle_limit.h"

namespace crashkit_handler {

// A Windows process may hold millions of handles.
void RaiseHandleLimit() {}

}  // namespace crashkit_handler

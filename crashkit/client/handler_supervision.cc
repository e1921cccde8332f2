#include "crashkit/client/handler_supervision.h"

#include <memory>
#include <vector>

#include "keel/synchronization/mutex.h"
#include "platform/ipc/pipes.h"
#include "platform/process/process.h"
#include "platform/thread/thread.h"

namespace crashkit::internal {

std::atomic<platform::files::Handle> g_handler_process{platform::files::kInvalidHandle};

namespace {

// A handler program this process started, reaped by a thread of its own as
// soon as it ends, so that no ended handler stays behind as a zombie.
struct WatchedHandler {
  platform::files::Handle process = platform::files::kInvalidHandle;
  bool retired = false;  // no longer g_handler_process
  bool ended = false;    // reaped
  bool watched = true;   // a thread waits for it; else each change polls
};

// Handles leave g_handler_process at a change. An attached handler's is
// closed at the next change, so that a crash path that read it just
// before still finds it open; a started handler's is closed once it is
// both retired and reaped (a crash path waiting on it has then seen it
// end).
struct HandlerWatch {
  keel::Mutex mu;
  std::vector<std::unique_ptr<WatchedHandler>> started KEEL_GUARDED_BY(mu);
  std::vector<platform::files::Handle> retired KEEL_GUARDED_BY(mu);
};

// Never destroyed: watching threads may still run at exit.
HandlerWatch& Watch() {
  static HandlerWatch* const watch = new HandlerWatch;
  return *watch;
}

// Closes and forgets the handlers that are no longer the current one and
// have ended: a handler replaced by a later registration leaves no handle
// behind once it has gone.
void CloseEndedRetired(HandlerWatch& watch) KEEL_EXCLUSIVE_LOCKS_REQUIRED(watch.mu) {
  auto& started = watch.started;
  for (auto it = started.begin(); it != started.end();) {
    WatchedHandler& handler = **it;
    int exit_code = 0;
    if (!handler.watched && !handler.ended &&
        platform::process::WaitForProcess(handler.process, 0, &exit_code)) {
      handler.ended = true;
    }
    if (handler.retired && handler.ended) {
      platform::ipc::CloseHandle(handler.process);
      it = started.erase(it);
    } else {
      ++it;
    }
  }
}

void ReapWhenEnded(void* argument) {
  auto* handler = static_cast<WatchedHandler*>(argument);
  int exit_code = 0;
  platform::process::WaitForProcess(handler->process, platform::ipc::kInfinite, &exit_code);
  HandlerWatch& watch = Watch();
  keel::MutexLock lock(&watch.mu);
  handler->ended = true;
  // A retired handler is closed now, not at the next change (which may
  // never come); the current one stays open for the crash path.
  CloseEndedRetired(watch);
}

}  // namespace

void SetHandlerProcess(platform::files::Handle process, bool started_here) {
  HandlerWatch& watch = Watch();
  WatchedHandler* to_watch = nullptr;
  {
    keel::MutexLock lock(&watch.mu);
    for (platform::files::Handle retired : watch.retired) platform::ipc::CloseHandle(retired);
    watch.retired.clear();
    auto& started = watch.started;
    const platform::files::Handle previous = g_handler_process.exchange(process);
    bool previous_started_here = false;
    for (auto& handler : started) {
      if (handler->process == previous) {
        handler->retired = true;
        previous_started_here = true;
      }
    }
    if (previous != platform::files::kInvalidHandle && !previous_started_here)
      watch.retired.push_back(previous);
    CloseEndedRetired(watch);
    if (started_here && process != platform::files::kInvalidHandle) {
      started.push_back(std::make_unique<WatchedHandler>());
      to_watch = started.back().get();
      to_watch->process = process;
    }
  }
  if (to_watch != nullptr && !platform::StartDetachedThread(&ReapWhenEnded, to_watch)) {
    keel::MutexLock lock(&watch.mu);
    to_watch->watched = false;
  }
}

}  // namespace crashkit::internal

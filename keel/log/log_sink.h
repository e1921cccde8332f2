// Log sinks: objects that receive formatted log lines. Send may run on any
// thread that logs, concurrently with itself; an implementation locks what it
// shares. A line logged from inside Send of a registered sink goes straight to
// standard error instead of to the sinks.
#ifndef KEEL_LOG_LOG_SINK_H_
#define KEEL_LOG_LOG_SINK_H_

#include "keel/log/log_entry.h"

namespace keel {

class LogSink {
 public:
  virtual ~LogSink() = default;

  // Receives one line. `entry` is valid only during the call.
  virtual void Send(const LogEntry& entry) = 0;

  // Writes out what the sink buffers; called on FATAL before the process
  // ends, and by FlushLogSinks.
  virtual void Flush() {}

 protected:
  LogSink() = default;
  LogSink(const LogSink&) = default;
  LogSink& operator=(const LogSink&) = default;

 private:
  // Anchors the vtable in one translation unit.
  virtual void KeyFunction() const;
};

}  // namespace keel

#endif  // KEEL_LOG_LOG_SINK_H_

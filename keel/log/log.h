// The log macros. A statement builds one line on the caller's thread and hands
// it to the sinks when it ends; nothing is buffered:
//
//   LOG(INFO) << "opened " << path;
//   LOG_IF(WARNING, n > limit) << "too many: " << n;
//   LOG_EVERY_N_SEC(ERROR, 1.0) << "upload failed";
//   LOG(FATAL) << "unreachable";  // the line, a stack trace, then abort
//
// Severities: INFO, WARNING, ERROR, FATAL, DFATAL (FATAL in debug builds,
// ERROR otherwise) and LEVEL(severity) for a value known at run time. The DLOG
// forms compile to nothing in release builds (their operands are not
// evaluated). Any thread may log; a line never changes errno.
#ifndef KEEL_LOG_LOG_H_
#define KEEL_LOG_LOG_H_

#include "keel/base/log_severity.h"
#include "keel/log/conditions.h"
#include "keel/log/globals.h"
#include "keel/log/log_message.h"
#include "keel/log/vlog_config.h"

// A line below the minimum level (flag `minloglevel`) builds no message and
// does not evaluate its operands; rate-limited forms still count it.
#define LOG(severity)                                                    \
  KEEL_LOG_INTERNAL_STATELESS_CONDITION(KEEL_LOG_INTERNAL_ON_##severity) \
  KEEL_LOG_INTERNAL_LOG_##severity

#define LOG_IF(severity, condition)                                                     \
  KEEL_LOG_INTERNAL_STATELESS_CONDITION((condition) && KEEL_LOG_INTERNAL_ON_##severity) \
  KEEL_LOG_INTERNAL_LOG_##severity

// The first n times the statement is reached.
#define LOG_FIRST_N(severity, n)                                                                   \
  KEEL_LOG_INTERNAL_STATEFUL_CONDITION(LogFirstNState, (n), true, KEEL_LOG_INTERNAL_ON_##severity) \
  KEEL_LOG_INTERNAL_LOG_##severity

// The 1st, 2nd, 4th, 8th, ... time the statement is reached.
#define LOG_EVERY_POW2(severity)                                        \
  KEEL_LOG_INTERNAL_STATEFUL_CONDITION(LogEveryPow2State, (), true,     \
                                       KEEL_LOG_INTERNAL_ON_##severity) \
  KEEL_LOG_INTERNAL_LOG_##severity

// At most once every `seconds` (a double).
#define LOG_EVERY_N_SEC(severity, seconds)                                 \
  KEEL_LOG_INTERNAL_STATEFUL_CONDITION(LogEveryNSecState, (seconds), true, \
                                       KEEL_LOG_INTERNAL_ON_##severity)    \
  KEEL_LOG_INTERNAL_LOG_##severity

#define LOG_IF_FIRST_N(severity, condition, n)                          \
  KEEL_LOG_INTERNAL_STATEFUL_CONDITION(LogFirstNState, (n), condition,  \
                                       KEEL_LOG_INTERNAL_ON_##severity) \
  KEEL_LOG_INTERNAL_LOG_##severity
#define LOG_IF_EVERY_POW2(severity, condition)                           \
  KEEL_LOG_INTERNAL_STATEFUL_CONDITION(LogEveryPow2State, (), condition, \
                                       KEEL_LOG_INTERNAL_ON_##severity)  \
  KEEL_LOG_INTERNAL_LOG_##severity
#define LOG_IF_EVERY_N_SEC(severity, condition, seconds)                        \
  KEEL_LOG_INTERNAL_STATEFUL_CONDITION(LogEveryNSecState, (seconds), condition, \
                                       KEEL_LOG_INTERNAL_ON_##severity)         \
  KEEL_LOG_INTERNAL_LOG_##severity

// Verbose lines: logged at INFO when verbose_level is at or below the level
// of this file (flags `v` and `vmodule`). A disabled statement costs one load
// and a comparison; its operands are not evaluated.
#define VLOG_IS_ON(verbose_level)                                             \
  ([]() -> ::keel::log_internal::VLogSite* {                                  \
    static constinit ::keel::log_internal::VLogSite keel_vlog_site(__FILE__); \
    return &keel_vlog_site;                                                   \
  }()                                                                         \
               ->IsEnabled(verbose_level))

#define VLOG(verbose_level)                                                                     \
  KEEL_LOG_INTERNAL_STATELESS_CONDITION(VLOG_IS_ON(verbose_level) && KEEL_LOG_INTERNAL_ON_INFO) \
  KEEL_LOG_INTERNAL_LOG_INFO.WithVerbosity(verbose_level)

#ifndef NDEBUG
#define DLOG(severity) LOG(severity)
#define DLOG_IF(severity, condition) LOG_IF(severity, condition)
#else
#define DLOG(severity) KEEL_LOG_INTERNAL_STATELESS_CONDITION(false) KEEL_LOG_INTERNAL_LOG_##severity
#define DLOG_IF(severity, condition)                          \
  KEEL_LOG_INTERNAL_STATELESS_CONDITION(false && (condition)) \
  KEEL_LOG_INTERNAL_LOG_##severity
#endif

// Implementation details below.

// Whether a line of the severity passes the minimum level. A run-time
// severity is not tested here (its expression is evaluated once, by the
// message); the message itself drops the line.
#define KEEL_LOG_INTERNAL_ON_INFO ::keel::log_internal::LevelEnabled(::keel::LogSeverity::kInfo)
#define KEEL_LOG_INTERNAL_ON_WARNING \
  ::keel::log_internal::LevelEnabled(::keel::LogSeverity::kWarning)
#define KEEL_LOG_INTERNAL_ON_ERROR ::keel::log_internal::LevelEnabled(::keel::LogSeverity::kError)
#define KEEL_LOG_INTERNAL_ON_FATAL true
#define KEEL_LOG_INTERNAL_ON_DFATAL ::keel::log_internal::LevelEnabled(::keel::kLogDebugFatal)
#define KEEL_LOG_INTERNAL_ON_LEVEL(severity) true

#define KEEL_LOG_INTERNAL_FILE ::keel::log_internal::SourceFile(__FILE__)
#define KEEL_LOG_INTERNAL_LOG_INFO                                   \
  ::keel::log_internal::LogMessage(KEEL_LOG_INTERNAL_FILE, __LINE__, \
                                   ::keel::log_internal::LogMessage::InfoTag{})
#define KEEL_LOG_INTERNAL_LOG_WARNING                                \
  ::keel::log_internal::LogMessage(KEEL_LOG_INTERNAL_FILE, __LINE__, \
                                   ::keel::log_internal::LogMessage::WarningTag{})
#define KEEL_LOG_INTERNAL_LOG_ERROR                                  \
  ::keel::log_internal::LogMessage(KEEL_LOG_INTERNAL_FILE, __LINE__, \
                                   ::keel::log_internal::LogMessage::ErrorTag{})
#define KEEL_LOG_INTERNAL_LOG_FATAL ::keel::log_internal::LogMessageFatal(__FILE__, __LINE__)
#define KEEL_LOG_INTERNAL_LOG_DFATAL \
  ::keel::log_internal::LogMessage(KEEL_LOG_INTERNAL_FILE, __LINE__, ::keel::kLogDebugFatal)
#define KEEL_LOG_INTERNAL_LOG_LEVEL(severity) \
  ::keel::log_internal::LogMessage(KEEL_LOG_INTERNAL_FILE, __LINE__, (severity))

// `switch` makes the macro one statement that an `else` cannot attach to.
#define KEEL_LOG_INTERNAL_STATELESS_CONDITION(condition) \
  switch (0)                                             \
  case 0:                                                \
  default:                                               \
    !(condition) ? (void)0 : ::keel::log_internal::Voidify()&&

// Each statement owns a static state object that decides, every time the
// statement is reached with `condition` true, whether the line is built; a
// line it lets through is then built only when `enabled`.
#define KEEL_LOG_INTERNAL_STATEFUL_CONDITION(state_type, args, condition, enabled) \
  switch (0)                                                                       \
  case 0:                                                                          \
  default:                                                                         \
    if (static ::keel::log_internal::state_type keel_log_internal_state;           \
        !(condition) || !keel_log_internal_state.ShouldLog args || !(enabled)) {   \
    } else                                                                         \
      ::keel::log_internal::Voidify()&&

#endif  // KEEL_LOG_LOG_H_

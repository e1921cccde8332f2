// The check macros. A failed check logs a FATAL line "Check failed: <text> "
// followed by what is streamed into it, writes the stack trace and aborts:
//
//   CHECK(ptr != nullptr) << "no buffer";
//   CHECK_EQ(a, b);  // "Check failed: a == b (3 vs. 4) "
//
// Checks are for programming errors, never for input. DCHECK forms run only
// in debug builds (release builds do not evaluate their operands). QCHECK
// forms log the line and exit with status 1, without a stack trace. Operands
// of the comparison forms are evaluated once.
#ifndef KEEL_LOG_CHECK_H_
#define KEEL_LOG_CHECK_H_

#include <string>

#include "keel/log/check_op.h"
#include "keel/log/log.h"

#define CHECK(condition)                                                   \
  KEEL_LOG_INTERNAL_STATELESS_CONDITION(__builtin_expect(!(condition), 0)) \
  ::keel::log_internal::LogMessageFatal(__FILE__, __LINE__, #condition)

#define QCHECK(condition)                                                  \
  KEEL_LOG_INTERNAL_STATELESS_CONDITION(__builtin_expect(!(condition), 0)) \
  ::keel::log_internal::LogMessageQuietlyFatal(__FILE__, __LINE__, #condition)

#define CHECK_EQ(val1, val2) KEEL_LOG_INTERNAL_CHECK_OP(Check_EQ, ==, val1, val2, LogMessageFatal)
#define CHECK_NE(val1, val2) KEEL_LOG_INTERNAL_CHECK_OP(Check_NE, !=, val1, val2, LogMessageFatal)
#define CHECK_LE(val1, val2) KEEL_LOG_INTERNAL_CHECK_OP(Check_LE, <=, val1, val2, LogMessageFatal)
#define CHECK_LT(val1, val2) KEEL_LOG_INTERNAL_CHECK_OP(Check_LT, <, val1, val2, LogMessageFatal)
#define CHECK_GE(val1, val2) KEEL_LOG_INTERNAL_CHECK_OP(Check_GE, >=, val1, val2, LogMessageFatal)
#define CHECK_GT(val1, val2) KEEL_LOG_INTERNAL_CHECK_OP(Check_GT, >, val1, val2, LogMessageFatal)

#define QCHECK_EQ(val1, val2) \
  KEEL_LOG_INTERNAL_CHECK_OP(Check_EQ, ==, val1, val2, LogMessageQuietlyFatal)
#define QCHECK_NE(val1, val2) \
  KEEL_LOG_INTERNAL_CHECK_OP(Check_NE, !=, val1, val2, LogMessageQuietlyFatal)
#define QCHECK_LE(val1, val2) \
  KEEL_LOG_INTERNAL_CHECK_OP(Check_LE, <=, val1, val2, LogMessageQuietlyFatal)
#define QCHECK_LT(val1, val2) \
  KEEL_LOG_INTERNAL_CHECK_OP(Check_LT, <, val1, val2, LogMessageQuietlyFatal)
#define QCHECK_GE(val1, val2) \
  KEEL_LOG_INTERNAL_CHECK_OP(Check_GE, >=, val1, val2, LogMessageQuietlyFatal)
#define QCHECK_GT(val1, val2) \
  KEEL_LOG_INTERNAL_CHECK_OP(Check_GT, >, val1, val2, LogMessageQuietlyFatal)

#ifndef NDEBUG
#define DCHECK(condition) CHECK(condition)
#define DCHECK_EQ(val1, val2) CHECK_EQ(val1, val2)
#define DCHECK_NE(val1, val2) CHECK_NE(val1, val2)
#define DCHECK_LE(val1, val2) CHECK_LE(val1, val2)
#define DCHECK_LT(val1, val2) CHECK_LT(val1, val2)
#define DCHECK_GE(val1, val2) CHECK_GE(val1, val2)
#define DCHECK_GT(val1, val2) CHECK_GT(val1, val2)
#else
#define DCHECK(condition) \
  while (false) CHECK(condition)
#define DCHECK_EQ(val1, val2) \
  while (false) CHECK_EQ(val1, val2)
#define DCHECK_NE(val1, val2) \
  while (false) CHECK_NE(val1, val2)
#define DCHECK_LE(val1, val2) \
  while (false) CHECK_LE(val1, val2)
#define DCHECK_LT(val1, val2) \
  while (false) CHECK_LT(val1, val2)
#define DCHECK_GE(val1, val2) \
  while (false) CHECK_GE(val1, val2)
#define DCHECK_GT(val1, val2) \
  while (false) CHECK_GT(val1, val2)
#endif

// Implementation detail: the loop body runs only with a failure text, and the
// fatal message never returns.
#define KEEL_LOG_INTERNAL_CHECK_OP(name, op, val1, val2, message_type)                  \
  while (::std::string* keel_log_internal_check_op_result =                             \
             ::keel::log_internal::name##Impl((val1), (val2), #val1 " " #op " " #val2)) \
  ::keel::log_internal::message_type(__FILE__, __LINE__, *keel_log_internal_check_op_result)

#endif  // KEEL_LOG_CHECK_H_

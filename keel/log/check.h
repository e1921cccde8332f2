// Interim CHECK macros. Replaced by the full check-failure implementation.
#ifndef KEEL_LOG_CHECK_H_
#define KEEL_LOG_CHECK_H_

#include "keel/log/log.h"

#define CHECK(cond) \
  if (__builtin_expect(!(cond), 0)) LOG(FATAL) << "Check failed: " #cond " "
#define KEEL_CHECK_OP_INTERNAL(a, op, b) CHECK((a)op(b))
#define CHECK_EQ(a, b) KEEL_CHECK_OP_INTERNAL(a, ==, b)
#define CHECK_NE(a, b) KEEL_CHECK_OP_INTERNAL(a, !=, b)
#define CHECK_LT(a, b) KEEL_CHECK_OP_INTERNAL(a, <, b)
#define CHECK_LE(a, b) KEEL_CHECK_OP_INTERNAL(a, <=, b)
#define CHECK_GT(a, b) KEEL_CHECK_OP_INTERNAL(a, >, b)
#define CHECK_GE(a, b) KEEL_CHECK_OP_INTERNAL(a, >=, b)
#ifdef NDEBUG
#define DCHECK(cond) \
  while (false) CHECK(cond)
#else
#define DCHECK(cond) CHECK(cond)
#endif

#endif  // KEEL_LOG_CHECK_H_

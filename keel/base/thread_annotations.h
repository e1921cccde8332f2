// Attributes for clang's -Wthread-safety analysis; empty for other
// compilers. Members are annotated with the lock that guards them.
#ifndef KEEL_BASE_THREAD_ANNOTATIONS_H_
#define KEEL_BASE_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define KEEL_THREAD_ANNOTATION_INTERNAL(x) __attribute__((x))
#else
// The argument vanishes, so lock expressions in annotations are not compiled here.
#define KEEL_THREAD_ANNOTATION_INTERNAL(x)
#endif

// Guards the member itself; the PT form below guards what a pointer member points to.
#define KEEL_GUARDED_BY(x) KEEL_THREAD_ANNOTATION_INTERNAL(guarded_by(x))
#define KEEL_PT_GUARDED_BY(x) KEEL_THREAD_ANNOTATION_INTERNAL(pt_guarded_by(x))
#define KEEL_ACQUIRED_AFTER(...) KEEL_THREAD_ANNOTATION_INTERNAL(acquired_after(__VA_ARGS__))
#define KEEL_ACQUIRED_BEFORE(...) KEEL_THREAD_ANNOTATION_INTERNAL(acquired_before(__VA_ARGS__))
// The caller must already hold the lock, and still holds it on return.
#define KEEL_EXCLUSIVE_LOCKS_REQUIRED(...) \
  KEEL_THREAD_ANNOTATION_INTERNAL(exclusive_locks_required(__VA_ARGS__))
#define KEEL_SHARED_LOCKS_REQUIRED(...) \
  KEEL_THREAD_ANNOTATION_INTERNAL(shared_locks_required(__VA_ARGS__))
// The caller must not hold the lock, typically because the function takes it itself.
#define KEEL_LOCKS_EXCLUDED(...) KEEL_THREAD_ANNOTATION_INTERNAL(locks_excluded(__VA_ARGS__))
#define KEEL_LOCKABLE KEEL_THREAD_ANNOTATION_INTERNAL(lockable)
// For RAII holders: the constructor acquires and the destructor releases.
#define KEEL_SCOPED_LOCKABLE KEEL_THREAD_ANNOTATION_INTERNAL(scoped_lockable)
#define KEEL_EXCLUSIVE_LOCK_FUNCTION(...) \
  KEEL_THREAD_ANNOTATION_INTERNAL(exclusive_lock_function(__VA_ARGS__))
#define KEEL_SHARED_LOCK_FUNCTION(...) \
  KEEL_THREAD_ANNOTATION_INTERNAL(shared_lock_function(__VA_ARGS__))
#define KEEL_UNLOCK_FUNCTION(...) KEEL_THREAD_ANNOTATION_INTERNAL(unlock_function(__VA_ARGS__))
// Tells the analysis to take the lock as held after the call; it acquires nothing.
#define KEEL_ASSERT_EXCLUSIVE_LOCK(...) \
  KEEL_THREAD_ANNOTATION_INTERNAL(assert_exclusive_lock(__VA_ARGS__))
#define KEEL_ASSERT_SHARED_LOCK(...) \
  KEEL_THREAD_ANNOTATION_INTERNAL(assert_shared_lock(__VA_ARGS__))
// Switches off checking inside the function's body; its callers are still checked against its
// other annotations.
#define KEEL_NO_THREAD_SAFETY_ANALYSIS KEEL_THREAD_ANNOTATION_INTERNAL(no_thread_safety_analysis)

#endif  // KEEL_BASE_THREAD_ANNOTATIONS_H_

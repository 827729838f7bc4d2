// base/thread_annotations.hpp: Clang's thread-safety attributes, for what a mutex guards and which locks
// a function needs, so that a clang build with -Wthread-safety checks them (see base/mutex.hpp for the
// mutex they name). Under other compilers they are empty.
#pragma once

#if defined(__clang__)
#define RC_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define RC_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a mutex, a thread's role), and a type that holds one for its lifetime.
#define RC_CAPABILITY(name) RC_THREAD_ANNOTATION(capability(name))
#define RC_SCOPED_CAPABILITY RC_THREAD_ANNOTATION(scoped_lockable)

// A member read and written only with the lock held; a pointer whose pointee is.
#define RC_GUARDED_BY(x) RC_THREAD_ANNOTATION(guarded_by(x))
#define RC_PT_GUARDED_BY(x) RC_THREAD_ANNOTATION(pt_guarded_by(x))

// The order of two locks: this one is taken before (after) those named.
#define RC_ACQUIRED_BEFORE(...) RC_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define RC_ACQUIRED_AFTER(...) RC_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// A function called with the locks held; one that must not be called with them held.
#define RC_REQUIRES(...) RC_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define RC_EXCLUDES(...) RC_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// A function that takes or lets go of the locks, or that asserts (checks at run time) they are held.
#define RC_ACQUIRE(...) RC_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RC_RELEASE(...) RC_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RC_ASSERT_CAPABILITY(x) RC_THREAD_ANNOTATION(assert_capability(x))

// A function the analysis cannot follow (say, one that hands its lock to a condition variable's wait);
// say why where it is used.
#define RC_NO_THREAD_SAFETY_ANALYSIS RC_THREAD_ANNOTATION(no_thread_safety_analysis)

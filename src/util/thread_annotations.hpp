// Attributes for clang's thread-safety analysis (-Wthread-safety).
//
// They state which mutex guards which field and which locks a function needs,
// takes or gives back, so the compiler checks what the comments promise. With
// a compiler other than clang they expand to nothing. The annotated mutex types
// that go with them are in util/mutex.hpp.
#pragma once

#if defined(__clang__)
#define RUVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define RUVO_THREAD_ANNOTATION(x)
#endif

// A class that is a lock (a mutex type); the argument names its kind.
#define RUVO_CAPABILITY(x) RUVO_THREAD_ANNOTATION(capability(x))
// A class that holds a lock for its lifetime (a scoped lock type).
#define RUVO_SCOPED_CAPABILITY RUVO_THREAD_ANNOTATION(scoped_lockable)

// A field that may be read or written only while holding the given lock.
#define RUVO_GUARDED_BY(x) RUVO_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose pointee is guarded by the given lock.
#define RUVO_PT_GUARDED_BY(x) RUVO_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock order: this lock is taken before / after the given ones.
#define RUVO_ACQUIRED_BEFORE(...) RUVO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define RUVO_ACQUIRED_AFTER(...) RUVO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// The caller must hold the lock (exclusively / at least shared).
#define RUVO_REQUIRES(...) RUVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define RUVO_REQUIRES_SHARED(...) RUVO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// The function takes the lock and returns holding it.
#define RUVO_ACQUIRE(...) RUVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RUVO_ACQUIRE_SHARED(...) RUVO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))

// The function gives back a lock the caller held.
#define RUVO_RELEASE(...) RUVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RUVO_RELEASE_SHARED(...) RUVO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RUVO_RELEASE_GENERIC(...) RUVO_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))

// The function takes the lock when it returns the given value.
#define RUVO_TRY_ACQUIRE(...) RUVO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RUVO_TRY_ACQUIRE_SHARED(...) RUVO_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// The caller must not hold the lock (the function takes it itself, or calls
// something that does).
#define RUVO_EXCLUDES(...) RUVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// A run-time check that the lock is held; the analysis trusts it afterwards.
#define RUVO_ASSERT_CAPABILITY(x) RUVO_THREAD_ANNOTATION(assert_capability(x))
#define RUVO_ASSERT_SHARED_CAPABILITY(x) RUVO_THREAD_ANNOTATION(assert_shared_capability(x))

// The function returns a reference to the given lock.
#define RUVO_RETURN_CAPABILITY(x) RUVO_THREAD_ANNOTATION(lock_returned(x))

// Turns the analysis off for one function. Say why next to each use.
#define RUVO_NO_THREAD_SAFETY_ANALYSIS RUVO_THREAD_ANNOTATION(no_thread_safety_analysis)

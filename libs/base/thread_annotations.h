// Lock annotations for Clang's thread-safety analysis (-Wthread-safety).
//
// GUARDED_BY(mu) on a member says that only a holder of `mu` touches it;
// REQUIRES(mu) on a function says that its callers hold `mu`; EXCLUDES(mu)
// says that they do not (the function takes it itself). A build with
// -DTMX_THREAD_SAFETY=ON under clang turns every broken promise into an
// error. Under other compilers the macros expand to nothing.
//
// The standard library's mutexes carry no annotations: lock through
// base::Mutex and base::MutexLock (libs/base/mutex.h) for the analysis to
// see the locking.
#pragma once

#if defined(__clang__)
#define TMX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TMX_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks.
#define CAPABILITY(x) TMX_THREAD_ANNOTATION(capability(x))
// On a class: an object that holds a lock for its lifetime.
#define SCOPED_CAPABILITY TMX_THREAD_ANNOTATION(scoped_lockable)

#define GUARDED_BY(x) TMX_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TMX_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TMX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TMX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

#define REQUIRES(...) TMX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TMX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) TMX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

#define ACQUIRE(...) TMX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TMX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TMX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TMX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) TMX_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TMX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) TMX_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

#define ASSERT_CAPABILITY(x) TMX_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) TMX_THREAD_ANNOTATION(lock_returned(x))

// Turns the analysis off for one function; say why beside each use.
#define NO_THREAD_SAFETY_ANALYSIS TMX_THREAD_ANNOTATION(no_thread_safety_analysis)

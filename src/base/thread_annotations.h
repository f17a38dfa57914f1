// Lock contracts the compiler checks. Clang's thread-safety analysis (-Wthread-safety) reads these
// attributes and refuses, at compile time, a read of guarded data without its lock, a call of a
// function whose lock the caller does not hold, or a lock taken twice. Other compilers see nothing:
// every macro expands to nothing there, so g++ builds are unchanged.
//
// A class that is a lock says CAPABILITY; a scoped guard says SCOPED_CAPABILITY. Data says
// GUARDED_BY (the member itself) or PT_GUARDED_BY (what it points to). Functions say REQUIRES /
// REQUIRES_SHARED (held exclusively / at least shared by the caller), ACQUIRE / RELEASE (and their
// _SHARED forms) when they take or give back a lock, TRY_ACQUIRE when they may, and EXCLUDES for a
// lock the caller must not hold (the function takes it itself). NO_THREAD_SAFETY_ANALYSIS turns
// the check off for one function whose locking the analysis cannot follow; say why next to it.
#pragma once

#if defined(__clang__)
#define KWO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KWO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KWO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KWO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KWO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KWO_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) KWO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KWO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) KWO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KWO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) KWO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KWO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KWO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) KWO_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) KWO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) KWO_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KWO_THREAD_ANNOTATION(no_thread_safety_analysis)

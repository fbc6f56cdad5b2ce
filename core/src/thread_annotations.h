#pragma once
// Lock annotations for static thread-safety analysis. Under clang they expand to its
// capability attributes (checked with -Wthread-safety); under other compilers they expand
// to nothing, so they document which lock guards which field without changing the build.

#if defined(__clang__)
#define BRIVAK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BRIVAK_THREAD_ANNOTATION(x)
#endif

// On a type: it is a lock ("mutex") that the analysis tracks.
#define BRIVAK_CAPABILITY(name) BRIVAK_THREAD_ANNOTATION(capability(name))
// On a type: a scoped guard that acquires in its constructor and releases in its destructor.
#define BRIVAK_SCOPED_CAPABILITY BRIVAK_THREAD_ANNOTATION(scoped_lockable)

// On a field: reads and writes need `mu` held (reads: held at least shared).
#define BRIVAK_GUARDED_BY(mu) BRIVAK_THREAD_ANNOTATION(guarded_by(mu))
// On a pointer field: the pointee is guarded by `mu`.
#define BRIVAK_PT_GUARDED_BY(mu) BRIVAK_THREAD_ANNOTATION(pt_guarded_by(mu))

// On a function: the caller must hold the lock(s) exclusively / at least shared.
#define BRIVAK_REQUIRES(...) BRIVAK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define BRIVAK_REQUIRES_SHARED(...) \
  BRIVAK_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: the caller must not hold the lock(s) (the function takes them itself).
#define BRIVAK_EXCLUDES(...) BRIVAK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On a function: it acquires / releases the lock(s).
#define BRIVAK_ACQUIRE(...) BRIVAK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define BRIVAK_ACQUIRE_SHARED(...) \
  BRIVAK_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define BRIVAK_RELEASE(...) BRIVAK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define BRIVAK_RELEASE_SHARED(...) \
  BRIVAK_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define BRIVAK_RELEASE_GENERIC(...) \
  BRIVAK_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define BRIVAK_TRY_ACQUIRE(...) BRIVAK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define BRIVAK_TRY_ACQUIRE_SHARED(...) \
  BRIVAK_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// On a function: asserts to the analysis that the lock is held.
#define BRIVAK_ASSERT_CAPABILITY(x) BRIVAK_THREAD_ANNOTATION(assert_capability(x))
// On a function returning a lock reference: it returns `x`.
#define BRIVAK_RETURN_CAPABILITY(x) BRIVAK_THREAD_ANNOTATION(lock_returned(x))

// On a function: opts out of the analysis (for code the analysis cannot follow).
#define BRIVAK_NO_THREAD_SAFETY_ANALYSIS BRIVAK_THREAD_ANNOTATION(no_thread_safety_analysis)

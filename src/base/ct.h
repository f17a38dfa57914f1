// Markers for the constant-time check (tests/ct, scripts/ct-check.sh).
//
// That check runs the secret-key operations under valgrind with every secret byte marked
// undefined; memcheck then reports each conditional jump and each memory address computed from
// a secret. Some values computed from secrets are public by design (a signature once produced,
// the verdict of a rejection-sampling step that is retried with fresh randomness, a public key
// derived from a seed); the code that makes them public says so with ct::Public, so that
// exactly those values, and nothing that merely flows near them, stop being tracked.
// ct::Secret does the reverse for a value that a helper outside this code base returns as
// plain data but that is secret for us.
//
// Outside valgrind a marker is a handful of no-op instructions; without the valgrind headers
// it compiles to nothing. The check itself needs the headers, so it is only built with them.
#pragma once

#include <cstddef>

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define KWO_CT_MARKERS 1
#else
#define KWO_CT_MARKERS 0
#endif

namespace kwo::ct {

// From here on the bytes at p are public: later branches and indexes on them are allowed.
inline void Public(const void* p, size_t n) {
#if KWO_CT_MARKERS
  (void)VALGRIND_MAKE_MEM_DEFINED(p, n);
#else
  (void)p;
  (void)n;
#endif
}

// From here on the bytes at p are secret: a later branch or index on them is reported.
inline void Secret(const void* p, size_t n) {
#if KWO_CT_MARKERS
  (void)VALGRIND_MAKE_MEM_UNDEFINED(p, n);
#else
  (void)p;
  (void)n;
#endif
}

// Publishes one decision and returns it, for `if (ct::Decide(reject)) continue;`.
inline bool Decide(bool decision) {
  Public(&decision, sizeof decision);
  return decision;
}

}  // namespace kwo::ct

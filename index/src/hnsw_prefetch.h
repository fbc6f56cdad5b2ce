#pragma once
// Starting the load of one cache line ahead of its use, in a form the compiler keeps.
// GCC deletes a loop whose only statements are __builtin_prefetch calls (they have no side
// effects, and C++ lets it assume such a loop ends), so a prefetch of several lines written
// as a loop vanishes from the build; an asm statement marked volatile is never deleted.
// Thread safety: a prefetch never faults and changes no state; any address may be given.

#include <cstddef>

namespace brivak::index {

inline void prefetch_line(const void* p) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetcht0 (%0)" : : "r"(p));
#else
  __builtin_prefetch(p);
#endif
}

// Starts loading `lines` consecutive cache lines from `p`.
inline void prefetch_lines(const void* p, std::size_t lines) {
  const char* at = static_cast<const char*>(p);
  for (std::size_t l = 0; l < lines; ++l) prefetch_line(at + 64 * l);
}

}  // namespace brivak::index

#pragma once
// HugePageAllocator: a standard allocator whose large allocations (kHugeFrom bytes and
// up) are whole 2 MiB pages aligned to 2 MiB and offered to the kernel as huge pages
// (madvise, best effort), so that filling them takes one page fault per 2 MiB instead of
// one per 4 KiB. On virtual machines a fault costs more than writing its page: a large
// vector filled once (a load's pending keys, a scan's copied rows) spends most of its
// time in faults otherwise. Smaller allocations go to operator new. Without huge pages
// the memory behaves as any other.
// Thread safety: stateless; allocate and deallocate may run on any thread.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace brivak::storage {

inline constexpr size_t kHugePageBytes = size_t{2} << 20;

// `bytes` rounded up to whole huge pages.
inline size_t huge_page_bytes(size_t bytes) {
  return (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
}

// Advises huge pages for the whole 2 MiB pages inside [p, p + bytes) of memory not yet
// touched (a large buffer just reserved by another allocator), so that filling it takes
// a fault per 2 MiB; below kHugePageBytes * 2 bytes nothing is advised. Advice only: it
// changes no byte and may be ignored.
inline void advise_huge_pages(const void* p, size_t bytes) {
  if (bytes < 2 * kHugePageBytes) return;
  const auto begin = reinterpret_cast<uintptr_t>(p);
  const uintptr_t first = (begin + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  const uintptr_t last = (begin + bytes) / kHugePageBytes * kHugePageBytes;
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

template <typename T>
class HugePageAllocator {
 public:
  using value_type = T;
  // Allocations of at least this many bytes take huge pages; smaller ones would waste
  // most of a 2 MiB page.
  static constexpr size_t kHugeFrom = size_t{1} << 20;

  HugePageAllocator() noexcept = default;
  template <typename U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}  // NOLINT: allocator rebinding

  // Failures are operator new's (std::bad_alloc), as std::allocator's.
  T* allocate(size_t n) {
    if (!huge(n)) return std::allocator<T>().allocate(n);
    const size_t bytes = huge_page_bytes(n * sizeof(T));
    void* p = ::operator new(bytes, std::align_val_t{kHugePageBytes});
    (void)madvise(p, bytes, MADV_HUGEPAGE);  // advice only
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (!huge(n)) return std::allocator<T>().deallocate(p, n);
    ::operator delete(p, std::align_val_t{kHugePageBytes});
  }

  // Whether `n` values take huge pages (counts too large to round are left to
  // std::allocator, which refuses them).
  static bool huge(size_t n) {
    return n >= kHugeFrom / sizeof(T) && n <= (SIZE_MAX - kHugePageBytes) / sizeof(T);
  }

  template <typename U>
  friend bool operator==(const HugePageAllocator&, const HugePageAllocator<U>&) noexcept {
    return true;
  }
};

}  // namespace brivak::storage

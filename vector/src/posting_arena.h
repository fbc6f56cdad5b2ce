#pragma once
// PostingArena: memory for an index's growing posting lists. A list grows by doubling, so
// its buffers have power-of-two sizes: every size up to kLargestPiece bytes is carved from
// blocks the arena keeps, and a buffer given back by a list that grew waits on its size's
// free list for the next list of that size. Growing lists thus neither return memory to the
// system nor have it faulted in again, and allocating is a pointer bump or a pop. Blocks
// double from kFirstBlock up to kHugeBlock bytes; those of kHugeBlock bytes are aligned to
// it and offered to the kernel as huge pages (advice only), so filling them takes one page
// fault per 2 MiB instead of one per 4 KiB, while a small index keeps small blocks. Larger
// buffers go to operator new (ArenaAllocator sends them there). Blocks are released only
// with the arena. The pieces a list leaves behind as it grows serve only later lists of
// their sizes, and lists of one namespace grow at much the same pace, so the largest
// piece bounds what stays stranded: with 4 KiB it is a few KiB per list that outgrew the
// arena, where 64 KiB pieces left a third to a half more memory than the lists held.
//
// ArenaAllocator<T> is the standard-allocator face of an arena (or of operator new, with
// none), for std::vector.
// Thread safety: none; an index uses its arena under its write lock only.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace brivak::vector {

class PostingArena {
 public:
  static constexpr size_t kSmallestPiece = 16;
  static constexpr size_t kLargestPiece = size_t{4} << 10;
  static constexpr size_t kFirstBlock = size_t{16} << 10;
  static constexpr size_t kHugeBlock = size_t{2} << 20;

  PostingArena() = default;
  PostingArena(const PostingArena&) = delete;
  PostingArena& operator=(const PostingArena&) = delete;
  ~PostingArena() {
    for (const Block& b : blocks_) {
      if (b.bytes == kHugeBlock) {
        ::operator delete(b.start, std::align_val_t{kHugeBlock});
      } else {
        ::operator delete(b.start);
      }
    }
  }

  // At least `bytes` (at most kLargestPiece) bytes aligned to 16; std::bad_alloc when
  // memory runs out (nothing changed then).
  void* allocate(size_t bytes) {
    const unsigned c = class_of(bytes);
    if (Free* f = free_[c]) {
      free_[c] = f->next;
      return f;
    }
    const size_t size = kSmallestPiece << c;
    if (static_cast<size_t>(end_ - next_) < size) add_block();
    void* p = next_;
    next_ += size;
    return p;
  }

  // Gives back what allocate(bytes) returned.
  void deallocate(void* p, size_t bytes) noexcept { give(static_cast<std::byte*>(p), class_of(bytes)); }

 private:
  static constexpr unsigned kClasses = 9;  // 16 bytes to 4 KiB
  static_assert((kSmallestPiece << (kClasses - 1)) == kLargestPiece);
  struct Free {
    Free* next;
  };
  struct Block {
    std::byte* start;
    size_t bytes;
  };

  // The smallest class whose pieces hold `bytes` (at most kLargestPiece).
  static unsigned class_of(size_t bytes) {
    unsigned c = 0;
    while ((kSmallestPiece << c) < bytes) ++c;
    return c;
  }

  void give(std::byte* p, unsigned c) noexcept {
    Free* f = reinterpret_cast<Free*>(p);
    f->next = free_[c];
    free_[c] = f;
  }

  // A fresh block; the rest of the current one goes to the free lists, in the largest
  // pieces that fit (every piece is a multiple of the smallest).
  void add_block() {
    const size_t bytes = blocks_.empty() ? kFirstBlock : std::min(kHugeBlock, 2 * blocks_.back().bytes);
    blocks_.reserve(blocks_.size() + 1);  // so that recording the block cannot fail
    std::byte* start = nullptr;
    if (bytes == kHugeBlock) {
      start = static_cast<std::byte*>(::operator new(bytes, std::align_val_t{kHugeBlock}));
      (void)madvise(start, bytes, MADV_HUGEPAGE);  // advice only
    } else {
      start = static_cast<std::byte*>(::operator new(bytes));
    }
    blocks_.push_back(Block{start, bytes});
    for (unsigned c = kClasses; c-- > 0;) {
      while (static_cast<size_t>(end_ - next_) >= (kSmallestPiece << c)) {
        give(next_, c);
        next_ += kSmallestPiece << c;
      }
    }
    next_ = start;
    end_ = start + bytes;
  }

  Free* free_[kClasses] = {};
  std::byte* next_ = nullptr;
  std::byte* end_ = nullptr;
  std::vector<Block> blocks_;
};

template <typename T>
class ArenaAllocator {
 public:
  using value_type = T;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  // Without an arena: operator new, as std::allocator.
  ArenaAllocator() noexcept = default;
  explicit ArenaAllocator(PostingArena* arena) noexcept : arena_(arena) {}
  template <typename U>
  ArenaAllocator(const ArenaAllocator<U>& other) noexcept : arena_(other.arena()) {}  // NOLINT: rebinding

  // Failures are std::allocator's (std::bad_alloc and its kin).
  T* allocate(size_t n) {
    if (!pieced(n)) return std::allocator<T>().allocate(n);
    return static_cast<T*>(arena_->allocate(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    if (!pieced(n)) return std::allocator<T>().deallocate(p, n);
    arena_->deallocate(p, n * sizeof(T));
  }

  PostingArena* arena() const { return arena_; }

 private:
  // Whether `n` values come from the arena rather than operator new.
  bool pieced(size_t n) const { return arena_ != nullptr && n <= PostingArena::kLargestPiece / sizeof(T); }

 public:

  template <typename U>
  friend bool operator==(const ArenaAllocator& a, const ArenaAllocator<U>& b) noexcept {
    return a.arena() == b.arena();
  }

 private:
  PostingArena* arena_ = nullptr;
};

}  // namespace brivak::vector

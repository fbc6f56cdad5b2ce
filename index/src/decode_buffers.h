#pragma once
// DecodeBuffers: the calling thread's two 32-bit float buffers into which stored vectors
// are widened for a distance. Each thread has its own pair, created with room for 1536
// values on first use and released when the thread ends. A buffer grows when a longer
// vector arrives and keeps its capacity afterwards, so after a thread's first widening no
// comparison allocates.
//
// A computation borrows both buffers exclusively for its duration through a Lease: the
// first operand goes into first(), the second into second(). Leases do not nest on one
// thread (a programmer error, asserted in debug builds); the contents mean nothing between
// leases.
// Thread safety: per-thread state; a Lease must not leave its thread.

#include <vector>

namespace brivak::index {

class DecodeBuffers {
 public:
  class Lease {
   public:
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    std::vector<float>& first() { return owner_.first_; }
    std::vector<float>& second() { return owner_.second_; }

   private:
    friend class DecodeBuffers;
    explicit Lease(DecodeBuffers& owner) : owner_(owner) {}
    DecodeBuffers& owner_;
  };

  static constexpr std::size_t kInitialCapacity = 1536;

  // Borrows the calling thread's buffers.
  static Lease borrow();

 private:
  DecodeBuffers();
  std::vector<float> first_;
  std::vector<float> second_;
  bool leased_ = false;
};

}  // namespace brivak::index

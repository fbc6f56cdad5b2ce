#pragma once
// The index's vector table: the stored vector of every created node, packed in the index's
// storage form at a fixed stride and addressed by dense id, so the layer searches find a
// neighbour's vector from its dense id alone, with no per-vector record or allocation.
//
// Storage comes in zeroed chunks of a power-of-two number of vectors that never move once
// made: the address of a stored vector stays fixed until the table is destroyed.
// Thread safety: `reserve` changes the chunk list and needs the table's write lock (held by
// the index); every other member may run under its read lock. A slot is written once, by
// the insert that created its node, before the node is published; readers only read the
// slots of published nodes.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <vector>

#include "index/src/quantized_vector.h"

namespace brivak::index {

class VectorTable {
 public:
  VectorTable(VectorPrecision precision, std::size_t dimension)
      : precision_(precision),
        dimension_(dimension),
        // Whole elements, padded to 4 bytes so 32-bit payloads stay aligned.
        stride_((dimension * QuantizedVector::element_bytes(precision) + 3) & ~std::size_t{3}),
        // About 256 KiB a chunk (at least 16 vectors): large enough that the chunk list stays
        // small, small enough that a partly filled last chunk costs little.
        shift_(std::bit_width(std::max<std::size_t>(16, (std::size_t{1} << 18) /
                                                            std::max<std::size_t>(stride_, 1))) -
               1) {}
  ~VectorTable() {
    for (std::byte* chunk : chunks_) ::operator delete(chunk, std::align_val_t{64});
  }
  VectorTable(const VectorTable&) = delete;
  VectorTable& operator=(const VectorTable&) = delete;

  VectorPrecision precision() const { return precision_; }
  std::size_t dimension() const { return dimension_; }
  // Bytes of one stored vector's payload (the stride less its padding).
  std::size_t vector_bytes() const {
    return dimension_ * QuantizedVector::element_bytes(precision_);
  }
  // Number of dense ids with a slot.
  std::uint64_t capacity() const { return chunks_.size() << shift_; }

  // Makes slots for every dense id below `count`. Writers only, under the write lock.
  void reserve(std::uint64_t count) {
    while (capacity() < count) {
      chunks_.reserve(chunks_.size() + 1);  // so the push below cannot leak the chunk
      auto* chunk =
          static_cast<std::byte*>(::operator new(stride_ << shift_, std::align_val_t{64}));
      // Zeroed, so a slot no insert wrote reads as a zero vector, never as stale memory.
      std::memset(chunk, 0, stride_ << shift_);
      chunks_.push_back(chunk);
    }
  }

  // The slot of `dense`. Precondition: dense < capacity().
  const std::byte* slot(std::uint32_t dense) const { return addressing().slot(dense); }
  // Writes the payload of `v` (the table's form and dimension) into the slot of `dense`.
  void store(std::uint32_t dense, const QuantizedVector& v) {
    std::memcpy(const_cast<std::byte*>(slot(dense)), v.data(),
                std::min(vector_bytes(), v.size() * QuantizedVector::element_bytes(v.precision())));
  }
  // A view of the vector stored at `dense`, valid while the table lives.
  QuantizedVector view(std::uint32_t dense) const {
    return QuantizedVector::borrow(precision_, slot(dense), dimension_);
  }
  // The floats stored at `dense` in a 32-bit table, else null.
  const float* f32(std::uint32_t dense) const {
    return precision_ == VectorPrecision::kF32 ? reinterpret_cast<const float*>(slot(dense))
                                               : nullptr;
  }

  // Hot-path addressing without the chunk list's bounds: base of the chunk list, and the
  // slot of `dense` from it.
  struct Addressing {
    std::byte* const* chunks;
    std::uint32_t shift;
    std::uint32_t mask;
    std::size_t stride;
    const std::byte* slot(std::uint32_t dense) const {
      return chunks[dense >> shift] + (dense & mask) * stride;
    }
  };
  Addressing addressing() const {
    return Addressing{chunks_.data(), shift_, (1u << shift_) - 1, stride_};
  }

 private:
  const VectorPrecision precision_;
  const std::size_t dimension_;
  const std::size_t stride_;
  const std::uint32_t shift_;
  std::vector<std::byte*> chunks_;  // each stride << shift bytes, 64-byte aligned
};

}  // namespace brivak::index

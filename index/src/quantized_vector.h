#pragma once
// QuantizedVector: one stored vector, as 32-bit floats, IEEE half floats or bfloat16 words,
// and dot_product_quantized, the dot product of two stored vectors.
//
// A QuantizedVector is immutable once built; it owns its payload, except a view made by
// `borrow`. Two-vector functions expect equal lengths (the index dimension); where lengths
// differ they read only the shorter length of both.
// Thread safety: a QuantizedVector is a plain value; all functions may run on any number
// of threads at once.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace brivak::index {

// Storage form of a vector. Never renumber: the index settings carry these numbers.
enum class VectorPrecision : std::uint8_t {
  kF32 = 0,
  kF16 = 1,
  kBF16 = 2,
};

class QuantizedVector {
 public:
  // An empty F32 vector.
  QuantizedVector() = default;

  // 0 -> F32 holding `values` itself; 1 -> F16, each value rounded to half precision;
  // any other value (2, 3, 200, ...) -> BF16. The index maps its setting 3 to 0 before
  // calling; this function does not.
  static QuantizedVector from_f32(std::vector<float> values, std::uint8_t precision);

  // Scales `values` to unit length first: norm = sqrt of the sum from -0.0 of value*value
  // (each product rounded, added in order). A norm below 1e-10f returns
  // from_f32(values) unchanged; otherwise (a not-a-number norm included) every value is
  // divided by the norm, then converted.
  static QuantizedVector from_f32_normalized(std::vector<float> values,
                                             std::uint8_t precision);

  // A vector that reads `size` elements of `precision` at `data` (4-byte floats for kF32,
  // 2-byte words otherwise) without owning them: the index's view of a vector in its
  // vector table. The view, and anything moved from it, must not outlive that storage;
  // a copy owns its payload.
  static QuantizedVector borrow(VectorPrecision precision, const void* data, std::size_t size) {
    QuantizedVector v;
    v.precision_ = precision;
    v.data_ = data;
    v.size_ = size;
    return v;
  }

  QuantizedVector(const QuantizedVector& other) { *this = other; }
  QuantizedVector& operator=(const QuantizedVector& other);
  QuantizedVector(QuantizedVector&& other) noexcept { *this = std::move(other); }
  // Inline: the graph code moves borrowed views in its inner loops.
  QuantizedVector& operator=(QuantizedVector&& other) noexcept {
    if (this == &other) return *this;
    precision_ = other.precision_;
    size_ = other.size_;
    // Moving a vector keeps its buffer where it is, so an owned payload keeps its address.
    f32_ = std::move(other.f32_);
    words_ = std::move(other.words_);
    data_ = other.data_;
    other.precision_ = VectorPrecision::kF32;
    other.data_ = nullptr;
    other.size_ = 0;
    other.f32_.clear();
    other.words_.clear();
    return *this;
  }

  VectorPrecision precision() const { return precision_; }
  std::size_t size() const { return size_; }
  // Bytes of the payload: 4 per element for kF32, 2 otherwise.
  static std::size_t element_bytes(VectorPrecision p) {
    return p == VectorPrecision::kF32 ? sizeof(float) : sizeof(std::uint16_t);
  }

  // The payload. f32(): precondition precision() == kF32. words(): kF16 or kBF16.
  std::span<const float> f32() const {
    assert(precision_ == VectorPrecision::kF32);
    return {static_cast<const float*>(data_), size_};
  }
  std::span<const std::uint16_t> words() const {
    assert(precision_ != VectorPrecision::kF32);
    return {static_cast<const std::uint16_t*>(data_), size_};
  }
  // The payload's first byte (null when empty).
  const void* data() const { return data_; }

  // Element i widened to a 32-bit float. Precondition: i < size().
  float widened(std::size_t i) const;

 private:
  VectorPrecision precision_ = VectorPrecision::kF32;
  const void* data_ = nullptr;  // one of the owned payloads, or borrowed storage
  std::size_t size_ = 0;
  // The owned payload, of the precision's type; both empty for a borrowed vector.
  std::vector<float> f32_;
  std::vector<std::uint16_t> words_;
};

// Empties `out`, then appends v's values widened to 32-bit floats, in order. Keeps the
// capacity `out` already has.
void fill_f32(std::vector<float>& out, const QuantizedVector& v);

// Dot product of two stored vectors:
// 1. both F16: dot_product_f16 (half_float.h);
// 2. both F32: the dot-product kernel of cached_kernel() (kScalar: the portable sum);
// 3. any other pair: a widened into the calling thread's first decode buffer, b into the
//    second, then rule 2's kernel on them. Allocates only on a thread's first use of the
//    buffers or when a vector is longer than any before on that thread.
// Precondition: the calling thread holds no DecodeBuffers lease (decode_buffers.h).
float dot_product_quantized(const QuantizedVector& a, const QuantizedVector& b);

}  // namespace brivak::index

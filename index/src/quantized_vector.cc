/*
 * Builds, copies and widens vectors held as 32-bit floats or 16-bit words, and takes dot products
 * across those forms. The payload sits in f32_ or words_ according to precision_, and data_ points
 * at whichever is in use. Code that needs plain floats goes through fill_f32, which
 * dot_product_quantized uses when no direct kernel fits the pair.
 */
#include "index/src/quantized_vector.h"

#include <algorithm>
#include <cmath>

#include "index/src/decode_buffers.h"
#include "index/src/distance_kernel.h"
#include "index/src/half_float.h"

namespace brivak::index {

// Precision 0 keeps the floats, 1 converts to F16, and any other value converts to BF16.
QuantizedVector QuantizedVector::from_f32(std::vector<float> values, std::uint8_t precision) {
  QuantizedVector v;
  v.size_ = values.size();
  if (precision == 0) {
    v.f32_ = std::move(values);
    // Taken after the move, so that it points into the buffer v now owns.
    v.data_ = v.f32_.data();
    return v;
  }
  std::vector<std::uint16_t> words(values.size());
  if (precision == 1) {
    v.precision_ = VectorPrecision::kF16;
    f32_to_f16_n(values.data(), words.data(), values.size());
  } else {
    v.precision_ = VectorPrecision::kBF16;
    f32_to_bf16_n(values.data(), words.data(), values.size());
  }
  v.words_ = std::move(words);
  v.data_ = v.words_.data();
  return v;
}

QuantizedVector& QuantizedVector::operator=(const QuantizedVector& other) {
  if (this == &other) return *this;
  precision_ = other.precision_;
  size_ = other.size_;
  // A copy always owns its payload, a borrowed source included.
  if (precision_ == VectorPrecision::kF32) {
    const float* p = static_cast<const float*>(other.data_);
    // Reads through data_ because a borrowed source has its payload outside its own vectors.
    f32_.assign(p, p + size_);
    words_.clear();
    data_ = f32_.data();
  } else {
    const auto* p = static_cast<const std::uint16_t*>(other.data_);
    words_.assign(p, p + size_);
    f32_.clear();
    data_ = words_.data();
  }
  if (size_ == 0) data_ = nullptr;
  return *this;
}

QuantizedVector QuantizedVector::from_f32_normalized(std::vector<float> values,
                                                     std::uint8_t precision) {
  float s = -0.0f;
  for (float x : values) s += x * x;
  float norm = std::sqrt(s);
  // Too short to scale, the empty vector included: it is stored as given, so a result of this
  // function need not have unit length.
  if (norm < kCosineNormEpsilon) return from_f32(std::move(values), precision);
  // Scaling comes before narrowing, so the words are rounded from unit-length values: {3, 4} has
  // norm 5 and becomes {0.6, 0.8} first.
  for (float& x : values) x /= norm;
  return from_f32(std::move(values), precision);
}

float QuantizedVector::widened(std::size_t i) const {
  switch (precision_) {
    case VectorPrecision::kF32:
      return f32()[i];
    case VectorPrecision::kF16:
      return f16_to_f32(words()[i]);
    case VectorPrecision::kBF16:
      return bf16_to_f32(words()[i]);
  }
  return 0.0f;
}

void fill_f32(std::vector<float>& out, const QuantizedVector& v) {
  // Every element is overwritten below: a buffer of the right length is not zeroed first.
  out.resize(v.size());
  switch (v.precision()) {
    case VectorPrecision::kF32:
      std::copy(v.f32().begin(), v.f32().end(), out.begin());
      return;
    case VectorPrecision::kF16:
      f16_to_f32_n(v.words().data(), out.data(), out.size());
      return;
    case VectorPrecision::kBF16:
      bf16_to_f32_n(v.words().data(), out.data(), out.size());
      return;
  }
}

float dot_product_quantized(const QuantizedVector& a, const QuantizedVector& b) {
  if (a.precision() == VectorPrecision::kF16 && b.precision() == VectorPrecision::kF16) {
    return dot_product_f16(a.words(), b.words());
  }
  if (a.precision() == VectorPrecision::kF32 && b.precision() == VectorPrecision::kF32) {
    return cached_kernel().dot_product(a.f32(), b.f32());
  }
  // Mixed forms and BF16 pairs are widened to floats first. The lease must stay alive through the
  // kernel call, which reads both of its buffers.
  DecodeBuffers::Lease lease = DecodeBuffers::borrow();
  fill_f32(lease.first(), a);
  fill_f32(lease.second(), b);
  return cached_kernel().dot_product(lease.first(), lease.second());
}

}  // namespace brivak::index

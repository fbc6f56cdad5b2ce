// Portable reference kernels: one sum in index order, every product rounded before it is
// added. The sum starts at -0.0 so that an empty or all-negative-zero sum stays -0.0.
#include "index/src/distance_levels.h"

namespace brivak::index {

float dot_product_portable(const float* a, const float* b, std::size_t n) {
  float s = -0.0f;
  for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

float l2_squared_portable(const float* a, const float* b, std::size_t n) {
  float s = -0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    float d = a[i] - b[i];
    s += d * d;
  }
  return s;
}

}  // namespace brivak::index

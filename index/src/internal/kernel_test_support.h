#pragma once
// Test support for the kernels: seeded data whose sums depend on the order of addition,
// bit-exact comparison that treats all not-a-numbers alike, and arrays that end at an
// unmapped page so that a read past their end faults.

#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "index/src/simd_capability.h"

namespace brivak::index::internal {

inline constexpr SimdCapability kAllLevels[] = {SimdCapability::kScalar, SimdCapability::kSse41,
                                                SimdCapability::kAvx2, SimdCapability::kAvx512};

inline const char* level_name(SimdCapability level) {
  switch (level) {
    case SimdCapability::kScalar: return "Scalar";
    case SimdCapability::kSse41: return "Sse41";
    case SimdCapability::kAvx2: return "Avx2";
    case SimdCapability::kAvx512: return "Avx512";
  }
  return "?";
}

// Values spread over 2^-12 .. 2^12 with both signs, so that sums lose low bits and any
// change of order shows in the result.
inline std::vector<float> spread_values(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-12, 12);
  std::vector<float> v(n);
  for (float& x : v) x = std::ldexp(mantissa(rng), exponent(rng));
  return v;
}

// Same bits, or both not-a-number (payloads may differ with operand order).
inline bool same_float(float x, float y) {
  if (std::isnan(x) && std::isnan(y)) return true;
  return std::bit_cast<std::uint32_t>(x) == std::bit_cast<std::uint32_t>(y);
}

// n elements placed so that the element after the last one lies in an unmapped page.
template <typename T>
class GuardedArray {
 public:
  explicit GuardedArray(const std::vector<T>& values) : n_(values.size()) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t bytes = n_ * sizeof(T);
    data_pages_ = (bytes + page - 1) / page + 1;
    length_ = (data_pages_ + 1) * page;
    void* p = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = static_cast<char*>(p);
    mprotect(base_ + data_pages_ * page, page, PROT_NONE);
    data_ = reinterpret_cast<T*>(base_ + data_pages_ * page - bytes);
    if (n_ != 0) std::memcpy(data_, values.data(), bytes);
  }
  ~GuardedArray() { munmap(base_, length_); }
  GuardedArray(const GuardedArray&) = delete;
  GuardedArray& operator=(const GuardedArray&) = delete;

  const T* data() const { return data_; }
  std::size_t size() const { return n_; }

 private:
  std::size_t n_;
  std::size_t data_pages_ = 0;
  std::size_t length_ = 0;
  char* base_ = nullptr;
  T* data_ = nullptr;
};

}  // namespace brivak::index::internal

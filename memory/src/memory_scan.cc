/*
 * Sends each dot product to the widest engine the processor offers. On its first call dot_rows or
 * approximate_dot asks its _wide function, which gives the AVX2 engine or nullptr, and keeps the
 * choice in a static; nullptr means the portable loop. The dot_rows engines agree bit for bit,
 * while the approximate ones add in different orders and may round differently.
 */
#include "memory/src/memory_scan.h"

namespace brivak::memory {

// Defined in memory_scan_avx2.cc, built with AVX2 enabled; called only when the processor
// reports it.
void dot_rows_avx2(const float* q, size_t n, const float* const* rows, float* out);
float approximate_dot_avx2(const float* q, const int8_t* codes, size_t n);

namespace {

bool has_avx2() {
#if defined(__x86_64__)
  // The processor is asked once and later calls read the stored answer; other architectures always
  // get the portable loops.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
#else
  return false;
#endif
}

}  // namespace

void dot_rows_portable(const float* q, size_t n, const float* const* rows, float* out) {
  // Interleaving the kScanRows independent sums changes no bit of any of them.
  float s[kScanRows] = {};
  for (size_t i = 0; i < n; ++i) {
    const float qi = q[i];
    for (size_t j = 0; j < kScanRows; ++j) s[j] += qi * rows[j][i];
  }
  for (size_t j = 0; j < kScanRows; ++j) out[j] = s[j];
}

DotRowsFn dot_rows_wide() { return has_avx2() ? &dot_rows_avx2 : nullptr; }

void dot_rows(const float* q, size_t n, const float* const* rows, float* out) {
  static const DotRowsFn engine = dot_rows_wide() != nullptr ? dot_rows_wide() : &dot_rows_portable;
  engine(q, n, rows, out);
}

float approximate_dot_portable(const float* q, const int8_t* codes, size_t n) {
  float s = 0.0f;
  for (size_t i = 0; i < n; ++i) s += q[i] * static_cast<float>(codes[i]);
  return s;
}

ApproximateDotFn approximate_dot_wide() { return has_avx2() ? &approximate_dot_avx2 : nullptr; }

float approximate_dot(const float* q, const int8_t* codes, size_t n) {
  static const ApproximateDotFn engine =
      approximate_dot_wide() != nullptr ? approximate_dot_wide() : &approximate_dot_portable;
  return engine(q, codes, n);
}

}  // namespace brivak::memory

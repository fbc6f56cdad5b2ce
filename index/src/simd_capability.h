#pragma once
// Processor vector level and the features behind it, probed once per process.
//
// `simd_capability()` and `cpu_features()` are what every kernel dispatch reads. The first
// call runs the probe (exactly once, other threads wait for it); afterwards each call is one
// relaxed byte load and a branch. The answers never change for the life of the process,
// except under `ScopedSimdLevel`, a test hook that narrows them to a lower level.
// Thread safety: all functions may be called from any thread.

#include <cstdint>

namespace brivak::index {

// Vector level of the processor. Never renumber: the numbers are what the level reports.
enum class SimdCapability : std::uint8_t {
  kScalar = 0,  // portable code
  kSse41 = 1,   // SSE4.1, 4 lanes of 32-bit floats
  kAvx2 = 2,    // AVX2 together with FMA, 8 lanes
  kAvx512 = 3,  // AVX-512F, 16 lanes
};

// Features the processor has and the operating system saves the registers of.
struct CpuFeatures {
  bool sse41 = false;
  bool avx2 = false;
  bool fma = false;
  bool f16c = false;
  bool avx512f = false;

  bool avx2_fma() const { return avx2 && fma; }
  bool f16c_avx2_fma() const { return f16c && avx2 && fma; }
};

// The level `features` allow, tested in this order: AVX-512F -> kAvx512; AVX2 and FMA ->
// kAvx2; SSE4.1 -> kSse41; otherwise kScalar.
SimdCapability detect_simd_capability(const CpuFeatures& features);

// What the processor reports, probed on first use and cached.
const CpuFeatures& detected_cpu_features();

// The level in force: `detect_simd_capability(detected_cpu_features())` unless a test hook
// narrowed it.
SimdCapability simd_capability();

// The features in force: the detected ones, masked to those the level in force may use
// (kScalar: none; kSse41: SSE4.1; kAvx2: SSE4.1, AVX2, FMA, F16C; kAvx512: all). F16C
// goes with kAvx2 so that forcing a lower level also exercises the portable half-float code.
CpuFeatures cpu_features();

// True when this machine can run kernels of `level`.
bool machine_supports(SimdCapability level);

// Test hook: while alive, `simd_capability()` answers `level` and `cpu_features()` the
// features of that level, so every dispatched path of a lower level can be exercised on a
// faster machine. Precondition: machine_supports(level). Not for concurrent use with
// kernels on other threads; hooks nest and restore the previous level on destruction.
class ScopedSimdLevel {
 public:
  explicit ScopedSimdLevel(SimdCapability level);
  ~ScopedSimdLevel();
  ScopedSimdLevel(const ScopedSimdLevel&) = delete;
  ScopedSimdLevel& operator=(const ScopedSimdLevel&) = delete;

 private:
  std::uint16_t previous_;  // the packed state to restore
};

}  // namespace brivak::index

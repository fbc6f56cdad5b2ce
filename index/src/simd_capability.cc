#include "index/src/simd_capability.h"

#include <atomic>
#include <cassert>

namespace brivak::index {
namespace {

// The level in force (low byte) and the feature bits in force (high byte), published
// together so one load answers both. kUnset until the first probe. Relaxed order suffices:
// the word is derived from the probe alone, and a thread that races the first store
// computes the same word.
constexpr std::uint16_t kUnset = 0xffff;
std::atomic<std::uint16_t> g_state{kUnset};

constexpr std::uint8_t kSse41Bit = 1;
constexpr std::uint8_t kAvx2Bit = 2;
constexpr std::uint8_t kFmaBit = 4;
constexpr std::uint8_t kF16cBit = 8;
constexpr std::uint8_t kAvx512fBit = 16;

CpuFeatures probe() {
  __builtin_cpu_init();
  CpuFeatures f;
  // libgcc's answers for AVX, AVX2, FMA and AVX-512 already include the XGETBV check that
  // the operating system saves the wide registers.
  f.sse41 = __builtin_cpu_supports("sse4.1");
  f.avx2 = __builtin_cpu_supports("avx2");
  f.fma = __builtin_cpu_supports("fma");
  f.avx512f = __builtin_cpu_supports("avx512f");
  // F16C works on the AVX register state: without usable AVX it is not usable either.
  f.f16c = __builtin_cpu_supports("avx") && __builtin_cpu_supports("f16c");
  return f;
}

CpuFeatures mask_to_level(const CpuFeatures& f, SimdCapability level) {
  CpuFeatures m;
  switch (level) {
    case SimdCapability::kAvx512:
      m.avx512f = f.avx512f;
      [[fallthrough]];
    case SimdCapability::kAvx2:
      m.avx2 = f.avx2;
      m.fma = f.fma;
      m.f16c = f.f16c;
      [[fallthrough]];
    case SimdCapability::kSse41:
      m.sse41 = f.sse41;
      [[fallthrough]];
    case SimdCapability::kScalar:
      break;
  }
  return m;
}

std::uint16_t pack(SimdCapability level, const CpuFeatures& f) {
  std::uint8_t bits = (f.sse41 ? kSse41Bit : 0) | (f.avx2 ? kAvx2Bit : 0) |
                      (f.fma ? kFmaBit : 0) | (f.f16c ? kF16cBit : 0) |
                      (f.avx512f ? kAvx512fBit : 0);
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(level) | (bits << 8));
}

CpuFeatures unpack_features(std::uint16_t state) {
  std::uint8_t bits = static_cast<std::uint8_t>(state >> 8);
  CpuFeatures f;
  f.sse41 = (bits & kSse41Bit) != 0;
  f.avx2 = (bits & kAvx2Bit) != 0;
  f.fma = (bits & kFmaBit) != 0;
  f.f16c = (bits & kF16cBit) != 0;
  f.avx512f = (bits & kAvx512fBit) != 0;
  return f;
}

std::uint16_t state() {
  std::uint16_t s = g_state.load(std::memory_order_relaxed);
  if (s != kUnset) [[likely]] return s;
  const CpuFeatures& detected = detected_cpu_features();
  std::uint16_t fresh = pack(detect_simd_capability(detected), detected);
  std::uint16_t expected = kUnset;
  // A test hook may have stored first; its word wins.
  g_state.compare_exchange_strong(expected, fresh, std::memory_order_relaxed);
  return g_state.load(std::memory_order_relaxed);
}

}  // namespace

SimdCapability detect_simd_capability(const CpuFeatures& f) {
  if (f.avx512f) return SimdCapability::kAvx512;
  if (f.avx2 && f.fma) return SimdCapability::kAvx2;
  if (f.sse41) return SimdCapability::kSse41;
  return SimdCapability::kScalar;
}

const CpuFeatures& detected_cpu_features() {
  static const CpuFeatures features = probe();  // runs once; concurrent callers wait
  return features;
}

SimdCapability simd_capability() {
  return static_cast<SimdCapability>(state() & 0xff);
}

CpuFeatures cpu_features() { return unpack_features(state()); }

bool machine_supports(SimdCapability level) {
  const CpuFeatures& f = detected_cpu_features();
  switch (level) {
    case SimdCapability::kScalar:
      return true;
    case SimdCapability::kSse41:
      return f.sse41;
    case SimdCapability::kAvx2:
      return f.avx2 && f.fma;
    case SimdCapability::kAvx512:
      return f.avx512f;
  }
  return false;
}

ScopedSimdLevel::ScopedSimdLevel(SimdCapability level) : previous_(state()) {
  assert(machine_supports(level));
  g_state.store(pack(level, mask_to_level(detected_cpu_features(), level)),
                std::memory_order_relaxed);
}

ScopedSimdLevel::~ScopedSimdLevel() { g_state.store(previous_, std::memory_order_relaxed); }

}  // namespace brivak::index

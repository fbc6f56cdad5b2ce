#include "storage/src/internal/crc32.h"

#include <array>

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace brivak::storage {

uint32_t crc32_update_portable(uint32_t crc, const uint8_t* data, size_t n) {
  // zlib answers a null buffer with the initial value, not with `crc`.
  if (n == 0) return crc;
  return static_cast<uint32_t>(crc32_z(crc, data, n));
}

namespace {

// The byte-at-a-time table of the reflected polynomial 0xEDB88320: the few bytes the
// folding leaves over, and short records, cost a lookup each instead of a call into zlib.
constexpr auto kByteTable = [] {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}();

// Up to kTableBytes bytes by the table; longer runs go to zlib.
constexpr size_t kTableBytes = 64;
uint32_t crc32_short(uint32_t crc, const uint8_t* data, size_t n) {
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = kByteTable[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

}  // namespace

#if defined(__x86_64__)

namespace {

// `acc` carried 128 bits further by the constants in `k`, plus `next`.
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold16(__m128i acc, __m128i next, __m128i k) {
  const __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(acc, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(hi, next), lo);
}

// Folds `len` bytes (at least 64, a multiple of 16) into the running register value
// `crc` (the CRC before its final inversion) and returns the new one: four 128-bit lanes
// folded 64 bytes at a time, then into one lane, 16 bytes at a time, then reduced to 32
// bits (Barrett). The constants are x^(k) mod P for the reflected polynomial 0x1DB710641.
__attribute__((target("pclmul,sse4.1"))) uint32_t fold_crc32(const uint8_t* buf, size_t len,
                                                            uint32_t crc) {
  alignas(16) static constexpr uint64_t kK1K2[] = {0x0154442bd4, 0x01c6e41596};
  alignas(16) static constexpr uint64_t kK3K4[] = {0x01751997d0, 0x00ccaa009e};
  alignas(16) static constexpr uint64_t kK5K0[] = {0x0163cd6124, 0x0000000000};
  alignas(16) static constexpr uint64_t kPoly[] = {0x01db710641, 0x01f7011641};
  auto load = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };

  __m128i x1 = load(buf + 0x00);
  __m128i x2 = load(buf + 0x10);
  __m128i x3 = load(buf + 0x20);
  __m128i x4 = load(buf + 0x30);
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(kK1K2));
  buf += 64;
  len -= 64;
  while (len >= 64) {
    x1 = fold16(x1, load(buf + 0x00), x0);
    x2 = fold16(x2, load(buf + 0x10), x0);
    x3 = fold16(x3, load(buf + 0x20), x0);
    x4 = fold16(x4, load(buf + 0x30), x0);
    buf += 64;
    len -= 64;
  }
  // Four lanes into one.
  x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(kK3K4));
  x1 = fold16(x1, x2, x0);
  x1 = fold16(x1, x3, x0);
  x1 = fold16(x1, x4, x0);
  while (len >= 16) {
    x1 = fold16(x1, load(buf), x0);
    buf += 16;
    len -= 16;
  }
  // 128 bits to 64.
  x2 = _mm_clmulepi64_si128(x1, x0, 0x10);
  x3 = _mm_setr_epi32(~0, 0, ~0, 0);
  x1 = _mm_srli_si128(x1, 8);
  x1 = _mm_xor_si128(x1, x2);
  x0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kK5K0));
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_and_si128(x1, x3);
  x1 = _mm_clmulepi64_si128(x1, x0, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  // Barrett reduction to 32 bits.
  x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(kPoly));
  x2 = _mm_and_si128(x1, x3);
  x2 = _mm_clmulepi64_si128(x2, x0, 0x10);
  x2 = _mm_and_si128(x2, x3);
  x2 = _mm_clmulepi64_si128(x2, x0, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

const bool kHasClmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");

}  // namespace

uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t n) {
  if (n >= 64 && kHasClmul) {
    const size_t folded = n & ~size_t{15};
    crc = ~fold_crc32(data, folded, ~crc);
    data += folded;
    n -= folded;
  }
  return n <= kTableBytes ? crc32_short(crc, data, n) : crc32_update_portable(crc, data, n);
}

#else

uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t n) {
  return n <= kTableBytes ? crc32_short(crc, data, n) : crc32_update_portable(crc, data, n);
}

#endif

}  // namespace brivak::storage

#pragma once
// CRC-32 as zlib computes it (reflected polynomial 0xEDB88320, initial and final
// complement), continued from `crc` over `n` bytes: crc32_update(crc32_update(0, a), b)
// is the CRC of a then b. The log checksums every record, and its records are mostly
// short (tens of bytes): below 256 bytes the bytes are folded eight at a time through
// eight tables, which on short inputs runs at two to four times the speed of zlib's
// crc32_z (whose braided loop pays off only on long inputs, where it is used).
// Thread safety: pure function over constant tables.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <zlib.h>

namespace brivak::storage::internal {

// kCrcTables[t][b]: the CRC register after byte b followed by t zero bytes.
inline constexpr std::array<std::array<uint32_t, 256>, 8> kCrcTables = [] {
  std::array<std::array<uint32_t, 256>, 8> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i) {
    for (size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
  }
  return t;
}();

inline uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t n) {
  if (n == 0) return crc;
  if (n >= 256) return static_cast<uint32_t>(crc32_z(crc, data, n));
  const auto& t = kCrcTables;
  crc = ~crc;
  for (; n >= 8; data += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, data, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    w ^= crc;
    crc = t[7][w & 0xff] ^ t[6][(w >> 8) & 0xff] ^ t[5][(w >> 16) & 0xff] ^
          t[4][(w >> 24) & 0xff] ^ t[3][(w >> 32) & 0xff] ^ t[2][(w >> 40) & 0xff] ^
          t[1][(w >> 48) & 0xff] ^ t[0][w >> 56];
  }
  for (; n > 0; ++data, --n) crc = (crc >> 8) ^ t[0][(crc ^ *data) & 0xff];
  return ~crc;
}

}  // namespace brivak::storage::internal

#pragma once
// The CRC-32 of the log's records (the zlib / IEEE 802.3 polynomial, reflected), computed
// with carry-less multiplication where the CPU has it: a record's checksum is computed once
// when it is written and once when it is read back, and on the folding path it costs a
// few cycles per 16 bytes instead of about one per byte.
// Thread safety: pure functions.

#include <cstddef>
#include <cstdint>

namespace brivak::storage {

// The CRC-32 of `n` bytes at `data` continued from `crc` (0 to start), equal to zlib's
// crc32_z(crc, data, n) for every input. Short runs (and what the folding leaves over)
// go through a byte table, long ones without carry-less multiplication through zlib.
uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t n);

// The same through zlib alone (the reference the folding path is tested against).
uint32_t crc32_update_portable(uint32_t crc, const uint8_t* data, size_t n);

}  // namespace brivak::storage

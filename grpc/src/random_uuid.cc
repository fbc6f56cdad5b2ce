#include "grpc/src/random_uuid.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <random>

namespace brivak::grpc {

std::string random_uuid_v4() {
  std::array<uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // The OS generator failed; identifiers still must not repeat, so fall back to the
    // C++ device source rather than answer a fixed id.
    std::random_device rd;
    for (auto& byte : b) byte = static_cast<uint8_t>(rd());
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace brivak::grpc

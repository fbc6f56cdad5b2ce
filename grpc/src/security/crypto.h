#pragma once
// SHA-256 and HMAC-SHA256 on OpenSSL 3, constant-time comparison, and wiping of secret
// buffers. The authentication path uses these for API-key hashes and JWT signatures.
// Thread safety: the free functions are pure; an HmacSha256Key is immutable after
// construction and may be used from many threads at once.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

struct evp_mac_ctx_st;

namespace brivak::grpc {

using Digest256 = std::array<unsigned char, 32>;

// The SHA-256 digest of `data`.
Digest256 sha256(std::string_view data);

// 64 lower-case hexadecimal characters, high nibble first.
std::string digest_hex(const Digest256& d);

// An HMAC-SHA256 key (RFC 2104): any length, the empty key included; a key longer than the
// 64-byte block is first reduced to its SHA-256 digest. The key is set up once, so each
// `mac` costs one context copy plus the hashing of the message.
class HmacSha256Key {
 public:
  explicit HmacSha256Key(std::string_view key);
  ~HmacSha256Key();
  HmacSha256Key(const HmacSha256Key&) = delete;
  HmacSha256Key& operator=(const HmacSha256Key&) = delete;

  // The MAC of the concatenation of `parts`, in order.
  Digest256 mac(std::string_view data) const;
  Digest256 mac(std::string_view first, std::string_view second, std::string_view third) const;

 private:
  evp_mac_ctx_st* ctx_ = nullptr;  // owned; initialised with the key, never updated
};

// True when `a` and `b` hold the same bytes. The time taken depends only on the lengths,
// never on where the first difference lies.
bool constant_time_equal(std::string_view a, std::string_view b);

// Overwrites every byte `s` has allocated with zeros and leaves it empty, so a secret does
// not linger in freed memory.
void wipe(std::string& s);

}  // namespace brivak::grpc

#pragma once
// SipHash with configurable round counts: `c_rounds` compression rounds per 8-byte word and
// `d_rounds` finalisation rounds, 64-bit output, keys k0 and k1 (little-endian words).
// SipHash-1-3 with zero keys is the text hash of the store's read filters and of agent
// memory (embeddings, token-cache keys); SipHash-2-4 is the published reference variant.
// Hand-written because OpenSSL's EVP_MAC "SIPHASH" costs several times more per short
// input, and agent memory hashes every text hundreds of times.
// Thread safety: `SipHasher` is a plain value; one object per thread.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace brivak {

// Incremental SipHash: `update` any number of times, then `finish` once.
class SipHasher {
 public:
  SipHasher(int c_rounds, int d_rounds, uint64_t k0 = 0, uint64_t k1 = 0);

  void update(const void* data, size_t len);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  void update_byte(uint8_t b) { update(&b, 1); }
  // Eight little-endian bytes of `v`.
  void update_u64_le(uint64_t v);

  // The hash of every byte given so far. Call once.
  uint64_t finish();

 private:
  void compress(uint64_t m);

  int c_rounds_;
  int d_rounds_;
  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;      // up to 7 pending bytes, little-endian
  unsigned tail_len_ = 0;  // number of pending bytes
  uint64_t total_len_ = 0;
};

// One-shot SipHash of `bytes`.
uint64_t siphash(std::string_view bytes, int c_rounds, int d_rounds, uint64_t k0 = 0,
                 uint64_t k1 = 0);

// SipHash-1-3 with zero keys.
inline uint64_t siphash13(std::string_view bytes) { return siphash(bytes, 1, 3); }

}  // namespace brivak

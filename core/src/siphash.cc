/*
 * Computes a 64-bit SipHash over bytes that may arrive in pieces of any size. Input is gathered
 * into little-endian 8-byte words that compress mixes into the four state words, and finish adds a
 * last word made of the leftover bytes and the length. Splitting the input differently does not
 * change the result, because update keeps an incomplete word in tail_ for the next call.
 */
#include "core/src/siphash.h"

#include <bit>
#include <cstring>

namespace brivak {
namespace {

inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

// memcpy lets p have any alignment, and the swap gives big-endian hosts the same hashes.
inline uint64_t load_le64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

}  // namespace

SipHasher::SipHasher(int c_rounds, int d_rounds, uint64_t k0, uint64_t k1)
    : c_rounds_(c_rounds),
      d_rounds_(d_rounds),
      v0_(0x736f6d6570736575ull ^ k0),
      v1_(0x646f72616e646f6dull ^ k1),
      v2_(0x6c7967656e657261ull ^ k0),
      v3_(0x7465646279746573ull ^ k1) {}

void SipHasher::compress(uint64_t m) {
  v3_ ^= m;
  for (int i = 0; i < c_rounds_; ++i) sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void SipHasher::update(const void* data, size_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
  total_len_ += len;
  // Complete a pending partial word first.
  while (tail_len_ != 0 && len != 0) {
    tail_ |= static_cast<uint64_t>(*p) << (8 * tail_len_);
    ++p;
    --len;
    if (++tail_len_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
  while (len >= 8) {
    compress(load_le64(p));
    p += 8;
    len -= 8;
  }
  for (size_t i = 0; i < len; ++i) tail_ |= static_cast<uint64_t>(p[i]) << (8 * tail_len_++);
}

void SipHasher::update_u64_le(uint64_t v) {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
  update(bytes, 8);
}

uint64_t SipHasher::finish() {
  // Only the low byte of the length survives the shift, so 258 bytes leave 2 in the top byte;
  // tail_ fills at most the seven bytes below it.
  const uint64_t b = (total_len_ << 56) | tail_;
  compress(b);
  v2_ ^= 0xff;
  for (int i = 0; i < d_rounds_; ++i) sip_round(v0_, v1_, v2_, v3_);
  return v0_ ^ v1_ ^ v2_ ^ v3_;
}

uint64_t siphash(std::string_view bytes, int c_rounds, int d_rounds, uint64_t k0, uint64_t k1) {
  SipHasher h(c_rounds, d_rounds, k0, k1);
  h.update(bytes);
  return h.finish();
}

}  // namespace brivak

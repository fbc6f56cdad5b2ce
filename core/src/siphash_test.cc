/*
 * Checks SipHash in three ways: against fixed hashes, against OpenSSL on random messages, and
 * against itself when the same bytes arrive in pieces. The OpenSSL comparison runs both round
 * settings over lengths 0 to 79, so every possible number of leftover bytes occurs. The hash under
 * test takes its key as two integers while OpenSSL takes 16 raw bytes, so the test converts
 * between them.
 */
#include "core/src/siphash.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdint>
#include <random>
#include <string>

namespace brivak {
namespace {

std::string seq_bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i);
  return s;
}

constexpr uint64_t kK0 = 0x0706050403020100ull;  // key bytes 00..07
constexpr uint64_t kK1 = 0x0f0e0d0c0b0a0908ull;  // key bytes 08..0f

TEST(SipHash, PublishedSipHash24Vectors) {
  // The reference vectors: key 00..0f, message 00..(n-1).
  const struct {
    size_t len;
    uint64_t hash;
  } cases[] = {
      {0, 0x726fdb47dd0e0e31ull},  {1, 0x74f839c593dc67fdull},  {2, 0x0d6c8009d9a94f5aull},
      {3, 0x85676696d7fb7e2dull},  {7, 0xab0200f58b01d137ull},  {8, 0x93f5f5799a932462ull},
      {15, 0xa129ca6149be45e5ull}, {63, 0x958a324ceb064572ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    EXPECT_EQ(siphash(seq_bytes(c.len), 2, 4, kK0, kK1), c.hash);
  }
}

TEST(SipHash, SipHash13WithZeroKeys) {
  EXPECT_EQ(siphash13(std::string("\xff", 1)), 0x30406ea523c53defull);
  EXPECT_EQ(siphash13(std::string("hello world\xff", 12)), 0x7161eb5598bec7cfull);
  EXPECT_EQ(siphash13(""), 0xd1fba762150c532cull);
}

uint64_t openssl_siphash(const std::string& msg, int c, int d, const unsigned char key[16]) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // OpenSSL's default output for this MAC is 16 bytes, so 8 is requested. The parameter array
  // points at size, cr and dr, which must stay alive until EVP_MAC_init has read them.
  size_t size = 8;
  unsigned int cr = static_cast<unsigned int>(c), dr = static_cast<unsigned int>(d);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &cr),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &dr),
      OSSL_PARAM_construct_end(),
  };
  unsigned char out[8] = {};
  size_t out_len = 0;
  // The chain stops at the first failing call, and both objects are still freed before ok is
  // checked.
  bool ok = EVP_MAC_init(ctx, key, 16, params) == 1 &&
            EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1 &&
            EVP_MAC_final(ctx, out, &out_len, sizeof out) == 1;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  EXPECT_TRUE(ok);
  uint64_t v = 0;
  // Going from the last byte down leaves out[0] as the lowest byte.
  for (int i = 7; i >= 0; --i) v = (v << 8) | out[i];
  return v;
}

TEST(SipHash, AgreesWithOpenSslOracleOnRandomInputs) {
  // The fixed seed repeats the same messages and keys on each run, so a mismatch can be
  // reproduced.
  std::mt19937_64 rng(7);
  const int rounds[][2] = {{1, 3}, {2, 4}};
  for (const auto& r : rounds) {
    for (size_t len = 0; len < 80; ++len) {
      std::string msg(len, '\0');
      for (auto& ch : msg) ch = static_cast<char>(rng());
      unsigned char key[16];
      for (auto& k : key) k = static_cast<unsigned char>(rng());
      uint64_t k0 = 0, k1 = 0;
      // Each half of the key is read with its first byte lowest; bytes 00 to 07 would give kK0.
      for (int i = 7; i >= 0; --i) {
        k0 = (k0 << 8) | key[i];
        k1 = (k1 << 8) | key[8 + i];
      }
      SCOPED_TRACE(len);
      EXPECT_EQ(siphash(msg, r[0], r[1], k0, k1), openssl_siphash(msg, r[0], r[1], key));
    }
  }
}

TEST(SipHash, IncrementalUpdatesMatchOneShot) {
  const std::string msg = seq_bytes(50);
  // Splits 0 and 50 are included, so an empty first piece and an empty second piece are both
  // tried.
  for (size_t split = 0; split <= msg.size(); ++split) {
    SipHasher h(1, 3);
    h.update(std::string_view(msg).substr(0, split));
    h.update(std::string_view(msg).substr(split));
    EXPECT_EQ(h.finish(), siphash13(msg)) << split;
  }
  // Three bytes are pending when the integer arrives, so its eight bytes complete one word and
  // begin the next. Its lowest byte, 08, is hashed first.
  SipHasher h(1, 3);
  h.update("ab");
  h.update_byte(0xff);
  h.update_u64_le(0x0102030405060708ull);
  EXPECT_EQ(h.finish(), siphash13(std::string("ab\xff\x08\x07\x06\x05\x04\x03\x02\x01", 11)));
}

}  // namespace
}  // namespace brivak

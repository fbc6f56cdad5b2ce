/*
 * Checks the engine and the key derivation against published vectors, then against their own
 * rules: round trips, refusal of altered blobs, the error text for malformed ones, pass-through
 * when disabled, and use from several threads. Small helpers build byte strings, keys and engines;
 * they report a failure with EXPECT and still return a value, so tests assert that the engine is
 * not null before they use it.
 */
#include "storage/src/encryption_engine.h"

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/src/encoding.h"

namespace brivak::storage {
namespace {

// gtest's ASSERT macros need a function returning void, so bad hex is recorded with EXPECT and
// yields an empty string of bytes.
Bytes from_hex(std::string_view hex) {
  auto bytes = hex_decode(hex);
  EXPECT_TRUE(bytes.is_ok()) << hex;
  return bytes.is_ok() ? Bytes(bytes->begin(), bytes->end()) : Bytes();
}

SecretKey key_from_hex(std::string_view hex) {
  Bytes b = from_hex(hex);
  SecretKey k;
  EXPECT_TRUE(SecretKey::from_bytes(b, &k));
  return k;
}

// Different fill values give different keys, which is how the tests obtain a wrong key.
SecretKey key_of(uint8_t fill) {
  SecretKey k;
  for (uint8_t& b : k.mutable_bytes()) b = fill;
  return k;
}

std::shared_ptr<const EncryptionEngine> engine_of(const SecretKey& key) {
  auto e = EncryptionEngine::create(key);
  EXPECT_TRUE(e.is_ok());
  return e.is_ok() ? *e : nullptr;
}

// RFC 8452 Appendix C.2 (AEAD_AES_256_GCM_SIV), key 01 00..00, nonce 03 00..00.
TEST(EncryptionEngine, MatchesRfc8452Vectors) {
  struct Case {
    const char* plaintext;
    const char* aad;
    const char* result;  // ciphertext followed by the tag
  };
  const Case cases[] = {
      {"", "", "07f5f4169bbf55a8400cd47ea6fd400f"},
      {"0100000000000000", "", "c2ef328e5c71c83b843122130f7364b761e0b97427e3df28"},
      {"010000000000000000000000", "",
       "9aab2aeb3faa0a34aea8e2b18ca50da9ae6559e48fd10f6e5c9ca17e"},
      {"01000000000000000000000000000000", "",
       "85a01b63025ba19b7fd3ddfc033b3e76c9eac6fa700942702e90862383c6c366"},
      {"0100000000000000000000000000000002000000000000000000000000000000", "",
       "4a6a9db4c8c6549201b9edb53006cba821ec9cf850948a7c86c68ac7539d027fe819e63abcd020b006a976397632eb5d"},
      {"0200000000000000", "01", "1de22967237a813291213f267e3b452f02d01ae33e4ec854"},
  };
  auto engine = engine_of(key_from_hex(
      "0100000000000000000000000000000000000000000000000000000000000000"));
  ASSERT_NE(engine, nullptr);
  const Bytes nonce = from_hex("030000000000000000000000");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    auto sealed = engine->seal_with_nonce(std::span<const uint8_t, kNonceSize>(nonce.data(), 12),
                                          from_hex(c.plaintext), from_hex(c.aad));
    ASSERT_TRUE(sealed.is_ok());
    EXPECT_EQ(*sealed, from_hex(c.result));

    // The same bytes open through the blob layout.
    Bytes blob{kBlobVersion};
    // seal_with_nonce returns no version or nonce, so the blob is assembled by hand. The empty
    // plaintext of the first case gives 1 + 12 + 0 + 16 = 29 bytes, the shortest blob that
    // decrypt_with_aad accepts.
    blob.insert(blob.end(), nonce.begin(), nonce.end());
    blob.insert(blob.end(), sealed->begin(), sealed->end());
    auto opened = engine->decrypt_with_aad(blob, from_hex(c.aad));
    ASSERT_TRUE(opened.is_ok()) << opened.error().to_string();
    EXPECT_EQ(*opened, from_hex(c.plaintext));
  }
}

// RFC 5869 Appendix A, test cases 1 to 3 (SHA-256).
TEST(Hkdf, MatchesRfc5869Vectors) {
  struct Case {
    Bytes ikm;
    Bytes salt;
    Bytes info;
    size_t length;
    const char* okm;
  };
  Bytes long_ikm, long_salt, long_info;
  // Builds 80-byte inputs: 0x00..0x4f, 0x60..0xaf and 0xb0..0xff. The last value, 0xb0 + 79, is
  // 0xff, so no sequence wraps.
  for (int i = 0; i < 80; ++i) {
    long_ikm.push_back(static_cast<uint8_t>(i));
    long_salt.push_back(static_cast<uint8_t>(0x60 + i));
    long_info.push_back(static_cast<uint8_t>(0xb0 + i));
  }
  const Bytes ikm22(22, 0x0b);
  // SHA-256 yields 32 bytes per block, so 42 bytes take two blocks and 82 take three, with the
  // last one cut short. The third case covers an empty salt and empty info.
  const Case cases[] = {
      {ikm22, from_hex("000102030405060708090a0b0c"), from_hex("f0f1f2f3f4f5f6f7f8f9"), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {long_ikm, long_salt, long_info, 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6"
       "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {ikm22, {}, {}, 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.okm);
    EXPECT_EQ(hkdf_sha256(c.ikm, c.salt, c.info, c.length), from_hex(c.okm));
  }
}

TEST(Hkdf, DeriveSubkeyIsTheFirstHkdfBlockAndDependsOnTheLabel) {
  const SecretKey kek = key_of(0x42);
  std::array<uint8_t, 16> salt;
  for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(i);
  SecretKey a = derive_subkey(kek, salt, "label-a");
  SecretKey b = derive_subkey(kek, salt, "label-b");
  // Calling hkdf_sha256 directly with the same inputs pins the order in which derive_subkey passes
  // key, salt and label. Swapping any two would change the result.
  const Bytes expected = hkdf_sha256(kek.bytes(), salt, as_bytes("label-a"), 32);
  EXPECT_EQ(Bytes(a.bytes().begin(), a.bytes().end()), expected);
  EXPECT_FALSE(constant_time_equal(a.bytes(), b.bytes()));
  // One changed salt bit under the same key and label must give another subkey.
  salt[0] ^= 1;
  SecretKey c = derive_subkey(kek, salt, "label-a");
  EXPECT_FALSE(constant_time_equal(a.bytes(), c.bytes()));
}

TEST(EncryptionEngine, RoundTripsAndDrawsAFreshNonceEachTime) {
  auto engine = engine_of(key_of(7));
  ASSERT_NE(engine, nullptr);
  const Bytes aad = {1, 2, 3};
  for (size_t size : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{4096}}) {
    SCOPED_TRACE(size);
    Bytes plaintext(size);
    // The cast keeps the low byte, so the pattern wraps: i = 9 gives 279, stored as 23.
    for (size_t i = 0; i < size; ++i) plaintext[i] = static_cast<uint8_t>(i * 31);
    auto first = engine->encrypt_with_aad(plaintext, aad);
    auto second = engine->encrypt_with_aad(plaintext, aad);
    ASSERT_TRUE(first.is_ok());
    ASSERT_TRUE(second.is_ok());
    EXPECT_EQ(first->size(), size + kBlobOverhead);
    EXPECT_EQ((*first)[0], kBlobVersion);
    EXPECT_NE(*first, *second);  // different nonces
    for (const Bytes* blob : {&*first, &*second}) {
      auto opened = engine->decrypt_with_aad(*blob, aad);
      ASSERT_TRUE(opened.is_ok()) << opened.error().to_string();
      EXPECT_EQ(*opened, plaintext);
    }
  }
}

TEST(EncryptionEngine, RefusesEveryTamperedBlob) {
  auto engine = engine_of(key_of(7));
  auto other_engine = engine_of(key_of(8));
  ASSERT_NE(engine, nullptr);
  ASSERT_NE(other_engine, nullptr);
  const Bytes plaintext(40, 0xab);
  const Bytes aad = {9, 9, 9, 9};
  auto sealed = engine->encrypt_with_aad(plaintext, aad);
  ASSERT_TRUE(sealed.is_ok());
  const Bytes& blob = *sealed;
  const std::string refused = "Decryption failed (wrong key or tampered data)";

  // Every bit after the version byte is covered: nonce, ciphertext and tag.
  for (size_t byte = 1; byte < blob.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes bad = blob;
      bad[byte] ^= static_cast<uint8_t>(1 << bit);
      auto r = engine->decrypt_with_aad(bad, aad);
      ASSERT_TRUE(r.is_err()) << "byte " << byte << " bit " << bit;
      EXPECT_EQ(r.error().to_string(), refused);
    }
  }
  // Associated data differing in one byte: the blob is bound to its position.
  for (size_t i = 0; i < aad.size(); ++i) {
    Bytes moved = aad;
    moved[i] ^= 1;
    auto r = engine->decrypt_with_aad(blob, moved);
    ASSERT_TRUE(r.is_err());
    // Also checks that to_brivak puts the Encryption category in front of the unchanged text.
    EXPECT_EQ(r.error().to_brivak().to_string(), "Encryption error: " + refused);
  }
  auto missing_aad = engine->decrypt_with_aad(blob, {});
  EXPECT_TRUE(missing_aad.is_err());
  auto wrong_key = other_engine->decrypt_with_aad(blob, aad);
  ASSERT_TRUE(wrong_key.is_err());
  EXPECT_EQ(wrong_key.error().kind(), EncryptionError::Kind::kDecryptionFailed);
  // Truncated and extended blobs fail too.
  Bytes shorter(blob.begin(), blob.end() - 1);
  // At 68 bytes the blob still passes the length check. Its last 16 bytes are then read as the
  // tag, one position early, so the refusal comes from authentication rather than from the format
  // check.
  EXPECT_TRUE(engine->decrypt_with_aad(shorter, aad).is_err());
  Bytes longer = blob;
  longer.push_back(0);
  // Here n becomes 41: the first tag byte is taken as ciphertext and the added zero as the end of
  // the tag.
  EXPECT_TRUE(engine->decrypt_with_aad(longer, aad).is_err());
}

TEST(EncryptionEngine, FormatErrors) {
  auto engine = engine_of(key_of(1));
  ASSERT_NE(engine, nullptr);
  struct Case {
    Bytes blob;
    std::string text;
  };
  // Exactly the minimum length, so the length check passes and the version check is what refuses
  // it.
  Bytes v2(29, 0);
  v2[0] = 2;
  Bytes v0(60, 0);
  // The cases follow the order of checks in decrypt_with_aad. 28 bytes of value 1 have the right
  // version but are too short, so length is judged first; the last case passes both length and
  // version and fails on its tag.
  const Case cases[] = {
      {Bytes(28, 1), "Invalid format: Data too short for encrypted block"},
      {Bytes(), "Invalid format: Data too short for encrypted block"},
      {v2, "Unsupported encryption version: 2"},
      {v0, "Unsupported encryption version: 0"},
      {[] { Bytes b(29, 0); b[0] = 1; return b; }(),
       "Decryption failed (wrong key or tampered data)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = engine->decrypt_with_aad(c.blob, {});
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  EXPECT_EQ(EncryptionError::encryption_failed().to_brivak().to_string(),
            "Encryption error: Encryption failed");
}

TEST(EncryptionEngine, DisabledEnginePassesDataThrough) {
  auto engine = EncryptionEngine::disabled();
  EXPECT_FALSE(engine->enabled());
  const Bytes data = {0, 1, 2};
  auto e = engine->encrypt_with_aad(data, as_bytes("aad"));
  // Three bytes would be too short for an enabled engine, and the associated data differs from the
  // call above. A disabled engine looks at neither.
  auto d = engine->decrypt_with_aad(data, as_bytes("other"));
  ASSERT_TRUE(e.is_ok());
  ASSERT_TRUE(d.is_ok());
  EXPECT_EQ(*e, data);
  EXPECT_EQ(*d, data);
}

TEST(EncryptionEngine, SharedAcrossThreads) {
  auto engine = engine_of(key_of(3));
  ASSERT_NE(engine, nullptr);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop changes it while earlier threads are still
    // running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        Bytes plaintext(static_cast<size_t>(i), static_cast<uint8_t>(t));
        // Thread and round number make the associated data differ between all 1600 round trips, so
        // a handle that kept state from another call would show up as a failure. Round 0 seals an
        // empty plaintext.
        Bytes aad = {static_cast<uint8_t>(t), static_cast<uint8_t>(i)};
        auto blob = engine->encrypt_with_aad(plaintext, aad);
        if (blob.is_err()) {
          ++failures;
          // Without a blob there is nothing to open, so the round counts as one failure.
          continue;
        }
        auto opened = engine->decrypt_with_aad(*blob, aad);
        if (opened.is_err() || *opened != plaintext) ++failures;
      }
    });
  }
  // Joining first makes the count final, and keeps the engine and counter alive for as long as the
  // threads refer to them.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace brivak::storage

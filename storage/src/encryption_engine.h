#pragma once
// EncryptionEngine: seals and opens byte strings for encryption at rest with
// AES-256-GCM-SIV (RFC 8452), binding each blob to caller-given associated data (its
// position, its owner). A fresh random nonce is drawn for every blob.
//
// Sealed blob layout (29 bytes longer than the plaintext):
//   offset 0        1 byte   version, always 1
//   offset 1       12 bytes  nonce
//   offset 13       n bytes  ciphertext
//   offset 13 + n  16 bytes  authentication tag
// The associated data is authenticated, not stored.
//
// A disabled engine (a store without encryption) passes data through unchanged.
// Thread safety: an engine is immutable after creation and shared by handle; every call
// works on its own buffers and cipher handle.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/brivak_error.h"
#include "core/src/result.h"
#include "storage/src/crypto.h"

namespace brivak::storage {

inline constexpr uint8_t kBlobVersion = 1;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kBlobOverhead = 1 + kNonceSize + kTagSize;  // 29
// RFC 8452 limits on plaintext and associated data: 2^36 bytes.
inline constexpr uint64_t kMaxSealedInput = uint64_t{1} << 36;

class EncryptionError {
 public:
  enum class Kind : uint8_t {
    kEncryptionFailed,
    kDecryptionFailed,
    kInvalidFormat,
    kUnsupportedVersion,
  };

  static EncryptionError encryption_failed() { return EncryptionError(Kind::kEncryptionFailed); }
  static EncryptionError decryption_failed() { return EncryptionError(Kind::kDecryptionFailed); }
  static EncryptionError invalid_format(std::string text);
  static EncryptionError unsupported_version(uint8_t version);

  Kind kind() const { return kind_; }
  // "Encryption failed", "Decryption failed (wrong key or tampered data)",
  // "Invalid format: {}", "Unsupported encryption version: {}".
  std::string to_string() const;
  // BrivakError Encryption carrying this text.
  BrivakError to_brivak() const { return BrivakError::encryption(to_string()); }

 private:
  explicit EncryptionError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string text_;
  uint8_t version_ = 0;
};

class EncryptionEngine {
 public:
  // An enabled engine keyed with the 32-byte key-generating key. Fails with
  // EncryptionFailed only when the cipher library cannot provide AES-256-GCM-SIV.
  static Result<std::shared_ptr<const EncryptionEngine>, EncryptionError> create(
      const SecretKey& key);
  // An engine that passes data through unchanged.
  static std::shared_ptr<const EncryptionEngine> disabled();

  EncryptionEngine(const EncryptionEngine&) = delete;
  EncryptionEngine& operator=(const EncryptionEngine&) = delete;
  ~EncryptionEngine();

  bool enabled() const { return enabled_; }

  // Seals `plaintext` under a fresh nonce into a blob (layout above). Disabled: a copy of
  // the plaintext. Fails with EncryptionFailed beyond the RFC 8452 input limits.
  Result<Bytes, EncryptionError> encrypt_with_aad(std::span<const uint8_t> plaintext,
                                                  std::span<const uint8_t> aad) const;
  // The same into `out`, which must hold exactly plaintext.size() + 29 bytes (an enabled
  // engine) or plaintext.size() bytes (a disabled one).
  Status<EncryptionError> encrypt_with_aad_to(std::span<const uint8_t> plaintext,
                                              std::span<const uint8_t> aad,
                                              std::span<uint8_t> out) const;
  // Opens a blob sealed with the same key and associated data. Disabled: a copy of the
  // blob. Errors: InvalidFormat "Data too short for encrypted block" (under 29 bytes),
  // UnsupportedVersion, DecryptionFailed (any mismatch: key, data, associated data). A
  // failure returns no plaintext.
  Result<Bytes, EncryptionError> decrypt_with_aad(std::span<const uint8_t> blob,
                                                  std::span<const uint8_t> aad) const;

  // The raw RFC 8452 seal: ciphertext followed by the 16-byte tag, under the given nonce.
  // Deterministic; for known-answer tests. Never reuse a nonce with different data.
  Result<Bytes, EncryptionError> seal_with_nonce(std::span<const uint8_t, kNonceSize> nonce,
                                                 std::span<const uint8_t> plaintext,
                                                 std::span<const uint8_t> aad) const;

 public:
  struct Handles;  // pool of keyed cipher handles; defined in the .cc

 private:
  EncryptionEngine(bool enabled, const SecretKey& key);

  // Writes ciphertext and tag (plaintext.size() + 16 bytes) to `out`; false on failure.
  bool seal_to(std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> plaintext,
               std::span<const uint8_t> aad, uint8_t* out) const;
  Result<Bytes, EncryptionError> open_raw(std::span<const uint8_t, kNonceSize> nonce,
                                          std::span<const uint8_t> ciphertext,
                                          std::span<const uint8_t, kTagSize> tag,
                                          std::span<const uint8_t> aad) const;

  // Immutable after construction.
  const bool enabled_;
  const SecretKey key_;
  // Keyed cipher handles, reused across calls (each holds the key schedule).
  std::unique_ptr<Handles> handles_;
};

// HKDF-SHA256 with a 32-byte output: extract with `salt` over `input_key`, expand with
// `label` (at most 63 bytes). Different labels give unrelated subkeys.
SecretKey derive_subkey(const SecretKey& input_key, std::span<const uint8_t, 16> salt,
                        std::string_view label);

}  // namespace brivak::storage

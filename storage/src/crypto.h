#pragma once
// Small cryptographic helpers of the store: secret key bytes that are wiped when dropped,
// HMAC-SHA256, HKDF-SHA256 (RFC 5869), constant-time comparison and the operating
// system's random source.
//
// Key bytes never reach a log line or an error text: SecretKey has no text form.
// Thread safety: all functions are safe to call from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace brivak::storage {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t kKeySize = 32;

// Overwrites `n` bytes with zeros by writes the compiler cannot remove.
void secure_wipe(void* p, size_t n);

// Wipes a byte vector's contents (its whole capacity is not touched, only its bytes).
inline void secure_wipe(Bytes& b) { secure_wipe(b.data(), b.size()); }

// 32 secret bytes, overwritten with zeros when destroyed or moved from.
class SecretKey {
 public:
  SecretKey() { bytes_.fill(0); }
  explicit SecretKey(std::span<const uint8_t, kKeySize> bytes);
  SecretKey(const SecretKey& other) : bytes_(other.bytes_) {}
  SecretKey& operator=(const SecretKey& other) {
    bytes_ = other.bytes_;
    return *this;
  }
  SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  SecretKey& operator=(SecretKey&& other) noexcept {
    bytes_ = other.bytes_;
    other.wipe();
    return *this;
  }
  ~SecretKey() { wipe(); }

  // Builds a key from exactly 32 bytes; false when the size differs.
  static bool from_bytes(std::span<const uint8_t> bytes, SecretKey* out);

  std::span<const uint8_t, kKeySize> bytes() const { return bytes_; }
  std::span<uint8_t, kKeySize> mutable_bytes() { return bytes_; }
  void wipe() { secure_wipe(bytes_.data(), bytes_.size()); }

 private:
  std::array<uint8_t, kKeySize> bytes_;
};

// Fills `out` from the operating system's random source (getrandom).
void fill_random(std::span<uint8_t> out);

// Fills `out` with bytes of the operating system's random source for nonces: taken from a
// per-thread buffer refilled by one getrandom call per 4 KiB (a call per nonce would cost
// more than sealing a 4 KiB blob). Bytes are never handed out twice, also across fork.
void fill_nonce(std::span<uint8_t> out);

// HMAC-SHA256 of `data` under `key`.
std::array<uint8_t, 32> hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data);

// HKDF-SHA256 (RFC 5869) extract-and-expand; `length` is at most 255 * 32.
Bytes hkdf_sha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                  std::span<const uint8_t> info, size_t length);

// True when both spans have the same length and bytes; the time depends only on the length.
bool constant_time_equal(std::span<const uint8_t> a, std::span<const uint8_t> b);

inline std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace brivak::storage

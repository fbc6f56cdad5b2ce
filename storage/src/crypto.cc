/*
 * Fills buffers with kernel randomness, derives and compares bytes through OpenSSL, and wipes key
 * memory. fill_nonce serves requests from a per-thread buffer that fill_random refills, and a
 * process-wide fork counter tells a thread that its buffer was copied from a parent. When the
 * random source or an OpenSSL call fails, the process aborts, so callers have no error to check.
 */
#include "storage/src/crypto.h"

#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <cstdlib>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

namespace brivak::storage {

void secure_wipe(void* p, size_t n) {
  // An empty vector may pass a null pointer, so zero bytes means no call at all.
  if (n > 0) OPENSSL_cleanse(p, n);
}

SecretKey::SecretKey(std::span<const uint8_t, kKeySize> bytes) {
  std::memcpy(bytes_.data(), bytes.data(), kKeySize);
}

bool SecretKey::from_bytes(std::span<const uint8_t> bytes, SecretKey* out) {
  // A wrong size leaves *out as it was.
  if (bytes.size() != kKeySize) return false;
  std::memcpy(out->bytes_.data(), bytes.data(), kKeySize);
  return true;
}

void fill_random(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // getrandom may deliver fewer bytes than asked, so each round continues at done. With flags 0
    // it blocks until the kernel's pool is ready.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // getrandom only fails on bad arguments or before the pool exists (not with flags
      // 0); a nonce from anything else would be worse than stopping.
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
}

namespace {

// Bumped in every child after fork, so that a child never reuses its parent's buffered
// random bytes.
std::atomic<uint64_t> fork_generation{0};
std::once_flag atfork_once;

// pos is the index of the first unused byte. It starts at the end, which marks the buffer as used
// up and forces a refill before the first byte is handed out.
struct NonceBuffer {
  std::array<uint8_t, 4096> bytes;
  size_t pos = 4096;
  uint64_t generation = 0;
};

}  // namespace

void fill_nonce(std::span<uint8_t> out) {
  std::call_once(atfork_once, [] {
    // Only the third handler is set, the one that runs in the child, so the parent keeps its
    // buffered bytes.
    pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1); });
  });
  thread_local NonceBuffer buf;
  const uint64_t gen = fork_generation.load(std::memory_order_relaxed);
  // After a fork the child's counter is one ahead of the copied buffer's generation. Moving pos to
  // the end discards the bytes the parent may also hand out.
  if (buf.generation != gen) {
    buf.pos = buf.bytes.size();
    buf.generation = gen;
  }
  size_t done = 0;
  while (done < out.size()) {
    if (buf.pos == buf.bytes.size()) {
      fill_random(buf.bytes);
      buf.pos = 0;
    }
    // A request may span a refill: with 4 bytes left, a 12-byte nonce takes those 4, then 8 from
    // the new block.
    size_t n = std::min(out.size() - done, buf.bytes.size() - buf.pos);
    std::memcpy(out.data() + done, buf.bytes.data() + buf.pos, n);
    // Used bytes are zeroed so that they cannot be handed out again by mistake.
    std::memset(buf.bytes.data() + buf.pos, 0, n);
    buf.pos += n;
    done += n;
  }
}

std::array<uint8_t, 32> hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  // Empty spans may carry a null pointer. They get the address of this byte with length 0, so HMAC
  // is not given null for key or data.
  static const uint8_t kEmpty = 0;
  const uint8_t* d = data.empty() ? &kEmpty : data.data();
  const uint8_t* k = key.empty() ? &kEmpty : key.data();
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()), d, data.size(), out.data(), &len) ==
          nullptr ||
      len != out.size()) {
    std::abort();  // only on allocation failure inside OpenSSL
  }
  return out;
}

Bytes hkdf_sha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                  std::span<const uint8_t> info, size_t length) {
  Bytes out(length);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The context holds its own reference to the algorithm, so this one can go at once; freeing null
  // does nothing.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) std::abort();
  // Room for digest, key, optional salt, optional info and the end marker, which must come last.
  OSSL_PARAM params[5];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                                 const_cast<char*>("SHA256"), 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()), ikm.size());
  // Without a salt, HKDF works as if given one hash length of zero bytes.
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size());
  }
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  // No mode is set, so the default runs: extract, then expand.
  int rc = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (rc <= 0) std::abort();  // only on a length beyond 255 blocks or allocation failure
  return out;
}

bool constant_time_equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  // CRYPTO_memcmp does not stop at the first difference, so the time taken does not show where the
  // bytes differ.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace brivak::storage

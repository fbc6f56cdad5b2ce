/*
 * Seals and opens blobs through libgcrypt cipher handles that already hold the engine's key. A
 * call borrows a handle from the engine's pool with HandleLease, start_message loads the nonce and
 * associated data, and seal_to or open_raw runs the whole message before the lease gives the
 * handle back. The blob methods add or check the version byte and nonce around that core. The pool
 * is the mutable state that concurrent calls share, and create sets up libgcrypt before the first
 * handle is opened.
 */
#include "storage/src/encryption_engine.h"

#include <gcrypt.h>

#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/src/mutex.h"

namespace brivak::storage {
namespace {

std::once_flag gcrypt_once;

// libgcrypt requires the version check before other calls, and secure memory must be configured
// before initialization is declared finished. call_once makes concurrent creators wait until the
// first has completed all three steps.
void init_gcrypt() {
  std::call_once(gcrypt_once, [] {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

// Idle handles kept per engine; more concurrent callers open extra handles and close them.
constexpr size_t kMaxIdleHandles = 16;

}  // namespace

EncryptionError EncryptionError::invalid_format(std::string text) {
  EncryptionError e(Kind::kInvalidFormat);
  e.text_ = std::move(text);
  return e;
}

EncryptionError EncryptionError::unsupported_version(uint8_t version) {
  EncryptionError e(Kind::kUnsupportedVersion);
  e.version_ = version;
  return e;
}

std::string EncryptionError::to_string() const {
  switch (kind_) {
    case Kind::kEncryptionFailed:
      return "Encryption failed";
    case Kind::kDecryptionFailed:
      return "Decryption failed (wrong key or tampered data)";
    case Kind::kInvalidFormat:
      return "Invalid format: " + text_;
    case Kind::kUnsupportedVersion:
      return fmt::format("Unsupported encryption version: {}", version_);
  }
  // Reached only if kind_ holds no enumerator; with no default case, the compiler can warn when a
  // new Kind lacks its text.
  return {};
}

// One pool belongs to one engine, so its handles all carry the same key and are interchangeable.
// The mutex covers the list, not the cipher work: a borrowed handle is out of the list and has a
// single user.
struct EncryptionEngine::Handles {
  Mutex mu;
  std::vector<gcry_cipher_hd_t> idle BRIVAK_GUARDED_BY(mu);

  ~Handles() {
    MutexLock lock(mu);
    for (gcry_cipher_hd_t h : idle) gcry_cipher_close(h);  // close wipes the key schedule
  }
};

namespace {

// A keyed handle borrowed from the engine's pool for one call.
class HandleLease {
 public:
  // Takes an idle handle if there is one, else opens and keys a new one outside the lock, so slow
  // key setup does not hold up other callers. On failure get() returns null, which callers must
  // check.
  HandleLease(EncryptionEngine::Handles& pool, const SecretKey& key) : pool_(pool) {
    {
      MutexLock lock(pool_.mu);
      if (!pool_.idle.empty()) {
        h_ = pool_.idle.back();
        pool_.idle.pop_back();
        return;
      }
    }
    if (gcry_cipher_open(&h_, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM_SIV, 0) != 0) {
      h_ = nullptr;
      return;
    }
    if (gcry_cipher_setkey(h_, key.bytes().data(), key.bytes().size()) != 0) {
      gcry_cipher_close(h_);
      h_ = nullptr;
    }
  }
  // Returns the handle even after a failed message, since start_message resets it before the next
  // use. If 20 calls overlap on an empty pool, 20 handles are opened, the first 16 returned are
  // kept and the other 4 are closed.
  ~HandleLease() {
    if (h_ == nullptr) return;
    {
      MutexLock lock(pool_.mu);
      if (pool_.idle.size() < kMaxIdleHandles) {
        pool_.idle.push_back(h_);
        return;
      }
    }
    gcry_cipher_close(h_);
  }
  HandleLease(const HandleLease&) = delete;
  HandleLease& operator=(const HandleLease&) = delete;

  gcry_cipher_hd_t get() const { return h_; }

 private:
  EncryptionEngine::Handles& pool_;
  gcry_cipher_hd_t h_ = nullptr;
};

// The reset keeps the key but clears the nonce, tag and data state of the handle's previous
// message. Nonce and associated data must both be in place before any text is processed.
bool start_message(gcry_cipher_hd_t h, std::span<const uint8_t, kNonceSize> nonce,
                   std::span<const uint8_t> aad) {
  if (gcry_cipher_reset(h) != 0) return false;
  if (gcry_cipher_setiv(h, nonce.data(), nonce.size()) != 0) return false;
  if (!aad.empty() && gcry_cipher_authenticate(h, aad.data(), aad.size()) != 0) return false;
  return true;
}

}  // namespace

EncryptionEngine::EncryptionEngine(bool enabled, const SecretKey& key)
    : enabled_(enabled), key_(key), handles_(std::make_unique<Handles>()) {}

EncryptionEngine::~EncryptionEngine() = default;

Result<std::shared_ptr<const EncryptionEngine>, EncryptionError> EncryptionEngine::create(
    const SecretKey& key) {
  init_gcrypt();
  std::shared_ptr<EncryptionEngine> engine(new EncryptionEngine(true, key));
  // Build the first key schedule now, so a cipher library without the mode fails here.
  {
    // The lease ends before the engine is handed out, which leaves this keyed handle in the pool
    // for the first real call. On the error path too, it is destroyed before the engine whose pool
    // it refers to.
    HandleLease lease(*engine->handles_, engine->key_);
    if (lease.get() == nullptr) return make_err(EncryptionError::encryption_failed());
  }
  return std::shared_ptr<const EncryptionEngine>(std::move(engine));
}

std::shared_ptr<const EncryptionEngine> EncryptionEngine::disabled() {
  // Skips init_gcrypt: with enabled_ false, the blob methods return before they lease a handle.
  return std::shared_ptr<const EncryptionEngine>(new EncryptionEngine(false, SecretKey()));
}

bool EncryptionEngine::seal_to(std::span<const uint8_t, kNonceSize> nonce,
                               std::span<const uint8_t> plaintext, std::span<const uint8_t> aad,
                               uint8_t* out) const {
  if (plaintext.size() > kMaxSealedInput || aad.size() > kMaxSealedInput) return false;
  HandleLease lease(*handles_, key_);
  gcry_cipher_hd_t h = lease.get();
  if (h == nullptr || !start_message(h, nonce, aad)) return false;
  // GCM-SIV computes the tag over the whole message first: one encrypt call per message.
  static const uint8_t kEmpty = 0;
  const uint8_t* in = plaintext.empty() ? &kEmpty : plaintext.data();
  uint8_t scratch = 0;
  uint8_t* dst = plaintext.empty() ? &scratch : out;
  // The final flag must precede the encrypt call, and the tag exists only after it. For 5 bytes of
  // plaintext, ciphertext fills out[0..4] and the tag out[5..20].
  return gcry_cipher_final(h) == 0 &&
         gcry_cipher_encrypt(h, dst, plaintext.size(), in, plaintext.size()) == 0 &&
         gcry_cipher_gettag(h, out + plaintext.size(), kTagSize) == 0;
}

Result<Bytes, EncryptionError> EncryptionEngine::seal_with_nonce(
    std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> plaintext,
    std::span<const uint8_t> aad) const {
  Bytes out(plaintext.size() + kTagSize);
  if (!seal_to(nonce, plaintext, aad, out.data())) {
    return make_err(EncryptionError::encryption_failed());
  }
  return out;
}

Result<Bytes, EncryptionError> EncryptionEngine::open_raw(
    std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> ciphertext,
    std::span<const uint8_t, kTagSize> tag, std::span<const uint8_t> aad) const {
  HandleLease lease(*handles_, key_);
  gcry_cipher_hd_t h = lease.get();
  if (h == nullptr || !start_message(h, nonce, aad)) {
    return make_err(EncryptionError::decryption_failed());
  }
  Bytes out(ciphertext.size());
  static const uint8_t kEmpty = 0;
  const uint8_t* in = ciphertext.empty() ? &kEmpty : ciphertext.data();
  uint8_t scratch = 0;
  uint8_t* dst = ciphertext.empty() ? &scratch : out.data();
  // The tag must be set before decrypting, and the verdict is the decrypt call's return
  // code: the library compares the tags there in constant time, while a later checktag
  // call can report success on tampered input.
  if (gcry_cipher_set_decryption_tag(h, tag.data(), tag.size()) != 0 ||
      gcry_cipher_final(h) != 0 ||
      gcry_cipher_decrypt(h, dst, ciphertext.size(), in, ciphertext.size()) != 0) {
    // The decrypt call may already have written unauthenticated plaintext here, so it is wiped
    // before the buffer is freed.
    secure_wipe(out);
    return make_err(EncryptionError::decryption_failed());
  }
  return out;
}

Status<EncryptionError> EncryptionEngine::encrypt_with_aad_to(std::span<const uint8_t> plaintext,
                                                              std::span<const uint8_t> aad,
                                                              std::span<uint8_t> out) const {
  if (!enabled_) {
    if (out.size() != plaintext.size()) return make_err(EncryptionError::encryption_failed());
    // memcpy must not be given null pointers, even for zero bytes, hence the test for empty.
    if (!plaintext.empty()) std::memcpy(out.data(), plaintext.data(), plaintext.size());
    return ok_status<EncryptionError>();
  }
  // The limit is tested first, so the sum cannot wrap. 100 bytes of plaintext need an `out` of
  // exactly 129.
  if (plaintext.size() > kMaxSealedInput || out.size() != kBlobOverhead + plaintext.size()) {
    return make_err(EncryptionError::encryption_failed());
  }
  out[0] = kBlobVersion;
  // The nonce is drawn straight into its place in the blob, out[1..12], and seal_to reads it from
  // there while writing from out[13] on. If sealing fails, `out` may be partly filled and must not
  // be used.
  std::span<uint8_t, kNonceSize> nonce(out.data() + 1, kNonceSize);
  fill_nonce(nonce);
  if (!seal_to(nonce, plaintext, aad, out.data() + 1 + kNonceSize)) {
    return make_err(EncryptionError::encryption_failed());
  }
  return ok_status<EncryptionError>();
}

Result<Bytes, EncryptionError> EncryptionEngine::encrypt_with_aad(
    std::span<const uint8_t> plaintext, std::span<const uint8_t> aad) const {
  if (!enabled_) return Bytes(plaintext.begin(), plaintext.end());
  // Checked here as well as in encrypt_with_aad_to, so an oversized input is refused before the
  // blob is allocated.
  if (plaintext.size() > kMaxSealedInput) return make_err(EncryptionError::encryption_failed());
  Bytes blob(kBlobOverhead + plaintext.size());
  auto sealed = encrypt_with_aad_to(plaintext, aad, blob);
  if (sealed.is_err()) return make_err(std::move(sealed).error());
  return blob;
}

Result<Bytes, EncryptionError> EncryptionEngine::decrypt_with_aad(
    std::span<const uint8_t> blob, std::span<const uint8_t> aad) const {
  if (!enabled_) return Bytes(blob.begin(), blob.end());
  if (blob.size() < kBlobOverhead) {
    return make_err(EncryptionError::invalid_format("Data too short for encrypted block"));
  }
  if (blob[0] != kBlobVersion) return make_err(EncryptionError::unsupported_version(blob[0]));
  // The length check above keeps this from wrapping below zero. A 69-byte blob gives n = 40: nonce
  // at 1..12, ciphertext at 13..52, tag at 53..68.
  const size_t n = blob.size() - kBlobOverhead;
  if (n > kMaxSealedInput || aad.size() > kMaxSealedInput) {
    return make_err(EncryptionError::decryption_failed());
  }
  return open_raw(blob.subspan<1, kNonceSize>(), blob.subspan(1 + kNonceSize, n),
                  blob.last<kTagSize>(), aad);
}

SecretKey derive_subkey(const SecretKey& input_key, std::span<const uint8_t, 16> salt,
                        std::string_view label) {
  Bytes okm = hkdf_sha256(input_key.bytes(), salt, as_bytes(label), kKeySize);
  SecretKey out(std::span<const uint8_t, kKeySize>(okm.data(), kKeySize));
  // `out` holds its own copy by now, so the intermediate key bytes are wiped.
  secure_wipe(okm);
  return out;
}

}  // namespace brivak::storage

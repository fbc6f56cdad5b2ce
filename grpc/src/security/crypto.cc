#include "grpc/src/security/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdlib>

namespace brivak::grpc {
namespace {

// Fetched once: fetching an algorithm (also implicitly, as EVP_sha256() does) takes a
// global lock and a table search on every use.
EVP_MAC* hmac_algorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

const EVP_MD* sha256_algorithm() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

[[noreturn]] void crypto_failure() {
  // Only an out-of-memory or a broken OpenSSL installation gets here; nothing sound can
  // be answered without the primitives.
  std::abort();
}

}  // namespace

Digest256 sha256(std::string_view data) {
  Digest256 out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, sha256_algorithm(), nullptr) != 1 ||
      len != out.size()) {
    crypto_failure();
  }
  return out;
}

std::string digest_hex(const Digest256& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(d.size() * 2);
  for (unsigned char b : d) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

HmacSha256Key::HmacSha256Key(std::string_view key) {
  EVP_MAC* alg = hmac_algorithm();
  if (alg == nullptr) crypto_failure();
  ctx_ = EVP_MAC_CTX_new(alg);
  if (ctx_ == nullptr) crypto_failure();
  char digest_name[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end(),
  };
  // A null key pointer would mean "keep the previous key"; the empty key needs a real one.
  static const unsigned char kEmpty = 0;
  const auto* key_bytes = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_MAC_init(ctx_, key_bytes, key.size(), params) != 1) crypto_failure();
}

HmacSha256Key::~HmacSha256Key() { EVP_MAC_CTX_free(ctx_); }

Digest256 HmacSha256Key::mac(std::string_view data) const { return mac(data, {}, {}); }

Digest256 HmacSha256Key::mac(std::string_view first, std::string_view second,
                             std::string_view third) const {
  // The keyed context is never updated itself, so concurrent callers only read it.
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(ctx_);
  if (ctx == nullptr) crypto_failure();
  Digest256 out{};
  size_t len = 0;
  bool ok = true;
  for (std::string_view part : {first, second, third}) {
    if (!part.empty()) {
      ok = ok && EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(part.data()), part.size()) == 1;
    }
  }
  ok = ok && EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size();
  EVP_MAC_CTX_free(ctx);
  if (!ok) crypto_failure();
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(std::string& s) {
  // Growing to the capacity writes only within the current allocation, so the whole
  // buffer, including bytes left from a longer earlier value, is then covered.
  s.resize(s.capacity());
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace brivak::grpc

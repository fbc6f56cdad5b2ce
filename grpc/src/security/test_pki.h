#pragma once
// Test keys and certificates (P-256, SHA-256), made fresh in memory for each run; none is
// kept in the repository. For tests only.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

namespace brivak::grpc::test_support {

// A CA, a "localhost" certificate it issued, and a key of no certificate.
struct Pki {
  static EVP_PKEY* new_key() { return EVP_EC_gen("P-256"); }

  static X509* new_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key) {
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256());
    return x;
  }

  template <typename F>
  static std::string pem(F write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  }
  static std::string cert_pem(X509* x) {
    return pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  }
  static std::string pkcs8_pem(EVP_PKEY* k) {
    return pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr); });
  }
  static std::string traditional_pem(EVP_PKEY* k) {
    return pem([&](BIO* b) { PEM_write_bio_PrivateKey_traditional(b, k, nullptr, nullptr, 0, nullptr, nullptr); });
  }
  static std::string encrypted_pem(EVP_PKEY* k) {
    char pass[] = "pass";
    return pem([&](BIO* b) { PEM_write_bio_PKCS8PrivateKey(b, k, EVP_aes_128_cbc(), pass, 4, nullptr, nullptr); });
  }

  Pki() {
    ca_key = new_key();
    ca = new_cert(ca_key, "test-ca", nullptr, nullptr);
    server_key = new_key();
    server = new_cert(server_key, "localhost", ca, ca_key);
    other_key = new_key();
  }
  ~Pki() {
    X509_free(ca);
    X509_free(server);
    EVP_PKEY_free(ca_key);
    EVP_PKEY_free(server_key);
    EVP_PKEY_free(other_key);
  }

  EVP_PKEY* ca_key;
  X509* ca;
  EVP_PKEY* server_key;
  X509* server;
  EVP_PKEY* other_key;
};

}  // namespace brivak::grpc::test_support

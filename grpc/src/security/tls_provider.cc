#include "grpc/src/security/tls_provider.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "core/src/text_format.h"
#include "core/src/unicode.h"
#include "grpc/src/logging.h"
#include "grpc/src/security/crypto.h"
#include "grpc/src/security/secret_file.h"

namespace brivak::grpc {
namespace {

spdlog::logger& log() { return logger("brivak_grpc::security"); }

TlsError read_error(const std::string& path, int err) {
  return TlsError{TlsError::Kind::kCertReadError, utf8_lossy(path) + ": " + format_os_error(err)};
}

Result<timespec, TlsError> modified_time(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return make_err(read_error(path, errno));
  return st.st_mtim;
}

bool same_time(const std::optional<timespec>& a, const timespec& b) {
  return a && a->tv_sec == b.tv_sec && a->tv_nsec == b.tv_nsec;
}

Result<std::string, TlsError> read_whole(const std::string& path) {
  auto bytes = read_secret_file(path);
  if (bytes.is_err()) return make_err(read_error(path, bytes.error()));
  return std::move(bytes).value();
}

// ---- OpenSSL parsing ----

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The reason of the earliest queued OpenSSL error, which names the root cause; the later
// ones only say which layer passed it on. The queue is emptied.
std::string openssl_reason() {
  const unsigned long first = ERR_get_error();
  ERR_clear_error();
  const char* reason = first != 0 ? ERR_reason_error_string(first) : nullptr;
  return reason != nullptr ? reason : "unknown error";
}

// Never asks for a pass phrase: an encrypted key is refused, not prompted for.
int no_password(char*, int, int, void*) { return -1; }

BioPtr memory_bio(const std::string& pem) {
  return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// Every certificate in `pem`; an error when none parses or a block is damaged.
Result<std::vector<X509Ptr>, std::string> parse_certificates(const std::string& pem, const char* what) {
  ERR_clear_error();
  BioPtr bio = memory_bio(pem);
  if (!bio) return make_err(std::string("out of memory"));
  std::vector<X509Ptr> certs;
  for (;;) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, no_password, nullptr));
    if (!cert) break;
    certs.push_back(std::move(cert));
  }
  // Running out of blocks ends the loop with "no start line"; anything else is damage.
  const unsigned long last = ERR_peek_last_error();
  const bool clean_end = last == 0 || (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE);
  if (certs.empty() || !clean_end) {
    return make_err(std::string("cannot parse the ") + what + ": " + openssl_reason());
  }
  ERR_clear_error();
  return certs;
}

}  // namespace

std::string TlsError::display() const {
  switch (kind) {
    case Kind::kCertReadError: return "Certificate read error: " + text;
    case Kind::kNoCertificate: return "No TLS certificate loaded";
    case Kind::kInvalidPem: return "Invalid PEM: " + text;
  }
  return "No TLS certificate loaded";
}

std::string TlsError::debug_text() const {
  switch (kind) {
    case Kind::kCertReadError: return "CertReadError(" + format_string_debug(text) + ")";
    case Kind::kNoCertificate: return "NoCertificate";
    case Kind::kInvalidPem: return "InvalidPem(" + format_string_debug(text) + ")";
  }
  return "NoCertificate";
}

TlsProvider::TlsProvider(std::string cert_path, std::string key_path, std::optional<std::string> ca_path)
    : cert_path_(std::move(cert_path)), key_path_(std::move(key_path)), ca_path_(std::move(ca_path)) {}

TlsProvider::~TlsProvider() {
  WriterLock lock(identity_mu_);
  if (identity_) wipe(identity_->key_pem);
}

Status<TlsError> TlsProvider::validate_pem(std::string_view bytes, std::string_view label) {
  if (!is_valid_utf8(bytes)) return make_err(TlsError{TlsError::Kind::kInvalidPem, "Not valid UTF-8"});
  std::string marker = "-----BEGIN ";
  marker.append(label);
  if (bytes.find(marker) != std::string_view::npos) return ok_status<TlsError>();
  return make_err(TlsError{TlsError::Kind::kInvalidPem,
                           "Expected PEM block with '-----BEGIN " + std::string(label) + "', not found"});
}

Status<TlsError> TlsProvider::reload() {
  // Identity: both times first, so a missing key is reported before anything is loaded.
  auto cert_time = modified_time(cert_path_);
  if (cert_time.is_err()) return make_err(std::move(cert_time).error());
  auto key_time = modified_time(key_path_);
  if (key_time.is_err()) return make_err(std::move(key_time).error());
  bool changed;
  {
    ReaderLock lock(times_mu_);
    changed = !same_time(cert_modified_, *cert_time) || !same_time(key_modified_, *key_time);
  }
  if (changed) {
    auto cert = read_whole(cert_path_);
    if (cert.is_err()) return make_err(std::move(cert).error());
    auto key = read_whole(key_path_);
    if (key.is_err()) return make_err(std::move(key).error());
    auto valid = validate_pem(*cert, "CERTIFICATE");
    if (valid.is_ok()) valid = validate_pem(*key, "PRIVATE KEY");
    if (valid.is_err()) {
      wipe(*key);
      return valid;
    }
    {
      WriterLock lock(identity_mu_);
      if (identity_) wipe(identity_->key_pem);
      identity_ = Identity{std::move(cert).value(), std::move(key).value()};
    }
    {
      WriterLock lock(times_mu_);
      cert_modified_ = *cert_time;
      key_modified_ = *key_time;
    }
    log().info("TLS server certificate loaded from {}", utf8_lossy(cert_path_));
  }

  if (ca_path_) {
    auto ca_time = modified_time(*ca_path_);
    if (ca_time.is_err()) return make_err(std::move(ca_time).error());
    {
      ReaderLock lock(times_mu_);
      if (same_time(ca_modified_, *ca_time)) return ok_status<TlsError>();
    }
    auto ca = read_whole(*ca_path_);
    if (ca.is_err()) return make_err(std::move(ca).error());
    BRIVAK_TRY(validate_pem(*ca, "CERTIFICATE"));
    {
      WriterLock lock(ca_mu_);
      client_ca_ = std::move(ca).value();
    }
    {
      WriterLock lock(times_mu_);
      ca_modified_ = *ca_time;
    }
    log().info("mTLS CA certificate loaded from {}", utf8_lossy(*ca_path_));
  }
  return ok_status<TlsError>();
}

Result<::grpc::SslServerCredentialsOptions, TlsError> TlsProvider::configure_server() const {
  ::grpc::SslServerCredentialsOptions::PemKeyCertPair pair;
  {
    ReaderLock lock(identity_mu_);
    if (!identity_) return make_err(TlsError{TlsError::Kind::kNoCertificate, {}});
    pair.private_key = identity_->key_pem;
    pair.cert_chain = identity_->cert_pem;
  }
  ::grpc::SslServerCredentialsOptions options(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  options.pem_key_cert_pairs.push_back(std::move(pair));
  if (mtls_enabled()) {
    ReaderLock lock(ca_mu_);
    if (client_ca_) {
      options.pem_root_certs = *client_ca_;
      options.client_certificate_request = GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
      log().info("mTLS client certificate verification enabled");
    }
  }
  return options;
}

Status<std::string> check_tls_material(const ::grpc::SslServerCredentialsOptions& options) {
  for (const auto& pair : options.pem_key_cert_pairs) {
    auto certs = parse_certificates(pair.cert_chain, "certificate chain");
    if (certs.is_err()) return make_err(std::move(certs).error());
    ERR_clear_error();
    BioPtr bio = memory_bio(pair.private_key);
    if (!bio) return make_err(std::string("out of memory"));
    PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr));
    if (!key) return make_err("cannot parse the private key: " + openssl_reason());
    if (X509_check_private_key(certs->front().get(), key.get()) != 1) {
      ERR_clear_error();
      return make_err(std::string("the private key does not match the certificate"));
    }
  }
  if (!options.pem_root_certs.empty()) {
    auto ca = parse_certificates(options.pem_root_certs, "client CA certificate");
    if (ca.is_err()) return make_err(std::move(ca).error());
  }
  return ok_status<std::string>();
}

}  // namespace brivak::grpc

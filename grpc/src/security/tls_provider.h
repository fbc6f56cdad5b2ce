#pragma once
// TlsProvider: turns the PEM files of --tls-cert, --tls-key and --tls-ca into the gRPC
// server's TLS settings. It checks that each file can be read, is UTF-8 and holds a PEM
// block of the expected kind ("CERTIFICATE" for the chain and the CA, an unencrypted
// PKCS#8 "PRIVATE KEY" for the key); check_tls_material then parses them with OpenSSL so
// that a damaged body is reported before the server is built. With a CA the server
// requires every client to present a certificate the CA verifies (mutual TLS); without
// one it requests none.
//
// Thread safety: all members may be called concurrently; each slot has its own lock,
// held for one copy or one replacement.

#include <grpcpp/security/server_credentials.h>
#include <time.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/src/mutex.h"
#include "core/src/result.h"

namespace brivak::grpc {

struct TlsError {
  enum class Kind : uint8_t {  // never renumber
    kCertReadError,  // text: "<path>: <system error>"
    kNoCertificate,
    kInvalidPem,     // text: why
  };

  Kind kind;
  std::string text;

  // "Certificate read error: {}", "No TLS certificate loaded", "Invalid PEM: {}".
  std::string display() const;
  // The variant name, with the text as a debug string in parentheses where there is one:
  // CertReadError("/k.pem: No such file or directory (os error 2)").
  std::string debug_text() const;

  friend bool operator==(const TlsError&, const TlsError&) = default;
};

class TlsProvider {
 public:
  TlsProvider(std::string cert_path, std::string key_path, std::optional<std::string> ca_path);
  ~TlsProvider();
  TlsProvider(const TlsProvider&) = delete;
  TlsProvider& operator=(const TlsProvider&) = delete;

  // Reads the files whose modification time changed since the last successful load (all
  // of them the first time): the metadata of the certificate and the key first, then
  // both contents, then the CA. Logs INFO "TLS server certificate loaded from {}" and
  // "mTLS CA certificate loaded from {}" (target brivak_grpc::security). A failure leaves
  // the slots filled so far as they are.
  Status<TlsError> reload();

  // The server settings: the loaded identity and, with a CA path, the CA as the client
  // root with client certificates required (INFO "mTLS client certificate verification
  // enabled"). NoCertificate when no identity is loaded.
  Result<::grpc::SslServerCredentialsOptions, TlsError> configure_server() const;

  bool mtls_enabled() const { return ca_path_.has_value(); }

  // Success when `bytes` are UTF-8 and contain "-----BEGIN <label>"; else InvalidPem
  // "Not valid UTF-8" or "Expected PEM block with '-----BEGIN <label>', not found".
  static Status<TlsError> validate_pem(std::string_view bytes, std::string_view label);

 private:
  // Immutable after construction.
  const std::string cert_path_;
  const std::string key_path_;
  const std::optional<std::string> ca_path_;

  struct Identity {
    std::string cert_pem;
    std::string key_pem;  // secret: wiped when replaced or destroyed
  };
  mutable SharedMutex identity_mu_;
  std::optional<Identity> identity_ BRIVAK_GUARDED_BY(identity_mu_);
  mutable SharedMutex ca_mu_;
  std::optional<std::string> client_ca_ BRIVAK_GUARDED_BY(ca_mu_);
  mutable SharedMutex times_mu_;
  std::optional<timespec> cert_modified_ BRIVAK_GUARDED_BY(times_mu_);
  std::optional<timespec> key_modified_ BRIVAK_GUARDED_BY(times_mu_);
  std::optional<timespec> ca_modified_ BRIVAK_GUARDED_BY(times_mu_);
};

// Parses the settings' certificate chains, private keys and client CA with OpenSSL and
// checks that each key belongs to its leaf certificate. The error text names what failed
// and OpenSSL's reason; it never holds key material.
Status<std::string> check_tls_material(const ::grpc::SslServerCredentialsOptions& options);

}  // namespace brivak::grpc

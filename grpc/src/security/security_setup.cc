#include "grpc/src/security/security_setup.h"

#include <chrono>
#include <utility>

#include "core/src/unicode.h"
#include "grpc/src/logging.h"
#include "grpc/src/security/crypto.h"
#include "grpc/src/security/tls_provider.h"

namespace brivak::grpc {
namespace {

spdlog::logger& log() { return logger("brivak_grpc_server"); }

}  // namespace

std::unique_ptr<SecretsProvider> load_secrets(const Args& args, const EnvLookup& env) {
  using std::chrono::seconds;
  auto secrets = std::make_unique<SecretsProvider>(args.secrets_path, args.secrets_path ? seconds(30) : seconds(60), env);
  auto loaded = secrets->refresh();
  if (loaded.is_err() && args.secrets_path) {
    log().warn("Failed to load secrets from {}: {}", utf8_lossy(*args.secrets_path), loaded.error());
  }
  return secrets;
}

AuthInterceptor build_security(const Args& args, SecretsProvider& secrets, const EnvLookup& env) {
  if (!args.auth) {
    log().info("Authentication disabled (use --auth to enable)");
    return AuthInterceptor(std::make_shared<SecurityService>(SecurityConfig{}), false);
  }

  SecurityConfig config;
  config.jwt_enabled = true;
  config.api_keys_enabled = true;
  if (auto pepper = env("BRIVAK_API_KEY_PEPPER"); pepper && !pepper->empty() && is_valid_utf8(*pepper)) {
    config.api_key_pepper = std::move(*pepper);
  }
  auto security = std::make_shared<SecurityService>(std::move(config));
  secrets.apply_to_security(*security);

  if (args.api_key) {
    if (args.api_key->empty()) {
      log().warn("Empty API key ignored (--api-key / BRIVAK_API_KEY): it would admit an empty bearer token");
    } else {
      Principal owner;
      owner.id = "api-key-user";
      owner.tenant_id = "default";
      owner.capabilities = Role(Role::kOwner).capabilities();
      owner.auth_method = AuthMethod::kApiKey;
      security->register_api_key(*args.api_key, std::move(owner));
      log().info("Registered API key (keyed-hash, Owner role)");
    }
  }
  log().info("Authentication enabled");
  return AuthInterceptor(std::move(security), true);
}

Result<std::optional<FrontTls>, std::string> tls_identity(const Args& args) {
  if (!args.tls_cert || !args.tls_key) {
    log().info("TLS disabled (use --tls-cert and --tls-key to enable)");
    return std::optional<FrontTls>();
  }
  TlsProvider provider(*args.tls_cert, *args.tls_key, args.tls_ca);
  if (auto loaded = provider.reload(); loaded.is_err()) {
    log().error("Failed to load TLS certificates: {}", loaded.error().display());
    return make_err(loaded.error().debug_text());
  }
  auto options = provider.configure_server();
  if (options.is_err()) return make_err(options.error().debug_text());
  log().info(provider.mtls_enabled() ? "TLS + mTLS enabled" : "TLS enabled (no mTLS)");

  // Parsing the material here names what is wrong with it before the listener is built.
  auto parsed = check_tls_material(*options);
  std::optional<FrontTls> identity;
  if (parsed.is_ok() && !options->pem_key_cert_pairs.empty()) {
    auto& pair = options->pem_key_cert_pairs.front();
    identity = FrontTls{pair.cert_chain, pair.private_key, std::nullopt};
    if (options->client_certificate_request == GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY) {
      identity->client_ca_pem = options->pem_root_certs;
    }
  }
  for (auto& pair : options->pem_key_cert_pairs) wipe(pair.private_key);
  if (parsed.is_err()) return make_err("transport error: failed to build the TLS acceptor: " + parsed.error());
  return identity;
}

}  // namespace brivak::grpc

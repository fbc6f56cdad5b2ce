#pragma once
// The security steps of start-up: the secrets provider, the security service with its
// authentication hook, and the TLS credentials of the gRPC listener. Each logs its own
// start-up lines (target brivak_grpc_server).
// Thread safety: called once, by the start-up routine.

#include <grpcpp/security/server_credentials.h>

#include <memory>
#include <string>

#include "core/src/result.h"
#include "grpc/src/cli_args.h"
#include "grpc/src/security/auth_interceptor.h"
#include "grpc/src/security/secrets_provider.h"
#include "grpc/src/security/security_service.h"

namespace brivak::grpc {

// A provider over --secrets-path (refreshed after 30 s) or the environment alone (60 s),
// loaded once. A load failure is logged as WARN "Failed to load secrets from {dir}: {error}"
// with a directory and ignored without one.
std::unique_ptr<SecretsProvider> load_secrets(const Args& args, const EnvLookup& env = process_env);

// With --auth: a service with JWT and API-key checks on, the pepper from
// BRIVAK_API_KEY_PEPPER (set, UTF-8 and not empty), the secrets' JWT key and API keys, and
// --api-key registered as the Owner principal "api-key-user" (an empty key is refused
// with a WARN: it would make the empty bearer an Owner); then INFO "Authentication
// enabled". Without --auth: INFO "Authentication disabled (use --auth to enable)" and a
// service with every check off; the hook admits every call without a principal.
AuthInterceptor build_security(const Args& args, SecretsProvider& secrets, const EnvLookup& env = process_env);

// The listener's credentials: insecure unless both --tls-cert and --tls-key are given
// (INFO "TLS disabled (use --tls-cert and --tls-key to enable)"); else TLS, with client
// certificates required and verified against --tls-ca when given. A file that cannot be
// loaded logs ERROR "Failed to load TLS certificates: {display}" and gives the TlsError's
// debug text; material OpenSSL cannot parse gives a transport error text.
Result<std::shared_ptr<::grpc::ServerCredentials>, std::string> tls_credentials(const Args& args);

}  // namespace brivak::grpc

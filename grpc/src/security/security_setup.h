#pragma once
// The security steps of start-up: the secrets provider, the security service with its
// authentication hook, and the TLS identity of the gRPC port. Each logs its own
// start-up lines (target brivak_grpc_server).
// Thread safety: called once, by the start-up routine.

#include <memory>
#include <optional>
#include <string>

#include "core/src/result.h"
#include "grpc/src/cli_args.h"
#include "grpc/src/front/grpc_front.h"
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

// The gRPC port's TLS identity: none unless both --tls-cert and --tls-key are given
// (INFO "TLS disabled (use --tls-cert and --tls-key to enable)"); else the identity, with
// client certificates required and verified against --tls-ca when given. A file that
// cannot be loaded logs ERROR "Failed to load TLS certificates: {display}" and gives the
// TlsError's debug text; material OpenSSL cannot parse gives a transport error text.
Result<std::optional<FrontTls>, std::string> tls_identity(const Args& args);

}  // namespace brivak::grpc

/*
 * Decides whether a call is admitted and under which principal. The metadata is reduced to two
 * optional views, one of them is chosen as the credential, its token is resolved to a principal,
 * and the rate limiter is asked last because it is keyed by the principal's id. Any refusal ends
 * the path early as an AuthError, which becomes an RpcStatus only in call().
 */
#include "grpc/src/security/auth_interceptor.h"

#include <string>
#include <utility>

namespace brivak::grpc {
namespace {

constexpr std::string_view kBearer = "Bearer ";

// Metadata text: every byte a horizontal tab or printable ASCII.
bool is_text(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

std::optional<std::string_view> first_text_value(const Metadata& metadata, std::string_view key) {
  // lower_bound finds the first of equal keys, which a multimap keeps in arrival order.
  auto it = metadata.lower_bound(::grpc::string_ref(key.data(), key.size()));
  // When the key is absent, lower_bound stops at the next larger key, so the key itself must be
  // compared too.
  if (it == metadata.end() || it->first != ::grpc::string_ref(key.data(), key.size())) return std::nullopt;
  std::string_view value(it->second.data(), it->second.size());
  if (!is_text(value)) return std::nullopt;
  return value;
}

}  // namespace

AuthResult AuthInterceptor::call(const Metadata& metadata) const {
  // Repeats the check in authenticate() so that the metadata is not even searched.
  if (!enabled_) return std::optional<Principal>();
  auto result = authenticate(first_text_value(metadata, "authorization"), first_text_value(metadata, "x-api-key"));
  if (result.is_err()) return make_err(auth_error_to_status(std::move(result).error()));
  return std::move(result).value();
}

Result<std::optional<Principal>, AuthError> AuthInterceptor::authenticate(
    std::optional<std::string_view> authorization, std::optional<std::string_view> x_api_key) const {
  if (!enabled_) return std::optional<Principal>();

  // Declared out here because credential and token may be views into it and must not outlive it.
  std::string from_api_key;
  std::optional<std::string_view> credential = authorization;
  // A present authorization value rules out the fallback, even when its scheme is not Bearer.
  if (!credential && x_api_key) {
    from_api_key.reserve(kBearer.size() + x_api_key->size());
    from_api_key.append(kBearer).append(*x_api_key);
    credential = from_api_key;
  }
  if (!credential || !credential->starts_with(kBearer)) return make_err(AuthError::unauthenticated());
  const std::string_view token = credential->substr(kBearer.size());

  auto principal = principal_for(token);
  if (principal.is_err()) return make_err(std::move(principal).error());

  if (auto retry_after = security_->rate_limiter().check(principal->id)) {
    return make_err(AuthError::rate_limited(*retry_after));
  }
  return std::optional<Principal>(std::move(principal).value());
}

Result<Principal, AuthError> AuthInterceptor::principal_for(std::string_view token) const {
  const SecurityConfig& config = security_->config();
  if (config.jwt_enabled) {
    auto jwt = security_->verify_jwt(token);
    // With API keys off the JWT result is final, whether success or error.
    if (jwt.is_ok() || !config.api_keys_enabled) return jwt;
    if (auto stored = security_->lookup_api_key(token)) return std::move(*stored);
    return jwt;
  }
  if (config.api_keys_enabled) {
    if (auto stored = security_->lookup_api_key(token)) return std::move(*stored);
  }
  return make_err(AuthError::unauthenticated());
}

AuthHook AuthInterceptor::hook() const {
  // The captured copy holds its own shared_ptr, so the hook remains usable after this interceptor
  // is destroyed.
  return [interceptor = *this](const Metadata& metadata) { return interceptor.call(metadata); };
}

}  // namespace brivak::grpc

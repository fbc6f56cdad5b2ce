#include "grpc/src/security/security_service.h"

#include <chrono>
#include <utility>

#include "grpc/src/security/jwt.h"

namespace brivak::grpc {
namespace {

std::unique_ptr<HmacSha256Key> make_pepper(const std::optional<std::string>& pepper) {
  if (!pepper || pepper->empty()) return nullptr;
  return std::make_unique<HmacSha256Key>(*pepper);
}

uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

}  // namespace

SecurityService::SecurityService(SecurityConfig config)
    : config_(std::move(config)),
      pepper_(make_pepper(config_.api_key_pepper)),
      rate_limiter_(config_.default_rate, config_.default_burst) {}

SecurityService::~SecurityService() {
  // The pepper text is a secret; the keyed context cleans its own copy.
  if (config_.api_key_pepper) wipe(*config_.api_key_pepper);
}

std::string SecurityService::hash_api_key(std::string_view api_key) const {
  return digest_hex(pepper_ ? pepper_->mac(api_key) : sha256(api_key));
}

void SecurityService::register_api_key(std::string_view api_key, Principal principal) {
  std::string hash = hash_api_key(api_key);
  WriterLock lock(keys_mu_);
  api_keys_.insert_or_assign(std::move(hash), std::move(principal));
}

std::optional<Principal> SecurityService::lookup_api_key(std::string_view api_key) const {
  const std::string hash = hash_api_key(api_key);
  ReaderLock lock(keys_mu_);
  auto it = api_keys_.find(hash);
  if (it == api_keys_.end()) return std::nullopt;
  return it->second;
}

size_t SecurityService::api_key_count() const {
  ReaderLock lock(keys_mu_);
  return api_keys_.size();
}

void SecurityService::set_jwt_key(std::string_view key) {
  auto fresh = std::make_unique<HmacSha256Key>(key);
  WriterLock lock(jwt_mu_);
  jwt_key_ = std::move(fresh);
}

bool SecurityService::has_jwt_key() const {
  ReaderLock lock(jwt_mu_);
  return jwt_key_ != nullptr;
}

Result<Principal, AuthError> SecurityService::verify_jwt(std::string_view token) const {
  return verify_jwt_at(token, unix_now());
}

Result<Principal, AuthError> SecurityService::verify_jwt_at(std::string_view token, uint64_t now_unix) const {
  ReaderLock lock(jwt_mu_);
  if (jwt_key_ == nullptr) return make_err(AuthError::internal("JWT verification key not configured"));
  auto claims = decode_hs256(token, *jwt_key_, now_unix);
  if (claims.is_err()) {
    const JwtError& e = claims.error();
    switch (e.kind) {
      case JwtErrorKind::kInvalidSignature: return make_err(AuthError::unauthenticated());
      case JwtErrorKind::kExpiredSignature: return make_err(AuthError::token_expired());
      case JwtErrorKind::kInvalidToken:
      case JwtErrorKind::kBase64:
      case JwtErrorKind::kJson:
      case JwtErrorKind::kInvalidAlgorithm:
      case JwtErrorKind::kMissingRequiredClaim:
        return make_err(AuthError::internal("JWT verification failed: " + e.description()));
    }
  }
  return principal_from_claims(*claims);
}

Principal principal_from_claims(const JwtClaims& claims) {
  Principal p;
  if (claims.capabilities) {
    for (const std::string& word : *claims.capabilities) p.capabilities.insert(Capability::from_name(word));
  }
  if (claims.role) {
    if (auto role = Role::from_str(*claims.role)) {
      for (const Capability& c : role->capabilities()) p.capabilities.insert(c);
    }
  }
  p.id = claims.sub;
  p.tenant_id = claims.tenant_id.value_or("default");
  p.expires_at = claims.exp;
  p.auth_method = AuthMethod::kJwt;
  return p;
}

}  // namespace brivak::grpc

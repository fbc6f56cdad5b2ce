#pragma once
// SecurityService: the one object holding the process's authentication state: its
// settings, the API-key table, the JWT verification key and the per-principal rate
// limiter. Built once at start-up, filled during start-up (JWT key, API keys), then shared
// by handle with the authentication hook; after start-up only the rate limiter changes.
//
// API keys are never stored in the clear: the table is keyed by the 64-character
// lower-case hex of SHA-256 of the key, or of HMAC-SHA256 keyed with the pepper when one
// is configured; a presented key is hashed the same way and looked up.
//
// Thread safety: all members may be called concurrently. The key table and the JWT key
// each have their own reader-writer lock; no operation holds both.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/src/keyed_hash.h"
#include "core/src/mutex.h"
#include "core/src/result.h"
#include "grpc/src/principal.h"
#include "grpc/src/security/auth_error.h"
#include "grpc/src/security/crypto.h"
#include "grpc/src/security/rate_limiter.h"

namespace brivak::grpc {

struct JwtClaims;

struct SecurityConfig {
  std::optional<std::string> api_key_pepper;  // secret; an empty pepper counts as none
  uint64_t default_rate = 1000;               // tokens per second of a new bucket
  uint64_t default_burst = 100;               // capacity of a new bucket
  bool jwt_enabled = false;
  bool api_keys_enabled = false;
};

class SecurityService {
 public:
  explicit SecurityService(SecurityConfig config);
  ~SecurityService();
  SecurityService(const SecurityService&) = delete;
  SecurityService& operator=(const SecurityService&) = delete;

  const SecurityConfig& config() const { return config_; }
  RateLimiter& rate_limiter() { return rate_limiter_; }

  // 64 lower-case hex characters: HMAC-SHA256 of the key's bytes under the pepper when a
  // non-empty pepper is configured, else SHA-256 of the key's bytes. No trimming or case
  // folding: keys differing in either are different keys.
  std::string hash_api_key(std::string_view api_key) const;

  // Stores `principal` under the key's hash, replacing any principal stored there.
  void register_api_key(std::string_view api_key, Principal principal);

  // A copy of the principal registered for the key, or nothing.
  std::optional<Principal> lookup_api_key(std::string_view api_key) const;
  size_t api_key_count() const;

  // Installs the HS256 verification key, replacing any earlier one.
  void set_jwt_key(std::string_view key);
  bool has_jwt_key() const;

  // Verifies an HS256 bearer token at the current wall-clock time and builds its
  // principal. Errors: Internal "JWT verification key not configured" without a key;
  // Unauthenticated for a signature mismatch; TokenExpired past exp + 60 s; Internal
  // "JWT verification failed: <description>" for every other failure.
  Result<Principal, AuthError> verify_jwt(std::string_view token) const;
  // The same at `now_unix` (seconds since the epoch).
  Result<Principal, AuthError> verify_jwt_at(std::string_view token, uint64_t now_unix) const;

 private:
  // Immutable after construction.
  SecurityConfig config_;  // its pepper text is wiped on destruction
  const std::unique_ptr<HmacSha256Key> pepper_;  // null when no non-empty pepper

  RateLimiter rate_limiter_;

  // Hash texts are compared in constant time, so a lookup tells nothing about how much of
  // a stored hash a presented key's hash shares.
  struct ConstantTimeEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return constant_time_equal(a, b); }
  };
  mutable SharedMutex keys_mu_;
  std::unordered_map<std::string, Principal, KeyedHash<std::string>, ConstantTimeEqual> api_keys_
      BRIVAK_GUARDED_BY(keys_mu_);

  mutable SharedMutex jwt_mu_;
  std::unique_ptr<HmacSha256Key> jwt_key_ BRIVAK_GUARDED_BY(jwt_mu_);
};

// The principal of a verified token: capabilities from the "capabilities" words
// (Capability::from_name) united with those of the "role" when Role::from_str accepts it;
// id from "sub"; tenant from "tenant_id", else "default"; expires_at from "exp".
Principal principal_from_claims(const JwtClaims& claims);

}  // namespace brivak::grpc

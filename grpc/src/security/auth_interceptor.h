#pragma once
// AuthInterceptor: the authentication step every brivak.v1 call passes before its method
// is looked up and its message read.
//
// Switched off (no --auth), it admits every call without a principal, reading nothing.
// Switched on, it takes the credential from the first "authorization" value, else the
// first "x-api-key" value with "Bearer " put in front (a value counts only when every byte
// is a tab or in 0x20..0x7E); requires the exact prefix "Bearer "; verifies the rest as an
// HS256 JWT and, when that fails, looks it up in the API-key table (a miss keeps the JWT
// error); then charges one token from the principal's bucket. A refusal is the status of
// auth_error_to_status; an admitted call carries exactly one principal.
//
// Thread safety: immutable; call() runs concurrently on grpc's threads. It never blocks
// on input, only on the security service's short locks.

#include <memory>
#include <optional>
#include <string_view>

#include "core/src/result.h"
#include "grpc/src/principal.h"
#include "grpc/src/router/router.h"
#include "grpc/src/security/auth_error.h"
#include "grpc/src/security/security_service.h"

namespace brivak::grpc {

class AuthInterceptor {
 public:
  AuthInterceptor(std::shared_ptr<SecurityService> security, bool enabled)
      : security_(std::move(security)), enabled_(enabled) {}

  bool enabled() const { return enabled_; }

  // The hook over the request metadata: the principal to attach (none when switched off)
  // or the refusal.
  AuthResult call(const Metadata& metadata) const;

  // The same decision from the first value of each credential key (nothing when the key
  // is absent). For the hook and for tests.
  Result<std::optional<Principal>, AuthError> authenticate(std::optional<std::string_view> authorization,
                                                           std::optional<std::string_view> x_api_key) const;

  // call() as the router's hook; the hook shares the security service.
  AuthHook hook() const;

 private:
  Result<Principal, AuthError> principal_for(std::string_view token) const;

  std::shared_ptr<SecurityService> security_;
  bool enabled_;
};

}  // namespace brivak::grpc

#pragma once
// AuthError: why the authentication path refused a call, and its one gRPC status each.
// Thread safety: plain values and pure functions.

#include <cstdint>
#include <string>

#include "grpc/src/router/rpc_status.h"

namespace brivak::grpc {

struct AuthError {
  enum class Kind : uint8_t {  // never renumber
    kUnauthenticated,
    kTokenExpired,
    kRateLimited,  // retry_after_ms
    kInternal,     // text
  };

  Kind kind;
  uint64_t retry_after_ms = 0;
  std::string text;

  static AuthError unauthenticated() { return {Kind::kUnauthenticated, 0, {}}; }
  static AuthError token_expired() { return {Kind::kTokenExpired, 0, {}}; }
  static AuthError rate_limited(uint64_t ms) { return {Kind::kRateLimited, ms, {}}; }
  static AuthError internal(std::string text) { return {Kind::kInternal, 0, std::move(text)}; }

  friend bool operator==(const AuthError&, const AuthError&) = default;
};

// UNAUTHENTICATED "Authentication required. Provide a Bearer token or API key.";
// UNAUTHENTICATED "Authentication token has expired.";
// RESOURCE_EXHAUSTED "Rate limit exceeded. Retry after {N}ms." with the trailing ASCII
//   metadata "retry-after-ms" = N;
// INTERNAL "Internal auth error: {text}".
RpcStatus auth_error_to_status(AuthError error);

}  // namespace brivak::grpc

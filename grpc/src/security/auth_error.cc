/*
 * Maps an authentication refusal to the gRPC status the client receives. The kind alone selects
 * the code and wording, and only the rate-limited kind adds trailing metadata.
 */
#include "grpc/src/security/auth_error.h"

#include <string>
#include <utility>

namespace brivak::grpc {

RpcStatus auth_error_to_status(AuthError error) {
  switch (error.kind) {
    case AuthError::Kind::kUnauthenticated:
      return RpcStatus::make(::grpc::StatusCode::UNAUTHENTICATED,
                             "Authentication required. Provide a Bearer token or API key.");
    case AuthError::Kind::kTokenExpired:
      return RpcStatus::make(::grpc::StatusCode::UNAUTHENTICATED, "Authentication token has expired.");
    case AuthError::Kind::kRateLimited: {
      // Formatted once, so the message and the metadata value carry the same digits: 1500 gives
      // "Retry after 1500ms." and "1500".
      const std::string ms = std::to_string(error.retry_after_ms);
      RpcStatus status = RpcStatus::make(::grpc::StatusCode::RESOURCE_EXHAUSTED,
                                         "Rate limit exceeded. Retry after " + ms + "ms.");
      status.trailing_metadata.emplace_back("retry-after-ms", ms);
      return status;
    }
    case AuthError::Kind::kInternal:
      return RpcStatus::make(::grpc::StatusCode::INTERNAL, "Internal auth error: " + std::move(error.text));
  }
  // Reached only when kind holds a value outside its enumerators, since every case above returns.
  return RpcStatus::make(::grpc::StatusCode::INTERNAL, "Internal auth error: ");
}

}  // namespace brivak::grpc

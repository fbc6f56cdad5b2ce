/*
 * Checks the whole mapping from AuthError to RpcStatus with one table, whose rows pair an error
 * with the exact code, message and metadata expected. The wording is compared too, so a changed
 * message has to be changed here as well.
 */
#include "grpc/src/security/auth_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brivak::grpc {
namespace {

TEST(AuthErrorToStatus, EachVariantHasItsCodeMessageAndMetadata) {
  using Md = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    AuthError error;
    ::grpc::StatusCode code;
    std::string message;
    Md metadata;
  };
  // The wait is tried at both ends of uint64_t, so a signed or narrower conversion would show as
  // different digits.
  const std::vector<Case> cases = {
      {AuthError::unauthenticated(), ::grpc::StatusCode::UNAUTHENTICATED,
       "Authentication required. Provide a Bearer token or API key.", {}},
      {AuthError::token_expired(), ::grpc::StatusCode::UNAUTHENTICATED, "Authentication token has expired.", {}},
      {AuthError::rate_limited(0), ::grpc::StatusCode::RESOURCE_EXHAUSTED, "Rate limit exceeded. Retry after 0ms.",
       {{"retry-after-ms", "0"}}},
      {AuthError::rate_limited(18446744073709551615u), ::grpc::StatusCode::RESOURCE_EXHAUSTED,
       "Rate limit exceeded. Retry after 18446744073709551615ms.", {{"retry-after-ms", "18446744073709551615"}}},
      {AuthError::internal("JWT verification key not configured"), ::grpc::StatusCode::INTERNAL,
       "Internal auth error: JWT verification key not configured", {}},
      {AuthError::internal(""), ::grpc::StatusCode::INTERNAL, "Internal auth error: ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const RpcStatus s = auth_error_to_status(c.error);
    EXPECT_EQ(s.code, c.code);
    EXPECT_EQ(s.message, c.message);
    // Comparing the whole list also shows that the other kinds add no metadata.
    EXPECT_EQ(s.trailing_metadata, c.metadata);
  }
}

}  // namespace
}  // namespace brivak::grpc

/*
 * Runs the interceptor against a real SecurityService, using authenticate() for credential choice
 * and flags, and call() for metadata handling and rate limiting. Results are flattened to one
 * string, either the principal or the numeric status code with its message, so a table row can
 * compare a whole decision. The service helper registers the API key "K" for key-user, and the JWT
 * helper signs with the same secret that the service helper installs.
 */
#include "grpc/src/security/auth_interceptor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "grpc/src/security/jwt.h"

namespace brivak::grpc {
namespace {

// 16 is the number of gRPC's UNAUTHENTICATED; the text must match auth_error_to_status exactly.
const std::string kUnauthenticated = "16 Authentication required. Provide a Bearer token or API key.";

std::string outcome(const Result<std::optional<Principal>, AuthError>& r) {
  if (r.is_ok()) return *r ? "principal " + (*r)->id : "no principal";
  // Going through the status makes the expectations cover the text a client sees, not just the
  // error kind.
  const RpcStatus s = auth_error_to_status(r.error());
  return std::to_string(static_cast<int>(s.code)) + " " + s.message;
}

std::shared_ptr<SecurityService> service(bool jwt, bool api_keys, bool with_jwt_key) {
  SecurityConfig c;
  c.jwt_enabled = jwt;
  c.api_keys_enabled = api_keys;
  auto s = std::make_shared<SecurityService>(c);
  // Left out, JWT verification fails as not configured even with jwt_enabled set, which
  // FlagCombinations relies on.
  if (with_jwt_key) s->set_jwt_key("jwt-secret");
  Principal p;
  p.id = "key-user";
  p.tenant_id = "default";
  p.auth_method = AuthMethod::kApiKey;
  s->register_api_key("K", p);
  return s;
}

std::string fresh_jwt(const std::string& sub) {
  // The expiry is checked against the clock, so it is set ten minutes ahead of the current time
  // rather than fixed.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  HmacSha256Key key("jwt-secret");
  // sub is spliced in unescaped, so it must not contain quotes, backslashes or control characters.
  return encode_hs256(R"({"alg":"HS256"})", R"({"sub":")" + sub + R"(","exp":)" + std::to_string(now + 600) + "}",
                      key);
}

TEST(AuthInterceptor, DisabledAdmitsEverythingWithoutAPrincipal) {
  AuthInterceptor off(service(false, false, false), false);
  EXPECT_EQ(outcome(off.authenticate(std::nullopt, std::nullopt)), "no principal");
  EXPECT_EQ(outcome(off.authenticate("garbage", std::nullopt)), "no principal");
  // 300 calls are twice the number within which the rate-limit test below expects a refusal, so
  // their success shows that nothing is charged when switched off.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(outcome(off.authenticate("Bearer K", std::nullopt)), "no principal");
}

TEST(AuthInterceptor, CredentialSelectionAndBearerPrefix) {
  AuthInterceptor on(service(true, true, true), true);
  const std::string jwt = fresh_jwt("jwt-user");
  using Opt = std::optional<std::string>;
  struct Case {
    std::string name;
    Opt authorization;
    Opt x_api_key;
    std::string expected;
  };
  // "Bearer" lacks the space and fails the prefix check with 16, while "Bearer " passes it with an
  // empty token and fails later, as a JWT, with 13. "Bearer  K" leaves " K" as the token, which is
  // not the registered key.
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, std::nullopt, kUnauthenticated},
      {"api key in authorization", "Bearer K", std::nullopt, "principal key-user"},
      {"api key in x-api-key", std::nullopt, "K", "principal key-user"},
      {"jwt in authorization", "Bearer " + jwt, std::nullopt, "principal jwt-user"},
      {"jwt in x-api-key", std::nullopt, jwt, "principal jwt-user"},
      {"authorization wins even with another scheme", "Basic Sw==", "K", kUnauthenticated},
      {"lower-case bearer", "bearer K", std::nullopt, kUnauthenticated},
      {"bare Bearer", "Bearer", std::nullopt, kUnauthenticated},
      {"two spaces keep the second", "Bearer  K", std::nullopt,
       "13 Internal auth error: JWT verification failed: InvalidToken"},
      {"empty token", "Bearer ", std::nullopt, "13 Internal auth error: JWT verification failed: InvalidToken"},
      {"unknown key keeps the JWT error", "Bearer nope", std::nullopt,
       "13 Internal auth error: JWT verification failed: InvalidToken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The views point into the strings held by cases, which outlive the call.
    auto view = [](const Opt& o) { return o ? std::optional<std::string_view>(*o) : std::nullopt; };
    EXPECT_EQ(outcome(on.authenticate(view(c.authorization), view(c.x_api_key))), c.expected);
  }
}

TEST(AuthInterceptor, FlagCombinations) {
  struct Case {
    bool jwt, api_keys, jwt_key;
    std::string token;
    std::string expected;
  };
  // The first two rows show that a missing JWT key does not stop the API-key lookup, yet its error
  // is what an unknown token reports. With both methods off, even the registered "K" is refused as
  // unauthenticated. "K" has no dots, so as a JWT it fails on shape alone.
  const std::vector<Case> cases = {
      {true, true, false, "K", "principal key-user"},
      {true, true, false, "other", "13 Internal auth error: JWT verification key not configured"},
      {false, true, false, "K", "principal key-user"},
      {false, true, false, "other", kUnauthenticated},
      {false, false, true, "K", kUnauthenticated},
      {true, false, true, "K", "13 Internal auth error: JWT verification failed: InvalidToken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.jwt) + std::to_string(c.api_keys) + std::to_string(c.jwt_key) + " " + c.token);
    AuthInterceptor on(service(c.jwt, c.api_keys, c.jwt_key), true);
    EXPECT_EQ(outcome(on.authenticate("Bearer " + c.token, std::nullopt)), c.expected);
  }
}

TEST(AuthInterceptor, MetadataUsesTheFirstTextValueOfEachKey) {
  AuthInterceptor on(service(false, true, false), true);
  auto run = [&](std::vector<std::pair<std::string, std::string>> entries) {
    Metadata md;
    // string_ref does not copy, so the map refers to the strings in entries; binding k and v by
    // reference keeps those alive until call() has returned.
    for (const auto& [k, v] : entries) md.emplace(::grpc::string_ref(k), ::grpc::string_ref(v));
    AuthResult r = on.call(md);
    if (r.is_ok()) return *r ? "principal " + (*r)->id : std::string("no principal");
    return std::to_string(static_cast<int>(r.error().code)) + " " + r.error().message;
  };
  EXPECT_EQ(run({{"authorization", "Bearer K"}, {"authorization", "Bearer x"}}), "principal key-user");
  // The first value decides alone: the good one behind it is not tried.
  EXPECT_EQ(run({{"authorization", "Bearer x"}, {"authorization", "Bearer K"}}), kUnauthenticated);
  // A value with a byte outside tab and printable ASCII counts as absent.
  EXPECT_EQ(run({{"authorization", "Bearer \x01"}, {"x-api-key", "K"}}), "principal key-user");
  // These two bytes are valid UTF-8 for an accented letter, so being well-formed text is not
  // enough.
  EXPECT_EQ(run({{"authorization", "Bearer \xc3\xa9"}, {"x-api-key", "K"}}), "principal key-user");
  // 0x7f is the first value above the accepted range, which ends at 0x7e.
  EXPECT_EQ(run({{"x-api-key", "K\x7f"}}), kUnauthenticated);
  EXPECT_EQ(run({{"x-api-key", "K"}, {"other", "v"}}), "principal key-user");
}

TEST(AuthInterceptor, RateLimitRefusesAfterTheBurstWithRetryMetadata) {
  AuthInterceptor on(service(false, true, false), true);
  Metadata md;
  md.emplace("x-api-key", "K");
  int allowed = 0;
  std::optional<RpcStatus> refusal;
  // Stops at the first refusal; 150 only keeps the loop finite if none comes.
  for (int i = 0; i < 150 && !refusal; ++i) {
    AuthResult r = on.call(md);
    if (r.is_ok()) {
      ++allowed;
    } else {
      refusal = r.error();
    }
  }
  ASSERT_TRUE(refusal.has_value());
  // The refused call is therefore the 101st at the earliest.
  EXPECT_GE(allowed, 100);
  EXPECT_EQ(refusal->code, ::grpc::StatusCode::RESOURCE_EXHAUSTED);
  ASSERT_EQ(refusal->trailing_metadata.size(), 1u);
  EXPECT_EQ(refusal->trailing_metadata[0].first, "retry-after-ms");
  // The wait depends on timing, so the message is checked against the metadata instead of a fixed
  // number.
  EXPECT_EQ(refusal->message, "Rate limit exceeded. Retry after " + refusal->trailing_metadata[0].second + "ms.");
  // Failed authentications never reach the limiter.
  Metadata bad;
  // key-user was refused just before, so a code other than RESOURCE_EXHAUSTED shows that this call
  // was turned away earlier.
  bad.emplace("x-api-key", "nope");
  EXPECT_EQ(on.call(bad).error().code, ::grpc::StatusCode::UNAUTHENTICATED);
}

}  // namespace
}  // namespace brivak::grpc

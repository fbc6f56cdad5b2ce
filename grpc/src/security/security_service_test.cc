#include "grpc/src/security/security_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grpc/src/security/jwt.h"

namespace brivak::grpc {
namespace {

constexpr uint64_t kNow = 1'700'000'000;

SecurityConfig auth_on(std::optional<std::string> pepper = std::nullopt) {
  SecurityConfig c;
  c.api_key_pepper = std::move(pepper);
  c.jwt_enabled = true;
  c.api_keys_enabled = true;
  return c;
}

Principal named(std::string id) {
  Principal p;
  p.id = std::move(id);
  p.tenant_id = "default";
  p.auth_method = AuthMethod::kApiKey;
  return p;
}

TEST(SecurityService, ApiKeyHashIsPlainOrKeyedSha256) {
  const std::string sha_abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(SecurityService(auth_on()).hash_api_key("abc"), sha_abc);
  EXPECT_EQ(SecurityService(auth_on("")).hash_api_key("abc"), sha_abc);
  // HMAC-SHA256 with the pepper as the key.
  EXPECT_EQ(SecurityService(auth_on("key")).hash_api_key("The quick brown fox jumps over the lazy dog"),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  EXPECT_NE(SecurityService(auth_on("p1")).hash_api_key("abc"), SecurityService(auth_on("p2")).hash_api_key("abc"));
}

TEST(SecurityService, KeysAreMatchedByteForByteAndTheLastRegistrationWins) {
  SecurityService s(auth_on("pepper"));
  s.register_api_key("Key-1", named("first"));
  s.register_api_key("Key-1", named("second"));
  EXPECT_EQ(s.api_key_count(), 1u);
  ASSERT_TRUE(s.lookup_api_key("Key-1"));
  EXPECT_EQ(s.lookup_api_key("Key-1")->id, "second");
  for (const char* other : {"key-1", "Key-1 ", "Key-1\n", " Key-1", ""}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(s.lookup_api_key(other).has_value());
  }
}

TEST(SecurityService, JwtVerificationFailsClosedWithoutAKey) {
  SecurityService s(auth_on());
  EXPECT_FALSE(s.has_jwt_key());
  HmacSha256Key k("k");
  auto r = s.verify_jwt_at(encode_hs256(R"({"alg":"HS256"})", R"({"sub":"u","exp":1700000100})", k), kNow);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error(), AuthError::internal("JWT verification key not configured"));
}

TEST(SecurityService, JwtFailuresMapToAuthErrors) {
  SecurityService s(auth_on());
  s.set_jwt_key("secret");
  HmacSha256Key key("secret");
  HmacSha256Key wrong("wrong");
  const std::string hs256 = R"({"alg":"HS256"})";
  struct Case {
    std::string name;
    std::string token;
    AuthError expected;
  };
  const std::vector<Case> cases = {
      {"bad signature", encode_hs256(hs256, R"({"sub":"u","exp":1})", wrong), AuthError::unauthenticated()},
      {"expired", encode_hs256(hs256, R"({"sub":"u","exp":1699999939})", key), AuthError::token_expired()},
      {"HS384", encode_hs256(R"({"alg":"HS384"})", R"({"sub":"u","exp":1700000100})", key),
       AuthError::internal("JWT verification failed: InvalidAlgorithm")},
      {"no exp", encode_hs256(hs256, R"({"sub":"u"})", key),
       AuthError::internal("JWT verification failed: Missing required claim: exp")},
      {"empty", "", AuthError::internal("JWT verification failed: InvalidToken")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.verify_jwt_at(c.token, kNow);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error(), c.expected);
  }
}

TEST(SecurityService, JwtPrincipalTakesCapabilitiesRoleAndTenant) {
  SecurityService s(auth_on());
  s.set_jwt_key("secret");
  HmacSha256Key key("secret");
  auto principal = [&](const std::string& payload) {
    auto r = s.verify_jwt_at(encode_hs256(R"({"alg":"HS256"})", payload, key), kNow);
    EXPECT_TRUE(r.is_ok()) << (r.is_err() ? r.error().text : "");
    return r.is_ok() ? *r : Principal{};
  };

  Principal p = principal(R"({"sub":"alice","exp":1700000100,"capabilities":["READ","Write","Read","reports"]})");
  EXPECT_EQ(p.id, "alice");
  EXPECT_EQ(p.tenant_id, "default");
  EXPECT_EQ(p.auth_method, AuthMethod::kJwt);
  EXPECT_EQ(p.expires_at, 1700000100u);
  EXPECT_EQ(p.capabilities, (CapabilitySet{Capability::kRead, Capability::kWrite, Capability::custom("reports")}));

  p = principal(R"({"sub":"bob","exp":1700000100,"role":"Editor","capabilities":["view_metrics"],"tenant_id":"acme"})");
  EXPECT_EQ(p.tenant_id, "acme");
  EXPECT_EQ(p.capabilities, (CapabilitySet{Capability::kRead, Capability::kWrite, Capability::kManageCollections,
                                           Capability::kManageIndexes, Capability::kViewMetrics}));

  // An unknown role adds nothing and is no error; an empty tenant stays empty.
  p = principal(R"({"sub":"","exp":1700000100,"role":"superuser","tenant_id":""})");
  EXPECT_EQ(p.id, "");
  EXPECT_EQ(p.tenant_id, "");
  EXPECT_TRUE(p.capabilities.empty());
}

}  // namespace
}  // namespace brivak::grpc

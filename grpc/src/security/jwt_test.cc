/*
 * Tests the decoding of signed tokens by building most of them with encode_hs256 and reading them
 * back at a fixed wall-clock time, so no outcome depends on when the tests run. A fixture holds
 * the key both sides share and a second key for signatures that must not match. Results are turned
 * into one text, "ok" or the error's description, which lets a single table cover success and
 * failure alike. The table also pins which error wins when a token has several faults. Separate
 * tests cover the claim values, null claims, messages quoting malformed bytes, and a clock close
 * to the epoch.
 */
#include "grpc/src/security/jwt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/src/encoding.h"
#include "core/src/unicode.h"

namespace brivak::grpc {
namespace {

// The fixture's decode passes this as the current time. The literal 1700000100 in the payloads is
// therefore 100 seconds ahead and not expired.
constexpr uint64_t kNow = 1'700'000'000;
constexpr const char* kHs256 = R"({"alg":"HS256","typ":"JWT"})";

// On success the claims are dropped, so tests that care about values inspect the result itself and
// use this text only as the failure message.
std::string describe(const Result<JwtClaims, JwtError>& r) {
  return r.is_ok() ? "ok" : r.error().description();
}

// The sum is made in signed arithmetic so that negative offsets give times in the past: -61 yields
// an exp of 1699999939.
std::string payload_with_exp(int64_t offset) {
  return R"({"sub":"u1","exp":)" + std::to_string(static_cast<int64_t>(kNow) + offset) + "}";
}

class JwtDecode : public ::testing::Test {
 protected:
  // The header and payload are signed as given, even when they are not JSON. That is how the tests
  // reach the JSON errors with a signature that matches.
  std::string sign(std::string_view header, std::string_view payload) { return encode_hs256(header, payload, key_); }
  Result<JwtClaims, JwtError> decode(std::string_view token) { return decode_hs256(token, key_, kNow); }

  HmacSha256Key key_{"secret-key"};
  // Signs tokens that are well formed but must fail verification under key_.
  HmacSha256Key other_key_{"other-key"};
};

// The extra claim "other" holds a nested object to show that an unknown name is skipped whatever
// its value looks like.
TEST_F(JwtDecode, ValidTokenGivesEveryClaim) {
  auto r = decode(sign(kHs256, R"({"sub":"alice","exp":1700000100,"iat":1699999000,"iss":"i","aud":"a",)"
                               R"("tenant_id":"acme","role":"editor","capabilities":["read","X"],"other":{"a":[1]}})"));
  ASSERT_TRUE(r.is_ok()) << describe(r);
  EXPECT_EQ(r->sub, "alice");
  // Comparing an optional with a plain value is false when the optional is empty, so these checks
  // also prove that the claim is present.
  EXPECT_EQ(r->exp, 1700000100u);
  EXPECT_EQ(r->iat, 1699999000u);
  EXPECT_EQ(r->iss, "i");
  EXPECT_EQ(r->aud, "a");
  EXPECT_EQ(r->tenant_id, "acme");
  EXPECT_EQ(r->role, "editor");
  EXPECT_EQ(r->capabilities, (std::vector<std::string>{"read", "X"}));
}

// Many rows carry two faults on purpose, and the expected text shows which check comes first. The
// token signed with the other key and expired by 1000 seconds must report the signature, and
// {"exp":1} must report the absent sub, not the expiry.
TEST_F(JwtDecode, OutcomesFollowTheCheckOrder) {
  const std::string valid = sign(kHs256, payload_with_exp(100));
  const std::string good_header = valid.substr(0, valid.find('.'));
  struct Case {
    std::string name;
    std::string token;
    std::string expected;
  };
  // The expiry rows sit on both sides of the 60-second leeway: exp 1699999940 equals now minus the
  // leeway and passes, while 1699999939 is below it and is refused. 18446744073709551616 is 2^64,
  // one more than uint64_t can hold, and is expected to be reported as floating point. The "empty
  // signature" row keeps the last dot, so the token still has three parts and gets as far as the
  // signature check.
  const std::vector<Case> cases = {
      {"empty token", "", "InvalidToken"},
      {"two parts", "a.b", "InvalidToken"},
      {"four parts", valid + ".x", "InvalidToken"},
      {"header not base64url", "a*b." + valid.substr(valid.find('.') + 1), "Base64 error: invalid byte at offset 1"},
      {"header with padding", base64url_encode(kHs256) + "=." + valid.substr(valid.find('.') + 1),
       "Base64 error: "},
      {"header not JSON", sign("{alg", payload_with_exp(100)), "JSON error"},
      {"header without alg", sign(R"({"typ":"JWT"})", payload_with_exp(100)), "JSON error: missing field `alg`"},
      {"alg none", sign(R"({"alg":"none"})", payload_with_exp(100)), "JSON error: unknown variant"},
      {"alg HS384", sign(R"({"alg":"HS384"})", payload_with_exp(100)), "InvalidAlgorithm"},
      {"alg HS512", sign(R"({"alg":"HS512"})", payload_with_exp(100)), "InvalidAlgorithm"},
      {"alg RS256", sign(R"({"alg":"RS256"})", payload_with_exp(100)), "InvalidAlgorithm"},
      {"alg twice", sign(R"({"alg":"HS384","alg":"HS256"})", payload_with_exp(100)),
       "JSON error: duplicate field `alg`"},
      // The signature is checked before the claims are read.
      {"foreign key, expired", encode_hs256(kHs256, payload_with_exp(-1000), other_key_), "InvalidSignature"},
      {"foreign key, unreadable payload", encode_hs256(kHs256, "[1]", other_key_), "InvalidSignature"},
      {"signature not base64url", valid.substr(0, valid.rfind('.')) + ".***", "InvalidSignature"},
      {"signature cut short", valid.substr(0, valid.size() - 1), "InvalidSignature"},
      {"empty signature", valid.substr(0, valid.rfind('.') + 1), "InvalidSignature"},
      // Payload problems come before the expiry.
      {"payload not base64url", [&] {
         // Built by hand because encode_hs256 would encode the payload and make it valid
         // Base64url. The MAC has to match the raw text "header.p*y", or the row would end at
         // InvalidSignature before the payload is decoded.
         const std::string hp = good_header + ".p*y";
         const Digest256 mac = key_.mac(hp);
         return hp + "." + base64url_encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
       }(), "Base64 error: invalid byte at offset 1"},
      {"payload a string", sign(kHs256, R"("sub")"), "JSON error: invalid type: string, expected struct JwtClaims"},
      {"payload a number", sign(kHs256, "7"), "JSON error: invalid type: integer, expected struct JwtClaims"},
      {"sub missing", sign(kHs256, R"({"exp":1700000100})"), "JSON error: missing field `sub`"},
      {"sub null", sign(kHs256, R"({"sub":null,"exp":1700000100})"), "JSON error: invalid type: null"},
      {"sub a number", sign(kHs256, R"({"sub":5,"exp":1700000100})"), "JSON error: invalid type: integer"},
      {"exp a string", sign(kHs256, R"({"sub":"u","exp":"1700000100"})"), "JSON error: invalid type: string"},
      {"exp a fraction", sign(kHs256, R"({"sub":"u","exp":1700000100.5})"), "JSON error: invalid type: floating point"},
      {"exp negative", sign(kHs256, R"({"sub":"u","exp":-1})"), "JSON error: invalid value: negative integer"},
      {"exp beyond 64 bits", sign(kHs256, R"({"sub":"u","exp":18446744073709551616})"),
       "JSON error: invalid type: floating point"},
      {"iat a fraction", sign(kHs256, R"({"sub":"u","exp":1700000100,"iat":1.5})"), "JSON error: invalid type"},
      {"aud an array", sign(kHs256, R"({"sub":"u","exp":1700000100,"aud":["a"]})"), "JSON error: invalid type: sequence"},
      {"capabilities a string", sign(kHs256, R"({"sub":"u","exp":1700000100,"capabilities":"read"})"),
       "JSON error: invalid type: string, expected a sequence"},
      {"capability a number", sign(kHs256, R"({"sub":"u","exp":1700000100,"capabilities":[1]})"),
       "JSON error: invalid type: integer"},
      {"exp twice", sign(kHs256, R"({"sub":"u","exp":1,"exp":1700000100})"), "JSON error: duplicate field `exp`"},
      {"sub twice", sign(kHs256, R"({"sub":"u","exp":1700000100,"sub":"v"})"), "JSON error: duplicate field `sub`"},
      {"expired and unreadable", sign(kHs256, R"({"exp":1})"), "JSON error: missing field `sub`"},
      {"exp missing", sign(kHs256, R"({"sub":"u"})"), "Missing required claim: exp"},
      {"exp null", sign(kHs256, R"({"sub":"u","exp":null})"), "Missing required claim: exp"},
      {"exp 61 s ago", sign(kHs256, payload_with_exp(-61)), "ExpiredSignature"},
      {"exp 60 s ago", sign(kHs256, payload_with_exp(-60)), "ok"},
      {"exp 30 s ago", sign(kHs256, payload_with_exp(-30)), "ok"},
      {"nbf in the future", sign(kHs256, R"({"sub":"u","exp":1700000100,"nbf":1800000000})"), "ok"},
      {"unknown claims of any type", sign(kHs256, R"({"sub":"u","exp":1700000100,"x":[{}],"x":null})"), "ok"},
      {"empty sub", sign(kHs256, R"({"sub":"","exp":1700000100})"), "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = describe(decode(c.token));
    // Only the beginning is compared, so a row may give just the error's kind, as "JSON error"
    // does, or as much of the detail as matters. The full text is printed on failure.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << got;
  }
}

// The JSON reader quotes the token's bytes; its message reaches the client valid UTF-8.
TEST_F(JwtDecode, JsonErrorQuotingBrokenTextIsValidUtf8) {
  // 0xC3 opens a two-byte UTF-8 sequence that is never completed, and 0xFF and 0xFE cannot occur
  // in UTF-8 at all.
  for (const std::string header : {std::string("{\"alg\":\xC3"), std::string("{\"alg\":\xFF\xFE")}) {
    SCOPED_TRACE(header);
    const std::string got = describe(decode(sign(header, payload_with_exp(100))));
    // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
    // test.
    EXPECT_EQ(got.rfind("JSON error: ", 0), 0u) << got;
    EXPECT_TRUE(is_valid_utf8(got)) << got;
  }
}

TEST_F(JwtDecode, NullOptionalClaimsReadAsAbsent) {
  auto r = decode(sign(kHs256, R"({"sub":"u","exp":1700000100,"iat":null,"iss":null,"aud":null,)"
                               R"("tenant_id":null,"role":null,"capabilities":null})"));
  ASSERT_TRUE(r.is_ok()) << describe(r);
  EXPECT_FALSE(r->iat || r->iss || r->aud || r->tenant_id || r->role || r->capabilities);
}

// With the clock at 30 and the default leeway of 60, a plain unsigned subtraction would wrap to
// nearly 2^64, and exp 0 would look long expired.
TEST_F(JwtDecode, ExpiryNearTheEpochDoesNotWrap) {
  // now - leeway would go below zero: nothing is expired yet.
  auto r = decode_hs256(sign(kHs256, R"({"sub":"u","exp":0})"), key_, 30);
  EXPECT_TRUE(r.is_ok()) << describe(r);
}

}  // namespace
}  // namespace brivak::grpc

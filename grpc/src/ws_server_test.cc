/*
 * Checks which presented values match a configured token, and which environment values yield a
 * token at all. The match test runs a table against one fixed token, then makes two calls with
 * tokens of their own. The environment test expects null, empty and non-ASCII input to give no
 * token.
 */
#include "grpc/src/ws_server.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brivak::grpc {
namespace {

TEST(WsToken, HeaderHook) {
  const std::string token = "s3cret-token";
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool admitted;
  };
  // The last three rows are 12 bytes long, like the token, so a length check alone cannot reject
  // them.
  const Case cases[] = {
      {"bearer prefix", "Bearer s3cret-token", true},
      {"token alone", "s3cret-token", true},
      {"no field", std::nullopt, false},
      {"empty value", "", false},
      {"lower-case prefix", "bearer s3cret-token", false},
      {"two spaces", "Bearer  s3cret-token", false},
      {"wrong last byte", "Bearer s3cret-tokeN", false},
      {"longer", "Bearer s3cret-token2", false},
      {"prefix without space", "Bearer", false},
      {"control byte", std::string("s3cret-toke\x01", 12), false},
      {"tab is allowed but differs", "s3cret-toke\t", false},
      {"high byte", "s3cret-toke\xc3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> v;
    // A missing field stays nullopt, distinct from an empty string; the view borrows from c.
    if (c.value) v = *c.value;
    EXPECT_EQ(ws_token_matches(v, token), c.admitted);
  }
  // The 6-byte "Bearer" is not a prefix: it is the whole candidate.
  EXPECT_TRUE(ws_token_matches("Bearer", "Bearer"));
  // A token outside visible ASCII can never match.
  EXPECT_FALSE(ws_token_matches("t\x7f", "t\x7f"));
}

TEST(WsToken, FromEnvironmentValue) {
  EXPECT_EQ(ws_token_from_env_value(nullptr), std::nullopt);
  EXPECT_EQ(ws_token_from_env_value(""), std::nullopt);
  EXPECT_EQ(ws_token_from_env_value("\xff\xfe"), std::nullopt);
  EXPECT_EQ(ws_token_from_env_value("abc"), "abc");
}

}  // namespace
}  // namespace brivak::grpc

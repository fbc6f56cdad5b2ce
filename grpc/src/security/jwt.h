#pragma once
// Decoding and validation of HS256 JSON Web Tokens (RFC 7519, compact serialization of
// RFC 7515: three Base64url parts without padding, joined by dots).
//
// Checks run in this order and the first failure decides: the token's shape, the header
// (Base64url, JSON, "alg" equal to HS256), the signature, the payload read into
// JwtClaims, then the required "exp" and the expiry (with a leeway). So a token with a bad
// signature is refused as such whatever its claims say, and an expired token whose payload
// cannot be read is a JSON error.
//
// Thread safety: pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/result.h"
#include "grpc/src/security/crypto.h"

namespace brivak::grpc {

// The claims read from a token's payload. For the optional claims, absent and JSON null
// read the same. Claims with other names are ignored.
struct JwtClaims {
  std::string sub;                   // required
  std::optional<uint64_t> exp;       // seconds since the Unix epoch
  std::optional<uint64_t> iat;       // read, not used
  std::optional<std::string> iss;    // read, not used
  std::optional<std::string> aud;    // read, not used
  std::optional<std::string> tenant_id;
  std::optional<std::string> role;
  std::optional<std::vector<std::string>> capabilities;
};

enum class JwtErrorKind {
  kInvalidToken,          // not three dot-separated parts
  kBase64,                // header or payload not Base64url (detail: why)
  kJson,                  // header or payload not JSON of the expected shape (detail: why)
  kInvalidAlgorithm,      // a known algorithm other than HS256
  kInvalidSignature,      // the signature part differs from the expected one
  kMissingRequiredClaim,  // detail: the claim's name
  kExpiredSignature,      // "exp" lies more than the leeway in the past
};

struct JwtError {
  JwtErrorKind kind;
  std::string detail;

  // "InvalidToken", "Base64 error: <detail>", "JSON error: <detail>", "InvalidAlgorithm",
  // "InvalidSignature", "Missing required claim: <detail>", "ExpiredSignature".
  // Never holds key material; the details name JSON types and fields, not values.
  std::string description() const;

  friend bool operator==(const JwtError&, const JwtError&) = default;
};

inline constexpr uint64_t kJwtLeewaySeconds = 60;

// Decodes and validates `token` against `key` at the wall-clock time `now_unix` (whole
// seconds since the epoch). The token is expired when exp < now_unix - leeway.
Result<JwtClaims, JwtError> decode_hs256(std::string_view token, const HmacSha256Key& key,
                                         uint64_t now_unix, uint64_t leeway = kJwtLeewaySeconds);

// The compact form of a token with the given header and payload JSON texts, signed with
// HS256 under `key`. For tests and benchmarks.
std::string encode_hs256(std::string_view header_json, std::string_view payload_json,
                         const HmacSha256Key& key);

}  // namespace brivak::grpc

/*
 * Builds and verifies three-part HS256 tokens and turns a verified payload into typed claims.
 * Decoding runs in a fixed order of shape, header, signature, payload and expiry, and the first
 * failure is returned. The payload is decoded and parsed only after the signature matches, whereas
 * the header has to be parsed before that. Both JSON parts go through one parser wrapper that also
 * refuses repeated fields, and the claim readers share one rule for absent and null values.
 */
#include "grpc/src/security/jwt.h"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "core/src/encoding.h"
#include "core/src/text_format.h"

namespace brivak::grpc {
namespace {

using nlohmann::json;

JwtError json_error(std::string detail) { return JwtError{JwtErrorKind::kJson, std::move(detail)}; }

// The JSON type in the words the descriptions use.
const char* kind_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    // Signed and unsigned are only the parser's two ways of storing an integer, so both get the
    // same word.
    case json::value_t::number_integer: return "integer";
    case json::value_t::number_unsigned: return "integer";
    case json::value_t::number_float: return "floating point";
    case json::value_t::string: return "string";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "bytes";
    case json::value_t::discarded: return "value";
  }
  return "value";
}

// A parsed JSON document and the first of `watched` that appeared twice among the keys
// of its top-level object (the parser keeps only the last value of a repeated key, which
// would hide the repetition).
struct ParsedJson {
  json value;
  // Empty means no repetition, which is unambiguous because no watched name is empty.
  std::string duplicate;
};

Result<ParsedJson, JwtError> parse_json(std::string_view text, std::initializer_list<std::string_view> watched) {
  ParsedJson out;
  std::set<std::string, std::less<>> seen;
  auto callback = [&](int depth, json::parse_event_t event, json& parsed) {
    // Keys of the top-level object arrive at depth 1 and nested ones deeper, so
    // {"sub":"a","x":{"sub":"b"}} has no duplicate.
    if (event == json::parse_event_t::key && depth == 1 && out.duplicate.empty()) {
      const auto& key = parsed.get_ref<const std::string&>();
      for (std::string_view w : watched) {
        // insert() reports false the second time a key is seen: in {"exp":1,"exp":2} the first
        // "exp" is stored and the second sets duplicate. Keys that are not watched may repeat.
        if (key == w && !seen.insert(key).second) out.duplicate = key;
      }
    }
    // Returning false would drop the element from the parsed result.
    return true;
  };
  try {
    out.value = json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                            /*ignore_comments=*/false);
  } catch (const json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag; the rest says where and why.
    // It quotes the token's bytes, which may stop inside a character or not be UTF-8.
    std::string_view what = e.what();
    if (!what.empty() && what.front() == '[') {
      auto close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return make_err(json_error(echoed_name(what)));
  }
  // Looked at only after a complete parse, so a syntax error anywhere in the text takes precedence
  // over a repeated field.
  if (!out.duplicate.empty()) return make_err(json_error(fmt::format("duplicate field `{}`", out.duplicate)));
  return out;
}

// These names are recognised, not accepted. The list only separates an algorithm that is known but
// unsupported from a name that is unknown.
constexpr std::array<std::string_view, 12> kKnownAlgorithms = {
    "HS256", "HS384", "HS512", "ES256", "ES384", "RS256",
    "RS384", "RS512", "PS256", "PS384", "PS512", "EdDSA",
};

// Only "alg" is examined; other header fields are ignored. The name is matched with case, so
// "hs256" counts as unknown.
Status<JwtError> check_header(std::string_view header_json) {
  auto parsed = parse_json(header_json, {"alg"});
  if (parsed.is_err()) return make_err(std::move(parsed).error());
  const json& header = parsed->value;
  if (!header.is_object()) {
    return make_err(json_error(fmt::format("invalid type: {}, expected struct Header", kind_name(header))));
  }
  auto alg = header.find("alg");
  if (alg == header.end()) return make_err(json_error("missing field `alg`"));
  if (!alg->is_string()) {
    return make_err(json_error(fmt::format("invalid type: {}, expected an algorithm name", kind_name(*alg))));
  }
  const auto& name = alg->get_ref<const std::string&>();
  bool known = false;
  for (std::string_view k : kKnownAlgorithms) known = known || name == k;
  if (!known) {
    return make_err(json_error(
        "unknown variant, expected one of HS256, HS384, HS512, ES256, ES384, RS256, RS384, RS512, "
        "PS256, PS384, PS512, EdDSA"));
  }
  // "HS512" ends here as kInvalidAlgorithm, while "none" has already failed above as a JSON error.
  if (name != "HS256") return make_err(JwtError{JwtErrorKind::kInvalidAlgorithm, {}});
  return ok_status<JwtError>();
}

// Claim readers: absent and null give nothing; another JSON type is a JSON error.
Status<JwtError> read_u64(const json& claims, const char* name, std::optional<uint64_t>& out) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return ok_status<JwtError>();
  if (it->is_number_unsigned()) {
    out = it->get<uint64_t>();
    return ok_status<JwtError>();
  }
  if (it->is_number_integer()) {
    // The parser stores non-negative integers as unsigned; a signed one is negative.
    return make_err(json_error(fmt::format("invalid value: negative integer, expected u64 for field `{}`", name)));
  }
  // Floating-point numbers land here, among them 1700000000.0 and integers above
  // 18446744073709551615, which the parser stores as floating point.
  return make_err(json_error(fmt::format("invalid type: {}, expected u64 for field `{}`", kind_name(*it), name)));
}

Status<JwtError> read_string(const json& claims, const char* name, std::optional<std::string>& out) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return ok_status<JwtError>();
  if (!it->is_string()) {
    return make_err(json_error(fmt::format("invalid type: {}, expected a string for field `{}`", kind_name(*it), name)));
  }
  out = it->get<std::string>();
  return ok_status<JwtError>();
}

Status<JwtError> read_strings(const json& claims, const char* name, std::optional<std::vector<std::string>>& out) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return ok_status<JwtError>();
  if (!it->is_array()) {
    return make_err(json_error(fmt::format("invalid type: {}, expected a sequence for field `{}`", kind_name(*it), name)));
  }
  // Collected locally so that out stays unset unless every element is a string. An empty array
  // does set out, to an empty list, which differs from an absent claim.
  std::vector<std::string> words;
  words.reserve(it->size());
  for (const json& w : *it) {
    if (!w.is_string()) {
      return make_err(json_error(fmt::format("invalid type: {}, expected a string in field `{}`", kind_name(w), name)));
    }
    words.push_back(w.get<std::string>());
  }
  out = std::move(words);
  return ok_status<JwtError>();
}

Result<JwtClaims, JwtError> read_claims(std::string_view payload_json) {
  // A claim read below must also be named here, or a repeated one would silently take its last
  // value.
  auto parsed = parse_json(payload_json, {"sub", "exp", "iat", "iss", "aud", "tenant_id", "role", "capabilities"});
  if (parsed.is_err()) return make_err(std::move(parsed).error());
  const json& claims = parsed->value;
  if (!claims.is_object()) {
    return make_err(json_error(fmt::format("invalid type: {}, expected struct JwtClaims", kind_name(claims))));
  }
  JwtClaims out;
  std::optional<std::string> sub;
  // The optional reader already reports a wrong type, so only missing and null remain to be told
  // apart below.
  BRIVAK_TRY(read_string(claims, "sub", sub));
  if (!sub) {
    // A null "sub" is no subject either.
    auto it = claims.find("sub");
    if (it != claims.end()) return make_err(json_error("invalid type: null, expected a string for field `sub`"));
    return make_err(json_error("missing field `sub`"));
  }
  // Only presence and type are required; an empty string is accepted.
  out.sub = std::move(*sub);
  BRIVAK_TRY(read_u64(claims, "exp", out.exp));
  BRIVAK_TRY(read_u64(claims, "iat", out.iat));
  BRIVAK_TRY(read_string(claims, "iss", out.iss));
  // Takes a single string; an array of audiences is a JSON error.
  BRIVAK_TRY(read_string(claims, "aud", out.aud));
  BRIVAK_TRY(read_string(claims, "tenant_id", out.tenant_id));
  BRIVAK_TRY(read_string(claims, "role", out.role));
  BRIVAK_TRY(read_strings(claims, "capabilities", out.capabilities));
  return out;
}

}  // namespace

// Kinds without a detail give a fixed word, and the others append it, as in "Missing required
// claim: exp".
std::string JwtError::description() const {
  switch (kind) {
    case JwtErrorKind::kInvalidToken: return "InvalidToken";
    case JwtErrorKind::kBase64: return "Base64 error: " + detail;
    case JwtErrorKind::kJson: return "JSON error: " + detail;
    case JwtErrorKind::kInvalidAlgorithm: return "InvalidAlgorithm";
    case JwtErrorKind::kInvalidSignature: return "InvalidSignature";
    case JwtErrorKind::kMissingRequiredClaim: return "Missing required claim: " + detail;
    case JwtErrorKind::kExpiredSignature: return "ExpiredSignature";
  }
  return "InvalidToken";
}

// The time is a parameter, so the result depends only on the arguments. now_unix, leeway and the
// token's "exp" must share one unit, seconds since the Unix epoch for the two times.
Result<JwtClaims, JwtError> decode_hs256(std::string_view token, const HmacSha256Key& key, uint64_t now_unix,
                                         uint64_t leeway) {
  // Shape: exactly three parts.
  const size_t dot1 = token.find('.');
  // Without a first dot, npos is passed on as it is; searching from npos + 1 would wrap around to
  // the start of the token.
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  // "a.b" fails for want of a second dot and "a.b.c.d" because of a third. Empty parts pass this
  // check, so ".." fails only at the header.
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return make_err(JwtError{JwtErrorKind::kInvalidToken, {}});
  }
  // For "aa.bbb.c" the dots are at 2 and 6, so the parts are the first 2 characters, 3 characters
  // from position 3, and the rest from position 7.
  const std::string_view header_b64 = token.substr(0, dot1);
  const std::string_view payload_b64 = token.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string_view signature_b64 = token.substr(dot2 + 1);

  // Header.
  auto header = base64url_decode(header_b64);
  if (header.is_err()) return make_err(JwtError{JwtErrorKind::kBase64, header.error().to_string()});
  BRIVAK_TRY(check_header(*header));

  // Signature: compared as text with the expected encoding, so a part that is not
  // Base64url at all is simply a mismatch.
  const Digest256 mac = key.mac(header_b64, ".", payload_b64);
  // The MAC covers the encoded parts exactly as received. Encoding the parsed JSON again could
  // give different bytes, and a genuine token would then fail.
  const std::string expected =
      base64url_encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
  if (!constant_time_equal(signature_b64, expected)) {
    return make_err(JwtError{JwtErrorKind::kInvalidSignature, {}});
  }

  // Payload.
  auto payload = base64url_decode(payload_b64);
  if (payload.is_err()) return make_err(JwtError{JwtErrorKind::kBase64, payload.error().to_string()});
  auto claims = read_claims(*payload);
  if (claims.is_err()) return claims;

  // Required claim and expiry.
  if (!claims->exp) return make_err(JwtError{JwtErrorKind::kMissingRequiredClaim, "exp"});
  // Clamped at 0 because the unsigned subtraction would otherwise wrap to a huge value and make
  // nearly every token look expired.
  const uint64_t oldest = now_unix > leeway ? now_unix - leeway : 0;
  // With now 1000 and leeway 60, oldest is 940: an "exp" of 940 still passes and 939 is refused.
  // Subtracting the leeway from now, instead of adding it to "exp", avoids overflow when "exp" is
  // near the top of its range.
  if (*claims->exp < oldest) return make_err(JwtError{JwtErrorKind::kExpiredSignature, {}});
  return claims;
}

// Both JSON texts are encoded as given, without any check. decode_hs256 accepts the result only if
// the header names HS256 and the payload has the claims it requires.
std::string encode_hs256(std::string_view header_json, std::string_view payload_json, const HmacSha256Key& key) {
  std::string out = base64url_encode(header_json);
  out.push_back('.');
  out += base64url_encode(payload_json);
  // Must come before the second dot is appended: the signature covers "header.payload" only, the
  // same bytes that decode_hs256 feeds in as three pieces.
  const Digest256 mac = key.mac(out);
  out.push_back('.');
  out += base64url_encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
  return out;
}

}  // namespace brivak::grpc

/*
 * Checks the three encodings against fixed vectors, by round trips and with texts that decoding
 * must refuse. The refusal tests share one path: each hands its decoder and a table of rows to one
 * helper, which compares both the error code and the offset. The tests share no mutable state, so
 * they can run in any order.
 */
#include "core/src/encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brivak {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// EncodingError and outside the unnamed one; failed comparisons then print the error's text.
void PrintTo(const EncodingError& e, std::ostream* os) { *os << e.to_string(); }

namespace {

using Code = EncodingErrorCode;

std::string all_bytes() {
  std::string s;
  // The counter is an int because a char could never reach 256 and the loop would not end.
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

TEST(Encoding, KnownVectors) {
  struct Case {
    std::string bytes, base64, base64url, hex;
  };
  // The bytes fb ff bf split into the 6-bit values 62, 63, 62, 63, the two values on which the
  // alphabets differ. That string needs its explicit length of 4, since a plain literal would stop
  // at the zero byte.
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg", "66"},
      {"fo", "Zm8=", "Zm8", "666f"},
      {"foo", "Zm9v", "Zm9v", "666f6f"},
      {"foob", "Zm9vYg==", "Zm9vYg", "666f6f62"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE", "666f6f6261"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "666f6f626172"},
      {std::string("\xfb\xff\xbf\0", 4), "+/+/AA==", "-_-_AA", "fbffbf00"},
      {R"({"alg":"HS256","typ":"JWT"})", "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9",
       "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9",
       "7b22616c67223a224853323536222c22747970223a224a5754227d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base64);
    EXPECT_EQ(base64_encode(c.bytes), c.base64);
    EXPECT_EQ(base64url_encode(c.bytes), c.base64url);
    EXPECT_EQ(hex_encode(c.bytes), c.hex);
    auto b = base64_decode(c.base64);
    ASSERT_TRUE(b.is_ok()) << b.error().to_string();
    EXPECT_EQ(*b, c.bytes);
    auto u = base64url_decode(c.base64url);
    ASSERT_TRUE(u.is_ok()) << u.error().to_string();
    EXPECT_EQ(*u, c.bytes);
    auto h = hex_decode(c.hex);
    ASSERT_TRUE(h.is_ok());
    EXPECT_EQ(*h, c.bytes);
  }
}

TEST(Encoding, EveryLengthAndByteRoundTrips) {
  // The longest slice starts at 210 and ends at 280, past one run of 256 values, hence two runs.
  const std::string bytes = all_bytes() + all_bytes();
  for (size_t n = 0; n <= 70; ++n) {
    SCOPED_TRACE(n);
    const std::string in = bytes.substr(n * 3, n);
    EXPECT_EQ(base64_decode(base64_encode(in)).value(), in);
    EXPECT_EQ(base64url_decode(base64url_encode(in)).value(), in);
    EXPECT_EQ(hex_decode(hex_encode(in)).value(), in);
  }
  // A 32-byte key is 44 characters with one "=".
  const std::string key(32, '\x42');
  EXPECT_EQ(base64_encode(key).size(), 44u);
  EXPECT_EQ(base64_encode(key).back(), '=');
  EXPECT_EQ(hex_decode("DEADbeef").value(), "\xde\xad\xbe\xef");
}

struct RejectCase {
  std::string text;
  Code code;
  size_t offset;
};

void expect_rejections(Result<std::string, EncodingError> (*decode)(std::string_view),
                       const std::vector<RejectCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    auto r = decode(c.text);
    ASSERT_TRUE(r.is_err()) << testing::PrintToString(r.value());
    EXPECT_EQ(r.error(), (EncodingError{c.code, c.offset})) << r.error().to_string();
  }
}

// The length is judged first: "Zm9v\n" fails for its length of 5, not at its line feed. In "Zh=="
// the "h" is 33, binary 100001, and its low four bits belong to no byte, so "g" (32) is the one
// accepted spelling.
TEST(Encoding, StandardBase64IsStrict) {
  expect_rejections(&base64_decode, {
      {"Zg", Code::kInvalidLength, 2},          // padding missing
      {"Zg=", Code::kInvalidLength, 3},
      {"Zm9v\n", Code::kInvalidLength, 5},      // trailing line feed
      {"Zm9\n", Code::kInvalidByte, 3},
      {" Zm9", Code::kInvalidByte, 0},
      {"Zm 9", Code::kInvalidByte, 2},
      {"Zm-_", Code::kInvalidByte, 2},          // the URL alphabet
      {"Zm9v\xff\xff\xff\xff", Code::kInvalidByte, 4},
      {"Z===", Code::kInvalidPadding, 1},       // three "="
      {"====", Code::kInvalidPadding, 0},
      {"=Zg=", Code::kInvalidPadding, 0},
      {"Zg==Zm9v", Code::kInvalidPadding, 2},   // padding inside the text
      {"Zh==", Code::kTrailingBits, 1},         // spare bits set: would also decode to "f"
      {"Zm9=", Code::kTrailingBits, 2},
  });
}

// One character carries 6 bits, less than a byte, so a length that is 1 more than a multiple of 4
// is impossible; the texts of 1 and 5 characters show this.
TEST(Encoding, Base64UrlWithoutPaddingIsStrict) {
  expect_rejections(&base64url_decode, {
      {"Z", Code::kInvalidLength, 1},
      {"Zm9vY", Code::kInvalidLength, 5},
      {"Zg==", Code::kInvalidPadding, 2},       // padded text is not accepted
      {"Zm8=", Code::kInvalidPadding, 3},
      {"Zm+v", Code::kInvalidByte, 2},          // the standard alphabet
      {"Zm/v", Code::kInvalidByte, 2},
      {"Zm9.", Code::kInvalidByte, 3},
      {"Zh", Code::kTrailingBits, 1},
      {"Zm9", Code::kTrailingBits, 2},
  });
}

// "00 0" has an even length, so it passes the length check and fails at the space.
TEST(Encoding, HexRejections) {
  expect_rejections(&hex_decode, {
      {"abc", Code::kInvalidLength, 3},
      {"0g", Code::kInvalidByte, 1},
      {"x0", Code::kInvalidByte, 0},
      {"00 0", Code::kInvalidByte, 2},
  });
}

TEST(Encoding, ErrorTexts) {
  const std::vector<std::pair<EncodingError, std::string>> cases = {
      {{Code::kInvalidLength, 5}, "invalid length 5"},
      {{Code::kInvalidByte, 3}, "invalid byte at offset 3"},
      {{Code::kInvalidPadding, 0}, "invalid padding at offset 0"},
      {{Code::kTrailingBits, 1}, "non-zero trailing bits at offset 1"},
  };
  for (const auto& [error, want] : cases) {
    EXPECT_EQ(error.to_string(), want);
  }
}

}  // namespace
}  // namespace brivak

#include "core/src/encoding.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <fmt/format.h>

namespace brivak {
namespace {

constexpr int8_t kNotInAlphabet = -1;

// Value of each character in an alphabet, kNotInAlphabet elsewhere ("=" included).
constexpr std::array<int8_t, 256> make_decode_table(bool url) {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = kNotInAlphabet;
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<int8_t>(i);
    t['a' + i] = static_cast<int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<int8_t>(52 + i);
  t[url ? '-' : '+'] = 62;
  t[url ? '_' : '/'] = 63;
  return t;
}

constexpr std::array<int8_t, 256> kStandard = make_decode_table(false);
constexpr std::array<int8_t, 256> kUrl = make_decode_table(true);

// EVP_EncodeBlock and EVP_DecodeBlock take int lengths: longer inputs go in whole groups
// (3 bytes to 4 characters) of at most this many characters.
constexpr size_t kChunkChars = size_t{1} << 30;

std::string encode_standard(std::string_view bytes) {
  const size_t text_size = 4 * ((bytes.size() + 2) / 3);
  // One spare byte for the NUL that EVP_EncodeBlock writes after each piece; a piece's NUL
  // falls where the next piece starts and is overwritten.
  std::string out(text_size + 1, '\0');
  size_t in = 0;
  size_t written = 0;
  while (in < bytes.size()) {
    const size_t n = std::min(bytes.size() - in, kChunkChars / 4 * 3);
    const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                    reinterpret_cast<const unsigned char*>(bytes.data() + in),
                                    static_cast<int>(n));
    written += static_cast<size_t>(len);
    in += n;
  }
  out.resize(text_size);
  return out;
}

// Decodes text already checked to be canonical standard Base64 (padded, length a multiple
// of four). EVP_DecodeBlock alone would also accept white space and loose padding.
Result<std::string, EncodingError> decode_checked(std::string_view text, size_t padding) {
  std::string out(text.size() / 4 * 3, '\0');
  size_t in = 0;
  size_t written = 0;
  while (in < text.size()) {
    const size_t n = std::min(text.size() - in, kChunkChars);
    const int len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                    reinterpret_cast<const unsigned char*>(text.data() + in),
                                    static_cast<int>(n));
    if (len < 0) return make_err(EncodingError{EncodingErrorCode::kInvalidByte, in});
    written += static_cast<size_t>(len);
    in += n;
  }
  // EVP_DecodeBlock counts the zero bytes that stand for the padding.
  out.resize(written - padding);
  return out;
}

// Checks the data characters text[0, n) against `table` and the spare bits of the last
// one, given how many bytes the final group carries (0 = a full group).
Result<Unit, EncodingError> check_characters(std::string_view text, size_t n,
                                             const std::array<int8_t, 256>& table,
                                             size_t tail_chars) {
  for (size_t i = 0; i < n; ++i) {
    if (table[static_cast<uint8_t>(text[i])] == kNotInAlphabet) {
      const auto code =
          text[i] == '=' ? EncodingErrorCode::kInvalidPadding : EncodingErrorCode::kInvalidByte;
      return make_err(EncodingError{code, i});
    }
  }
  // A final group of 2 characters carries 1 byte (4 spare bits), of 3 characters 2 bytes
  // (2 spare bits).
  if (tail_chars == 2 || tail_chars == 3) {
    const int spare_mask = tail_chars == 2 ? 0x0F : 0x03;
    if ((table[static_cast<uint8_t>(text[n - 1])] & spare_mask) != 0) {
      return make_err(EncodingError{EncodingErrorCode::kTrailingBits, n - 1});
    }
  }
  return Unit{};
}

}  // namespace

const char* encoding_error_text(EncodingErrorCode code) {
  switch (code) {
    case EncodingErrorCode::kInvalidLength: return "invalid length";
    case EncodingErrorCode::kInvalidByte: return "invalid byte";
    case EncodingErrorCode::kInvalidPadding: return "invalid padding";
    case EncodingErrorCode::kTrailingBits: return "non-zero trailing bits";
  }
  return "unknown encoding error";
}

std::string EncodingError::to_string() const {
  if (code == EncodingErrorCode::kInvalidLength) {
    return fmt::format("{} {}", encoding_error_text(code), offset);
  }
  return fmt::format("{} at offset {}", encoding_error_text(code), offset);
}

std::string base64_encode(std::string_view bytes) { return encode_standard(bytes); }

Result<std::string, EncodingError> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return make_err(EncodingError{EncodingErrorCode::kInvalidLength, text.size()});
  }
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  const size_t data_chars = text.size() - padding;
  // With padding the last group holds 4 - padding data characters.
  const size_t tail = padding == 0 ? 0 : 4 - padding;
  auto checked = check_characters(text, data_chars, kStandard, tail);
  if (checked.is_err()) return make_err(checked.error());
  return decode_checked(text, padding);
}

std::string base64url_encode(std::string_view bytes) {
  std::string out = encode_standard(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

Result<std::string, EncodingError> base64url_decode(std::string_view text) {
  const size_t tail = text.size() % 4;
  if (tail == 1) return make_err(EncodingError{EncodingErrorCode::kInvalidLength, text.size()});
  auto checked = check_characters(text, text.size(), kUrl, tail);
  if (checked.is_err()) return make_err(checked.error());
  // Rewrite into the standard alphabet with its padding; the check above made it canonical.
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  const size_t padding = tail == 0 ? 0 : 4 - tail;
  standard.append(padding, '=');
  return decode_checked(standard, padding);
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<uint8_t>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0x0F];
  }
  return out;
}

Result<std::string, EncodingError> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) {
    return make_err(EncodingError{EncodingErrorCode::kInvalidLength, text.size()});
  }
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    if (hi < 0) return make_err(EncodingError{EncodingErrorCode::kInvalidByte, i});
    const int lo = nibble(text[i + 1]);
    if (lo < 0) return make_err(EncodingError{EncodingErrorCode::kInvalidByte, i + 1});
    out[i / 2] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

}  // namespace brivak

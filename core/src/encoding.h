#pragma once
// Byte-to-text encodings: standard Base64 (RFC 4648 section 4, with "=" padding),
// Base64url without padding (section 5, as JSON Web Tokens use it) and lower-case
// hexadecimal. Decoding is strict: exactly one text decodes to a given byte string, so
// missing or extra padding, white space, characters of the other alphabet and non-zero
// spare bits in the last character are all refused.
// Thread safety: all functions are pure.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/src/result.h"

namespace brivak {

enum class EncodingErrorCode {
  kInvalidLength,  // the text's length is impossible for the encoding
  kInvalidByte,    // a character outside the alphabet
  kInvalidPadding, // a "=" where none may stand, or too many of them
  kTrailingBits,   // the last character's spare low bits are not zero
};

// The fixed text of each code.
const char* encoding_error_text(EncodingErrorCode code);

struct EncodingError {
  EncodingErrorCode code;
  size_t offset = 0;  // the offending character; the text's length for kInvalidLength

  // The fixed text with its context, e.g. "invalid byte 0x2a at offset 3",
  // "invalid length 5".
  std::string to_string() const;

  friend bool operator==(const EncodingError&, const EncodingError&) = default;
};

// Bytes in and out are held in std::string, as protobuf `bytes` fields are.
std::string base64_encode(std::string_view bytes);
Result<std::string, EncodingError> base64_decode(std::string_view text);

std::string base64url_encode(std::string_view bytes);
Result<std::string, EncodingError> base64url_decode(std::string_view text);

// Lower-case on output; decoding accepts either case.
std::string hex_encode(std::string_view bytes);
Result<std::string, EncodingError> hex_decode(std::string_view text);

}  // namespace brivak

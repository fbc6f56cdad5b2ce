#pragma once
// Unicode helpers over UTF-8 text: strict validation, decoding with replacement of each
// maximal invalid subpart by U+FFFD, the White_Space property and trimming by it, and full
// case mapping in the root locale.
// Thread safety: all functions are pure.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brivak {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// One step of decoding. For a well-formed sequence `valid` is true and `length` is its
// 1 to 4 bytes. Otherwise `valid` is false, `code_point` is U+FFFD and `length` is the
// maximal subpart: the longest prefix of a well-formed sequence found at the position
// (at least one byte), which lossy decoding replaces by one U+FFFD.
struct Utf8Decoded {
  char32_t code_point = 0;
  uint8_t length = 0;
  bool valid = false;
};

// Decodes the sequence starting at `pos`. Precondition: pos < s.size().
// Strict: overlong forms, surrogates (U+D800..U+DFFF) and values above U+10FFFF are invalid.
Utf8Decoded decode_utf8(std::string_view s, size_t pos);

// True when `s` is entirely well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// Length of the longest well-formed prefix of `s` (s.size() when all of it is valid).
size_t valid_utf8_prefix(std::string_view s);

// `s` with every maximal invalid subpart replaced by one U+FFFD; valid text comes back
// unchanged.
std::string utf8_lossy(std::string_view s);

// Appends the UTF-8 form of `c`. Precondition: c is a Unicode scalar value.
void append_utf8(std::string& out, char32_t c);

// The Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// `s` without White_Space characters at the start, the end, or both. An invalid sequence
// is never white space, so trimming stops at it. The views point into `s`.
std::string_view trim_white_space_start(std::string_view s);
std::string_view trim_white_space_end(std::string_view s);
std::string_view trim_white_space(std::string_view s);

// Full case mapping in the root locale (one character may become several: "ß" upper-cases
// to "SS"); lower-casing applies the final-sigma rule. Invalid sequences are first replaced
// by U+FFFD as in utf8_lossy.
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

// Full case mapping of one character on its own (no context, so Σ lower-cases to σ):
// returns the UTF-8 text of the 1 to 3 resulting characters.
// Precondition: c is a Unicode scalar value.
std::string to_lower_char(char32_t c);
std::string to_upper_char(char32_t c);

}  // namespace brivak

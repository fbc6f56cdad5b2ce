#pragma once
// The word tokenizer of BM25 search over agent memory.
// Thread safety: pure functions.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/unicode.h"

namespace brivak::vector {

// Splits `text` at every White_Space character and every one of the 32 ASCII punctuation
// marks (U+0021..U+002F, U+003A..U+0040, U+005B..U+0060, U+007B..U+007E, the underscore
// included), lower-cases each piece with the full mapping of text (final sigma), and keeps
// the pieces whose lower-cased form is longer than one byte: single ASCII characters and
// empty pieces go, a single non-ASCII letter stays. Pieces in text order, duplicates kept.
// Invalid UTF-8 is lower-cased as U+FFFD.
std::vector<std::string> tokenize_minimal(std::string_view text);

// The tokens of tokenize_minimal(text), in order, handed to `fn(std::string_view)` one at a
// time instead of collected. An ASCII token without capitals is a view into `text`; one
// with capitals is lower-cased into `scratch` (no allocation once `scratch` has grown), and
// only non-ASCII tokens allocate. A view is valid until `fn` returns.
template <typename Fn>
void for_each_token(std::string_view text, std::string& scratch, Fn&& fn);

// The full lower-case mapping of a term, with a fast path for ASCII text (equal to
// brivak::to_lower).
std::string lower_term(std::string_view term);

namespace internal {

// Byte classes of ASCII: separators (White_Space and the 32 punctuation marks), capitals.
enum ByteClass : uint8_t { kOther = 0, kSeparator = 1, kUpper = 2 };

constexpr std::array<uint8_t, 128> make_ascii_classes() {
  std::array<uint8_t, 128> t{};
  for (int c = 0; c < 128; ++c) {
    const bool punctuation =
        (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
    const bool white = c == ' ' || (c >= 0x09 && c <= 0x0D);
    t[static_cast<size_t>(c)] = punctuation || white ? kSeparator : (c >= 'A' && c <= 'Z' ? kUpper : kOther);
  }
  return t;
}

inline constexpr std::array<uint8_t, 128> kAsciiClass = make_ascii_classes();

// Hands `piece` (lower-cased) to `fn` when its lower-cased form is longer than one byte.
// `ascii`: the piece holds no byte above 0x7F; `upper`: it holds a capital A-Z.
template <typename Fn>
void emit_piece(std::string_view piece, bool ascii, bool upper, std::string& scratch, Fn& fn) {
  if (ascii) {
    if (piece.size() < 2) return;
    if (!upper) {
      fn(piece);
      return;
    }
    scratch.assign(piece);
    for (char& c : scratch) {
      if (kAsciiClass[static_cast<unsigned char>(c)] == kUpper) c = static_cast<char>(c - 'A' + 'a');
    }
    fn(std::string_view(scratch));
    return;
  }
  scratch = to_lower(piece);
  if (scratch.size() > 1) fn(std::string_view(scratch));
}

}  // namespace internal

template <typename Fn>
void for_each_token(std::string_view text, std::string& scratch, Fn&& fn) {
  size_t start = 0;
  size_t pos = 0;
  bool ascii = true;  // the current piece so far
  bool upper = false;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      const uint8_t cls = internal::kAsciiClass[byte];
      if (cls == internal::kSeparator) {
        internal::emit_piece(text.substr(start, pos - start), ascii, upper, scratch, fn);
        start = pos + 1;
        ascii = true;
        upper = false;
      } else if (cls == internal::kUpper) {
        upper = true;
      }
      ++pos;
      continue;
    }
    const Utf8Decoded d = decode_utf8(text, pos);
    if (d.valid && is_white_space(d.code_point)) {
      internal::emit_piece(text.substr(start, pos - start), ascii, upper, scratch, fn);
      start = pos + d.length;
      ascii = true;
      upper = false;
    } else {
      ascii = false;
    }
    pos += d.length;
  }
  internal::emit_piece(text.substr(start), ascii, upper, scratch, fn);
}

}  // namespace brivak::vector

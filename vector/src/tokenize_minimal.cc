#include "vector/src/tokenize_minimal.h"

#include <array>
#include <cstdint>

#include "core/src/unicode.h"

namespace brivak::vector {
namespace {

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

constexpr std::array<uint8_t, 128> kAsciiClass = make_ascii_classes();

// Keeps `piece` (lower-cased) when its lower-cased form is longer than one byte.
// `ascii`: the piece holds no byte above 0x7F, so lower-casing maps A-Z only.
void keep_piece(std::string_view piece, bool ascii, std::vector<std::string>& out) {
  if (ascii) {
    if (piece.size() < 2) return;
    std::string& t = out.emplace_back(piece);
    for (char& c : t) {
      if (kAsciiClass[static_cast<unsigned char>(c)] == kUpper) c = static_cast<char>(c - 'A' + 'a');
    }
    return;
  }
  std::string lower = to_lower(piece);
  if (lower.size() > 1) out.push_back(std::move(lower));
}

}  // namespace

std::string lower_term(std::string_view term) {
  for (char c : term) {
    if (static_cast<unsigned char>(c) >= 0x80) return to_lower(term);
  }
  std::string out(term);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> tokenize_minimal(std::string_view text) {
  std::vector<std::string> out;
  out.reserve(text.size() / 6 + 1);
  size_t start = 0;
  size_t pos = 0;
  bool ascii = true;  // the current piece so far
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      if (kAsciiClass[byte] == kSeparator) {
        keep_piece(text.substr(start, pos - start), ascii, out);
        start = pos + 1;
        ascii = true;
      }
      ++pos;
      continue;
    }
    const Utf8Decoded d = decode_utf8(text, pos);
    if (d.valid && is_white_space(d.code_point)) {
      keep_piece(text.substr(start, pos - start), ascii, out);
      start = pos + d.length;
      ascii = true;
    } else {
      ascii = false;
    }
    pos += d.length;
  }
  keep_piece(text.substr(start), ascii, out);
  return out;
}

}  // namespace brivak::vector

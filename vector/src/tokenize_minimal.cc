#include "vector/src/tokenize_minimal.h"

#include "core/src/unicode.h"

namespace brivak::vector {
namespace {

bool is_ascii_punctuation(unsigned char c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

bool is_ascii_separator(unsigned char c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || is_ascii_punctuation(c);
}

void keep_piece(std::string_view piece, std::vector<std::string>& out) {
  if (piece.empty()) return;
  std::string lower = lower_term(piece);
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
  size_t start = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      if (is_ascii_separator(byte)) {
        keep_piece(text.substr(start, pos - start), out);
        start = pos + 1;
      }
      ++pos;
      continue;
    }
    const Utf8Decoded d = decode_utf8(text, pos);
    if (d.valid && is_white_space(d.code_point)) {
      keep_piece(text.substr(start, pos - start), out);
      start = pos + d.length;
    }
    pos += d.length;
  }
  keep_piece(text.substr(start), out);
  return out;
}

}  // namespace brivak::vector

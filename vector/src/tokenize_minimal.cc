/*
 * Lower-cases single terms and gathers a text's visited tokens into strings of their own.
 */
#include "vector/src/tokenize_minimal.h"

namespace brivak::vector {

std::string lower_term(std::string_view term) {
  for (char c : term) {
    // The whole term goes over, since final sigma depends on neighbouring letters.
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
  // A guess only: 60 bytes reserve 11 slots, and more tokens just regrow the vector.
  out.reserve(text.size() / 6 + 1);
  std::string scratch;
  // Copies each token, because its view may point into scratch, which the next one overwrites.
  for_each_token(text, scratch, [&](std::string_view token) { out.emplace_back(token); });
  return out;
}

}  // namespace brivak::vector

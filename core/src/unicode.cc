#include "core/src/unicode.h"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

namespace brivak {
namespace {

// Bounds of the second byte of a well-formed sequence, by lead byte (Unicode table 3-7):
// they exclude overlongs (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
struct LeadInfo {
  uint8_t length;  // 0: the byte cannot start a sequence
  uint8_t second_lo;
  uint8_t second_hi;
};

constexpr LeadInfo lead_info(uint8_t b) {
  if (b < 0x80) return {1, 0, 0};
  if (b < 0xC2) return {0, 0, 0};
  if (b < 0xE0) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b < 0xF0) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b < 0xF4) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

void delete_case_map(UCaseMap* m) { ucasemap_close(m); }
using CaseMapPtr = std::unique_ptr<UCaseMap, decltype(&delete_case_map)>;

// One case map per thread: a UCaseMap is not documented as safe for concurrent use.
const UCaseMap* root_case_map() {
  thread_local CaseMapPtr map = [] {
    UErrorCode status = U_ZERO_ERROR;
    // "" names the root locale; a null locale would pick up the process default
    // (a Turkish default would change how I and i map).
    UCaseMap* m = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
    return CaseMapPtr(U_SUCCESS(status) ? m : nullptr, &delete_case_map);
  }();
  return map.get();
}

using Utf8CaseFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t,
                               UErrorCode*);

// Maps one piece of valid UTF-8 whose length fits int32_t. Returns false when ICU fails.
bool map_piece(Utf8CaseFn fn, std::string_view piece, std::string& out) {
  const UCaseMap* map = root_case_map();
  if (map == nullptr) return false;
  const size_t base = out.size();
  // Full mappings grow a character at most threefold in UTF-8 terms; start with some room
  // and retry once with the exact size ICU reports.
  size_t capacity = piece.size() + piece.size() / 2 + 16;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (capacity > static_cast<size_t>(INT32_MAX)) capacity = INT32_MAX;
    out.resize(base + capacity);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = fn(map, out.data() + base, static_cast<int32_t>(capacity), piece.data(),
                         static_cast<int32_t>(piece.size()), &status);
    if (U_SUCCESS(status)) {
      out.resize(base + static_cast<size_t>(n));
      return true;
    }
    if (status != U_BUFFER_OVERFLOW_ERROR) break;
    capacity = static_cast<size_t>(n);
  }
  out.resize(base);
  return false;
}

std::string map_case(Utf8CaseFn fn, std::string_view s) {
  std::string valid;
  if (!is_valid_utf8(s)) {
    valid = utf8_lossy(s);
    s = valid;
  }
  // ICU takes int32_t lengths. Longer texts are cut just after an ASCII white-space byte,
  // where no case-mapping context (final sigma) reaches across, or failing that at a
  // character boundary.
  constexpr size_t kPiece = size_t{1} << 28;
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t cut = s.size();
    if (cut > kPiece) {
      cut = kPiece;
      while (cut > 0 && (static_cast<uint8_t>(s[cut]) & 0xC0) == 0x80) --cut;
      for (size_t i = cut; i > kPiece / 2; --i) {
        const char b = s[i - 1];
        if (b == ' ' || b == '\n' || b == '\t' || b == '\r') {
          cut = i;
          break;
        }
      }
    }
    if (!map_piece(fn, s.substr(0, cut), out)) out.append(s.substr(0, cut));
    s.remove_prefix(cut);
  }
  return out;
}

std::string map_char(Utf8CaseFn fn, char32_t c) {
  std::string in;
  append_utf8(in, c);
  std::string out;
  if (!map_piece(fn, in, out)) return in;
  return out;
}

}  // namespace

Utf8Decoded decode_utf8(std::string_view s, size_t pos) {
  const auto b0 = static_cast<uint8_t>(s[pos]);
  const LeadInfo info = lead_info(b0);
  if (info.length == 1) return {b0, 1, true};
  if (info.length == 0) return {kReplacementCharacter, 1, false};
  char32_t cp = b0 & (0xFF >> (info.length + 1));
  for (uint8_t i = 1; i < info.length; ++i) {
    if (pos + i >= s.size()) return {kReplacementCharacter, i, false};
    const auto b = static_cast<uint8_t>(s[pos + i]);
    const uint8_t lo = i == 1 ? info.second_lo : 0x80;
    const uint8_t hi = i == 1 ? info.second_hi : 0xBF;
    if (b < lo || b > hi) return {kReplacementCharacter, i, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, info.length, true};
}

size_t valid_utf8_prefix(std::string_view s) {
  size_t pos = 0;
  // Eight ASCII bytes at a time: every byte before the first word holding a high bit is a
  // whole character.
  while (pos + 8 <= s.size()) {
    uint64_t word;
    std::memcpy(&word, s.data() + pos, 8);
    if ((word & 0x8080808080808080ull) != 0) break;
    pos += 8;
  }
  while (pos < s.size()) {
    if (static_cast<uint8_t>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Utf8Decoded d = decode_utf8(s, pos);
    if (!d.valid) return pos;
    pos += d.length;
  }
  return pos;
}

bool is_valid_utf8(std::string_view s) { return valid_utf8_prefix(s) == s.size(); }

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t good = valid_utf8_prefix(s.substr(pos));
    out.append(s, pos, good);
    pos += good;
    if (pos == s.size()) break;
    const Utf8Decoded d = decode_utf8(s, pos);
    append_utf8(out, kReplacementCharacter);
    pos += d.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_white_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space_start(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    const Utf8Decoded d = decode_utf8(s, pos);
    if (!d.valid || !is_white_space(d.code_point)) break;
    pos += d.length;
  }
  return s.substr(pos);
}

std::string_view trim_white_space_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    // Step back over at most three continuation bytes to the start of the last sequence,
    // and accept it only when it decodes to exactly the bytes up to `end`.
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    const Utf8Decoded d = decode_utf8(s, start);
    if (!d.valid || start + d.length != end || !is_white_space(d.code_point)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim_white_space(std::string_view s) {
  return trim_white_space_end(trim_white_space_start(s));
}

std::string to_lower(std::string_view s) { return map_case(&ucasemap_utf8ToLower, s); }
std::string to_upper(std::string_view s) { return map_case(&ucasemap_utf8ToUpper, s); }
std::string to_lower_char(char32_t c) { return map_char(&ucasemap_utf8ToLower, c); }
std::string to_upper_char(char32_t c) { return map_char(&ucasemap_utf8ToUpper, c); }

}  // namespace brivak

#include "core/src/text_format.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string.h>

#include "core/src/unicode.h"

namespace brivak {
namespace {

// The shortest round-trip digits of a finite value, as std::to_chars finds them: `digits`
// holds d1 d2 ... dn without a point and the value is 0.d1d2...dn * 10^(exponent + 1).
struct ShortestDigits {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

template <typename Float>
ShortestDigits shortest_digits(Float v) {
  char buf[64];
  // Scientific form without a precision yields the shortest digits; the fixed form would
  // print the exact binary value instead.
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  ShortestDigits out;
  if (!text.empty() && text.front() == '-') {
    out.negative = true;
    text.remove_prefix(1);
  }
  size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') out.digits.push_back(c);
  }
  std::string_view exp = text.substr(e + 1);
  bool exp_negative = exp.front() == '-';
  if (exp.front() == '+' || exp.front() == '-') exp.remove_prefix(1);
  int magnitude = 0;
  std::from_chars(exp.data(), exp.data() + exp.size(), magnitude);
  out.exponent = exp_negative ? -magnitude : magnitude;
  return out;
}

// Lays the digits out positionally; `force_fraction` appends ".0" to an integral result.
std::string positional(const ShortestDigits& d, bool force_fraction) {
  std::string out;
  if (d.negative) out.push_back('-');
  const int n = static_cast<int>(d.digits.size());
  if (d.exponent >= 0) {
    const int int_len = d.exponent + 1;
    if (n <= int_len) {
      out += d.digits;
      out.append(static_cast<size_t>(int_len - n), '0');
      if (force_fraction) out += ".0";
    } else {
      out.append(d.digits, 0, static_cast<size_t>(int_len));
      out.push_back('.');
      out.append(d.digits, static_cast<size_t>(int_len));
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-d.exponent - 1), '0');
    out += d.digits;
  }
  return out;
}

std::string exponential(const ShortestDigits& d) {
  std::string out;
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  out.push_back('e');
  out += std::to_string(d.exponent);
  return out;
}

template <typename Float>
const char* non_finite_text(Float v) {
  if (std::isnan(v)) return "NaN";  // the sign of a NaN is never shown
  return v < 0 ? "-inf" : "inf";
}

template <typename Float>
std::string display_impl(Float v) {
  if (!std::isfinite(v)) return non_finite_text(v);
  return positional(shortest_digits(v), /*force_fraction=*/false);
}

template <typename Float>
std::string debug_impl(Float v) {
  if (!std::isfinite(v)) return non_finite_text(v);
  const Float magnitude = std::fabs(v);
  // The thresholds are compared in the value's own type, so a float just below 1e16f
  // stays positional even where its double widening would not.
  if ((magnitude != 0 && magnitude < static_cast<Float>(1e-4)) ||
      magnitude >= static_cast<Float>(1e16)) {
    return exponential(shortest_digits(v));
  }
  return positional(shortest_digits(v), /*force_fraction=*/true);
}

void append_hex(std::string& out, uint32_t value) {
  char buf[16];
  auto res = std::to_chars(buf, buf + sizeof(buf), value, 16);
  out.append(buf, res.ptr);
}

// Printable means any assigned character that is not a control, format, surrogate,
// private-use, separator or unassigned code point; the plain space is printable.
bool is_printable(char32_t c) {
  if (c == U' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// strerror_r exists in two shapes (GNU returns the text, XSI fills the buffer); overloads
// on the return type accept either.
[[maybe_unused]] const char* strerror_result(const char* text, const char*) { return text; }
[[maybe_unused]] const char* strerror_result(int rc, const char* buf) {
  return rc == 0 ? buf : nullptr;
}

// Appends whole.fraction with the fraction's leading zeros kept and trailing zeros dropped;
// `fraction_digits` is the fraction's width at nanosecond resolution.
void append_decimal(std::string& out, uint64_t whole, uint64_t fraction, int fraction_digits) {
  out += std::to_string(whole);
  if (fraction == 0) return;
  std::string frac = std::to_string(fraction);
  frac.insert(0, static_cast<size_t>(fraction_digits) - frac.size(), '0');
  while (frac.back() == '0') frac.pop_back();
  out.push_back('.');
  out += frac;
}

}  // namespace

std::string format_float_display(double v) { return display_impl(v); }
std::string format_float_display(float v) { return display_impl(v); }
std::string format_float_debug(double v) { return debug_impl(v); }
std::string format_float_debug(float v) { return debug_impl(v); }

std::string format_float_json(double v) {
  if (!std::isfinite(v)) return "null";
  const double magnitude = std::fabs(v);
  if (magnitude != 0 && (magnitude < 1e-5 || magnitude >= 1e16)) return exponential(shortest_digits(v));
  return positional(shortest_digits(v), /*force_fraction=*/true);
}

std::string format_string_debug(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t pos = 0;
  while (pos < s.size()) {
    const Utf8Decoded d = decode_utf8(s, pos);
    if (!d.valid) {
      for (size_t i = 0; i < d.length; ++i) {
        out += "\\x{";
        const auto byte = static_cast<unsigned char>(s[pos + i]);
        const char* kHex = "0123456789abcdef";
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0xF]);
        out.push_back('}');
      }
      pos += d.length;
      continue;
    }
    const char32_t c = d.code_point;
    switch (c) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      default:
        if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND) ||
            !is_printable(c)) {
          out += "\\u{";
          append_hex(out, static_cast<uint32_t>(c));
          out.push_back('}');
        } else {
          out.append(s, pos, d.length);
        }
    }
    pos += d.length;
  }
  out.push_back('"');
  return out;
}

std::string format_os_error(int errnum) {
  char buf[256];
  buf[0] = '\0';
  const char* text = strerror_result(strerror_r(errnum, buf, sizeof(buf)), buf);
  std::string out = text != nullptr ? text : "Unknown error " + std::to_string(errnum);
  out += " (os error ";
  out += std::to_string(errnum);
  out.push_back(')');
  return out;
}

std::string echoed_text(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes && is_valid_utf8(text)) return std::string(text);
  constexpr size_t kReplacementBytes = 3;  // U+FFFD in UTF-8
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + 3);
  size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Decoded d = decode_utf8(text, pos);
    const size_t bytes = d.valid ? d.length : kReplacementBytes;
    if (bytes > max_bytes - out.size()) {
      out += "...";
      return out;
    }
    if (d.valid) {
      out.append(text.substr(pos, d.length));
    } else {
      append_utf8(out, kReplacementCharacter);
    }
    pos += d.length;
  }
  return out;
}

std::string echoed_name(std::string_view name) { return echoed_text(name, kEchoedNameMaxBytes); }

std::string format_duration(std::chrono::nanoseconds d) {
  constexpr uint64_t kPerMicro = 1'000;
  constexpr uint64_t kPerMilli = 1'000'000;
  constexpr uint64_t kPerSecond = 1'000'000'000;
  std::string out;
  const int64_t count = d.count();
  // The magnitude of INT64_MIN does not fit int64_t: negate in unsigned arithmetic.
  uint64_t n = static_cast<uint64_t>(count);
  if (count < 0) {
    out.push_back('-');
    n = 0 - n;
  }
  if (n >= kPerSecond) {
    append_decimal(out, n / kPerSecond, n % kPerSecond, 9);
    out += "s";
  } else if (n >= kPerMilli) {
    append_decimal(out, n / kPerMilli, n % kPerMilli, 6);
    out += "ms";
  } else if (n >= kPerMicro) {
    append_decimal(out, n / kPerMicro, n % kPerMicro, 3);
    out += "µs";
  } else {
    out += std::to_string(n);
    out += "ns";
  }
  return out;
}

}  // namespace brivak

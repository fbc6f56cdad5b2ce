/*
 * Builds the two text forms of a value, compares values and copies the boxed object map. The two
 * writers switch on the tag and call themselves for the elements of arrays and objects, appending
 * to one string that the caller owns; the functions returning a string start them on an empty one.
 * Display text is quoted when it looks like a number or keyword or holds certain punctuation,
 * while the debug form names the variant around each payload. Equality descends through nested
 * values in the same way.
 */
#include "core/src/briv_value.h"

#include <iterator>

#include <fmt/format.h>

#include "core/src/text_format.h"

namespace brivak {

// A new box holds an empty map, not a null pointer, because as_object dereferences it without a
// check.
BrivValue::ObjectBox::ObjectBox() : map(std::make_unique<Object>()) {}
BrivValue::ObjectBox::ObjectBox(Object o) : map(std::make_unique<Object>(std::move(o))) {}
BrivValue::ObjectBox::ObjectBox(const ObjectBox& other)
    : map(std::make_unique<Object>(*other.map)) {}
// The new map is complete before the old one is released, so if copying throws, the target keeps
// its contents. The self test merely saves a needless copy.
BrivValue::ObjectBox& BrivValue::ObjectBox::operator=(const ObjectBox& other) {
  if (this != &other) map = std::make_unique<Object>(*other.map);
  return *this;
}
BrivValue::ObjectBox::~ObjectBox() = default;

BrivValue BrivValue::object(Object o) {
  // The index must equal Tag::kObject, since tag() is the variant's index.
  return BrivValue(Payload(std::in_place_index<8>, ObjectBox(std::move(o))));
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Folds a but not b, so b must be given in lower case: "INF" matches "inf", but "inf" would not
// match "INF".
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// The decimal float grammar: [+-] digits [. digits] [(e|E) [+-] digits] with at least one
// mantissa digit, or [+-] inf|infinity|nan in any case; nothing around it.
bool parses_as_float(std::string_view s) {
  // i moves over each part that matches, and the text is a float only if i reaches the end.
  // "01.2.3" stops at its second point, with i at 4 of 6, and is refused.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string_view rest = s.substr(i);
  if (equals_ignoring_ascii_case(rest, "inf") || equals_ignoring_ascii_case(rest, "infinity") ||
      equals_ignoring_ascii_case(rest, "nan")) {
    return true;
  }
  size_t mantissa_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
  }
  // "." and "+" fail here, while "5." and ".5" pass with one digit each.
  if (mantissa_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exponent_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exponent_digits;
    // An exponent mark needs digits after it, so "1e" and "1e+" are not floats.
    if (exponent_digits == 0) return false;
  }
  return i == s.size();
}

// ';' is not in this set, so "a;b" displays bare, also inside an array, where ';' separates the
// elements.
bool is_structural(char c) {
  switch (c) {
    case '\t': case '\n': case '\r': case '"': case ',': case ':':
    case '[': case '\\': case ']': case '{': case '}':
      return true;
    default:
      return false;
  }
}

// Escapes five characters; other bytes, including further control characters and those of UTF-8
// sequences, go out unchanged.
void write_quoted_display(std::string_view s, std::string& out) {
  out.push_back('"');
  for (char c : s) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
}

}  // namespace

bool display_needs_quotes(std::string_view s) {
  // Has to come first, because front() and back() below need at least one character.
  if (s.empty()) return true;
  if (s.front() == ' ' || s.back() == ' ') return true;
  if (s == "true" || s == "false" || s == "null") return true;
  if (parses_as_float(s)) return true;
  // Wider than the float grammar: "-x" is quoted as well.
  if (s.front() == '-') return true;
  // Catches digit runs that are not floats, such as "0123-4". "0x1F" has no digit after the zero
  // and "01.2.3" has a point, so this rule leaves both bare.
  if (s.size() >= 2 && s[0] == '0' && is_digit(s[1]) && s.find('.') == std::string_view::npos) {
    return true;
  }
  for (char c : s) {
    if (is_structural(c)) return true;
  }
  return false;
}

void BrivValue::write_display(std::string& out) const {
  switch (tag()) {
    case Tag::kNull:
      out += "null";
      return;
    case Tag::kBool:
      out += as_bool() ? "true" : "false";
      return;
    case Tag::kInt:
      fmt::format_to(std::back_inserter(out), "{}", as_int());
      return;
    case Tag::kUInt:
      fmt::format_to(std::back_inserter(out), "{}", as_uint());
      return;
    case Tag::kFloat:
      out += format_float_display(as_float());
      return;
    case Tag::kText:
      if (display_needs_quotes(as_text())) {
        write_quoted_display(as_text(), out);
      } else {
        out += as_text();
      }
      return;
    case Tag::kBinary: {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "0x";
      for (uint8_t b : as_binary()) {
        // High half first: the byte 0xde gives "de". An empty value gives just "0x".
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xf]);
      }
      return;
    }
    case Tag::kArray: {
      out.push_back('[');
      bool first = true;
      for (const BrivValue& e : as_array()) {
        if (!first) out.push_back(';');
        first = false;
        e.write_display(out);
      }
      out.push_back(']');
      return;
    }
    case Tag::kObject: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : as_object()) {
        if (!first) out.push_back(';');
        first = false;
        // Keys are written as they are, never quoted: the key "a:b" with the text "007" gives
        // {a:b:"007"}.
        out += key;
        out.push_back(':');
        value.write_display(out);
      }
      out.push_back('}');
      return;
    }
    case Tag::kRef:
      fmt::format_to(std::back_inserter(out), "@{}:{}", as_ref().table, as_ref().id);
      return;
  }
}

std::string BrivValue::display() const {
  std::string out;
  write_display(out);
  return out;
}

void BrivValue::write_debug(std::string& out) const {
  switch (tag()) {
    case Tag::kNull:
      out += "Null";
      return;
    case Tag::kBool:
      out += as_bool() ? "Bool(true)" : "Bool(false)";
      return;
    case Tag::kInt:
      fmt::format_to(std::back_inserter(out), "Int({})", as_int());
      return;
    case Tag::kUInt:
      fmt::format_to(std::back_inserter(out), "UInt({})", as_uint());
      return;
    case Tag::kFloat:
      out += "Float(";
      out += format_float_debug(as_float());
      out.push_back(')');
      return;
    case Tag::kText:
      out += "Text(";
      out += format_string_debug(as_text());
      out.push_back(')');
      return;
    case Tag::kBinary: {
      out += "Binary([";
      bool first = true;
      for (uint8_t b : as_binary()) {
        if (!first) out += ", ";
        first = false;
        // Bytes are decimal here, unlike the hex of the display form: 0xde 0xad gives Binary([222,
        // 173]).
        fmt::format_to(std::back_inserter(out), "{}", b);
      }
      out += "])";
      return;
    }
    case Tag::kArray: {
      out += "Array([";
      bool first = true;
      for (const BrivValue& e : as_array()) {
        if (!first) out += ", ";
        first = false;
        e.write_debug(out);
      }
      out += "])";
      return;
    }
    case Tag::kObject: {
      out += "Object({";
      bool first = true;
      for (const auto& [key, value] : as_object()) {
        if (!first) out += ", ";
        first = false;
        out += format_string_debug(key);
        out += ": ";
        value.write_debug(out);
      }
      out += "})";
      return;
    }
    case Tag::kRef:
      out += "Ref { table: ";
      out += format_string_debug(as_ref().table);
      // In a fmt format string "}}" prints one closing brace.
      fmt::format_to(std::back_inserter(out), ", id: {} }}", as_ref().id);
      return;
  }
}

std::string BrivValue::debug() const {
  std::string out;
  write_debug(out);
  return out;
}

bool operator==(const BrivValue& a, const BrivValue& b) {
  // Past this line both values hold the same variant, which the accessors used on b below rely on.
  if (a.tag() != b.tag()) return false;
  switch (a.tag()) {
    case BrivValue::Tag::kNull:
      return true;
    case BrivValue::Tag::kBool:
      return a.as_bool() == b.as_bool();
    case BrivValue::Tag::kInt:
      return a.as_int() == b.as_int();
    case BrivValue::Tag::kUInt:
      return a.as_uint() == b.as_uint();
    case BrivValue::Tag::kFloat:
      return a.as_float() == b.as_float();  // IEEE: NaN != NaN, 0.0 == -0.0
    case BrivValue::Tag::kText:
      return a.as_text() == b.as_text();
    case BrivValue::Tag::kBinary:
      return a.as_binary() == b.as_binary();
    case BrivValue::Tag::kArray:
      // The vector comparison calls this operator for the elements, so an array holding NaN is not
      // equal even to its own copy.
      return a.as_array() == b.as_array();
    case BrivValue::Tag::kObject: {
      const BrivValue::Object& x = a.as_object();
      const BrivValue::Object& y = b.as_object();
      // Keys are unique, so with equal sizes, finding each key of x in y proves that the key sets
      // match; no search the other way is needed.
      if (x.size() != y.size()) return false;
      for (const auto& [key, value] : x) {
        auto it = y.find(key);
        if (it == y.end() || !(it->second == value)) return false;
      }
      return true;
    }
    case BrivValue::Tag::kRef:
      return a.as_ref() == b.as_ref();
  }
  return false;
}

}  // namespace brivak

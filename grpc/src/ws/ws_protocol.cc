/*
 * Turns one text frame into one reply. A recursive-descent JSON reader takes the envelope apart
 * and reports errors with line and column, a second layer checks the payload's fields against
 * small tables, and a handler builds the answer. handle_message drives this path and picks the
 * handler by the request's type. Syntax is settled while the envelope is read, so a payload
 * reaches its field checks as a complete JSON tree, and those later errors carry no position. The
 * handlers keep no state of their own; they work on the key-value store and the push starter
 * passed in.
 */
#include "grpc/src/ws/ws_protocol.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "core/src/keyed_hash.h"
#include "core/src/text_format.h"
#include "core/src/unicode.h"

namespace brivak::grpc {
namespace {

// Arrays and objects nested this deep are refused; the outermost one is level 1.
constexpr int kMaxDepth = 128;

// How a value shows in "invalid type" and "invalid value" texts.
std::string describe(const WsJson& v) {
  // Non-negative integers arrive as unsigned and negative ones as signed, because number() stores
  // them that way; both are shown as "integer". The parser never makes binary or discarded values;
  // they are listed so that the switch covers every type.
  switch (v.type()) {
    case WsJson::value_t::null:
      return "null";
    case WsJson::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case WsJson::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case WsJson::value_t::number_integer:
      return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case WsJson::value_t::number_float: {
      const double d = v.get<double>();
      std::string s = format_float_display(d);
      // Marks a whole float as a float: a display text of "1" becomes "1.0". Texts for infinity
      // and NaN have no point either and must not get the suffix.
      if (std::isfinite(d) && s.find('.') == std::string::npos) s += ".0";
      return "floating point `" + s + "`";
    }
    case WsJson::value_t::string:
      // The client's text is cut like an echoed name, so no reply repeats a huge value.
      return "string " + format_string_debug(echoed_name(v.get_ref<const std::string&>()));
    case WsJson::value_t::array:
      return "sequence";
    case WsJson::value_t::object:
      return "map";
    case WsJson::value_t::binary:
    case WsJson::value_t::discarded:
      return "unit";
  }
  return "unit";
}

std::string invalid_type(const WsJson& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

// Objects up to this many members find a repeated name by scanning; larger ones index
// their names, so reading an object stays linear in its size.
constexpr size_t kMemberScanLimit = 8;

// Positions of an object's members by name: a flat open-addressed table, hashed with the
// process's random seed so that no choice of names piles them up, and grown by doubling.
// Every member of the object is indexed once the table is in use.
class MemberIndex {
 public:
  // The position of the member named `name`; when there is none, records that it will be
  // added at the end of `object` and returns that position.
  size_t find_or_add(const WsJson::object_t& object, std::string_view name) {
    // Counts the member about to be added as well, so a free slot always remains and the probe
    // loop below must end. At 8 members this asks for 18 slots, which rebuild rounds up to 32; the
    // next rebuild comes at 16 members, which need 34.
    const size_t needed = 2 * (object.size() + 1);  // at most half full
    if (slots_.size() < needed) rebuild(object, std::max(needed, 2 * slots_.size()));
    const size_t mask = slots_.size() - 1;
    // Linear probing from the name's own slot, wrapping at the end of the table. Slots are never
    // emptied one by one, so the first empty slot proves that the name is absent.
    for (size_t at = hash_(name) & mask;; at = (at + 1) & mask) {
      if (slots_[at] == kEmpty) {
        // The slot is filled before the member exists, so the caller has to append the member
        // next; otherwise a later probe would read a name past the end of the object.
        slots_[at] = static_cast<uint32_t>(object.size());
        return object.size();
      }
      if (name_at(object, slots_[at]) == name) return slots_[at];
    }
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;

  static std::string_view name_at(const WsJson::object_t& object, size_t i) {
    return object.begin()[static_cast<ptrdiff_t>(i)].first;
  }

  void rebuild(const WsJson::object_t& object, size_t size) {
    // A power of two lets `& mask` stand in for a remainder and makes the probe reach every slot.
    // The old slots are dropped whole, since their places depended on the old mask.
    slots_.assign(std::bit_ceil(size), kEmpty);
    const size_t mask = slots_.size() - 1;
    for (size_t i = 0; i < object.size(); ++i) {
      // No names are compared here, because put_member keeps the names in the object unique.
      size_t at = hash_(name_at(object, i)) & mask;
      while (slots_[at] != kEmpty) at = (at + 1) & mask;
      slots_[at] = static_cast<uint32_t>(i);
    }
  }

  KeyedHash<std::string> hash_;
  std::vector<uint32_t> slots_;
};

// Adds one member; a repeated name keeps its first place and takes the last value.
void put_member(WsJson::object_t& object, MemberIndex& index, std::string name, WsJson value) {
  // A position equal to the size means the name was not found and selects the append below.
  size_t at = object.size();
  if (object.size() < kMemberScanLimit) {
    // The scan needs no early exit to be right: names are unique, so at most one position matches.
    for (size_t i = 0; i < object.size(); ++i) {
      if (object.begin()[static_cast<ptrdiff_t>(i)].first == name) at = i;
    }
  } else {
    at = index.find_or_add(object, name);
  }
  if (at < object.size()) {
    // Only the value changes: {"a":1,"b":2,"a":3} ends as a = 3, b = 2, in that order.
    object.begin()[static_cast<ptrdiff_t>(at)].second = std::move(value);
  } else {
    object.emplace_back(std::move(name), std::move(value));
  }
}

// Recursive-descent reader over the frame's text. Positions count bytes consumed: the
// error position is that of the last byte looked at.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  WsReadError error(std::string_view message) const {
    size_t line = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    const size_t column = pos_ >= line_start ? pos_ - line_start : 0;
    return WsReadError{std::string(message) + " at line " + std::to_string(line) + " column " +
                       std::to_string(column)};
  }
  // An error about the byte under the cursor: it counts as looked at.
  WsReadError error_here(std::string_view message) {
    // At the end of the text there is no byte to count, so the cursor stays and the error points
    // at the last byte.
    if (pos_ < text_.size()) ++pos_;
    return error(message);
  }

  void skip_ws() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }
  bool at_end() const { return pos_ >= text_.size(); }
  // Has no bounds check of its own, so a caller must have ruled out at_end() first.
  char peek() const { return text_[pos_]; }
  void bump() { ++pos_; }

  // The first byte after white space decides the kind of value. On success the cursor stands just
  // past the value, with any white space after it unread. Arrays and objects come back here for
  // their elements, and enter() bounds that recursion.
  Result<WsJson, WsReadError> value() {
    skip_ws();
    if (at_end()) return make_err(error("EOF while parsing a value"));
    switch (peek()) {
      case 'n':
        return literal("null", WsJson(nullptr));
      case 't':
        return literal("true", WsJson(true));
      case 'f':
        return literal("false", WsJson(false));
      case '"': {
        auto s = string();
        if (s.is_err()) return make_err(std::move(s).error());
        return WsJson(std::move(*s));
      }
      case '[':
        return array();
      case '{':
        return object();
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number();
        return make_err(error_here("expected value"));
    }
  }

  // Enters one array or object level; refuses the level kMaxDepth.
  Status<WsReadError> enter() {
    // The level is counted before the test, so 127 nested arrays pass and the opening bracket of
    // the 128th is refused. Each level uses call stack, which a long run of brackets could
    // otherwise exhaust. Error paths do not undo the count, so a parser is not to be used again
    // after an error.
    if (++depth_ >= kMaxDepth) return make_err(error("recursion limit exceeded"));
    return ok_status<WsReadError>();
  }
  void leave() { --depth_; }

  // A string starting at the opening quote under the cursor.
  Result<std::string, WsReadError> string() {
    bump();  // opening quote
    std::string out;
    while (true) {
      if (at_end()) return make_err(error("EOF while parsing a string"));
      const char c = text_[pos_++];
      if (c == '"') break;
      // The cast matters where plain char is signed: bytes from 0x80 up would be negative there
      // and be taken for control characters.
      if (static_cast<unsigned char>(c) < 0x20) {
        return make_err(error("control character (\\u0000-\\u001F) found while parsing a string"));
      }
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (at_end()) return make_err(error("EOF while parsing a string"));
      const char e = text_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto cp = hex4();
          if (cp.is_err()) return make_err(std::move(cp).error());
          char32_t code = *cp;
          // A trailing half is legal only right after a leading half, where the branch below
          // consumes it, so one met here stands alone.
          if (code >= 0xDC00 && code <= 0xDFFF) {
            return make_err(error("lone trailing surrogate in hex escape"));
          }
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
              return make_err(error("lone leading surrogate in hex escape"));
            }
            pos_ += 2;
            auto low = hex4();
            if (low.is_err()) return make_err(std::move(low).error());
            if (*low < 0xDC00 || *low > 0xDFFF) {
              return make_err(error("lone leading surrogate in hex escape"));
            }
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
          }
          append_utf8(out, code);
          break;
        }
        default:
          return make_err(error("invalid escape"));
      }
    }
    // Raw bytes were copied without a look at their encoding, so the whole result is checked once
    // here. The error position is therefore that of the closing quote, not of the faulty byte.
    if (!is_valid_utf8(out)) return make_err(error("invalid unicode code point"));
    return out;
  }

 private:
  // Compares byte by byte so that two failures stay apart: "nul" is an early end, "nulx" an
  // unexpected byte at column 4. It does not look past the word; in "nullx" the x is left for the
  // caller to refuse.
  Result<WsJson, WsReadError> literal(std::string_view word, WsJson v) {
    for (char w : word) {
      if (at_end()) return make_err(error("EOF while parsing a value"));
      if (text_[pos_] != w) return make_err(error_here("expected ident"));
      ++pos_;
    }
    return v;
  }

  // Takes exactly four hex digits in either case, with the cursor just past the u. The result may
  // be one half of a surrogate pair, which string() has to sort out.
  Result<char32_t, WsReadError> hex4() {
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return make_err(error("EOF while parsing a string"));
      const char c = text_[pos_++];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return make_err(error("invalid escape"));
      v = v * 16 + static_cast<char32_t>(d);
    }
    return v;
  }

  bool digit() const { return !at_end() && peek() >= '0' && peek() <= '9'; }

  // Walks the JSON grammar first and converts afterwards, so a form that strtod would accept but
  // JSON forbids, such as `1.`, never reaches the conversion. Each place that needs a digit tells
  // an early end from a wrong byte.
  Result<WsJson, WsReadError> number() {
    const size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) bump();
    if (!digit()) return make_err(at_end() ? error("EOF while parsing a value") : error_here("invalid number"));
    const size_t int_start = pos_;
    if (peek() == '0') {
      bump();
      // A leading zero must stand alone: 0 and 0.5 go on, while 01 is refused at column 2.
      if (digit()) return make_err(error_here("invalid number"));
    } else {
      while (digit()) bump();
    }
    const size_t int_end = pos_;
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      bump();
      if (!digit()) return make_err(at_end() ? error("EOF while parsing a value") : error_here("invalid number"));
      while (digit()) bump();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      bump();
      if (!at_end() && (peek() == '+' || peek() == '-')) bump();
      if (!digit()) return make_err(at_end() ? error("EOF while parsing a value") : error_here("invalid number"));
      while (digit()) bump();
    }
    if (!is_float) {
      uint64_t magnitude = 0;
      // Fails when the digits exceed 2^64 - 1, and the number then falls through to floating
      // point: 18446744073709551615 stays an integer, 18446744073709551616 becomes a double.
      const auto [ptr, ec] = std::from_chars(text_.data() + int_start, text_.data() + int_end, magnitude);
      if (ec == std::errc() && ptr == text_.data() + int_end) {
        if (!negative) return WsJson(magnitude);
        // -0 and magnitudes beyond the signed range read as floating point.
        if (magnitude != 0 && magnitude <= (uint64_t{1} << 63)) {
          // The subtraction is done unsigned, where wrapping is defined: 5 becomes 2^64 - 5, which
          // casts to -5. A magnitude of 2^63 gives the smallest int64_t, which could not be
          // reached by negating a positive int64_t.
          return WsJson(static_cast<int64_t>(0 - magnitude));
        }
      }
    }
    // strtod needs terminated text, which a view does not promise, hence the copy. It begins at
    // `start` and so includes the sign.
    const std::string digits(text_.substr(start, pos_ - start));
    const double d = std::strtod(digits.c_str(), nullptr);
    // A number such as 1e400 overflows to infinity, which JSON has no way to write.
    if (!std::isfinite(d)) return make_err(error("number out of range"));
    return WsJson(d);
  }

  Result<WsJson, WsReadError> array() {
    bump();
    BRIVAK_TRY(enter());
    WsJson out = WsJson::array();
    skip_ws();
    // A closing bracket may come first only here: [] passes, while in [1,] the bracket follows a
    // comma and is reported as a trailing comma at column 4.
    if (!at_end() && peek() == ']') {
      bump();
      leave();
      return out;
    }
    while (true) {
      auto v = value();
      if (v.is_err()) return make_err(std::move(v).error());
      out.push_back(std::move(*v));
      skip_ws();
      if (at_end()) return make_err(error("EOF while parsing a list"));
      const char c = peek();
      if (c == ']') {
        bump();
        break;
      }
      if (c != ',') return make_err(error_here("expected `,` or `]`"));
      bump();
      skip_ws();
      if (!at_end() && peek() == ']') return make_err(error_here("trailing comma"));
    }
    leave();
    return out;
  }

  Result<WsJson, WsReadError> object() {
    bump();
    BRIVAK_TRY(enter());
    WsJson out = WsJson::object();
    auto& object = out.get_ref<WsJson::object_t&>();
    // Belongs to this object alone, nested ones having their own. It holds no slots until the
    // object has kMemberScanLimit members, so small objects never fill a table.
    MemberIndex index;
    skip_ws();
    if (!at_end() && peek() == '}') {
      bump();
      leave();
      return out;
    }
    while (true) {
      skip_ws();
      if (at_end()) return make_err(error("EOF while parsing an object"));
      if (peek() != '"') return make_err(error_here("key must be a string"));
      auto key = string();
      if (key.is_err()) return make_err(std::move(key).error());
      skip_ws();
      if (at_end()) return make_err(error("EOF while parsing an object"));
      if (peek() != ':') return make_err(error_here("expected `:`"));
      bump();
      auto v = value();
      if (v.is_err()) return make_err(std::move(v).error());
      put_member(object, index, std::move(*key), std::move(*v));
      skip_ws();
      if (at_end()) return make_err(error("EOF while parsing an object"));
      const char c = peek();
      if (c == '}') {
        bump();
        break;
      }
      if (c != ',') return make_err(error_here("expected `,` or `}`"));
      bump();
      skip_ws();
      if (!at_end() && peek() == '}') return make_err(error_here("trailing comma"));
    }
    leave();
    return out;
  }

  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;
};

// ----- typed payload records -----

enum class FieldKind { kString, kU64, kStringList, kAnyList };

// One row of a record's table. Its position counts too: it is the element's index in the array
// form and the index of the value in `found`.
struct FieldSpec {
  const char* name;
  FieldKind kind;
  bool required;
};

// Gives the error text, or nullopt when the value fits. A null that is sent is not the same as an
// absent field: "namespace": null fails with "invalid type: null, expected a string".
std::optional<std::string> check_field(const FieldSpec& f, const WsJson& v) {
  switch (f.kind) {
    case FieldKind::kString:
      if (!v.is_string()) return invalid_type(v, "a string");
      return std::nullopt;
    case FieldKind::kU64:
      // Unsigned is tested first because is_number_integer accepts unsigned values too. What the
      // next test then catches is negative: -5 is an invalid value, while 5.0 is a float and so an
      // invalid type.
      if (v.is_number_unsigned()) return std::nullopt;
      if (v.is_number_integer()) return "invalid value: " + describe(v) + ", expected u64";
      return invalid_type(v, "u64");
    case FieldKind::kStringList:
      if (!v.is_array()) return invalid_type(v, "a sequence");
      for (const auto& e : v) {
        if (!e.is_string()) return invalid_type(e, "a string");
      }
      return std::nullopt;
    case FieldKind::kAnyList:
      if (!v.is_array()) return invalid_type(v, "a sequence");
      return std::nullopt;
  }
  return std::nullopt;
}

// Finds and type-checks the fields of one record in `v` (object or array form). On success
// found[i] is the value of fields[i], or nullptr when an optional field is absent.
template <size_t N>
Status<WsReadError> read_record(const WsJson& v, std::string_view record, const FieldSpec (&fields)[N],
                                std::array<const WsJson*, N>& found) {
  // The pointers stored below lead into `v`, so `v` must outlive their use. Clearing first lets
  // nullptr stand for an absent field.
  found.fill(nullptr);
  if (v.is_object()) {
    // Unknown names are passed over. In a parsed object repeats have already been merged by
    // put_member, so the last value sent is the one checked here.
    for (const auto& [name, member] : v.items()) {
      for (size_t i = 0; i < N; ++i) {
        if (name != fields[i].name) continue;
        if (auto e = check_field(fields[i], member)) return make_err(WsReadError{*e});
        found[i] = &member;
      }
    }
    for (size_t i = 0; i < N; ++i) {
      if (fields[i].required && found[i] == nullptr) {
        return make_err(WsReadError{"missing field `" + std::string(fields[i].name) + "`"});
      }
    }
    return ok_status<WsReadError>();
  }
  if (v.is_array()) {
    const size_t n = v.size();
    for (size_t i = 0; i < N; ++i) {
      // Elements may be left off the end as long as they are optional. For KvPutPayload, ["k","v"]
      // passes, but ["k"] fails with "invalid length 1, expected struct KvPutPayload with 4
      // elements".
      if (i >= n) {
        if (fields[i].required) {
          return make_err(WsReadError{"invalid length " + std::to_string(n) + ", expected struct " +
                                      std::string(record) + " with " + std::to_string(N) + " elements"});
        }
        continue;
      }
      if (auto e = check_field(fields[i], v[i])) return make_err(WsReadError{*e});
      found[i] = &v[i];
    }
    // Surplus elements are looked at last, so a wrong type among the first N is reported ahead of
    // them.
    if (n > N) {
      return make_err(WsReadError{"invalid length " + std::to_string(n) + ", expected fewer elements in array"});
    }
    return ok_status<WsReadError>();
  }
  return make_err(WsReadError{invalid_type(v, "struct " + std::string(record))});
}

// Relies on check_field having found every element to be a string. An absent field gives an empty
// list, the same as an empty one.
std::vector<std::string> string_list(const WsJson* v) {
  std::vector<std::string> out;
  if (v != nullptr) {
    for (const auto& e : *v) out.push_back(e.get<std::string>());
  }
  return out;
}

std::string string_or(const WsJson* v, std::string fallback) {
  return v != nullptr ? v->get<std::string>() : std::move(fallback);
}

WsResponse error_answer(std::string id, std::string message) {
  WsJson payload = WsJson::object();
  payload["message"] = std::move(message);
  return WsResponse{std::move(id), "error", std::move(payload)};
}

WsResponse handle_sql(const WsRequest& req) {
  auto p = read_sql_payload(req.payload);
  if (p.is_err()) return error_answer(req.id, "Invalid SQL payload: " + p.error().text);
  WsJson payload = WsJson::object();
  payload["message"] = "SQL execution via WebSocket";
  payload["query"] = p->query;
  payload["note"] = "Wire to SqlBridge for full execution";
  return WsResponse{req.id, "result", std::move(payload)};
}

WsResponse handle_kv_get(const WsRequest& req, WsKvStore& kv) {
  auto p = read_kv_get_payload(req.payload);
  if (p.is_err()) return error_answer(req.id, "Invalid payload: " + p.error().text);
  WsJson payload = WsJson::object();
  // An expired entry counts as not found. "value" is then left out altogether, so a stored empty
  // text still differs from no entry.
  if (auto value = kv.get(p->ns, p->key)) {
    payload["found"] = true;
    payload["value"] = std::move(*value);
  } else {
    payload["found"] = false;
  }
  return WsResponse{req.id, "result", std::move(payload)};
}

WsResponse handle_kv_put(const WsRequest& req, WsKvStore& kv) {
  auto p = read_kv_put_payload(req.payload);
  if (p.is_err()) return error_answer(req.id, "Invalid payload: " + p.error().text);
  // A ttl of 0, whether sent or filled in by the reader, stores the entry without expiry. Any
  // earlier entry under the same pair is replaced.
  kv.put(p->ns, p->key, std::move(p->value), p->ttl_seconds);
  WsJson payload = WsJson::object();
  payload["ok"] = true;
  return WsResponse{req.id, "result", std::move(payload)};
}

WsResponse handle_kv_delete(const WsRequest& req, WsKvStore& kv) {
  auto p = read_kv_delete_payload(req.payload);
  if (p.is_err()) return error_answer(req.id, "Invalid payload: " + p.error().text);
  WsJson payload = WsJson::object();
  // True also for an entry that has expired but is still stored, because remove does not look at
  // expiry.
  payload["deleted"] = kv.remove(p->ns, p->key);
  return WsResponse{req.id, "result", std::move(payload)};
}

// Without a change log every subscription is refused before its payload is read: even a
// malformed payload gets this answer. With one, the push task starts before the answer is
// made, and the connection writes the answer before any event of the subscription.
WsResponse handle_subscribe(const WsRequest& req, WsPushStarter* push) {
  if (push == nullptr) return error_answer(req.id, "CDC not enabled");
  auto p = read_subscribe_payload(req.payload);
  if (p.is_err()) return error_answer(req.id, "Invalid payload: " + p.error().text);
  // "operations" has been checked by the reader and has no effect: every kind is pushed.
  if (auto refused = push->start(WsSubscription{req.id, std::move(p->tables), p->start_sequence})) {
    // start gives back a text only when it refuses, and that text becomes the error message as it
    // is.
    return error_answer(req.id, std::move(*refused));
  }
  WsJson payload = WsJson::object();
  payload["subscribed"] = true;
  return WsResponse{req.id, "result", std::move(payload)};
}

}  // namespace

Result<WsJson, WsReadError> parse_ws_json(std::string_view text) {
  Parser p(text);
  auto v = p.value();
  if (v.is_err()) return v;
  p.skip_ws();
  // Nothing but white space may follow the value: "1 2" fails at column 3.
  if (!p.at_end()) return make_err(p.error_here("trailing characters"));
  return v;
}

// Reads the envelope straight from the text, so a repeated id, type or payload can still be seen
// and refused; in a tree from parse_ws_json the repeats would already be merged. The envelope may
// be an object or an array in the order id, type, payload, and the payload may be left out of
// either.
Result<WsRequest, WsReadError> read_ws_request(std::string_view text) {
  Parser p(text);
  WsRequest req;
  bool have_id = false;
  bool have_type = false;
  p.skip_ws();
  if (p.at_end()) return make_err(p.error("EOF while parsing a value"));

  // Reads the value of field `index` (0 id, 1 type, 2 payload) into `req`.
  auto field = [&](int index) -> Status<WsReadError> {
    auto v = p.value();
    if (v.is_err()) return make_err(std::move(v).error());
    if (index == 2) {
      req.payload = std::move(*v);
      return ok_status<WsReadError>();
    }
    // The value has been read in full by now, so the error position is that of its last byte.
    if (!v->is_string()) return make_err(p.error(invalid_type(*v, "a string")));
    (index == 0 ? req.id : req.type) = v->get<std::string>();
    (index == 0 ? have_id : have_type) = true;
    return ok_status<WsReadError>();
  };

  if (p.peek() == '{') {
    p.bump();
    // The envelope itself is level 1, which leaves 126 levels for arrays and objects inside the
    // payload.
    BRIVAK_TRY(p.enter());
    bool seen[3] = {false, false, false};
    p.skip_ws();
    bool first = true;
    while (true) {
      p.skip_ws();
      if (p.at_end()) return make_err(p.error("EOF while parsing an object"));
      // Only the first pass may meet a closing brace here. An empty object leaves the loop this
      // way and then fails for its id.
      if (first && p.peek() == '}') {
        p.bump();
        break;
      }
      first = false;
      if (p.peek() != '"') return make_err(p.error_here("key must be a string"));
      auto key = p.string();
      if (key.is_err()) return make_err(std::move(key).error());
      const int index = *key == "id" ? 0 : *key == "type" ? 1 : *key == "payload" ? 2 : -1;
      // Refused before the second value is read, so the position is that of the repeated name's
      // closing quote. Names other than the three may repeat freely.
      if (index >= 0 && seen[index]) return make_err(p.error("duplicate field `" + *key + "`"));
      p.skip_ws();
      if (p.at_end()) return make_err(p.error("EOF while parsing an object"));
      if (p.peek() != ':') return make_err(p.error_here("expected `:`"));
      p.bump();
      if (index >= 0) {
        seen[index] = true;
        BRIVAK_TRY(field(index));
      } else {
        auto skipped = p.value();  // other members are skipped, but must still be JSON
        if (skipped.is_err()) return make_err(std::move(skipped).error());
      }
      p.skip_ws();
      if (p.at_end()) return make_err(p.error("EOF while parsing an object"));
      if (p.peek() == '}') {
        p.bump();
        break;
      }
      if (p.peek() != ',') return make_err(p.error_here("expected `,` or `}`"));
      p.bump();
      p.skip_ws();
      if (!p.at_end() && p.peek() == '}') return make_err(p.error_here("trailing comma"));
    }
    p.leave();
    if (!have_id) return make_err(p.error("missing field `id`"));
    if (!have_type) return make_err(p.error("missing field `type`"));
  } else if (p.peek() == '[') {
    p.bump();
    BRIVAK_TRY(p.enter());
    int n = 0;
    p.skip_ws();
    if (!p.at_end() && p.peek() == ']') {
      p.bump();
    } else {
      while (true) {
        BRIVAK_TRY(field(n));
        ++n;
        p.skip_ws();
        if (p.at_end()) return make_err(p.error("EOF while parsing a list"));
        if (p.peek() == ']') {
          p.bump();
          break;
        }
        if (p.peek() != ',') return make_err(p.error_here("expected `,` or `]`"));
        p.bump();
        p.skip_ws();
        if (!p.at_end() && p.peek() == ']') return make_err(p.error_here("trailing comma"));
        // A fourth element is refused at its first byte, which also keeps the index given to
        // field() between 0 and 2.
        if (n == 3) return make_err(p.error_here("trailing characters"));
      }
    }
    p.leave();
    // Two elements are enough, as the payload is optional. Having read both also means that id and
    // type are set, so this form need not look at the have_ flags.
    if (n < 2) {
      return make_err(
          p.error("invalid length " + std::to_string(n) + ", expected struct WsRequest with 3 elements"));
    }
  } else {
    auto v = p.value();
    if (v.is_err()) return make_err(std::move(v).error());
    return make_err(p.error(invalid_type(*v, "struct WsRequest")));
  }
  p.skip_ws();
  if (!p.at_end()) return make_err(p.error_here("trailing characters"));
  return req;
}

Result<SqlPayload, WsReadError> read_sql_payload(const WsJson& v) {
  static constexpr FieldSpec kFields[] = {{"query", FieldKind::kString, true},
                                          {"params", FieldKind::kAnyList, false}};
  std::array<const WsJson*, 2> f;
  // Once this has passed, required fields are never null, so f[0] is read without a test; only the
  // optional f[1] needs one. The same holds in the readers below.
  BRIVAK_TRY(read_record(v, "SqlPayload", kFields, f));
  SqlPayload out;
  out.query = f[0]->get<std::string>();
  if (f[1] != nullptr) out.params.assign(f[1]->begin(), f[1]->end());
  return out;
}

Result<KvGetPayload, WsReadError> read_kv_get_payload(const WsJson& v) {
  static constexpr FieldSpec kFields[] = {{"key", FieldKind::kString, true},
                                          {"namespace", FieldKind::kString, false}};
  std::array<const WsJson*, 2> f;
  BRIVAK_TRY(read_record(v, "KvGetPayload", kFields, f));
  return KvGetPayload{f[0]->get<std::string>(), string_or(f[1], "default")};
}

Result<KvPutPayload, WsReadError> read_kv_put_payload(const WsJson& v) {
  // The order of the rows is part of the protocol: the array form is [key, value, namespace,
  // ttl_seconds]. Moving a row changes what such a payload means and also which f index each field
  // has below.
  static constexpr FieldSpec kFields[] = {{"key", FieldKind::kString, true},
                                          {"value", FieldKind::kString, true},
                                          {"namespace", FieldKind::kString, false},
                                          {"ttl_seconds", FieldKind::kU64, false}};
  std::array<const WsJson*, 4> f;
  BRIVAK_TRY(read_record(v, "KvPutPayload", kFields, f));
  return KvPutPayload{f[0]->get<std::string>(), f[1]->get<std::string>(), string_or(f[2], "default"),
                      f[3] != nullptr ? f[3]->get<uint64_t>() : 0};
}

Result<KvDeletePayload, WsReadError> read_kv_delete_payload(const WsJson& v) {
  static constexpr FieldSpec kFields[] = {{"key", FieldKind::kString, true},
                                          {"namespace", FieldKind::kString, false}};
  std::array<const WsJson*, 2> f;
  BRIVAK_TRY(read_record(v, "KvDeletePayload", kFields, f));
  return KvDeletePayload{f[0]->get<std::string>(), string_or(f[1], "default")};
}

Result<SubscribePayload, WsReadError> read_subscribe_payload(const WsJson& v) {
  // No field is required, so {} and [] are both accepted and give empty lists and a start_sequence
  // of 0.
  static constexpr FieldSpec kFields[] = {{"tables", FieldKind::kStringList, false},
                                          {"operations", FieldKind::kStringList, false},
                                          {"start_sequence", FieldKind::kU64, false}};
  std::array<const WsJson*, 3> f;
  BRIVAK_TRY(read_record(v, "SubscribePayload", kFields, f));
  return SubscribePayload{string_list(f[0]), string_list(f[1]), f[2] != nullptr ? f[2]->get<uint64_t>() : 0};
}

std::string write_ws_response(const WsResponse& r) {
  WsJson out = WsJson::object();
  out["id"] = r.id;
  out["type"] = r.type;
  out["payload"] = r.payload;
  // Every text here is valid UTF-8 (the reader refuses anything else); replace keeps the
  // writer total all the same.
  return out.dump(-1, ' ', false, WsJson::error_handler_t::replace);
}

WsResponse cdc_event_response(const std::string& request_id, const storage::CdcEvent& event) {
  // An event has the same envelope as a reply and carries the id handed in; its type "event" is
  // what tells the two apart.
  WsJson payload = WsJson::object();
  payload["sequence"] = event.sequence;
  payload["timestamp_us"] = event.timestamp_us;
  payload["txn_id"] = event.txn_id;
  payload["table"] = event.table;
  payload["operation"] = storage::debug_text(event.operation);
  return WsResponse{request_id, "event", std::move(payload)};
}

WsResponse handle_message(std::string_view text, WsKvStore& kv, WsPushStarter* push) {
  auto parsed = read_ws_request(text);
  // The id is empty for any envelope error, even one found after the id had been read, since a
  // failed read hands back no request.
  if (parsed.is_err()) return error_answer("", "Invalid JSON: " + parsed.error().text);
  const WsRequest& req = *parsed;
  // Types are compared exactly, case included. The type is settled before the payload's fields are
  // checked, so an unknown type is reported whatever its payload holds.
  if (req.type == "sql") return handle_sql(req);
  if (req.type == "ping") {
    WsJson payload = WsJson::object();
    payload["ts"] = now_millis();
    return WsResponse{req.id, "pong", std::move(payload)};
  }
  if (req.type == "kv_get") return handle_kv_get(req, kv);
  if (req.type == "kv_put") return handle_kv_put(req, kv);
  if (req.type == "kv_delete") return handle_kv_delete(req, kv);
  if (req.type == "subscribe") return handle_subscribe(req, push);
  return error_answer(req.id, "Unknown message type: " + echoed_name(req.type));
}

}  // namespace brivak::grpc

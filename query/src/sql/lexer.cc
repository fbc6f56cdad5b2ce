#include "query/src/sql/lexer.h"

#include <locale.h>

#include <bit>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/src/unicode.h"
#include "query/src/sql/internal/token_buffer.h"

namespace brivak::query::sql {
namespace {

// One token per three bytes, and a few more, keeps ordinary statements (a point statement
// such as "SELECT v FROM kv WHERE k = 123;" holds one per three bytes with its Eof) from
// regrowing the list, whose regrowth is a second large allocation and a copy; the cap
// keeps a text of a few hundred kilobytes from reserving many times its own size up front
// (a token is a cache line), after which the list grows geometrically as usual. A list
// taken from the thread's spare usually has the room already.
constexpr size_t kMaxReservedTokens = 4096;
// A text this long or longer is reserved its whole estimate at once. Its list is too large
// to be kept as a spare, so each regrowth would be a fresh mapping written in full plus a
// copy; one reservation spares that chain, and pages the list never reaches are never
// touched.
constexpr size_t kWholeEstimateBytes = 256 * 1024;

size_t initial_token_capacity(size_t text_bytes) {
  const size_t estimate = text_bytes / 3 + 4;
  return text_bytes >= kWholeEstimateBytes ? estimate : std::min(estimate, kMaxReservedTokens);
}

bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_word_start(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_word_char(char32_t c) { return is_word_start(c) || is_digit(c); }
int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// Decimal float text to double in the C locale, whatever the process locale is. The
// grammar has been checked by the caller; out-of-range values become infinity (or a
// subnormal or zero), never an error. from_chars reads the text in place and rounds as
// strtod does; the texts it refuses as out of range take strtod's path, which gives them
// their infinity, subnormal or zero.
double convert_float(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc() && end == text.data() + text.size()) return value;
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  std::string copy(text);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

// digits [ "." digits ] [ ("e"|"E") ["+"|"-"] digits ], with at least one mantissa digit
// and, when an exponent marker is present, at least one exponent digit.
bool is_valid_float_text(std::string_view text) {
  size_t i = 0;
  size_t mantissa_digits = 0;
  while (i < text.size() && is_digit(static_cast<unsigned char>(text[i]))) ++i, ++mantissa_digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(static_cast<unsigned char>(text[i]))) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exponent_digits = 0;
    while (i < text.size() && is_digit(static_cast<unsigned char>(text[i]))) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == text.size();
}

// The first offset at or after `from` that holds a quote, a backslash, a line break or a
// non-ASCII byte, or the end of `s`, read eight bytes at a time. In the mask of a word the
// lowest marked byte is exact: the "has a zero byte" test can mark a byte wrongly only
// above a byte it marks rightly.
size_t plain_string_run_end(std::string_view s, size_t from) {
  static_assert(std::endian::native == std::endian::little, "the lowest byte is read first");
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto holds = [](uint64_t word, unsigned char c) {
    uint64_t x = word ^ (kOnes * c);
    return (x - kOnes) & ~x & kHigh;
  };
  size_t i = from;
  while (i + 8 <= s.size()) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    const uint64_t marked =
        (word & kHigh) | holds(word, '\'') | holds(word, '\\') | holds(word, '\n');
    if (marked != 0) return i + static_cast<size_t>(__builtin_ctzll(marked)) / 8;
    i += 8;
  }
  while (i < s.size()) {
    auto byte = static_cast<unsigned char>(s[i]);
    if (byte >= 0x80 || byte == '\'' || byte == '\\' || byte == '\n') break;
    ++i;
  }
  return i;
}

}  // namespace

Lexer::Lexer(std::string_view source, LexerOptions options)
    : source_(source), options_(options), tokens_(internal::take_token_buffer()) {
  tokens_.reserve(initial_token_capacity(source.size()));
}

char32_t Lexer::peek() const {
  if (at_end()) return kEnd;
  auto byte = static_cast<unsigned char>(source_[position_]);
  if (byte < 0x80) return byte;
  return decode_utf8(source_, position_).code_point;
}

char32_t Lexer::peek_next() const {
  if (at_end()) return kEnd;
  auto byte = static_cast<unsigned char>(source_[position_]);
  uint64_t next = position_ + (byte < 0x80 ? 1 : decode_utf8(source_, position_).length);
  if (next >= source_.size()) return kEnd;
  auto next_byte = static_cast<unsigned char>(source_[next]);
  if (next_byte < 0x80) return next_byte;
  return decode_utf8(source_, next).code_point;
}

char32_t Lexer::advance() {
  if (at_end()) return kEnd;
  char32_t c;
  auto byte = static_cast<unsigned char>(source_[position_]);
  if (byte < 0x80) {
    c = byte;
    position_ += 1;
  } else {
    Utf8Decoded d = decode_utf8(source_, position_);
    c = d.code_point;
    position_ += d.length;
  }
  if (c == '\n') {
    ++line_;
    column_ = 1;
  } else {
    ++column_;
  }
  return c;
}

void Lexer::add_token(TokenKind kind) {
  tokens_.emplace_back(std::move(kind), source_.substr(token_start_, position_ - token_start_),
                       SourceSpan{token_start_, position_, token_line_, token_column_});
}

void Lexer::add_error(std::string message) {
  errors_.push_back(LexError{std::move(message),
                             SourceSpan{token_start_, position_, token_line_, token_column_}});
}

void Lexer::append_consumed(std::string& out, uint64_t from) const {
  out.append(source_.substr(from, position_ - from));
}

Result<std::vector<Token>, std::vector<LexError>> Lexer::tokenize() && {
  while (!at_end()) {
    token_start_ = position_;
    token_line_ = line_;
    token_column_ = column_;
    scan_token();
  }
  token_start_ = position_;
  token_line_ = line_;
  token_column_ = column_;
  add_token(TokenKind(TokenTag::Eof));
  if (!errors_.empty()) {
    internal::recycle_token_buffer(tokens_);
    return make_err(std::move(errors_));
  }
  return std::move(tokens_);
}

void Lexer::scan_token() {
  char32_t c = advance();
  switch (c) {
    case '\t':
    case '\n':
    case '\r':
    case ' ':
      return;
    case '(':
      return add_token(TokenKind(TokenTag::LParen));
    case ')':
      return add_token(TokenKind(TokenTag::RParen));
    case '[':
      return add_token(TokenKind(TokenTag::LBracket));
    case ']':
      return add_token(TokenKind(TokenTag::RBracket));
    case ',':
      return add_token(TokenKind(TokenTag::Comma));
    case ';':
      return add_token(TokenKind(TokenTag::Semicolon));
    case '+':
      return add_token(TokenKind(TokenTag::Plus));
    case '*':
      return add_token(TokenKind(TokenTag::Star));
    case '%':
      return add_token(TokenKind(TokenTag::Percent));
    case '=':
      return add_token(TokenKind(TokenTag::Eq));
    case '&':
      return add_token(TokenKind(TokenTag::BitAnd));
    case '~':
      return add_token(TokenKind(TokenTag::BitNot));
    case '@':
      return add_token(TokenKind(TokenTag::At));
    case ':':
      if (peek() == ':') {
        advance();
        return add_token(TokenKind(TokenTag::DoubleColon));
      }
      return add_token(TokenKind(TokenTag::Colon));
    case '|':
      if (peek() == '|') {
        advance();
        return add_token(TokenKind(TokenTag::Concat));
      }
      return add_token(TokenKind(TokenTag::BitOr));
    case '>':
      if (peek() == '=') {
        advance();
        return add_token(TokenKind(TokenTag::Ge));
      }
      if (peek() == '>') {
        advance();
        return add_token(TokenKind(TokenTag::RightShift));
      }
      return add_token(TokenKind(TokenTag::Gt));
    case '<':
      switch (peek()) {
        case '=':
          advance();
          return add_token(TokenKind(TokenTag::Le));
        case '-':
          advance();
          if (peek() == '>') {
            advance();
            return add_token(TokenKind(TokenTag::BiArrow));
          }
          return add_token(TokenKind(TokenTag::LeftArrow));
        case '>':
          advance();
          return add_token(TokenKind(TokenTag::Ne));
        case '<':
          advance();
          return add_token(TokenKind(TokenTag::LeftShift));
        default:
          return add_token(TokenKind(TokenTag::Lt));
      }
    case '!':
      if (peek() == '=') {
        advance();
        return add_token(TokenKind(TokenTag::Ne));
      }
      return add_error("Unexpected character '!'");
    case '-':
      if (peek() == '-') {
        advance();
        return skip_line_comment();
      }
      if (peek() == '>') {
        advance();
        if (peek() == '>') {
          advance();
          return add_token(TokenKind(TokenTag::DoubleArrow));
        }
        return add_token(TokenKind(TokenTag::Arrow));
      }
      return add_token(TokenKind(TokenTag::Minus));
    case '/': {
      if (peek() != '/' && peek() != '*') return add_token(TokenKind(TokenTag::Slash));
      char32_t second = advance();
      // "/*" opens a block comment, and so does "//*"; "//" otherwise is a line comment.
      if (peek() == '*' || second == '*') return skip_block_comment();
      return skip_line_comment();
    }
    case '.':
      if (is_digit(peek())) return scan_number(/*point_seen=*/true);
      return add_token(TokenKind(TokenTag::Dot));
    case '\'':
      return scan_string();
    case '"':
    case '`':
      return scan_quoted_identifier(static_cast<char>(c));
    case '?': {
      // Saturates rather than wrapping; four billion placeholders do not fit in memory anyway.
      if (placeholder_count_ < std::numeric_limits<uint32_t>::max()) ++placeholder_count_;
      return add_token(TokenKind::make_placeholder(placeholder_count_));
    }
    case '$':
      return scan_dollar_placeholder();
    default:
      break;
  }
  if (is_digit(c)) return scan_number(/*point_seen=*/false);
  if ((c == 'X' || c == 'x') && peek() == '\'') {
    advance();
    return scan_blob();
  }
  if (is_word_start(c)) return scan_word();
  std::string message = "Unexpected character '";
  append_utf8(message, c);
  message += '\'';
  add_error(std::move(message));
}

void Lexer::skip_line_comment() {
  while (!at_end() && peek() != '\n') advance();
}

void Lexer::skip_block_comment() {
  uint64_t depth = 1;
  while (depth > 0) {
    if (at_end()) return add_error("Unterminated block comment");
    char32_t c = peek();
    char32_t next = peek_next();
    if (c == '*' && next == '/') {
      advance();
      advance();
      --depth;
    } else if (c == '/' && next == '*') {
      advance();
      advance();
      ++depth;
    } else {
      advance();
    }
  }
}

template <typename InRun>
void Lexer::skip_ascii_run(InRun in_run) {
  uint64_t run = position_;
  while (run < source_.size() && in_run(static_cast<unsigned char>(source_[run]))) ++run;
  column_ += run - position_;
  position_ = run;
}

void Lexer::scan_number(bool point_seen) {
  bool exponent_seen = false;
  for (;;) {
    char32_t c = peek();
    if (is_digit(c)) {
      skip_ascii_run([](unsigned char b) { return b >= '0' && b <= '9'; });
    } else if (c == '.' && !point_seen && !exponent_seen && peek_next() != '.') {
      advance();
      point_seen = true;
    } else if ((c == 'e' || c == 'E') && !exponent_seen) {
      advance();
      exponent_seen = true;
      if (peek() == '+' || peek() == '-') advance();
    } else {
      break;
    }
  }
  std::string_view text = source_.substr(token_start_, position_ - token_start_);
  if (point_seen || exponent_seen) {
    if (!is_valid_float_text(text)) return add_error("Invalid float literal");
    return add_token(TokenKind::make_float(convert_float(text)));
  }
  uint64_t value = 0;
  // Up to 18 digits stay below 10^18, within the signed 64-bit range.
  if (text.size() <= 18) {
    for (char d : text) value = value * 10 + static_cast<uint64_t>(d - '0');
    return add_token(TokenKind::make_integer(static_cast<int64_t>(value)));
  }
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  constexpr uint64_t kMaxTenth = kMax / 10;
  for (char d : text) {
    uint64_t digit = static_cast<uint64_t>(d - '0');
    // value * 10 + digit stays within kMax.
    if (value > kMaxTenth || (value == kMaxTenth && digit > kMax % 10)) {
      return add_error("Invalid integer literal");
    }
    value = value * 10 + digit;
  }
  add_token(TokenKind::make_integer(static_cast<int64_t>(value)));
}

size_t Lexer::string_literal_size_estimate() const {
  // The literal ends at the first quote from position_ that is not doubled. A
  // backslash-escaped quote can make this an underestimate, which only costs a regrowth.
  for (size_t end = position_;;) {
    size_t quote = source_.find('\'', end);
    if (quote == std::string_view::npos) return 0;
    if (quote + 1 < source_.size() && source_[quote + 1] == '\'') {
      end = quote + 2;
      continue;
    }
    return quote - position_;
  }
}

void Lexer::scan_string() {
  // The content is borrowed from the source until the first escape or doubled quote; only
  // from there on is it copied, so a literal that reads as written costs no allocation.
  const uint64_t content_start = position_;
  std::string content;
  bool owned = false;
  auto own = [&](uint64_t upto) {
    if (owned) return;
    owned = true;
    content.reserve(upto - content_start + string_literal_size_estimate());
    content.append(source_.substr(content_start, upto - content_start));
  };
  for (;;) {
    if (at_end()) return add_error("Unterminated string literal");
    // A run of plain ASCII text is taken in one step, one column per byte; quotes,
    // backslashes, line breaks and other characters take the path below.
    const uint64_t run = plain_string_run_end(source_, position_);
    if (run > position_) {
      if (owned) content.append(source_.substr(position_, run - position_));
      column_ += run - position_;
      position_ = run;
      continue;
    }
    uint64_t from = position_;
    char32_t c = advance();
    if (c == '\\' && !options_.standard_conforming_strings) {
      if (at_end()) return add_error("Unterminated string literal");
      uint64_t escaped_from = position_;
      char32_t e = advance();
      char replacement = 0;
      switch (e) {
        case 'n':
          replacement = '\n';
          break;
        case 'r':
          replacement = '\r';
          break;
        case 't':
          replacement = '\t';
          break;
        case '0':
          replacement = '\0';
          break;
        case '\\':
          replacement = '\\';
          break;
        case '\'':
          replacement = '\'';
          break;
        case '"':
          replacement = '"';
          break;
        default:
          // An unknown escape stands for itself, backslash included: as written.
          if (owned) {
            content += '\\';
            append_consumed(content, escaped_from);
          }
          continue;
      }
      own(from);
      content += replacement;
    } else if (c == '\'') {
      if (peek() != '\'') {
        if (owned) return add_token(TokenKind::make_string(std::move(content)));
        return add_token(TokenKind::make_borrowed_string(source_.substr(content_start, from - content_start)));
      }
      advance();
      own(from);
      content += '\'';
    } else if (owned) {
      append_consumed(content, from);
    }
  }
}

void Lexer::scan_quoted_identifier(char quote) {
  // Borrowed from the source until the first doubled quote, as string literals are.
  const uint64_t content_start = position_;
  std::string content;
  bool owned = false;
  for (;;) {
    if (at_end()) return add_error("Unterminated quoted identifier");
    uint64_t from = position_;
    char32_t c = advance();
    if (c == static_cast<char32_t>(quote)) {
      if (peek() != static_cast<char32_t>(quote)) {
        if (owned) return add_token(TokenKind::make_quoted_identifier(std::move(content)));
        return add_token(
            TokenKind::make_borrowed_quoted_identifier(source_.substr(content_start, from - content_start)));
      }
      if (!owned) {
        owned = true;
        content.append(source_.substr(content_start, from - content_start));
      }
      advance();
      content += quote;
    } else if (owned) {
      append_consumed(content, from);
    }
  }
}

void Lexer::scan_blob() {
  std::vector<uint8_t> bytes;
  int high = -1;  // first digit of a pair, waiting for its second
  for (;;) {
    if (at_end()) break;  // an unclosed blob at the end of the text is accepted
    char32_t c = peek();
    if (c == '\'') {
      advance();
      break;
    }
    int v = hex_value(c);
    if (v >= 0) {
      advance();
      if (high < 0) {
        high = v;
      } else {
        bytes.push_back(static_cast<uint8_t>(high * 16 + v));
        high = -1;
      }
    } else if (is_white_space(c)) {
      advance();
    } else {
      // The offending character stays unread: lexing resumes with it.
      return add_error("Invalid hex digit in blob literal");
    }
  }
  if (high >= 0) return add_error("Blob literal must have even number of hex digits");
  add_token(TokenKind::make_blob(std::move(bytes)));
}

void Lexer::scan_dollar_placeholder() {
  if (!is_digit(peek())) return add_error("Expected number after $");
  uint64_t value = 0;
  bool overflow = false;
  while (is_digit(peek())) {
    auto digit = static_cast<uint64_t>(advance() - '0');
    if (!overflow) {
      value = value * 10 + digit;
      overflow = value > std::numeric_limits<uint32_t>::max();
    }
  }
  if (overflow) return add_error("Invalid placeholder number");
  add_token(TokenKind::make_placeholder(static_cast<uint32_t>(value)));
}

void Lexer::scan_word() {
  skip_ascii_run([](unsigned char b) { return is_word_char(b); });
  add_token(lookup_keyword(source_.substr(token_start_, position_ - token_start_)));
}

}  // namespace brivak::query::sql

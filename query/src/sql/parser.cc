/*
 * Works on a lexed token list before and during the grammar: cuts it into statements, then gives
 * the parser its cursor and its name and list rules. split_statements gives each statement a token
 * list closed by its own Eof, and a Parser is built over one such list. The cursor operations
 * share one index into that list and never step beyond its Eof, which is what lets peek() index
 * without a bounds check. Token list memory is handed back through recycle_token_buffer, after a
 * split into several statements and when a Parser is destroyed.
 */
#include "query/src/sql/parser.h"

#include <iterator>

#include "query/src/sql/internal/parse_macros.h"
#include "query/src/sql/internal/token_buffer.h"

namespace brivak::query::sql {

std::string describe_parse_error(const ParseError& e) {
  return "Parse error at line " + std::to_string(e.span.line) + ", column " +
         std::to_string(e.span.column) + ": " + e.message;
}

ParseError to_parse_error(const LexError& e) { return ParseError::make(e.message, e.span); }

std::vector<StatementTokens> split_statements(std::vector<Token> tokens) {
  // The token ranges [first, last) of the statements, and where each one's Eof goes: at the
  // separator after it, or after its last token.
  struct Range {
    size_t first, last;
    SourceSpan eof;
  };
  std::vector<Range> ranges;
  size_t first = 0;
  // A range is recorded only when it holds at least one token. For the tokens a ; ; b Eof the
  // ranges are [0, 1) and [3, 4): at the second separator i equals first, so nothing is added.
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (!tokens[i].kind.is(TokenTag::Semicolon) && !tokens[i].kind.is(TokenTag::Eof)) continue;
    const SourceSpan& at = tokens[i].span;
    // The Eof is zero bytes wide at the separator's start. In "a ; b" the first statement's Eof is
    // at byte 2, although its last token ends at byte 1.
    if (i > first) ranges.push_back(Range{first, i, SourceSpan{at.start, at.start, at.line, at.column}});
    first = i + 1;
  }
  // Reached only with tokens left after the last separator, in a list that does not end with Eof.
  if (first < tokens.size()) {
    const SourceSpan& last = tokens.back().span;
    ranges.push_back(Range{first, tokens.size(), SourceSpan{last.end, last.end, last.line, last.column}});
  }
  // Needs a non-empty piece, which the ranges guarantee. The bounds are read before the piece is
  // moved away and before the Eof is added, so they cover real tokens only.
  auto finish = [](std::vector<Token> piece, const SourceSpan& eof) {
    StatementTokens out;
    out.start = piece.front().span.start;
    out.end = piece.back().span.end;
    out.tokens = std::move(piece);
    out.tokens.emplace_back();  // a default Token is Eof
    out.tokens.back().span = eof;
    return out;
  };
  std::vector<StatementTokens> out;
  out.reserve(ranges.size());
  if (ranges.size() == 1) {
    // The usual Query of one statement keeps its token list: no token is moved.
    const Range r = ranges.front();
    // The tail goes first: erasing the front would shift the tokens and make r.last point at the
    // wrong one.
    tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(r.last), tokens.end());
    tokens.erase(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(r.first));
    out.push_back(finish(std::move(tokens), r.eof));
    return out;
  }
  for (const Range& r : ranges) {
    std::vector<Token> piece(std::make_move_iterator(tokens.begin() + static_cast<std::ptrdiff_t>(r.first)),
                             std::make_move_iterator(tokens.begin() + static_cast<std::ptrdiff_t>(r.last)));
    out.push_back(finish(std::move(piece), r.eof));
  }
  // The tokens were moved into the pieces, so only this list's memory is left to reuse. With a
  // single statement that memory leaves with the statement instead.
  internal::recycle_token_buffer(tokens);
  return out;
}

Parser::~Parser() { internal::recycle_token_buffer(tokens_); }

Parser::Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {
  if (tokens_.empty() || !tokens_.back().kind.is(TokenTag::Eof)) {
    SourceSpan end;
    if (!tokens_.empty()) {
      const SourceSpan& last = tokens_.back().span;
      end = SourceSpan{last.end, last.end, last.line, last.column};
    }
    tokens_.emplace_back();  // a default Token is Eof with an empty text
    tokens_.back().span = end;
  }
}

bool Parser::check_keyword(std::string_view word) const {
  return check(TokenTag::Identifier) && peek().kind.text() == word;
}

bool Parser::check_word(std::string_view upper_word, size_t ahead) const {
  // Clamped to the last token, the Eof: with 3 tokens, pos_ 1 and ahead 5, index 2 is read.
  const size_t at = pos_ + ahead < tokens_.size() ? pos_ + ahead : tokens_.size() - 1;
  const TokenKind& kind = tokens_[at].kind;
  if (!kind.is(TokenTag::Identifier)) return false;
  std::string_view text = kind.text();
  if (text.size() != upper_word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Only the token's letters are folded, so a small letter in upper_word would never match.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper_word[i]) return false;
  }
  return true;
}

Token Parser::advance() {
  if (!check(TokenTag::Eof)) ++pos_;
  return tokens_[pos_ == 0 ? 0 : pos_ - 1];
}

bool Parser::match_token(TokenTag tag) {
  if (!check(tag)) return false;
  // Eof matches without moving, so the cursor stays on a valid token.
  if (tag != TokenTag::Eof) ++pos_;
  return true;
}

ParseResult<Token> Parser::expect(TokenTag tag, std::string_view message) {
  if (check(tag)) return advance();
  return make_err(
      ParseError{std::string(message), {std::string(token_tag_name(tag))}, current_span()});
}

ParseResult<std::string> Parser::expect_identifier(std::string_view message) {
  if (!check(TokenTag::Identifier) && !check(TokenTag::QuotedIdentifier)) {
    return make_err(ParseError{std::string(message), {"identifier"}, current_span()});
  }
  // The text is taken from the token in place, where advance() would copy the whole token. The
  // kind check above also rules out Eof, so the increment stays within the list.
  std::string text = tokens_[pos_].kind.take_text();
  ++pos_;
  return text;
}

ParseError Parser::nesting_error() const {
  return ParseError::make("expression nesting too deep", current_span());
}

ParseResult<ObjectName> Parser::parse_object_name() {
  ObjectName name;
  BRIVAK_SQL_ASSIGN(std::string first, expect_identifier("Expected identifier"));
  name.parts.push_back(std::move(first));
  // "a.b" gives the parts a and b; "a." before anything but an identifier or a star is an error at
  // that token.
  while (match_token(TokenTag::Dot)) {
    // A qualified star (t.*) is the caller's: the dot stays consumed, the star current.
    if (check(TokenTag::Star)) break;
    BRIVAK_SQL_ASSIGN(std::string part, expect_identifier("Expected identifier after '.'"));
    name.parts.push_back(std::move(part));
  }
  return name;
}

ParseResult<std::vector<std::string>> Parser::parse_identifier_list() {
  std::vector<std::string> names;
  // At least one name is required, and a comma must be followed by another, so an empty list or a
  // trailing comma fails.
  do {
    BRIVAK_SQL_ASSIGN(std::string name, expect_identifier("Expected identifier"));
    names.push_back(std::move(name));
  } while (match_token(TokenTag::Comma));
  return names;
}

ParseResult<std::vector<Expr>> Parser::parse_expr_list() {
  std::vector<Expr> list;
  list.reserve(4);  // rows, argument lists and tuples are mostly short
  do {
    ParseResult<Expr> e = parse_expr();
    if (e.is_err()) return make_err(std::move(e).error());
    list.push_back(std::move(e).value());
  } while (match_token(TokenTag::Comma));
  return list;
}

}  // namespace brivak::query::sql

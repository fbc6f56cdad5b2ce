/*
 * Pins down how the parser's token cursor moves and what its errors contain, using texts of a few
 * tokens. Most tests lex a text through parser_for and then make several calls on one parser, so
 * each expectation depends on where the call before it stopped. Errors are compared whole:
 * message, list of expected tokens and span, the span being start offset, end offset, line and
 * column.
 */
#include "query/src/sql/parser.h"

#include <gtest/gtest.h>

namespace brivak::query::sql {
namespace {

// A text that fails to lex is reported, and the test goes on with a parser over an empty list,
// which acts as if at Eof. ASSERT is not possible here, because it needs a function returning
// void.
Parser parser_for(std::string_view text) {
  auto tokens = Lexer(text).tokenize();
  EXPECT_TRUE(tokens.is_ok()) << text;
  return Parser(tokens.is_ok() ? std::move(tokens).value() : std::vector<Token>{});
}

TEST(ParserCursor, OnlyEofNeverMoves) {
  Parser p = parser_for("");
  EXPECT_TRUE(p.peek().kind.is(TokenTag::Eof));
  EXPECT_FALSE(p.match_token(TokenTag::Select));
  auto e = p.expect(TokenTag::Select, "Expected SELECT");
  ASSERT_TRUE(e.is_err());
  EXPECT_EQ(e.error(), (ParseError{"Expected SELECT", {"Select"}, {0, 0, 1, 1}}));
  // Matching Eof succeeds without consuming it, so a loop that repeats while this matches would
  // not end.
  EXPECT_TRUE(p.match_token(TokenTag::Eof));
  // No token precedes Eof in an empty text, so Eof itself comes back.
  EXPECT_TRUE(p.advance().kind.is(TokenTag::Eof));
  EXPECT_EQ(p.position(), 0u);
}

TEST(ParserCursor, AdvanceReturnsTheConsumedTokenAndStopsAtEof) {
  Parser p = parser_for("a b");
  EXPECT_EQ(p.advance().kind.text(), "a");
  EXPECT_EQ(p.advance().kind.text(), "b");
  // At Eof nothing moves; the token before Eof comes back.
  EXPECT_EQ(p.advance().kind.text(), "b");
  EXPECT_EQ(p.position(), 2u);
  EXPECT_TRUE(p.check(TokenTag::Eof));
}

TEST(ParserCursor, ExpectFailsAtTheCurrentTokenWithoutConsuming) {
  Parser p = parser_for("a, b");
  p.advance();
  auto e = p.expect(TokenTag::RParen, "Expected ')'");
  ASSERT_TRUE(e.is_err());
  // The comma after "a" covers offsets 1 to 2 and stands at column 2.
  EXPECT_EQ(e.error(), (ParseError{"Expected ')'", {"RParen"}, {1, 2, 1, 2}}));
  EXPECT_TRUE(p.check(TokenTag::Comma));
}

TEST(ParserCursor, ExpectIdentifierTakesPlainAndQuotedNamesOnly) {
  Parser keyword = parser_for("FROM");
  auto e = keyword.expect_identifier("Expected identifier");
  ASSERT_TRUE(e.is_err());
  EXPECT_EQ(e.error(), (ParseError{"Expected identifier", {"identifier"}, {0, 4, 1, 1}}));
  EXPECT_EQ(keyword.position(), 0u);

  // Quoting turns a reserved word into a name. The quotes are dropped and letter case is kept.
  Parser quoted = parser_for("\"from\" Users");
  EXPECT_EQ(quoted.expect_identifier("m").value(), "from");
  EXPECT_EQ(quoted.expect_identifier("m").value(), "Users");
}

TEST(ParserCursor, CheckKeywordMatchesAnIdentifierByExactText) {
  struct Case {
    std::string_view text;
    bool is_type;
  };
  const Case cases[] = {{"TYPE", true}, {"type", false}, {"Type", false}, {"\"TYPE\"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parser_for(c.text).check_keyword("TYPE"), c.is_type);
  }
}

TEST(ParserCursor, TokenListWithoutEofGetsOne) {
  auto tokens = Lexer("a").tokenize().value();
  // Removes the Eof that the lexer put at the end.
  tokens.pop_back();
  Parser p(std::move(tokens));
  p.advance();
  EXPECT_TRUE(p.check(TokenTag::Eof));
  EXPECT_EQ(p.current_span(), (SourceSpan{1, 1, 1, 1}));
  Parser empty({});
  EXPECT_TRUE(empty.check(TokenTag::Eof));
}

TEST(ParserNames, ObjectNames) {
  Parser three = parser_for("a.b.c");
  EXPECT_EQ(three.parse_object_name().value().parts, (std::vector<std::string>{"a", "b", "c"}));

  Parser star = parser_for("t.*");
  EXPECT_EQ(star.parse_object_name().value().parts, (std::vector<std::string>{"t"}));
  // The dot is already consumed, leaving the caller at the star.
  EXPECT_TRUE(star.check(TokenTag::Star));

  Parser broken = parser_for("a.,");
  auto e = broken.parse_object_name();
  ASSERT_TRUE(e.is_err());
  EXPECT_EQ(e.error(), (ParseError{"Expected identifier after '.'", {"identifier"}, {2, 3, 1, 3}}));
}

TEST(ParserNames, IdentifierLists) {
  Parser ok = parser_for("a, \"B\", c d");
  // The list ends at the first name with no comma after it, so d stays unread.
  EXPECT_EQ(ok.parse_identifier_list().value(), (std::vector<std::string>{"a", "B", "c"}));
  EXPECT_EQ(ok.peek().kind.text(), "d");

  Parser doubled = parser_for("a,,b");
  auto e = doubled.parse_identifier_list();
  ASSERT_TRUE(e.is_err());
  EXPECT_EQ(e.error(), (ParseError{"Expected identifier", {"identifier"}, {2, 3, 1, 3}}));
}

TEST(ParseErrorText, ShowsLineColumnAndMessage) {
  // The text shows line and column; the offsets 10 and 11 do not appear.
  EXPECT_EQ(describe_parse_error(ParseError::make("Expected ')'", {10, 11, 2, 4})),
            "Parse error at line 2, column 4: Expected ')'");
  ParseError from_lexer = to_parse_error(LexError{"Unterminated string literal", {3, 9, 1, 4}});
  // The lexer's message and span carry over, and the list of expected tokens is empty.
  EXPECT_EQ(from_lexer, (ParseError{"Unterminated string literal", {}, {3, 9, 1, 4}}));
}

}  // namespace
}  // namespace brivak::query::sql

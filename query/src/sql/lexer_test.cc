#include "query/src/sql/lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brivak::query::sql {
namespace {

std::vector<Token> lex_ok(std::string_view text, LexerOptions options = {}) {
  auto result = Lexer(text, options).tokenize();
  if (result.is_err()) {
    ADD_FAILURE() << "unexpected lexical error: " << result.error().front().message;
    return {};
  }
  return std::move(result).value();
}

// The debug forms of every token before Eof, separated by blanks.
std::string kinds(std::string_view text, LexerOptions options = {}) {
  std::string out;
  for (const Token& t : lex_ok(text, options)) {
    if (t.kind.is(TokenTag::Eof)) break;
    if (!out.empty()) out += ' ';
    out += t.kind.debug_string();
  }
  return out;
}

TEST(Lexer, TokensCarryByteSpansAndCodePointColumns) {
  struct Expected {
    std::string_view debug;
    std::string_view text;
    SourceSpan span;
  };
  const std::vector<Expected> expected = {
      {"Select", "SELECT", {0, 6, 1, 1}}, {"Identifier(\"a\")", "a", {7, 8, 1, 8}},
      {"From", "FROM", {9, 13, 2, 1}},    {"Identifier(\"t\")", "t", {14, 15, 2, 6}},
      {"Eof", "", {15, 15, 2, 7}},
  };
  auto tokens = lex_ok("SELECT a\nFROM t");
  ASSERT_EQ(tokens.size(), expected.size());
  for (size_t i = 0; i < tokens.size(); ++i) {
    SCOPED_TRACE(expected[i].debug);
    EXPECT_EQ(tokens[i].kind.debug_string(), expected[i].debug);
    EXPECT_EQ(tokens[i].text, expected[i].text);
    EXPECT_EQ(tokens[i].span, expected[i].span);
  }
}

TEST(Lexer, PositionsOfSingleTokens) {
  struct Case {
    std::string_view text;
    size_t index;  // which token
    std::string_view token_text;
    SourceSpan span;
  };
  const Case cases[] = {
      // Empty text and texts of only blanks and comments: a lone Eof where the text ends.
      {"", 0, "", {0, 0, 1, 1}},
      {"  -- c", 0, "", {6, 6, 1, 7}},
      {"/* a\nb */", 0, "", {9, 9, 2, 5}},
      // A non-ASCII character inside a literal counts one column.
      {"'\xC3\xA9' x", 1, "x", {5, 6, 1, 5}},
      // Tab and carriage return count one column each.
      {"\t\rx", 0, "x", {2, 3, 1, 3}},
      // The line feed after a line comment starts a new line.
      {"-- c\nx", 0, "x", {5, 6, 2, 1}},
      // Texts keep their quotes, X prefix and dollar sign.
      {"'it''s'", 0, "'it''s'", {0, 7, 1, 1}},
      {"X'0a'", 0, "X'0a'", {0, 5, 1, 1}},
      {"\"a b\"", 0, "\"a b\"", {0, 5, 1, 1}},
      {"$12", 0, "$12", {0, 3, 1, 1}},
      {"?", 0, "?", {0, 1, 1, 1}},
      {"a ->> b", 1, "->>", {2, 5, 1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto tokens = lex_ok(c.text);
    ASSERT_GT(tokens.size(), c.index);
    EXPECT_EQ(tokens[c.index].text, c.token_text);
    EXPECT_EQ(tokens[c.index].span, c.span);
    EXPECT_TRUE(tokens.back().kind.is(TokenTag::Eof));
  }
}

TEST(Lexer, TokenKindsOfTexts) {
  struct Case {
    std::string_view text;
    std::string_view kinds;
  };
  const Case cases[] = {
      {"a<-1", "Identifier(\"a\") LeftArrow Integer(1)"},
      {"a<->b", "Identifier(\"a\") BiArrow Identifier(\"b\")"},
      {"+ - * / % = <> != < <= > >= || & | ~ << >>",
       "Plus Minus Star Slash Percent Eq Ne Ne Lt Le Gt Ge Concat BitAnd BitOr BitNot LeftShift "
       "RightShift"},
      {"( ) [ ] , ; . : :: -> ->> <- <-> @",
       "LParen RParen LBracket RBracket Comma Semicolon Dot Colon DoubleColon Arrow DoubleArrow "
       "LeftArrow BiArrow At"},
      // Numbers.
      {"1..5", "Integer(1) Dot Float(0.5)"},
      {"1.2.3", "Float(1.2) Float(0.3)"},
      {"1e5 .5e3 1. 2E-3 1.e5 7e+1",
       "Float(100000.0) Float(500.0) Float(1.0) Float(0.002) "
       "Float(100000.0) Float(70.0)"},
      {"1e5.5", "Float(100000.0) Float(0.5)"},
      {"1e999 1e-999", "Float(inf) Float(0.0)"},
      {"9223372036854775807 007", "Integer(9223372036854775807) Integer(7)"},
      {"999999999999999999 1000000000000000000 00000000000000000000042",
       "Integer(999999999999999999) Integer(1000000000000000000) Integer(42)"},
      {"1/2", "Integer(1) Slash Integer(2)"},
      // Placeholders: question marks count up per text, dollar numbers stand apart.
      {"SELECT ?, ?, $1", "Select Placeholder(1) Comma Placeholder(2) Comma Placeholder(1)"},
      {"$0 $4294967295 ?", "Placeholder(0) Placeholder(4294967295) Placeholder(1)"},
      // Strings.
      {"'it''s'", "String(\"it's\")"},
      {"'a\\qb'", "String(\"a\\\\qb\")"},
      {"'\\0'", "String(\"\\0\")"},
      {"'\\n\\r\\t\\\\\\'\\\"'", "String(\"\\n\\r\\t\\\\'\\\"\")"},
      {"'line\nfeed'", "String(\"line\\nfeed\")"},
      {"''", "String(\"\")"},
      // Quoted identifiers: doubled closing character, never a keyword.
      {"\"a\"\"b\"", "QuotedIdentifier(\"a\\\"b\")"},
      {"`se``l`", "QuotedIdentifier(\"se`l\")"},
      {"\"select\" `from`", "QuotedIdentifier(\"select\") QuotedIdentifier(\"from\")"},
      {"\"a\\b\"", "QuotedIdentifier(\"a\\\\b\")"},
      // Blobs.
      {"X'0aFF'", "Blob([10, 255])"},
      {"x'0a ff'", "Blob([10, 255])"},
      {"x'0a\nf\u00A0f'", "Blob([10, 255])"},
      {"X'AB", "Blob([171])"},
      {"X''", "Blob([])"},
      {"X Xy ax'00'", "Identifier(\"X\") Identifier(\"Xy\") Identifier(\"ax\") String(\"00\")"},
      // Comments.
      {"a -- c\nb", "Identifier(\"a\") Identifier(\"b\")"},
      {"a --", "Identifier(\"a\")"},
      {"a // c\nb", "Identifier(\"a\") Identifier(\"b\")"},
      {"a /* x /* y */ z */ b", "Identifier(\"a\") Identifier(\"b\")"},
      {"a /**/ b", "Identifier(\"a\") Identifier(\"b\")"},
      {"a //* x */ b", "Identifier(\"a\") Identifier(\"b\")"},
      {"a/*\xC3\xA9*/b", "Identifier(\"a\") Identifier(\"b\")"},
      // Words.
      {"select Select selects Users",
       "Select Select Identifier(\"selects\") Identifier(\"Users\")"},
      {"_x1 x_ a1b2", "Identifier(\"_x1\") Identifier(\"x_\") Identifier(\"a1b2\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(kinds(c.text), c.kinds);
  }
}

// Literals, numbers and words are read in runs of plain bytes: whatever ends a run (a
// doubled quote, an escape, a line break, a multi-byte character) at every offset of an
// 8-byte word gives the same content, and the token after it the same place.
TEST(Lexer, RunsEndAtEveryOffset) {
  struct Special {
    std::string_view written;  // inside the literal
    std::string_view content;  // what it stands for
    uint64_t lines;            // line breaks it holds
    uint64_t columns;          // columns it takes on its last line
  };
  const std::vector<Special> specials = {
      {"''", "'", 0, 2},
      {"\\n", "\n", 0, 2},
      {"\n", "\n", 1, 0},
      {"\xC3\xA9", "\xC3\xA9", 0, 1},
      {"\\\\", "\\", 0, 2},
  };
  for (const auto& special : specials) {
    for (size_t before = 0; before < 18; ++before) {
      const std::string head(before, 'x');
      const std::string tail(13, 'y');
      const std::string text = "'" + head + std::string(special.written) + tail + "' " +
                               std::string(before + 9, 'w') + " 1234567890123";
      SCOPED_TRACE(text);
      auto tokens = lex_ok(text);
      ASSERT_EQ(tokens.size(), 4u);
      EXPECT_EQ(tokens[0].kind.debug_string(),
                TokenKind::make_string(head + std::string(special.content) + tail).debug_string());
      const uint64_t line = 1 + special.lines;
      // The literal's last line: the rest of the special, the tail, the quote and a blank.
      const uint64_t word_column =
          (special.lines == 0 ? 1 + 1 + before : 1) + special.columns + tail.size() + 2;
      EXPECT_EQ(tokens[1].span.line, line);
      EXPECT_EQ(tokens[1].span.column, word_column);
      EXPECT_EQ(tokens[1].text, std::string(before + 9, 'w'));
      EXPECT_EQ(tokens[2].kind.debug_string(), "Integer(1234567890123)");
      EXPECT_EQ(tokens[2].span.column, word_column + before + 9 + 1);
      EXPECT_EQ(tokens[3].span.column, word_column + before + 9 + 1 + 13);
    }
  }
}

// A literal's content is the source text until its first escape or doubled quote and a
// copy from there on: the part before, the replaced part and the part after all count,
// whichever kind of escape comes first.
TEST(Lexer, LiteralContentAroundItsFirstEscape) {
  struct Case {
    std::string_view text;
    std::string_view kinds;
  };
  const Case cases[] = {
      {"'''a'", "String(\"'a\")"},
      {"'a'''", "String(\"a'\")"},
      {"''''", "String(\"'\")"},
      {"'\\na'", "String(\"\\na\")"},
      {"'a\\n'", "String(\"a\\n\")"},
      // An unknown escape stands for itself, before and after the copy starts.
      {"'a\\qb\\nc'", "String(\"a\\\\qb\\nc\")"},
      {"'a\\nb\\qc'", "String(\"a\\nb\\\\qc\")"},
      {"'\xC3\xA9''\xC3\xA9' x", "String(\"\xC3\xA9'\xC3\xA9\") Identifier(\"x\")"},
      {"'ab\\'''cd' 'ef'", "String(\"ab''cd\") String(\"ef\")"},
      {"\"\"\"a\" `b```", "QuotedIdentifier(\"\\\"a\") QuotedIdentifier(\"b`\")"},
      {"\"a\"\"\xC3\xA9\"", "QuotedIdentifier(\"a\\\"\xC3\xA9\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(kinds(c.text), c.kinds);
  }
}

TEST(Lexer, StandardConformingStringsTreatBackslashAsOrdinary) {
  LexerOptions standard{.standard_conforming_strings = true};
  EXPECT_EQ(kinds("'a\\nb'", standard), "String(\"a\\\\nb\")");
  EXPECT_EQ(kinds("'a\\' x", standard), "String(\"a\\\\\") Identifier(\"x\")");
  EXPECT_EQ(kinds("'it''s'", standard), "String(\"it's\")");
  // Off, the same text escapes the quote and runs to the end.
  auto off = Lexer("'a\\' x").tokenize();
  ASSERT_TRUE(off.is_err());
  EXPECT_EQ(off.error().front().message, "Unterminated string literal");
}

TEST(Lexer, EveryMessageWithItsSpan) {
  struct Case {
    std::string_view text;
    std::vector<LexError> errors;
  };
  const Case cases[] = {
      {"a ! b", {{"Unexpected character '!'", {2, 3, 1, 3}}}},
      {"#", {{"Unexpected character '#'", {0, 1, 1, 1}}}},
      {"x\xC3\xA9", {{"Unexpected character '\xC3\xA9'", {1, 3, 1, 2}}}},
      {"\v", {{"Unexpected character '\v'", {0, 1, 1, 1}}}},
      {"'abc", {{"Unterminated string literal", {0, 4, 1, 1}}}},
      {"'abc\\", {{"Unterminated string literal", {0, 5, 1, 1}}}},
      {"\"abc", {{"Unterminated quoted identifier", {0, 4, 1, 1}}}},
      {"`a``", {{"Unterminated quoted identifier", {0, 4, 1, 1}}}},
      {"/* a /* b */", {{"Unterminated block comment", {0, 12, 1, 1}}}},
      {"//*", {{"Unterminated block comment", {0, 3, 1, 1}}}},
      {"1e", {{"Invalid float literal", {0, 2, 1, 1}}}},
      {"1e+ 2", {{"Invalid float literal", {0, 3, 1, 1}}}},
      {"1ex", {{"Invalid float literal", {0, 2, 1, 1}}}},
      {"9223372036854775808", {{"Invalid integer literal", {0, 19, 1, 1}}}},
      {"99999999999999999999999", {{"Invalid integer literal", {0, 23, 1, 1}}}},
      {"X'ABC'", {{"Blob literal must have even number of hex digits", {0, 6, 1, 1}}}},
      // The bad digit is not consumed: G becomes a word and the closing quote opens an
      // unterminated string.
      {"X'AG'",
       {{"Invalid hex digit in blob literal", {0, 3, 1, 1}},
        {"Unterminated string literal", {4, 5, 1, 5}}}},
      {"$x", {{"Expected number after $", {0, 1, 1, 1}}}},
      {"$4294967296", {{"Invalid placeholder number", {0, 11, 1, 1}}}},
      {"$99999999999999999999999", {{"Invalid placeholder number", {0, 24, 1, 1}}}},
      // Every error is reported, in text order, with its own line and column.
      {"! #\n 'x",
       {{"Unexpected character '!'", {0, 1, 1, 1}},
        {"Unexpected character '#'", {2, 3, 1, 3}},
        {"Unterminated string literal", {5, 7, 2, 2}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = Lexer(c.text).tokenize();
    ASSERT_TRUE(result.is_err());
    EXPECT_EQ(result.error(), c.errors);
  }
}

TEST(Lexer, InvalidUtf8IsOneReplacementCharacterPerInvalidSequence) {
  auto result = Lexer("a \xFF\xFE").tokenize();
  ASSERT_TRUE(result.is_err());
  ASSERT_EQ(result.error().size(), 2u);
  EXPECT_EQ(result.error()[0].message, "Unexpected character '\xEF\xBF\xBD'");
  EXPECT_EQ(result.error()[0].span, (SourceSpan{2, 3, 1, 3}));
  EXPECT_EQ(result.error()[1].span, (SourceSpan{3, 4, 1, 4}));
  // Inside a literal the bytes are kept as they are.
  auto tokens = lex_ok("'\xFF' b");
  EXPECT_EQ(tokens[0].kind.text(), "\xFF");
  EXPECT_EQ(tokens[1].span, (SourceSpan{4, 5, 1, 5}));
}

}  // namespace
}  // namespace brivak::query::sql

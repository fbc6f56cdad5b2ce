#pragma once
// Test support: parses one statement text and reports the tree's S-expression and where
// the cursor stopped, or the error; table checks of trees and of error texts and places.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/src/sql/lexer.h"
#include "query/src/sql/parser.h"
#include "query/src/sql/sexpr_printer.h"

namespace brivak::query::sql::internal {

struct StatementOutcome {
  bool ok = false;
  std::string tree;  // the S-expression on success
  std::string rest;  // debug form of the token the cursor stopped at
  std::optional<Statement> statement;
  ParseError error;  // on failure (a lexical error is turned into a parse error)
};

inline StatementOutcome parse_statement_text(std::string_view text) {
  StatementOutcome out;
  auto tokens = Lexer(text).tokenize();
  if (tokens.is_err()) {
    out.error = to_parse_error(tokens.error().front());
    return out;
  }
  Parser parser(std::move(tokens).value());
  auto result = parser.parse_statement();
  out.rest = parser.peek().kind.debug_string();
  if (result.is_err()) {
    out.error = std::move(result).error();
    return out;
  }
  out.ok = true;
  out.statement = std::move(result).value();
  out.tree = to_sexpr(*out.statement);
  return out;
}

struct TreeCase {
  std::string_view text;
  std::string_view tree;
  std::string_view rest = "Eof";  // the token the statement stops at
};

inline void expect_trees(const std::vector<TreeCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto out = parse_statement_text(c.text);
    ASSERT_TRUE(out.ok) << describe_parse_error(out.error);
    EXPECT_EQ(out.tree, c.tree);
    EXPECT_EQ(out.rest, c.rest);
  }
}

struct ErrorCase {
  std::string_view text;
  std::string_view message;
  uint64_t column;                     // of the token where the parse stopped
  std::vector<std::string> expected;  // the error's expected list
};

inline void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto out = parse_statement_text(c.text);
    ASSERT_FALSE(out.ok) << out.tree;
    EXPECT_EQ(out.error.message, c.message);
    EXPECT_EQ(out.error.span.column, c.column);
    EXPECT_EQ(out.error.expected, c.expected);
  }
}

inline std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace brivak::query::sql::internal

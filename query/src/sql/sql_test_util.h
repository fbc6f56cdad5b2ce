#pragma once
// Helpers shared by the SQL unit tests.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "query/src/sql/ast.h"
#include "query/src/sql/lexer.h"
#include "query/src/sql/parser.h"

namespace brivak::query::sql::test_util {

// The expression `text` parses to; a text that does not parse fails the calling test.
inline Expr parse_expr(const std::string& text) {
  auto tokens = Lexer(text).tokenize();
  EXPECT_TRUE(tokens.is_ok());
  Parser p(std::move(tokens).value());
  auto e = p.parse_expr();
  EXPECT_TRUE(e.is_ok()) << text;
  return std::move(e).value();
}

}  // namespace brivak::query::sql::test_util

#pragma once
// Test support: parses one statement text and reports the tree's S-expression and where
// the cursor stopped, or the error.

#include <string>
#include <string_view>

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

}  // namespace brivak::query::sql::internal

/*
 * Pins the exact display text of every SqlError kind, building each error through its factory and
 * comparing to_string() with a literal.
 */
#include "query/src/sql/sql_error.h"

#include <gtest/gtest.h>

namespace brivak::query::sql {
namespace {

TEST(SqlError, DisplayTexts) {
  // One row per kind; a new kind needs its own row, as nothing here enumerates them. The empty
  // type detail shows that the colon and trailing space stay, and "Scan failed: e" that a colon
  // inside the detail passes through unchanged.
  struct Case {
    SqlError error;
    const char* want;
  } cases[] = {
      {SqlError::parse(2, 7, "Expected expression"), "Parse error at line 2, column 7: Expected expression"},
      {SqlError::lexer("x"), "Lexer error: x"},
      {SqlError::table_not_found("t"), "Table not found: t"},
      {SqlError::column_not_found("c"), "Column not found: c"},
      {SqlError::type(""), "Type error: "},
      {SqlError::constraint("c"), "Constraint violation: c"},
      {SqlError::transaction("No active transaction"), "Transaction error: No active transaction"},
      {SqlError::not_implemented("Subqueries in FROM not yet supported"),
       "Not implemented: Subqueries in FROM not yet supported"},
      {SqlError::execution("Scan failed: e"), "Execution error: Scan failed: e"},
      {SqlError::invalid_argument("a"), "Invalid argument: a"},
      {SqlError::permission_denied("p"), "Permission denied: p"},
  };
  for (const auto& c : cases) {
    // Names the failing row, since all rows share one assertion.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.error.to_string(), c.want);
  }
}

}  // namespace
}  // namespace brivak::query::sql

// SELECT queries. Only the entry point exists so far: the expression grammar reaches it
// for subqueries, EXISTS and IN, and refuses the query after its SELECT keyword.

#include "query/src/sql/internal/parse_macros.h"
#include "query/src/sql/parser.h"

namespace brivak::query::sql {

ParseResult<SelectStmt> Parser::parse_select() {
  BRIVAK_TRY(expect(TokenTag::Select, "Expected SELECT"));
  return make_err(ParseError::make("SELECT queries are not supported yet", current_span()));
}

}  // namespace brivak::query::sql

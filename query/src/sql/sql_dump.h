#pragma once
// Text in, S-expression out: runs the lexer and one grammar operation over a text and
// prints the tokens or the tree (sexpr_printer.h), or the first error as
// "Parse error at line {}, column {}: {}". Used by the brivak-sql-dump tool and by tests.
// Thread safety: pure function.

#include <string>
#include <string_view>

#include "query/src/sql/lexer.h"

namespace brivak::query::sql {

enum class DumpMode : uint8_t {
  Tokens,       // one token per line
  Expression,   // parse_expr
  DataType,     // parse_data_type
  ColumnDef,    // parse_column_def
  OnConflict,   // parse_on_conflict (the text after ON CONFLICT)
  Assignments,  // parse_assignments
  Statement,    // parse_statement
};

struct DumpResult {
  bool ok = false;
  // The printed tokens or tree; when the grammar operation stopped before the end of the
  // text, a second line "unconsumed: {kind} at line {}, column {}". On failure the error
  // line.
  std::string output;
};

DumpResult dump_sql(std::string_view text, DumpMode mode, LexerOptions options = {});

}  // namespace brivak::query::sql

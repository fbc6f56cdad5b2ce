/*
 * Runs the lexer over the whole text, then either prints its tokens or hands them to a parser for
 * the one grammar operation the mode selects. Both routes end in a DumpResult, so lexing and
 * parsing failures come back as text with ok false.
 */
#include "query/src/sql/sql_dump.h"

#include "query/src/sql/parser.h"
#include "query/src/sql/sexpr_printer.h"

namespace brivak::query::sql {
namespace {

// The parse call is evaluated as an argument before this body runs, so the parser already stands
// just past what it consumed.
template <typename T>
DumpResult finish(Parser& parser, ParseResult<T> result) {
  if (result.is_err()) return DumpResult{false, describe_parse_error(result.error())};
  DumpResult out{true, to_sexpr(result.value())};
  // Leftover input still counts as success: "1 2" as an expression prints 1, then a line naming
  // the second number.
  if (!parser.check(TokenTag::Eof)) {
    const Token& rest = parser.peek();
    out.output += "\nunconsumed: " + rest.kind.debug_string() + " at line " +
                  std::to_string(rest.span.line) + ", column " + std::to_string(rest.span.column);
  }
  return out;
}

}  // namespace

DumpResult dump_sql(std::string_view text, DumpMode mode, LexerOptions options) {
  auto tokens = Lexer(text, options).tokenize();
  if (tokens.is_err()) {
    // Only the first lexer error is reported, converted so it reads like a parser error.
    return DumpResult{false, describe_parse_error(to_parse_error(tokens.error().front()))};
  }
  if (mode == DumpMode::Tokens) {
    DumpResult out{true, {}};
    for (const Token& t : tokens.value()) {
      if (!out.output.empty()) out.output += '\n';
      out.output += to_sexpr(t);
    }
    return out;
  }
  Parser parser(std::move(tokens).value());
  switch (mode) {
    case DumpMode::Tokens:
    case DumpMode::Expression:
      return finish(parser, parser.parse_expr());
    case DumpMode::DataType:
      return finish(parser, parser.parse_data_type());
    case DumpMode::ColumnDef:
      return finish(parser, parser.parse_column_def());
    case DumpMode::OnConflict:
      return finish(parser, parser.parse_on_conflict());
    case DumpMode::Assignments:
      return finish(parser, parser.parse_assignments());
    case DumpMode::Statement:
      return finish(parser, parser.parse_statement());
  }
  return DumpResult{false, "unknown mode"};
}

}  // namespace brivak::query::sql

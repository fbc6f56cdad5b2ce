/*
 * Turns an SqlError into its display text. Parse errors carry a position and have their own
 * format; the other kinds are a fixed prefix, a colon and the detail text.
 */
#include "query/src/sql/sql_error.h"

#include <fmt/format.h>

namespace brivak::query::sql {
namespace {

std::string_view prefix(SqlError::Kind kind) {
  switch (kind) {
    case SqlError::Kind::kParse:
      return "Parse error";
    case SqlError::Kind::kLexer:
      return "Lexer error";
    case SqlError::Kind::kTableNotFound:
      return "Table not found";
    case SqlError::Kind::kColumnNotFound:
      return "Column not found";
    case SqlError::Kind::kType:
      return "Type error";
    case SqlError::Kind::kConstraint:
      return "Constraint violation";
    case SqlError::Kind::kTransaction:
      return "Transaction error";
    case SqlError::Kind::kNotImplemented:
      return "Not implemented";
    case SqlError::Kind::kExecution:
      return "Execution error";
    case SqlError::Kind::kInvalidArgument:
      return "Invalid argument";
    case SqlError::Kind::kPermissionDenied:
      return "Permission denied";
  }
  // Reached only by a value outside the enumerators. With no default label, compilers can warn
  // when a new kind lacks a case.
  return "Execution error";
}

}  // namespace

SqlError SqlError::parse(uint64_t line, uint64_t column, std::string message) {
  // The constructor leaves the position at 0, so it is filled in here. Equality compares it too:
  // the same message at another line is a different error.
  SqlError e(Kind::kParse, std::move(message));
  e.line_ = line;
  e.column_ = column;
  return e;
}

std::string SqlError::to_string() const {
  if (kind_ == Kind::kParse) {
    return fmt::format("Parse error at line {}, column {}: {}", line_, column_, text_);
  }
  return fmt::format("{}: {}", prefix(kind_), text_);
}

}  // namespace brivak::query::sql

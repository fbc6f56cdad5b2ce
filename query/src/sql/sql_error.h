#pragma once
// SqlError: every failure of the SQL layer (executor, bridge, storage adapter, aggregates).
// Its display text is exactly what a PostgreSQL client receives (SQLSTATE 42000).
// Thread safety: a plain value.

#include <cstdint>
#include <string>
#include <string_view>

namespace brivak::query::sql {

class SqlError {
 public:
  // Never renumber: the order is the declaration order clients' texts are matched by.
  enum class Kind : uint8_t {
    kParse = 0,
    kLexer = 1,
    kTableNotFound = 2,
    kColumnNotFound = 3,
    kType = 4,
    kConstraint = 5,
    kTransaction = 6,
    kNotImplemented = 7,
    kExecution = 8,
    kInvalidArgument = 9,
    kPermissionDenied = 10,
  };

  static SqlError parse(uint64_t line, uint64_t column, std::string message);
  static SqlError lexer(std::string t) { return SqlError(Kind::kLexer, std::move(t)); }
  static SqlError table_not_found(std::string t) { return SqlError(Kind::kTableNotFound, std::move(t)); }
  static SqlError column_not_found(std::string t) { return SqlError(Kind::kColumnNotFound, std::move(t)); }
  static SqlError type(std::string t) { return SqlError(Kind::kType, std::move(t)); }
  static SqlError constraint(std::string t) { return SqlError(Kind::kConstraint, std::move(t)); }
  static SqlError transaction(std::string t) { return SqlError(Kind::kTransaction, std::move(t)); }
  static SqlError not_implemented(std::string t) { return SqlError(Kind::kNotImplemented, std::move(t)); }
  static SqlError execution(std::string t) { return SqlError(Kind::kExecution, std::move(t)); }
  static SqlError invalid_argument(std::string t) { return SqlError(Kind::kInvalidArgument, std::move(t)); }
  static SqlError permission_denied(std::string t) { return SqlError(Kind::kPermissionDenied, std::move(t)); }

  Kind kind() const { return kind_; }
  // The detail text (for Parse: the message).
  const std::string& detail() const { return text_; }
  uint64_t line() const { return line_; }
  uint64_t column() const { return column_; }

  // The display text: "Parse error at line {}, column {}: {}", "Table not found: {}", ...
  std::string to_string() const;

  friend bool operator==(const SqlError&, const SqlError&) = default;

 private:
  SqlError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  uint64_t line_ = 0;
  uint64_t column_ = 0;
};

}  // namespace brivak::query::sql

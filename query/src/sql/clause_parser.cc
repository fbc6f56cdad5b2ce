// Grammar pieces that statements share: column definitions, data types, ON CONFLICT
// bodies, SET assignment lists, and duration texts.

#include <limits>

#include "core/src/checked_math.h"
#include "core/src/unicode.h"
#include "query/src/sql/internal/parse_macros.h"
#include "query/src/sql/parser.h"

namespace brivak::query::sql {

// Reads a name, a type and then constraints up to the first token that starts none, which stays
// unread for the caller. Constraints are kept in written order with repeats and contradictions, so
// `NULL NOT NULL` gives two entries and code that uses the definition can't assume one entry per
// kind.
ParseResult<ColumnDef> Parser::parse_column_def() {
  ColumnDef def;
  BRIVAK_SQL_ASSIGN(def.name, expect_identifier("Expected column name"));
  BRIVAK_SQL_ASSIGN(def.data_type, parse_data_type());
  for (;;) {
    ColumnConstraint constraint;
    if (match_token(TokenTag::Primary)) {
      BRIVAK_TRY(expect(TokenTag::Key, "Expected KEY after PRIMARY"));
      constraint.kind = ColumnConstraint::Kind::PrimaryKey;
    } else if (match_token(TokenTag::Not)) {
      BRIVAK_TRY(expect(TokenTag::Null, "Expected NULL after NOT"));
      constraint.kind = ColumnConstraint::Kind::NotNull;
    } else if (match_token(TokenTag::Null)) {
      constraint.kind = ColumnConstraint::Kind::Null;
    } else if (match_token(TokenTag::Unique)) {
      constraint.kind = ColumnConstraint::Kind::Unique;
    } else if (match_token(TokenTag::Default)) {
      constraint.kind = ColumnConstraint::Kind::Default;
      // The expression takes every token that can continue it, so constraint order matters: `NOT
      // NULL DEFAULT 0` parses, while `DEFAULT 0 NOT NULL` fails inside parse_expr at NULL.
      BRIVAK_SQL_ASSIGN(constraint.default_value, parse_expr());
    } else if (match_token(TokenTag::AutoIncrement)) {
      constraint.kind = ColumnConstraint::Kind::AutoIncrement;
    } else {
      return def;
    }
    def.constraints.push_back(std::move(constraint));
  }
}

// Plain keywords set `simple` and share the advance at the end; types with a parameter and custom
// names move `pos_` themselves and return from their case. A new case that breaks without setting
// `simple` would make the final dereference undefined.
ParseResult<DataType> Parser::parse_data_type() {
  using Kind = DataType::Kind;
  const TokenKind& current = peek().kind;
  std::optional<Kind> simple;
  switch (current.tag()) {
    case TokenTag::Tinyint:
      simple = Kind::TinyInt;
      break;
    case TokenTag::Smallint:
      simple = Kind::SmallInt;
      break;
    case TokenTag::Int:
    case TokenTag::IntegerKw:
      simple = Kind::Int;
      break;
    case TokenTag::Bigint:
      simple = Kind::BigInt;
      break;
    case TokenTag::FloatKw:
    case TokenTag::Real:
      simple = Kind::Float;
      break;
    case TokenTag::Double:
      simple = Kind::Double;
      break;
    case TokenTag::Text:
      simple = Kind::Text;
      break;
    case TokenTag::BlobKw:
      simple = Kind::Blob;
      break;
    case TokenTag::Date:
      simple = Kind::Date;
      break;
    case TokenTag::Time:
      simple = Kind::Time;
      break;
    case TokenTag::Timestamp:
    case TokenTag::Datetime:
      simple = Kind::Timestamp;
      break;
    case TokenTag::Boolean:
    case TokenTag::Bool:
      simple = Kind::Boolean;
      break;
    case TokenTag::Char:
    case TokenTag::Varchar: {
      Kind kind = current.is(TokenTag::Char) ? Kind::Char : Kind::Varchar;
      ++pos_;
      BRIVAK_SQL_ASSIGN(std::optional<uint32_t> length, parse_type_length());
      // A missing length stays missing, so `VARCHAR` and `VARCHAR(0)` give different types.
      return DataType::with_length(kind, length);
    }
    case TokenTag::Vector:
    case TokenTag::Embedding: {
      bool vector = current.is(TokenTag::Vector);
      ++pos_;
      BRIVAK_SQL_ASSIGN(std::optional<uint32_t> dimension, parse_type_length());
      // The default applies only when the parentheses are missing; a written 0 is kept as 0.
      return DataType::with_dimension(vector ? Kind::Vector : Kind::Embedding,
                                      dimension.value_or(vector ? 128 : 1536));
    }
    // A custom name takes no parameter: in `MyType(3)` the "(" is left for the caller. A quoted
    // name is a different token and ends in the default case.
    case TokenTag::Identifier: {
      std::string name(current.text());
      ++pos_;
      return DataType::custom(std::move(name));
    }
    default:
      return make_err(
          ParseError::make("Expected data type, got " + current.debug_string(), current_span()));
  }
  ++pos_;
  return DataType::simple(*simple);
}

// Without a "(" it returns nothing and moves nothing. Once "(" is read, one integer and ")" must
// follow, so `VARCHAR(10, 2)` fails at the comma.
ParseResult<std::optional<uint32_t>> Parser::parse_type_length() {
  if (!match_token(TokenTag::LParen)) return std::optional<uint32_t>();
  BRIVAK_SQL_ASSIGN(uint32_t length, expect_u32_literal("Expected integer"));
  BRIVAK_TRY(expect(TokenTag::RParen, "Expected ')'"));
  return std::optional<uint32_t>(length);
}

// Expects ON CONFLICT to be consumed already and stops after the action, leaving a trailing WHERE
// unread. `target` is set only when a column list is written.
ParseResult<OnConflict> Parser::parse_on_conflict() {
  OnConflict on_conflict;
  if (match_token(TokenTag::LParen)) {
    BRIVAK_SQL_ASSIGN(std::vector<std::string> columns, parse_identifier_list());
    BRIVAK_TRY(expect(TokenTag::RParen, "Expected ')' after conflict columns"));
    on_conflict.target = ConflictTarget{ConflictTarget::Columns{std::move(columns)}};
  } else {
    // The result is ignored because this ON is optional: `ON DO NOTHING` reads like `DO NOTHING`.
    // Only one is skipped, so a second ON fails the DO check below.
    match_token(TokenTag::On);
  }
  BRIVAK_TRY(expect(TokenTag::Do, "Expected DO after ON CONFLICT"));
  if (match_token(TokenTag::Nothing)) {
    on_conflict.action.kind = OnConflictAction::Kind::DoNothing;
  } else if (match_token(TokenTag::Update)) {
    BRIVAK_TRY(expect(TokenTag::Set, "Expected SET after UPDATE"));
    on_conflict.action.kind = OnConflictAction::Kind::DoUpdate;
    BRIVAK_SQL_ASSIGN(on_conflict.action.assignments, parse_assignments());
  } else {
    return make_err(ParseError::make("Expected NOTHING or UPDATE after DO", current_span()));
  }
  return on_conflict;
}

// Needs at least one assignment, and each comma demands another, so the trailing comma in `a = 1,`
// is an error.
ParseResult<std::vector<Assignment>> Parser::parse_assignments() {
  std::vector<Assignment> assignments;
  do {
    Assignment a;
    BRIVAK_SQL_ASSIGN(a.column, expect_identifier("Expected column name"));
    BRIVAK_TRY(expect(TokenTag::Eq, "Expected '=' after column name"));
    BRIVAK_SQL_ASSIGN(a.value, parse_expr());
    assignments.push_back(std::move(a));
  } while (match_token(TokenTag::Comma));
  return assignments;
}

namespace {

// Digits only, at least one, after at most one leading "+", within the 64-bit range.
std::optional<uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Both steps need their own check. For 18446744073709551616 the product 18446744073709551610
    // still fits and only adding 6 overflows; for twenty nines the multiplication already does.
    auto next = checked_mul<uint64_t>(value, 10);
    if (!next) return std::nullopt;
    auto sum = checked_add<uint64_t>(*next, static_cast<uint64_t>(c - '0'));
    if (!sum) return std::nullopt;
    value = *sum;
  }
  return value;
}

}  // namespace

// Returns seconds, and 0 for text it can't read, so a caller can't tell `0` from `10x`.
uint64_t parse_duration_string(std::string_view text) {
  text = trim_white_space(text);
  if (text.empty()) return 0;
  // A bare number must be tried first, since the code below takes the last character as a unit and
  // would read `90` as 9 with unit `0`.
  if (auto seconds = parse_unsigned(text)) return *seconds;
  // The last character is the unit; every unit is one ASCII letter, so a non-ASCII last
  // byte (part of a longer character) is an unknown unit.
  char unit = text.back();
  // An unreadable number becomes 0 and so does the product: `m` leaves no digits, `1.5h` has a dot
  // and `5 s` keeps an inner space.
  uint64_t number = parse_unsigned(text.substr(0, text.size() - 1)).value_or(0);
  uint64_t factor;
  switch (unit) {
    case 's':
      factor = 1;
      break;
    case 'm':
      factor = 60;
      break;
    case 'h':
      factor = 3'600;
      break;
    case 'd':
      factor = 86'400;
      break;
    case 'w':
      factor = 604'800;
      break;
    default:
      return 0;
  }
  // Clamps to the 64-bit maximum instead of wrapping to a small duration: 30500568904943w is the
  // largest week count that fits, and one more week saturates.
  return saturating_mul<uint64_t>(number, factor);
}

}  // namespace brivak::query::sql

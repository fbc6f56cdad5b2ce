/*
 * Checks the shared SQL grammar pieces by parsing short texts and comparing a printed result. Each
 * grammar test picks a dump mode, which selects the piece to parse, and passes a table of inputs
 * to one helper that compares the whole output, either a tree or an error line. A tree followed by
 * an "unconsumed" line shows where the parser stopped and what it left for its caller. Durations
 * skip the dump: their test calls the function directly and compares seconds.
 */
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "query/src/sql/parser.h"
#include "query/src/sql/sql_dump.h"

namespace brivak::query::sql {
namespace {

// Both views point at string literals, which outlive the table, so no text is copied.
struct Case {
  std::string_view text;
  std::string_view output;  // the tree, or the error line
};

// EXPECT_EQ lets the remaining cases run after a mismatch, and the trace adds the input text to
// the failure message, since all cases share one assertion.
void check_all(DumpMode mode, std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dump_sql(c.text, mode).output, c.output);
  }
}

TEST(ColumnDefinition, ConstraintsInWrittenOrder) {
  // Repeated and contradictory constraints are expected to survive, as in `x INT NULL NOT NULL`,
  // so dropping duplicates in the parser would fail here. `DOUBLE PRECISION` pins that only the
  // first word is the type.
  check_all(DumpMode::ColumnDef, {
      {"id INTEGER PRIMARY KEY AUTOINCREMENT", "(column id INT primary-key auto-increment)"},
      {"id INT AUTO_INCREMENT", "(column id INT auto-increment)"},
      {"name VARCHAR(255) NOT NULL UNIQUE", "(column name VARCHAR(255) not-null unique)"},
      {"name VARCHAR", "(column name VARCHAR)"},
      {"v VECTOR", "(column v VECTOR(128))"},
      {"v VECTOR(384)", "(column v VECTOR(384))"},
      {"e EMBEDDING", "(column e EMBEDDING(1536))"},
      {"c MyType", "(column c MyType)"},
      {"\"Quoted Name\" TEXT", "(column `Quoted Name` TEXT)"},
      {"x INT NOT NULL DEFAULT 0", "(column x INT not-null (default 0))"},
      {"x INT DEFAULT -1", "(column x INT (default (- 1)))"},
      {"x INT DEFAULT 1 + 2", "(column x INT (default (+ 1 2)))"},
      {"x INT NULL NOT NULL", "(column x INT null not-null)"},
      {"x INT UNIQUE UNIQUE", "(column x INT unique unique)"},
      // The loop stops at the first token that starts no constraint.
      {"x INT, y INT", "(column x INT)\nunconsumed: Comma at line 1, column 6"},
      {"x INT REFERENCES t", "(column x INT)\nunconsumed: References at line 1, column 7"},
      {"x DOUBLE PRECISION",
       "(column x DOUBLE)\nunconsumed: Identifier(\"PRECISION\") at line 1, column 10"},
  });
}

TEST(ColumnDefinition, Errors) {
  // Columns count from 1 and name the offending token. When the input ends too early, they point
  // just past it: `x INT PRIMARY` has 13 characters, so the error is at column 14.
  check_all(DumpMode::ColumnDef, {
      {"price DECIMAL(10, 2)", "Parse error at line 1, column 7: Expected data type, got Decimal"},
      {"c \"MyType\"",
       "Parse error at line 1, column 3: Expected data type, got QuotedIdentifier(\"MyType\")"},
      // DEFAULT takes a full expression, so a NOT after it starts NOT IN/BETWEEN/LIKE.
      {"x INT DEFAULT 0 NOT NULL",
       "Parse error at line 1, column 21: Expected IN, BETWEEN, or LIKE after NOT"},
      {"x INT PRIMARY", "Parse error at line 1, column 14: Expected KEY after PRIMARY"},
      {"x INT NOT 5", "Parse error at line 1, column 11: Expected NULL after NOT"},
      {"1 INT", "Parse error at line 1, column 1: Expected column name"},
      {"x", "Parse error at line 1, column 2: Expected data type, got Eof"},
  });
}

TEST(DataTypes, EveryKeywordAndParameter) {
  // Keywords match in either case, and synonyms print under one name: `REAL` as FLOAT, `DATETIME`
  // as TIMESTAMP. The literal 4294967297 is 2^32 + 1, which is why 1 remains. `VARCHAR(-1)` fails
  // at the minus sign because a length is a bare literal, not an expression.
  check_all(DumpMode::DataType, {
      {"TINYINT", "TINYINT"},       {"smallint", "SMALLINT"},   {"INT", "INT"},
      {"integer", "INT"},           {"BIGINT", "BIGINT"},       {"FLOAT", "FLOAT"},
      {"REAL", "FLOAT"},            {"DOUBLE", "DOUBLE"},       {"CHAR", "CHAR"},
      {"CHAR(1)", "CHAR(1)"},       {"VARCHAR(0)", "VARCHAR(0)"}, {"TEXT", "TEXT"},
      {"BLOB", "BLOB"},             {"DATE", "DATE"},           {"TIME", "TIME"},
      {"TIMESTAMP", "TIMESTAMP"},   {"DATETIME", "TIMESTAMP"},  {"BOOLEAN", "BOOLEAN"},
      {"BOOL", "BOOLEAN"},          {"VECTOR(3)", "VECTOR(3)"}, {"EMBEDDING", "EMBEDDING(1536)"},
      // Lengths keep the low 32 bits of the literal.
      {"EMBEDDING(4294967297)", "EMBEDDING(1)"},
      {"MyType", "MyType"},
      // A custom type takes no length.
      {"MyType(3)", "MyType\nunconsumed: LParen at line 1, column 7"},
      {"VARCHAR(-1)", "Parse error at line 1, column 9: Expected integer"},
      {"VARCHAR('a')", "Parse error at line 1, column 9: Expected integer"},
      {"VARCHAR(10, 2)", "Parse error at line 1, column 11: Expected ')'"},
      {"NUMERIC", "Parse error at line 1, column 1: Expected data type, got Numeric"},
      {"1", "Parse error at line 1, column 1: Expected data type, got Integer(1)"},
  });
}

TEST(OnConflictClause, TargetsAndActions) {
  // A parenthesized target and the lone ON are alternatives, and both may be absent. An empty list
  // `()` is refused at the closing parenthesis, since the list needs at least one name.
  check_all(DumpMode::OnConflict, {
      {"(id) DO NOTHING", "(on-conflict (columns id) do-nothing)"},
      {"DO UPDATE SET n = n + 1", "(on-conflict (do-update (set (= n (+ n 1)))))"},
      {"(a, b) DO UPDATE SET x = 1, y = 2",
       "(on-conflict (columns a b) (do-update (set (= x 1) (= y 2))))"},
      {"ON DO NOTHING", "(on-conflict do-nothing)"},
      {"DO UPDATE SET x = 1 WHERE y",
       "(on-conflict (do-update (set (= x 1))))\nunconsumed: Where at line 1, column 21"},
      {"DO REPLACE", "Parse error at line 1, column 4: Expected NOTHING or UPDATE after DO"},
      {"(a DO NOTHING", "Parse error at line 1, column 4: Expected ')' after conflict columns"},
      {"() DO NOTHING", "Parse error at line 1, column 2: Expected identifier"},
      {"NOTHING", "Parse error at line 1, column 1: Expected DO after ON CONFLICT"},
      {"ON ON DO NOTHING", "Parse error at line 1, column 4: Expected DO after ON CONFLICT"},
      {"DO UPDATE x = 1", "Parse error at line 1, column 11: Expected SET after UPDATE"},
  });
}

TEST(Assignments, ListsAndErrors) {
  // The target of an assignment is one bare or quoted name, so `t.a = 1` fails at the dot in
  // column 2. After `a = 1,` the parser wants another name and reports column 7, just past the
  // text.
  check_all(DumpMode::Assignments, {
      {"a = 1, b = b * 2", "(set (= a 1) (= b (* b 2)))"},
      {"\"A\" = 'x'", "(set (= A \"x\"))"},
      {"a 1", "Parse error at line 1, column 3: Expected '=' after column name"},
      {"t.a = 1", "Parse error at line 1, column 2: Expected '=' after column name"},
      {"= 1", "Parse error at line 1, column 1: Expected column name"},
      {"a = 1,", "Parse error at line 1, column 7: Expected column name"},
  });
}

TEST(DurationText, UnitsAndUnreadableTexts) {
  // Expected both for results that are exactly the maximum, such as `18446744073709551615s` with
  // factor 1, and for products that saturate to it.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Duration {
    std::string_view text;
    uint64_t seconds;
  };
  // Units are lower case only, so `5M` gives 0 where `30m` gives 30 * 60 = 1800. Spaces, tabs and
  // newlines are dropped at the ends but not before the unit. A number that overflows before its
  // unit is applied gives 0, not the maximum: compare `18446744073709551616s` with
  // `30500568904944w`.
  const Duration cases[] = {
      {"90", 90},
      {"30m", 1'800},
      {"+2h", 7'200},
      {"2d", 172'800},
      {"1w", 604'800},
      {"7s", 7},
      {" 15s ", 15},
      {"\t15s\n", 15},
      {"0", 0},
      {"18446744073709551615", kMax},
      {"1.5h", 0},
      {"-5m", 0},
      {"5M", 0},
      {"m", 0},
      {"", 0},
      {"   ", 0},
      {"+", 0},
      {"++5s", 0},
      {"5 s", 0},
      {"10x", 0},
      {"5\xC3\xA9", 0},
      // Too large as a bare number: its last digit is then read as an unknown unit.
      {"18446744073709551616", 0},
      // A number that fits but whose product does not saturates.
      {"30500568904944w", kMax},
      {"18446744073709551615s", kMax},
      {"18446744073709551616s", 0},
  };
  for (const auto& c : cases) {
    // Many rows expect 0, so the values alone would not tell which text failed.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_duration_string(c.text), c.seconds);
  }
}

}  // namespace
}  // namespace brivak::query::sql

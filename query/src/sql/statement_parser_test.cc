/*
 * Checks the SQL statement grammar from text to tree, and the place and wording of its errors.
 * Most tests are tables: expect_trees compares a statement's s-expression with the expected one,
 * and expect_errors compares the message, the column and the tokens that would have been accepted.
 * Where a table cannot show the property, as with spans or generated nesting, a test calls
 * parse_statement_text and inspects the result itself. The split tests run the stages by hand:
 * Lexer makes tokens, split_statements cuts them into pieces, and a Parser reads each piece.
 */
#include <gtest/gtest.h>

#include "query/src/sql/internal/statement_test_util.h"

namespace brivak::query::sql {
namespace {

using internal::expect_errors;
using internal::expect_trees;
using internal::parse_statement_text;
using internal::repeat;

// No statement starts with these tokens, so the error is at column 1 and lists no accepted tokens.
// A parenthesised query is not a statement, and a leading ";" is not skipped: the parser itself
// has no empty statement, and dropping empty pieces is the work of split_statements.
TEST(StatementDispatch, FirstTokenChoosesTheForm) {
  expect_errors({
      {"", "Unexpected token: Eof", 1, {}},
      {"EXPLAIN SELECT 1", "Unexpected token: Identifier(\"EXPLAIN\")", 1, {}},
      {"(SELECT 1)", "Unexpected token: LParen", 1, {}},
      {"START TRANSACTION", "Unexpected token: Identifier(\"START\")", 1, {}},
      {"42", "Unexpected token: Integer(42)", 1, {}},
      {"; SELECT 1", "Unexpected token: Semicolon", 1, {}},
  });
}

// A complete form must be followed by ";" or the end of the text; the parser stops on the
// ";" and never looks past it. Anything else fails at the first token after the form,
// which is where the statement said more than its tree would hold.
TEST(StatementEnd, OnlyASemicolonOrTheEndMayFollow) {
  // The third field names the token the parser must be standing on afterwards; rows without it run
  // to the end of the text. Text after the first ";" may therefore be nonsense and the row still
  // passes.
  expect_trees({
      {"SELECT 1;", "(select (columns 1))", "Semicolon"},
      {"SELECT 1; garbage", "(select (columns 1))", "Semicolon"},
      {"SELECT 1; DROP TABLE t", "(select (columns 1))", "Semicolon"},
      {"DELETE FROM t;;", "(delete t)", "Semicolon"},
      {"BEGIN -- comment\n", "begin"},
      {"COMMIT /* c */ ; x", "commit", "Semicolon"},
      // An identifier after a select item is its alias, not a word too many.
      {"SELECT 1 garbage", "(select (columns (as 1 garbage)))"},
  });
  // Each row is a complete form plus one token too many, and the column is that token's, counted
  // from 1: UPDATE t SET a = 1 and a space take 19 characters, so LIMIT stands at 20. Some forms
  // end sooner than they seem to: a comparison does not chain, so a = b is finished at the second
  // "="; DELETE takes an alias only with AS; and 30m is the number 30 followed by the identifier
  // m.
  expect_errors({
      {"UPDATE t SET a = 1 LIMIT 1", "Unexpected token: Limit", 20, {}},
      {"UPDATE t SET a = 1 RETURNING a", "Unexpected token: Returning", 20, {}},
      {"DELETE FROM u WHER id = 1", "Unexpected token: Identifier(\"WHER\")", 15, {}},
      {"DELETE FROM t x WHERE id = 1", "Unexpected token: Identifier(\"x\")", 15, {}},
      {"ALTER TABLE t ALTER c type BIGINT", "Unexpected token: Bigint", 28, {}},
      {"SELECT 1 2", "Unexpected token: Integer(2)", 10, {}},
      {"SELECT 1 FROM t WHERE a = b = c", "Unexpected token: Eq", 29, {}},
      {"INSERT INTO t VALUES (1) (2)", "Unexpected token: LParen", 26, {}},
      {"INSERT INTO t SELECT 1 ON CONFLICT DO NOTHING x", "Unexpected token: Identifier(\"x\")",
       47, {}},
      {"CREATE TABLE t (a INT) WITHOUT ROWID", "Unexpected token: Identifier(\"WITHOUT\")", 24,
       {}},
      {"CREATE INDEX i ON t (a) USING btree", "Unexpected token: Using", 25, {}},
      {"DROP INDEX i ON t CASCADE", "Unexpected token: Cascade", 19, {}},
      {"BEGIN WORK", "Unexpected token: Identifier(\"WORK\")", 7, {}},
      {"SAVEPOINT a b", "Unexpected token: Identifier(\"b\")", 13, {}},
      {"RELEASE a, b", "Unexpected token: Comma", 10, {}},
      {"RELATE a -> e -> b WHERE x", "Unexpected token: Where", 20, {}},
      {"LIVE SELECT * FROM t LIMIT 1 2", "Unexpected token: Integer(2)", 30, {}},
      {"DEFINE TABLE t PERMISSIONS FOR SELECT WHERE a, b", "Unexpected token: Comma", 46, {}},
      {"DEFINE EVENT e ON t WHEN a THEN b c", "Unexpected token: Identifier(\"c\")", 35, {}},
      {"REMOVE SCOPE s t", "Unexpected token: Identifier(\"t\")", 16, {}},
      {"DEFINE SCOPE s SESSION 30m", "Unexpected token: Identifier(\"m\")", 26, {}},
  });
  // The error names its line and column like any other.
  auto out = parse_statement_text("SELECT a\n  FROM t\n  LIMIT 1 x");
  // On the third line two spaces, LIMIT, a space, 1 and a space fill columns 1 to 10, which puts x
  // at 11. The column restarts on each line.
  ASSERT_FALSE(out.ok);
  EXPECT_EQ(describe_parse_error(out.error),
            "Parse error at line 3, column 11: Unexpected token: Identifier(\"x\")");
}

// The query a statement is built on costs no nesting unit: an operand inside 127 nested
// pairs of parentheses parses at a statement's top level and one inside 128 fails at the
// operand. A subquery's expressions still count on top of the enclosing ones.
TEST(StatementEnd, NestingBoundaryAtTheTopLevel) {
  // Builds the head, the given number of "(", the operand 1, as many ")" and the tail. The operand
  // therefore stands at column head length + pairs + 1.
  const auto nested = [](std::string_view head, size_t pairs, std::string_view tail = "") {
    return std::string(head) + repeat("(", pairs) + "1" + repeat(")", pairs) + std::string(tail);
  };
  struct Case {
    std::string text;
    // Columns count from 1, so 0 is free to mean that no error is expected.
    uint64_t error_column;  // 0: parses
  };
  // Cases come in pairs, on either side of the limit. SELECT and its space take 7 characters, so
  // with 128 pairs the operand is at 7 + 128 + 1 = 136; the other sums are written as the column
  // of the first "(" plus the pairs. The parenthesis of a VALUES row belongs to the head and uses
  // up no nesting, so 127 pairs still fit inside it. Inside a subquery the limit falls to 125.
  const std::vector<Case> cases = {
      {nested("SELECT ", 127), 0},
      {nested("SELECT ", 128), 136},
      {nested("SELECT 1 FROM t WHERE ", 127), 0},
      {nested("SELECT 1 FROM t WHERE ", 128), 23 + 128},
      {nested("SELECT 1 UNION SELECT ", 127), 0},
      {nested("SELECT 1 UNION SELECT ", 128), 23 + 128},
      {nested("INSERT INTO t SELECT ", 127), 0},
      {nested("INSERT INTO t SELECT ", 128), 22 + 128},
      {nested("LIVE SELECT ", 127), 0},
      {nested("LIVE SELECT ", 128), 13 + 128},
      {nested("UPDATE t SET a = ", 127), 0},
      {nested("UPDATE t SET a = ", 128), 18 + 128},
      {nested("INSERT INTO t VALUES (", 127, ")"), 0},
      {nested("INSERT INTO t VALUES (", 128, ")"), 23 + 128},
      // parse_expr, parse_not_expr and the subquery's own query: 3 units before its item.
      {nested("SELECT (SELECT ", 125, ")"), 0},
      {nested("SELECT (SELECT ", 126, ")"), 16 + 126},
  };
  for (const auto& c : cases) {
    // Both texts of a pair begin alike, so the trace adds the length to tell them apart: SELECT
    // with 127 pairs has 262 bytes and with 128 pairs 264.
    SCOPED_TRACE(c.text.substr(0, 30) + " (" + std::to_string(c.text.size()) + " bytes)");
    auto out = parse_statement_text(c.text);
    if (c.error_column == 0) {
      EXPECT_TRUE(out.ok) << describe_parse_error(out.error);
    } else {
      // A failed ASSERT leaves the whole test, so the cases after it do not run; the EXPECT above
      // lets the loop go on.
      ASSERT_FALSE(out.ok);
      EXPECT_EQ(out.error.message, "expression nesting too deep");
      EXPECT_EQ(out.error.span.column, c.error_column);
    }
  }
  // The loop compares message and column apart; this checks once how they are put together, with
  // the line number.
  auto out = parse_statement_text(nested("SELECT ", 128));
  EXPECT_EQ(describe_parse_error(out.error),
            "Parse error at line 1, column 136: expression nesting too deep");
}

// A text of several statements is cut at every ";" token: one inside a string, a quoted
// identifier or a comment belongs to that token. Each piece is parsed on its own and
// names the bytes it came from; empty pieces are dropped.
TEST(StatementSplit, SemicolonTokensSeparateStatements) {
  struct Case {
    std::string_view text;
    // Both lists need one entry for each statement: the loop indexes both with the same i, but
    // only the length of pieces is checked against the split.
    std::vector<std::string_view> pieces;  // the text of each statement
    std::vector<std::string_view> trees;
  };
  // The expected pieces show where the bounds lie. A piece runs from its first token to its last,
  // so the spaces around it, the comments after BEGIN and the ";" are left out. In ";; BEGIN ;;;
  // COMMIT ;" the six semicolons leave two statements, and a text of nothing but semicolons and
  // spaces leaves none.
  const std::vector<Case> cases = {
      {"SELECT 1", {"SELECT 1"}, {"(select (columns 1))"}},
      {"BEGIN; DELETE FROM t; COMMIT", {"BEGIN", "DELETE FROM t", "COMMIT"}, {"begin", "(delete t)", "commit"}},
      {"INSERT INTO t VALUES ('a;b'); SELECT \"x;y\" FROM t",
       {"INSERT INTO t VALUES ('a;b')", "SELECT \"x;y\" FROM t"},
       {"(insert t (values (row \"a;b\")))", "(select (columns `x;y`) (from t))"}},
      {";; BEGIN ;;; COMMIT ;", {"BEGIN", "COMMIT"}, {"begin", "commit"}},
      {"BEGIN /* ; */ -- ;\n; COMMIT", {"BEGIN", "COMMIT"}, {"begin", "commit"}},
      {" ; ; ", {}, {}},
      {"", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto tokens = Lexer(c.text).tokenize();
    ASSERT_TRUE(tokens.is_ok());
    std::vector<StatementTokens> split = split_statements(std::move(tokens).value());
    // This has to be an ASSERT: with more pieces than expected, the loop below would index past
    // the end of c.pieces.
    ASSERT_EQ(split.size(), c.pieces.size());
    for (size_t i = 0; i < split.size(); ++i) {
      // start and end are byte offsets into the whole text, with end exclusive, so they cut the
      // piece straight out of the source.
      EXPECT_EQ(c.text.substr(split[i].start, split[i].end - split[i].start), c.pieces[i]);
      // The ";" is gone from the piece, so its tokens must end in Eof: parse_statement accepts
      // nothing but a ";" or Eof after a form.
      ASSERT_TRUE(split[i].tokens.back().kind.is(TokenTag::Eof));
      Parser parser(std::move(split[i].tokens));
      auto stmt = parser.parse_statement();
      ASSERT_TRUE(stmt.is_ok()) << describe_parse_error(stmt.error());
      EXPECT_EQ(to_sexpr(*stmt), c.trees[i]);
    }
  }
}

// An error in a later statement is reported where it stands in the whole text.
TEST(StatementSplit, ErrorPositionsCountInTheWholeText) {
  auto tokens = Lexer("SELECT 1;\nUPDATE t SET a = 1 LIMIT 1").tokenize();
  ASSERT_TRUE(tokens.is_ok());
  std::vector<StatementTokens> split = split_statements(std::move(tokens).value());
  // Guards split[1] below, which must exist before its tokens are moved out.
  ASSERT_EQ(split.size(), 2u);
  Parser parser(std::move(split[1].tokens));
  auto stmt = parser.parse_statement();
  ASSERT_TRUE(stmt.is_err());
  EXPECT_EQ(describe_parse_error(stmt.error()), "Parse error at line 2, column 20: Unexpected token: Limit");
}

// Several rows pin down what the tree leaves out or fills in. UNIQUE before TABLE and CASCADE
// after DROP TABLE leave no trace, while DROP COLUMN keeps its cascade. An index column without a
// direction is printed as asc. The empty column list and the trailing comma are accepted, and SET
// BIGINT, TYPE BIGINT and SET TYPE TEXT all end as set-type.
TEST(SchemaStatements, Trees) {
  expect_trees({
      {"CREATE TABLE t ()", "(create-table t)"},
      {"CREATE TABLE t (a INT,)", "(create-table t (column a INT))"},
      {"CREATE TABLE IF NOT EXISTS s.t (id BIGINT PRIMARY KEY, name VARCHAR(20) NOT NULL "
       "DEFAULT 'x')",
       "(create-table if-not-exists s.t (column id BIGINT primary-key) (column name "
       "VARCHAR(20) not-null (default \"x\")))"},
      {"CREATE UNIQUE TABLE t (a INT)", "(create-table t (column a INT))"},
      {"CREATE INDEX i ON t (a DESC, b ASC, c) WHERE a > 0",
       "(create-index i t (desc a) (asc b) (asc c) (where (> a 0)))"},
      {"CREATE UNIQUE INDEX IF NOT EXISTS i ON s.t (a)",
       "(create-index unique if-not-exists i s.t (asc a))"},
      {"DROP TABLE IF EXISTS a.b", "(drop-table if-exists a.b)"},
      {"DROP TABLE a, s.b, c", "(drop-table a s.b c)"},
      {"DROP TABLE IF EXISTS a, b CASCADE", "(drop-table if-exists a b)"},
      {"DROP TABLE a CASCADE;", "(drop-table a)", "Semicolon"},
      {"DROP INDEX i ON t", "(drop-index i (on t))"},
      {"DROP INDEX IF EXISTS i", "(drop-index if-exists i)"},
      {"ALTER TABLE t ADD c INT, DROP COLUMN d CASCADE, RENAME e TO f, RENAME TO u",
       "(alter-table t (add-column (column c INT)) (drop-column d cascade) (rename-column e f) "
       "(rename-table u))"},
      {"ALTER TABLE t ADD COLUMN c TEXT, DROP d, RENAME COLUMN a TO b",
       "(alter-table t (add-column (column c TEXT)) (drop-column d) (rename-column a b))"},
      {"ALTER TABLE t ALTER c TYPE BIGINT, ALTER COLUMN c SET BIGINT, ALTER c SET TYPE TEXT",
       "(alter-table t (alter-column c (set-type BIGINT)) (alter-column c (set-type BIGINT)) "
       "(alter-column c (set-type TEXT)))"},
      // Only TYPE in capitals is skipped; otherwise the word is the type's name.
      {"ALTER TABLE t ALTER c type", "(alter-table t (alter-column c (set-type type)))"},
      {"ALTER TABLE t ALTER c SET NOT NULL, ALTER c DROP NOT NULL, ALTER c SET DEFAULT 1 + 1, "
       "ALTER c DROP DEFAULT",
       "(alter-table t (alter-column c set-not-null) (alter-column c drop-not-null) "
       "(alter-column c (set-default (+ 1 1))) (alter-column c drop-default))"},
  });
}

// The last field is filled where one particular token was required, and empty where the parser had
// several choices or refused a leftover token. DROP TABLE a, ends after 13 characters, so the
// missing name is reported at column 14, just past the text. DROP TABLE a b has a complete form
// before b, so its message is the general one from parse_statement, not one from parse_drop.
TEST(SchemaStatements, Errors) {
  expect_errors({
      {"CREATE TABLE t (a INT, PRIMARY KEY (a))", "Expected ')' after column definitions", 24,
       {"RParen"}},
      {"CREATE TABLE t (a INT b INT)", "Expected ')' after column definitions", 23,
       {"RParen"}},
      {"CREATE TABLE t a INT", "Expected '(' after table name", 16, {"LParen"}},
      {"CREATE UNIQUE VIEW v", "Expected INDEX after UNIQUE", 15, {}},
      {"CREATE VIEW v", "Expected TABLE or INDEX after CREATE", 8, {}},
      {"CREATE TABLE IF EXISTS t (a INT)", "Expected NOT after IF", 17, {"Not"}},
      {"CREATE TABLE IF NOT t (a INT)", "Expected EXISTS after IF NOT", 21, {"Exists"}},
      {"CREATE INDEX i ON t ()", "Expected column name", 22, {"identifier"}},
      {"CREATE INDEX ON t (a)", "Expected index name", 14, {"identifier"}},
      {"CREATE INDEX i t (a)", "Expected ON after index name", 16, {"On"}},
      {"CREATE INDEX i ON t a", "Expected '(' after table name", 21, {"LParen"}},
      {"CREATE INDEX i ON t (a b)", "Expected ')' after column list", 24, {"RParen"}},
      {"DROP VIEW v", "Expected TABLE or INDEX after DROP", 6, {}},
      {"DROP TABLE IF t", "Expected EXISTS after IF", 15, {"Exists"}},
      {"DROP TABLE a,", "Expected identifier", 14, {"identifier"}},
      {"DROP TABLE a, CASCADE", "Expected identifier", 15, {"identifier"}},
      {"DROP TABLE a b", "Unexpected token: Identifier(\"b\")", 14, {}},
      {"DROP TABLE a CASCADE, b", "Unexpected token: Comma", 21, {}},
      {"DROP INDEX ON t", "Expected index name", 12, {"identifier"}},
      {"ALTER t ADD c INT", "Expected TABLE after ALTER", 7, {"Table"}},
      {"ALTER TABLE t TRUNCATE",
       "Expected ADD, DROP, RENAME, or ALTER after ALTER TABLE <name>", 15, {}},
      {"ALTER TABLE t", "Expected ADD, DROP, RENAME, or ALTER after ALTER TABLE <name>", 14, {}},
      {"ALTER TABLE t DROP COLUMN", "Expected column name after DROP", 26, {"identifier"}},
      {"ALTER TABLE t RENAME COLUMN TO b", "Expected old column name", 29, {"identifier"}},
      {"ALTER TABLE t RENAME a b", "Expected TO after column name", 24, {"To"}},
      {"ALTER TABLE t RENAME a TO", "Expected new column name", 26, {"identifier"}},
      {"ALTER TABLE t RENAME 1", "Expected column name or TO", 22, {"identifier"}},
      {"ALTER TABLE t ALTER COLUMN", "Expected column name after ALTER COLUMN", 27,
       {"identifier"}},
      {"ALTER TABLE t ALTER c DROP x", "Expected NOT NULL or DEFAULT after DROP", 28, {}},
      {"ALTER TABLE t ALTER c SET NOT x", "Expected NULL after SET NOT", 31, {"Null"}},
      {"ALTER TABLE t ALTER c DROP NOT x", "Expected NULL after DROP NOT", 32, {"Null"}},
  });
}

TEST(SchemaStatements, SpanRunsFromTheAnchorToTheTokenAfterTheStatement) {
  struct Case {
    std::string_view text;
    // The fields are start byte, end byte, line and column; line and column belong to the start.
    SourceSpan span;
  };
  const Case cases[] = {
      {"DROP TABLE t;", {0, 13, 1, 1}},
      {"DROP TABLE a, b CASCADE;", {0, 24, 1, 1}},
      {"DROP INDEX i", {0, 12, 1, 1}},
      {"ALTER TABLE t DROP c ;", {0, 22, 1, 1}},
      // CREATE forms are anchored at the token after TABLE or INDEX.
      {"CREATE TABLE\n  t ()", {15, 19, 2, 3}},
      {"CREATE INDEX i ON t (a);", {13, 24, 1, 14}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto out = parse_statement_text(c.text);
    ASSERT_TRUE(out.ok) << describe_parse_error(out.error);
    // The tree is a variant, and the rows hold different alternatives, so one generic lambda reads
    // the span of whichever is present.
    std::visit(
        [&](const auto& s) {
          // The lambda is compiled for each alternative of the variant, so the member is touched
          // only where it exists. At run time an alternative without a span is a failure, not a
          // silent pass.
          if constexpr (requires { s.span; }) {
            EXPECT_EQ(s.span, c.span);
          } else {
            ADD_FAILURE() << "no span";
          }
        },
        out.statement->statement);
  }
}

// The rows on conflicts fix which clause wins when two are given: IGNORE beats a following OR
// REPLACE, and a trailing ON CONFLICT replaces the action chosen by OR REPLACE. INSERT IGNORE and
// INSERT OR IGNORE give the same tree as each other, and ON DUPLICATE KEY UPDATE becomes a
// do-update without conflict columns.
TEST(DataStatements, Trees) {
  expect_trees({
      {"INSERT INTO t VALUES (1, 'a'), (2)", "(insert t (values (row 1 \"a\") (row 2)))"},
      {"INSERT INTO t (a, b) SELECT x, y FROM u",
       "(insert t (columns a b) (select (columns x y) (from u)))"},
      {"INSERT INTO t DEFAULT VALUES", "(insert t default-values)"},
      {"INSERT OR REPLACE INTO t VALUES (1)", "(insert t (values (row 1)) (on-conflict replace))"},
      {"INSERT OR ABORT INTO t VALUES (1)", "(insert t (values (row 1)) (on-conflict abort))"},
      {"INSERT OR FAIL INTO t VALUES (1)", "(insert t (values (row 1)) (on-conflict fail))"},
      {"INSERT OR IGNORE INTO t VALUES (1)",
       "(insert t (values (row 1)) (on-conflict do-nothing))"},
      {"INSERT IGNORE INTO t VALUES (1)", "(insert t (values (row 1)) (on-conflict do-nothing))"},
      {"INSERT IGNORE OR REPLACE INTO t VALUES (1)",
       "(insert t (values (row 1)) (on-conflict do-nothing))"},
      {"INSERT OR REPLACE INTO t VALUES (1) ON CONFLICT (a) DO NOTHING",
       "(insert t (values (row 1)) (on-conflict (columns a) do-nothing))"},
      {"INSERT INTO t VALUES (1) ON DUPLICATE KEY UPDATE n = n + 1",
       "(insert t (values (row 1)) (on-conflict (do-update (set (= n (+ n 1))))))"},
      {"INSERT INTO t VALUES (1) RETURNING id, name AS n, *",
       "(insert t (values (row 1)) (returning id (as name n) *))"},
      {"INSERT INTO s.t VALUES ($1, $2);", "(insert s.t (values (row $1 $2)))", "Semicolon"},
      {"UPDATE t AS x SET a = 1 FROM u WHERE x.id = u.id",
       "(update t (alias x) (set (= a 1)) (from u) (where (= x.id u.id)))"},
      {"UPDATE t SET a = 1, b = b * 2", "(update t (set (= a 1) (= b (* b 2))))"},
      {"DELETE FROM s.t AS x WHERE x.a = 1", "(delete s.t (alias x) (where (= x.a 1)))"},
      {"DELETE FROM t", "(delete t)"},
  });
}

// An alias without AS fails in different ways. UPDATE t x still needs SET, so x is reported as a
// missing SET at column 10; DELETE FROM t is already complete, so its leftover word is covered by
// the StatementEnd rows. A parenthesised SELECT is no source for INSERT, and its column list,
// unlike that of CREATE TABLE, may not be empty.
TEST(DataStatements, Errors) {
  expect_errors({
      {"INSERT INTO t (a) (SELECT 1)", "Expected VALUES or SELECT", 19, {}},
      {"INSERT INTO t DEFAULT", "Expected VALUES after DEFAULT", 22, {"Values"}},
      {"INSERT INTO t VALUES 1", "Expected '(' for VALUES row", 22, {"LParen"}},
      {"INSERT INTO t VALUES (1", "Expected ')' after VALUES row", 24, {"RParen"}},
      {"INSERT INTO t ()", "Expected identifier", 16, {"identifier"}},
      {"INSERT INTO t (a VALUES (1)", "Expected ')' after column list", 18, {"RParen"}},
      {"INSERT OR ROLLBACK INTO t VALUES (1)",
       "Expected IGNORE, REPLACE, ABORT, or FAIL after OR", 11, {}},
      {"INSERT t VALUES (1)", "Expected INTO", 8, {"Into"}},
      {"INSERT INTO t VALUES (1) ON DUPLICATE UPDATE n = 1", "Expected KEY after DUPLICATE",
       39, {"Key"}},
      {"INSERT INTO t VALUES (1) ON DUPLICATE KEY n = 1", "Expected UPDATE after KEY", 43,
       {"Update"}},
      {"INSERT INTO t VALUES (1) ON x", "Expected CONFLICT or DUPLICATE after ON", 29, {}},
      {"UPDATE t x SET a = 1", "Expected SET", 10, {"Set"}},
      {"UPDATE t AS SET a = 1", "Expected alias after AS", 13, {"identifier"}},
      {"DELETE t WHERE a = 1", "Expected FROM", 8, {"From"}},
      {"DELETE FROM t AS", "Expected alias after AS", 17, {"identifier"}},
  });
}

// Different spellings meet in one tree: END is a commit, and a permission FOR INSERT is stored as
// Create. In DEFINE SCOPE a repeated clause replaces the earlier one, so SIGNIN (a = 1) gives way
// to SIGNIN (c). A session length is kept in seconds: '2h' is 2 * 3600 = 7200, and '1d' is 24 *
// 3600 = 86400, which replaces the 30 before it.
TEST(OtherStatements, Trees) {
  expect_trees({
      {"BEGIN", "begin"},
      {"BEGIN TRANSACTION", "begin"},
      {"COMMIT", "commit"},
      {"COMMIT TRANSACTION", "commit"},
      {"END", "commit"},
      {"end transaction;", "commit", "Semicolon"},
      {"ROLLBACK", "(rollback)"},
      {"ROLLBACK TRANSACTION", "(rollback)"},
      {"ROLLBACK TO SAVEPOINT s", "(rollback s)"},
      {"ROLLBACK TO s", "(rollback s)"},
      {"ROLLBACK TRANSACTION TO SAVEPOINT \"Save Point\"", "(rollback `Save Point`)"},
      {"SAVEPOINT s1", "(savepoint s1)"},
      {"RELEASE s1", "(release s1)"},
      {"RELEASE SAVEPOINT s1", "(release s1)"},
      {"RELATE a -> likes -> b", "(relate a likes b)"},
      {"RELATE a + 1 -> e -> b SET w = 2 RETURNING *",
       "(relate (+ a 1) e b (set (= w 2)) (returning *))"},
      {"RELATE person:1 -> s.knows -> person:2 CONTENT $1",
       "(relate (record person 1) s.knows (record person 2) (content $1))"},
      {"LIVE DIFF SELECT * FROM t", "(live diff (select (columns *) (from t)))"},
      {"LIVE SELECT * FROM t", "(live (select (columns *) (from t)))"},
      {"DEFINE SCOPE s SESSION 3600 SIGNIN (a = 1) SIGNUP (b) SIGNIN (c)",
       "(define-scope s (session 3600) (signup b) (signin c))"},
      {"DEFINE SCOPE s SESSION '2h'", "(define-scope s (session 7200))"},
      {"DEFINE SCOPE s SESSION 30 SESSION '1d'", "(define-scope s (session 86400))"},
      {"DEFINE SCOPE s", "(define-scope s)"},
      {"DEFINE TABLE t PERMISSIONS FOR SELECT WHERE owner = 1 FOR INSERT WHERE true",
       "(define-table t (permission Select (= owner 1)) (permission Create TRUE))"},
      {"DEFINE TABLE t PERMISSIONS FOR CREATE WHERE a FOR UPDATE WHERE b FOR DELETE WHERE c",
       "(define-table t (permission Create a) (permission Update b) (permission Delete c))"},
      {"DEFINE TABLE t PERMISSIONS", "(define-table t)"},
      {"DEFINE EVENT e ON TABLE t WHEN a > 1 THEN b", "(define-event e t (when (> a 1)) (then b))"},
      {"DEFINE EVENT e ON t WHEN a > 1 THEN b", "(define-event e t (when (> a 1)) (then b))"},
      {"REMOVE SCOPE s", "(remove-scope s)"},
  });
}

// SAVEPOINT is an optional word after RELEASE and after ROLLBACK TO, and a name must still follow
// it. Directly after ROLLBACK it is not read: ROLLBACK is complete by then, so the word is refused
// as unexpected. A session length must be a whole number or a string, so 1.5 fails. DEFINE and
// REMOVE accept different objects: REMOVE knows only SCOPE.
TEST(OtherStatements, Errors) {
  expect_errors({
      {"SAVEPOINT 1", "Expected savepoint name", 11, {"identifier"}},
      {"RELEASE SAVEPOINT", "Expected savepoint name", 18, {"identifier"}},
      {"ROLLBACK TO", "Expected savepoint name", 12, {"identifier"}},
      {"ROLLBACK TO SAVEPOINT 1", "Expected savepoint name", 23, {"identifier"}},
      {"ROLLBACK SAVEPOINT s", "Unexpected token: Savepoint", 10, {}},
      {"COMMIT TO s", "Unexpected token: To", 8, {}},
      {"END WORK", "Unexpected token: Identifier(\"WORK\")", 5, {}},
      {"RELATE a likes -> b", "Expected '->' after source record", 10, {"Arrow"}},
      {"RELATE a -> likes b", "Expected '->' after edge table", 19, {"Arrow"}},
      {"LIVE t", "Expected SELECT", 6, {"Select"}},
      {"LIVE SELECT", "Unexpected token in expression: Eof", 12, {}},
      {"DEFINE INDEX i", "Expected SCOPE, TABLE, or EVENT after DEFINE", 8, {}},
      {"DEFINE SCOPE", "Expected scope name after DEFINE SCOPE", 13, {"identifier"}},
      {"DEFINE SCOPE s SESSION", "Expected duration after SESSION", 23, {}},
      {"DEFINE SCOPE s SESSION 1.5", "Expected duration after SESSION", 24, {}},
      {"DEFINE SCOPE s SIGNIN a", "Expected '(' after SIGNIN", 23, {"LParen"}},
      {"DEFINE SCOPE s SIGNIN (a", "Expected ')' after SIGNIN expression", 25, {"RParen"}},
      {"DEFINE SCOPE s SIGNUP a", "Expected '(' after SIGNUP", 23, {"LParen"}},
      {"DEFINE SCOPE s SIGNUP (a", "Expected ')' after SIGNUP expression", 25, {"RParen"}},
      {"DEFINE TABLE t FOR SELECT WHERE x", "Expected PERMISSIONS after table name", 16,
       {"Permissions"}},
      {"DEFINE TABLE t PERMISSIONS FOR DROP WHERE x",
       "Expected SELECT, CREATE, INSERT, UPDATE, or DELETE after FOR", 32, {}},
      {"DEFINE TABLE t PERMISSIONS FOR SELECT x", "Expected WHERE after FOR <operation>", 39,
       {"Where"}},
      {"DEFINE EVENT ON t", "Expected event name after DEFINE EVENT", 14, {"identifier"}},
      {"DEFINE EVENT e t WHEN a THEN b", "Expected ON after event name", 16, {"On"}},
      {"DEFINE EVENT e ON t THEN b", "Expected WHEN", 21, {"When"}},
      {"DEFINE EVENT e ON t WHEN a", "Expected THEN", 27, {"Then"}},
      {"REMOVE TABLE t", "Expected SCOPE after REMOVE", 8, {"Scope"}},
      {"REMOVE SCOPE", "Expected scope name after REMOVE SCOPE", 13, {"identifier"}},
  });
}

TEST(OtherStatements, SpansOfRelateLiveAndEvents) {
  auto out = parse_statement_text("RELATE a -> e -> b;");
  ASSERT_TRUE(out.ok);
  // RELATE a -> e -> b takes 18 bytes and the ";" is the 19th, so the span ends at 19 as it does
  // for the schema statements.
  EXPECT_EQ(std::get<Statement::Relate>(out.statement->statement).span, (SourceSpan{0, 19, 1, 1}));
  out = parse_statement_text("LIVE SELECT 1");
  ASSERT_TRUE(out.ok);
  // This reference points into out, which is assigned again below, so it must not be used after
  // that.
  const auto& live = std::get<Statement::LiveSelect>(out.statement->statement);
  EXPECT_EQ(live.span, (SourceSpan{0, 13, 1, 1}));
  // The inner query has a span of its own that starts at SELECT, byte 5, and leaves LIVE out. Both
  // spans end at 13, the end of the text.
  EXPECT_EQ(live.query.span, (SourceSpan{5, 13, 1, 6}));
  // An event is anchored at its name.
  out = parse_statement_text("DEFINE EVENT e ON t WHEN a THEN b");
  ASSERT_TRUE(out.ok);
  // DEFINE, EVENT and their spaces take 13 bytes, so the name e is at byte 13, column 14; the text
  // ends at byte 33.
  EXPECT_EQ(std::get<Statement::DefineEvent>(out.statement->statement).span,
            (SourceSpan{13, 33, 1, 14}));
}

}  // namespace
}  // namespace brivak::query::sql

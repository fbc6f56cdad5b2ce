/*
 * Feeds SQL text to the statement parser and checks the outcome in two ways. Accepted text is
 * compared with its parse tree printed as an s-expression, so a change in the printer's format
 * changes these expectations too. Rejected text is compared by message, by the column counted from
 * 1 where parsing stopped, and by the list of tokens that would have been accepted there. The
 * later tests look at source spans directly and run very deep or very long queries on a thread
 * with a small stack, where unbounded recursion would crash instead of passing unnoticed.
 */
#include <gtest/gtest.h>

#include "query/src/sql/internal/small_stack_thread.h"
#include "query/src/sql/internal/statement_test_util.h"

namespace brivak::query::sql {
namespace {

using internal::expect_errors;
using internal::expect_trees;
using internal::parse_statement_text;
using internal::repeat;

TEST(SelectParser, SelectListsAndAliases) {
  // The tree keeps meaning rather than spelling: a AS x and b y both print as an (as ...) form,
  // and SELECT ALL a prints just like SELECT a.
  expect_trees({
      {"SELECT 1", "(select (columns 1))"},
      {"SELECT DISTINCT a", "(select distinct (columns a))"},
      {"SELECT ALL a", "(select (columns a))"},
      {"SELECT *, t.*, a AS x, b y, c FROM t",
       "(select (columns * t.* (as a x) (as b y) c) (from t))"},
      {"SELECT a AS \"Odd Name\"", "(select (columns (as a `Odd Name`)))"},
      // Only an unquoted name qualifies a star; t.* in an expression is not an item.
      {"SELECT s.t, COUNT(*)", "(select (columns s.t (call COUNT *)))"},
      {"SELECT a;", "(select (columns a))", "Semicolon"},
  });
  // A string after an item is no alias; a quoted name without AS is none either, so the
  // statement has a word too many.
  expect_errors({
      {"SELECT a 'x'", "Unexpected token: String(\"x\")", 10, {}},
      {"SELECT a \"x\"", "Unexpected token: QuotedIdentifier(\"x\")", 10, {}},
  });
}

TEST(SelectParser, ClausesInOrder) {
  // LIMIT and OFFSET take a full expression, which is why $1 and -1 are accepted here; -1 arrives
  // as a unary minus over the literal 1 and prints as (- 1). HAVING needs no GROUP BY as far as
  // the parser is concerned.
  expect_trees({
      {"SELECT a FROM t WHERE a > 1 GROUP BY a, b HAVING COUNT(*) > 2 ORDER BY a DESC "
       "NULLS FIRST, b LIMIT 10 OFFSET 5",
       "(select (columns a) (from t) (where (> a 1)) (group-by a b) (having (> (call COUNT *) "
       "2)) (order-by (desc a nulls-first) (asc b)) (limit 10) (offset 5))"},
      {"SELECT a HAVING a", "(select (columns a) (having a))"},
      {"SELECT a ORDER BY a ASC NULLS LAST", "(select (columns a) (order-by (asc a nulls-last)))"},
      {"SELECT a LIMIT $1", "(select (columns a) (limit $1))"},
      {"SELECT a LIMIT -1", "(select (columns a) (limit (- 1)))"},
      {"SELECT a OFFSET 3", "(select (columns a) (offset 3))"},
  });
  // A clause out of order is not part of the query, and so ends the statement too early.
  expect_errors({
      {"SELECT a OFFSET 5 LIMIT 10", "Unexpected token: Limit", 19, {}},
      {"SELECT a FROM t OFFSET 1 LIMIT 1", "Unexpected token: Limit", 26, {}},
      {"SELECT a LIMIT 1, 2", "Unexpected token: Comma", 17, {}},
      {"SELECT a WHERE b FROM t", "Unexpected token: From", 18, {}},
  });
}

TEST(SelectParser, TableReferencesAndJoins) {
  // A comma starts a new entry of the FROM list, while a join wraps what stands to its left. So a
  // CROSS JOIN b, c INNER JOIN d gives two entries, and a JOIN b JOIN c gives one whose left side
  // is the join of a and b.
  expect_trees({
      {"SELECT 1 FROM a, b", "(select (columns 1) (from a b))"},
      {"SELECT 1 FROM s.t AS x", "(select (columns 1) (from (as s.t x)))"},
      {"SELECT 1 FROM t x", "(select (columns 1) (from (as t x)))"},
      {"SELECT 1 FROM a JOIN b ON a.id = b.id JOIN c USING (id)",
       "(select (columns 1) (from (inner-join (inner-join a b (on (= a.id b.id))) c (using "
       "id))))"},
      {"SELECT 1 FROM a CROSS JOIN b, c INNER JOIN d USING (x, y)",
       "(select (columns 1) (from (cross-join a b) (inner-join c d (using x y))))"},
      {"SELECT 1 FROM a LEFT OUTER JOIN b ON x RIGHT JOIN c ON y",
       "(select (columns 1) (from (right-join (left-join a b (on x)) c (on y))))"},
      {"SELECT 1 FROM a LEFT JOIN b ON x", "(select (columns 1) (from (left-join a b (on x))))"},
      {"SELECT 1 FROM (SELECT 1) AS q", "(select (columns 1) (from (as (select (columns 1)) q)))"},
      {"SELECT 1 FROM (SELECT 1) q JOIN (SELECT 2) r ON TRUE",
       "(select (columns 1) (from (inner-join (as (select (columns 1)) q) (as (select (columns "
       "2)) r) (on TRUE))))"},
  });
  // OUTER alone is a keyword that ends the reference, and the statement with it.
  expect_errors({{"SELECT 1 FROM a OUTER JOIN b", "Unexpected token: Outer", 17, {}}});
}

// FULL and NATURAL are no keywords: in a join position, in any letter case, they start a
// join operator; elsewhere they stay names and aliases.
TEST(SelectParser, FullAndNaturalJoins) {
  // After a table name the parser looks one token ahead to decide what FULL or NATURAL means. In a
  // FULL JOIN b the next token is a join keyword, so a gets no alias; in a natural, b the next
  // token is a comma, so natural becomes the alias of a.
  expect_trees({
      {"SELECT 1 FROM a FULL JOIN b ON p", "(select (columns 1) (from (full-join a b (on p))))"},
      {"SELECT 1 FROM a full outer join b USING (id)",
       "(select (columns 1) (from (full-join a b (using id))))"},
      {"SELECT 1 FROM a Full Join b ON p", "(select (columns 1) (from (full-join a b (on p))))"},
      {"SELECT 1 FROM a NATURAL JOIN b", "(select (columns 1) (from (inner-join a b natural)))"},
      {"SELECT 1 FROM a natural INNER JOIN b",
       "(select (columns 1) (from (inner-join a b natural)))"},
      {"SELECT 1 FROM a NATURAL LEFT OUTER JOIN b",
       "(select (columns 1) (from (left-join a b natural)))"},
      {"SELECT 1 FROM a NATURAL RIGHT JOIN b",
       "(select (columns 1) (from (right-join a b natural)))"},
      {"SELECT 1 FROM a NATURAL FULL OUTER JOIN b",
       "(select (columns 1) (from (full-join a b natural)))"},
      {"SELECT 1 FROM a Natural full JOIN b",
       "(select (columns 1) (from (full-join a b natural)))"},
      // Joins after an alias, a condition or a derived table, nested to the left.
      {"SELECT 1 FROM a AS x FULL JOIN b y ON p NATURAL JOIN c FULL JOIN (SELECT 1) q ON r",
       "(select (columns 1) (from (full-join (inner-join (full-join (as a x) (as b y) (on p)) c "
       "natural) (as (select (columns 1)) q) (on r))))"},
      {"SELECT 1 FROM a x NATURAL JOIN b, c FULL JOIN d USING (k)",
       "(select (columns 1) (from (inner-join (as a x) b natural) (full-join c d (using k))))"},
      // Not followed by a join keyword, the words are aliases and names as before.
      {"SELECT 1 FROM a full", "(select (columns 1) (from (as a full)))"},
      {"SELECT 1 FROM a natural, b", "(select (columns 1) (from (as a natural) b))"},
      {"SELECT full, natural FROM full natural",
       "(select (columns full natural) (from (as full natural)))"},
      {"SELECT 1 FROM full FULL JOIN natural ON p NATURAL JOIN b",
       "(select (columns 1) (from (inner-join (full-join full natural (on p)) b natural)))"},
      {"UPDATE t SET a = 1 FROM u NATURAL JOIN v WHERE u.k = t.k",
       "(update t (set (= a 1)) (from (inner-join u v natural)) (where (= u.k t.k)))"},
  });
  // The first two cases differ because of where the look-ahead happens. In t FULL b, FULL is not
  // followed by a join keyword, becomes the alias of t, and b at column 22 is one word too many.
  // In a AS x FULL b the alias is already taken, so FULL can start a join operator without
  // look-ahead, and the error is the missing JOIN at column 27.
  expect_errors({
      {"SELECT * FROM t FULL b", "Unexpected token: Identifier(\"b\")", 22, {}},
      {"SELECT 1 FROM a AS x FULL b", "Expected JOIN after FULL", 27, {"Join"}},
      {"SELECT 1 FROM a FULL OUTER b", "Expected JOIN after FULL", 28, {"Join"}},
      {"SELECT 1 FROM a FULL LEFT JOIN b ON p", "Expected JOIN after FULL", 22, {"Join"}},
      {"SELECT 1 FROM a FULL JOIN b", "Expected ON or USING clause for JOIN", 28, {}},
      {"SELECT 1 FROM a NATURAL CROSS JOIN b", "Expected JOIN after NATURAL", 25, {"Join"}},
      {"SELECT 1 FROM a NATURAL LEFT b", "Expected JOIN after NATURAL", 30, {"Join"}},
      {"SELECT 1 FROM a NATURAL FULL", "Expected JOIN after NATURAL", 29, {"Join"}},
      {"SELECT 1 FROM a x NATURAL b", "Expected JOIN after NATURAL", 27, {"Join"}},
      {"SELECT 1 FROM a NATURAL OUTER JOIN b", "Expected JOIN after NATURAL", 25, {"Join"}},
      // A natural join takes no condition.
      {"SELECT 1 FROM a NATURAL JOIN b ON p", "Unexpected token: On", 32, {}},
      {"SELECT 1 FROM (SELECT 1 FROM a NATURAL JOIN b USING (k)) q",
       "Expected ')' after subquery", 47, {"RParen"}},
      // Only the unquoted words start a join.
      {"SELECT 1 FROM a \"FULL\" JOIN b ON p", "Unexpected token: QuotedIdentifier(\"FULL\")",
       17, {}},
  });
}

TEST(SelectParser, SetOperationsNestToTheRight) {
  // There is no precedence among the set operators: each one hands the whole rest of the text to
  // its right operand. The ORDER BY of the first case therefore lands inside the second query. A
  // LIMIT written before the operator stays with the query on the left, because a query reads its
  // own clauses before it looks for a set operator.
  expect_trees({
      {"SELECT a FROM t UNION ALL SELECT b FROM u ORDER BY 1",
       "(select (columns a) (from t) (union-all (select (columns b) (from u) (order-by (asc "
       "1)))))"},
      {"SELECT a FROM t EXCEPT SELECT b FROM u INTERSECT ALL SELECT c FROM v",
       "(select (columns a) (from t) (except (select (columns b) (from u) (intersect-all "
       "(select (columns c) (from v))))))"},
      {"SELECT 1 UNION SELECT 2 UNION SELECT 3",
       "(select (columns 1) (union (select (columns 2) (union (select (columns 3))))))"},
      {"SELECT 1 LIMIT 1 INTERSECT SELECT 2 EXCEPT ALL SELECT 3",
       "(select (columns 1) (limit 1) (intersect (select (columns 2) (except-all (select "
       "(columns 3))))))"},
  });
}

TEST(SelectParser, SubqueriesInExpressions) {
  // Inside parentheses a set operation belongs to the subquery, so the right side of NOT IN is one
  // select that carries the union. The closing parenthesis ends the chain, and the outer query
  // goes on from there.
  expect_trees({
      {"SELECT (SELECT MAX(a) FROM t) AS m",
       "(select (columns (as (subquery (select (columns (call MAX a)) (from t))) m)))"},
      {"SELECT a FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.id = t.id) AND b NOT IN "
       "(SELECT c FROM v UNION SELECT d FROM w)",
       "(select (columns a) (from t) (where (and (exists (select (columns 1) (from u) (where "
       "(= u.id t.id)))) (not-in b (select (columns c) (from v) (union (select (columns d) "
       "(from w))))))))"},
  });
}

TEST(SelectParser, ErrorsNameTheTokenWhereTheQueryStopped) {
  // Where the text runs out, the column is one past its last character: SELECT a ORDER BY a NULLS
  // has 25 characters and fails at column 26. The last field is filled when one particular token
  // was required, and empty when the parser had a choice, such as FIRST or LAST, or met a token it
  // could not use.
  expect_errors({
      {"SELECT FROM t", "Unexpected token in expression: From", 8, {}},
      {"SELECT a AS 'x'", "Expected alias after AS", 13, {"identifier"}},
      {"SELECT a GROUP a", "Expected BY after GROUP", 16, {"By"}},
      {"SELECT a ORDER a", "Expected BY after ORDER", 16, {"By"}},
      {"SELECT a ORDER BY a NULLS", "Expected FIRST or LAST after NULLS", 26, {}},
      {"SELECT 1 FROM t AS", "Expected alias after AS", 19, {"identifier"}},
      {"SELECT 1 FROM a JOIN b", "Expected ON or USING clause for JOIN", 23, {}},
      {"SELECT 1 FROM a JOIN b WHERE x", "Expected ON or USING clause for JOIN", 24, {}},
      {"SELECT 1 FROM a CROSS b", "Expected JOIN after CROSS", 23, {"Join"}},
      {"SELECT 1 FROM a INNER b", "Expected JOIN after INNER", 23, {"Join"}},
      {"SELECT 1 FROM a LEFT OUTER b", "Expected JOIN after LEFT", 28, {"Join"}},
      {"SELECT 1 FROM a RIGHT b", "Expected JOIN after RIGHT", 23, {"Join"}},
      {"SELECT 1 FROM a JOIN b USING id", "Expected '(' after USING", 30, {"LParen"}},
      {"SELECT 1 FROM a JOIN b USING (id", "Expected ')' after USING columns", 33, {"RParen"}},
      {"SELECT 1 FROM a JOIN b USING ()", "Expected identifier", 31, {"identifier"}},
      {"SELECT 1 FROM (SELECT 1)", "Subquery requires an alias", 25, {"identifier"}},
      {"SELECT 1 FROM (SELECT 1 x", "Expected ')' after subquery", 26, {"RParen"}},
      {"SELECT 1 FROM (t)", "Expected SELECT", 16, {"Select"}},
      {"SELECT 1 UNION 2", "Expected SELECT", 16, {"Select"}},
      {"SELECT 1 UNION ALL (SELECT 2)", "Expected SELECT", 20, {"Select"}},
      // A quoted name before .* is a column and the star a multiplication.
      {"SELECT \"t\".* FROM t", "Unexpected token in expression: From", 14, {}},
  });
}

TEST(SelectParser, SpanReachesTheTokenAfterTheQuery) {
  auto out = parse_statement_text("  SELECT a\n FROM t;");
  // ASSERT_TRUE leaves the test on failure, which matters because the next line reads the
  // statement through out.statement.
  ASSERT_TRUE(out.ok);
  const auto& s = std::get<SelectStmt>(out.statement->statement);
  // The fields are start offset, end offset, line and column; offsets count from 0 and the end is
  // exclusive. The query ends with t at offset 17, but the span is closed on the token that
  // follows, the semicolon at offset 18, hence 19.
  EXPECT_EQ(s.span, (SourceSpan{2, 19, 1, 3}));

  // Each query of a chain ends where the whole chain ends; a subquery at its ")".
  out = parse_statement_text("SELECT (SELECT 1) UNION SELECT 2");
  ASSERT_TRUE(out.ok);
  const auto& top = std::get<SelectStmt>(out.statement->statement);
  // The text has 32 characters, and the token after the last query is the end of input, so both
  // queries of the chain end at 32 although the first one's own text stops before UNION.
  EXPECT_EQ(top.span, (SourceSpan{0, 32, 1, 1}));
  ASSERT_EQ(top.set_ops.size(), 1u);
  EXPECT_EQ(top.set_ops[0].second->span, (SourceSpan{24, 32, 1, 25}));
  const auto& item = std::get<SelectItem::Expression>(top.columns[0].item);
  // The subquery starts at offset 8 and is closed while ")" at offset 16 is the current token,
  // which gives the end 17.
  EXPECT_EQ(item.expr.get_if<Expr::Subquery>()->query->span, (SourceSpan{8, 17, 1, 9}));
}

// Nested subqueries and derived tables spend nesting units; past the limit the parse stops
// with the nesting error instead of exhausting the stack.
TEST(SelectParser, NestedQueriesAreBoundedByTheNestingLimit) {
#ifdef BRIVAK_SQL_SANITIZED_BUILD
  // Sanitizer instrumentation makes stack frames larger, so the same nesting depth needs more
  // room: 8 MiB here against 2 MiB in a plain build.
  constexpr size_t kStack = 8 << 20;
#else
  constexpr size_t kStack = 2 << 20;
#endif
  struct Case {
    std::string text;
    // Whether the text must parse. When false, the failure must also be the nesting error and no
    // other.
    bool ok;
  };
  // The first two cases, at 60 levels, guard against a limit that is too strict; the others, at
  // 2000 levels, against one that is missing. Scalar subqueries, derived tables, EXISTS and IN
  // each get a deep case, since each form has to spend nesting units for the limit to hold.
  const std::vector<Case> cases = {
      {"SELECT " + repeat("(SELECT ", 60) + "1" + repeat(")", 60), true},
      {"SELECT 1 FROM " + repeat("(SELECT 1 FROM ", 60) + "t" + repeat(") q", 60), true},
      {"SELECT " + repeat("(SELECT ", 2000) + "1" + repeat(")", 2000), false},
      {"SELECT 1 FROM " + repeat("(SELECT 1 FROM ", 2000) + "t" + repeat(") q", 2000), false},
      {"SELECT " + repeat("EXISTS (SELECT ", 2000) + "1" + repeat(")", 2000), false},
      {"SELECT " + repeat("a IN (SELECT ", 2000) + "1" + repeat(")", 2000), false},
  };
  for (const auto& c : cases) {
    // The deep texts run to thousands of characters, so a failure message shows just the first 40.
    SCOPED_TRACE(c.text.substr(0, 40));
    // Declared outside the lambda and captured by reference, so that the result can be examined
    // after the small-stack run has finished.
    internal::StatementOutcome out;
    ASSERT_TRUE(internal::run_with_stack(kStack, [&] { out = parse_statement_text(c.text); }));
    EXPECT_EQ(out.ok, c.ok);
    if (!c.ok) {
      // Without this check, a mistake in the generated text would also count as the expected
      // failure.
      EXPECT_EQ(out.error.message, "expression nesting too deep");
    }
  }
}

// A chain of set operations is built in a loop: its length costs no nesting depth, and the
// right-nested tree it builds is copied and released without recursion.
TEST(SelectParser, LongSetOperationChainsParse) {
  // This makes 20001 queries in one chain. On the 1 MiB stack used below that leaves about 52
  // bytes for each, too little for even one call frame per query, so recursion over the chain
  // cannot go unnoticed.
  const std::string text = "SELECT 1" + repeat(" UNION SELECT 1", 20000);
  internal::StatementOutcome out;
  ASSERT_TRUE(internal::run_with_stack(1 << 20, [&] {
    out = parse_statement_text(text);
    if (out.ok) {
      // Copying and releasing happen inside the lambda on purpose. If the tree were released only
      // when out goes out of scope, that would run on the test's own, larger stack and prove
      // nothing.
      Statement copy = *out.statement;
      // Releases the original while the copy is still alive; the copy follows at the end of this
      // block, so both releases run on the small stack.
      out.statement.reset();
    }
  }));
  EXPECT_TRUE(out.ok) << out.error.message;
}

}  // namespace
}  // namespace brivak::query::sql

/*
 * Checks the expression evaluator by parsing SQL text with the project's own lexer and parser,
 * evaluating the tree and comparing the outcome with an expected one. Some expectations are
 * written out by hand; others come from a second route to the same answer: the name-keyed row form
 * for the slot-bound forms, the value for the predicate, and a simple recursive matcher for LIKE.
 * The slot-bound tests share an order of steps: parse, then bind the finished trees to column
 * names, then evaluate rows. The binding refers to tree nodes by address, so the trees have to
 * stay in place while it is used. LIKE and text conversion are also called directly, without a
 * parsed expression around them.
 */
#include "query/src/storage_bridge/expr_eval.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "query/src/sql/lexer.h"
#include "query/src/sql/parser.h"

namespace brivak::query {
namespace {

// Returns the tree by value, so the caller owns it and has to keep it alive for as long as a
// BoundColumns or SlotCondition refers to its nodes.
sql::Expr parse(const std::string& text) {
  auto tokens = sql::Lexer(text).tokenize();
  // EXPECT is used because gtest's ASSERT macros only work in functions that return void; the
  // streamed text tells which expression did not parse.
  EXPECT_TRUE(tokens.is_ok()) << text;
  sql::Parser parser(std::move(tokens).value());
  auto e = parser.parse_expr();
  EXPECT_TRUE(e.is_ok()) << text;
  return std::move(e).value();
}

// The debug form of the value, or "cannot" when the expression cannot be evaluated.
std::string eval_text(const std::string& text, const RowMap& row) {
  // The parsed tree is a temporary that lives until the end of this statement, which covers the
  // whole evaluation. "cannot" stands for nullopt and so stays distinct from "Null", the debug
  // form of a NULL result.
  auto v = eval_expr(parse(text), row);
  return v ? v->debug() : "cannot";
}

// Holds both "t.b" and "b" with different texts, so a lookup that dropped the qualifier would give
// "bare" for `t.b` instead of "q". There is no "s.a" key, so `s.a` has to fall back to the bare
// "a" and give 7. Column x is present but NULL, which is a different case from the absent
// `missing`.
RowMap sample_row() {
  return RowMap{{"x", BrivValue::null()},     {"a", BrivValue::integer(7)},
                {"t.b", BrivValue::text("q")}, {"b", BrivValue::text("bare")},
                {"u", BrivValue::uinteger(5)}, {"nan", BrivValue::floating(NAN)}};
}

// The smallest Int is written as `-9223372036854775807 - 1` because 9223372036854775808 does not
// fit a signed 64-bit literal. The table also separates two kinds of failure: `LENGTH(5)` gets an
// operand of the wrong kind and gives Null, while `UPPER()` lacks its argument and cannot be
// evaluated. An item that cannot be evaluated does not spoil a whole IN list or COALESCE: `1 IN
// (CASE ..., 2)` is false and `COALESCE(missing, NULL, 3)` is 3.
TEST(ExprEval, OperatorsAndFunctionsByCase) {
  struct Case {
    const char* expr;
    const char* want;
  } cases[] = {
      // Arithmetic: truncation, sign of the dividend, zero divisors, mixed kinds.
      {"7 / 2", "Int(3)"},
      {"-7 / 2", "Int(-3)"},
      {"-7 % 2", "Int(-1)"},
      {"7 / 0", "Null"},
      {"7 % 0", "Null"},
      {"7.5 / 0.0", "Null"},
      {"7 / -0.0", "Null"},
      {"7 / 2.0", "Float(3.5)"},
      {"5.5 % 2", "Float(1.5)"},
      {"9223372036854775807 + 1", "Int(-9223372036854775808)"},
      {"-(-9223372036854775807 - 1)", "Int(-9223372036854775808)"},
      {"(-9223372036854775807 - 1) / -1", "Int(-9223372036854775808)"},
      {"(-9223372036854775807 - 1) % -1", "Int(0)"},
      {"u + u", "Int(10)"},
      {"u + 1", "Null"},
      {"1 + NULL", "Null"},
      {"'a' + 1", "Null"},
      {"TRUE + 1", "Null"},
      // Equality is variant-strict; ordering is numeric.
      {"1 = 1.0", "Bool(false)"},
      {"1 <= 1.0", "Bool(true)"},
      {"1 >= 1.0", "Bool(true)"},
      {"NULL = NULL", "Bool(true)"},
      {"NULL < 5", "Bool(true)"},
      {"5 < NULL", "Bool(false)"},
      {"5 > NULL", "Bool(true)"},
      {"'a' <= 1", "Bool(true)"},
      {"'a' = 1", "Bool(false)"},
      {"nan = nan", "Bool(false)"},
      {"nan < 1", "Bool(false)"},
      {"'ab' < 'abc'", "Bool(true)"},
      // No three-valued logic.
      {"NULL AND TRUE", "Bool(false)"},
      {"1 AND TRUE", "Bool(false)"},
      {"NULL OR FALSE", "Bool(false)"},
      {"NULL OR TRUE", "Bool(true)"},
      {"NOT NULL", "Null"},
      {"NOT 1", "Null"},
      {"-'x'", "Null"},
      {"x IS NULL", "Bool(true)"},
      {"a IS NOT NULL", "Bool(true)"},
      // Concatenation text forms.
      {"'ab' || 1 || NULL || 2.5 || TRUE", "Text(\"ab1NULL2.5true\")"},
      {"'x' || 2.0", "Text(\"x2\")"},
      // IN and BETWEEN.
      {"x IN (1, NULL)", "Bool(true)"},
      {"3 NOT IN (1, 2)", "Bool(true)"},
      {"1 IN (CASE WHEN TRUE THEN 1 END, 2)", "Bool(false)"},
      {"a BETWEEN 1 AND 7", "Bool(true)"},
      {"a NOT BETWEEN 1 AND 6", "Bool(true)"},
      // LIKE.
      {"'abc' LIKE 'a%'", "Bool(true)"},
      {"'abc' LIKE '_b_'", "Bool(true)"},
      {"'' LIKE '%'", "Bool(true)"},
      {"'abc' LIKE '%%c'", "Bool(true)"},
      {"'abc' LIKE 'A%'", "Bool(false)"},
      {"'' LIKE '_'", "Bool(false)"},
      {"'ab' LIKE 'a'", "Bool(false)"},
      {"5 LIKE '5'", "Bool(false)"},
      {"5 NOT LIKE '5'", "Bool(false)"},
      {"'héllo' LIKE 'h_llo'", "Bool(true)"},
      // Functions.
      {"UPPER('straße')", "Text(\"STRASSE\")"},
      {"lower('ÀB')", "Text(\"àb\")"},
      {"LENGTH('héllo')", "Int(6)"},
      {"LEN('ab')", "Int(2)"},
      {"LENGTH(5)", "Null"},
      {"UPPER()", "cannot"},
      {"COALESCE(NULL, NULL)", "Null"},
      {"COALESCE(missing, NULL, 3)", "Int(3)"},
      {"ABS(-3)", "Int(-3)"},
      // Columns.
      {"t.b", "Text(\"q\")"},
      {"s.a", "Int(7)"},
      {"missing", "cannot"},
      {"missing + 1", "cannot"},
      // Kinds the evaluator does not compute.
      {"CASE WHEN TRUE THEN 1 END", "cannot"},
      {"CAST(a AS INT)", "cannot"},
      {"EXISTS (SELECT 1)", "cannot"},
      {"$1", "cannot"},
  };
  const RowMap row = sample_row();
  for (const auto& c : cases) {
    // Adds the expression to the failure message, since the cases share one EXPECT line.
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(eval_text(c.expr, row), c.want);
  }
}

// Literals need nothing from the row, so `1 + 1` still gives 2 where a column reference has no
// value.
TEST(ExprEval, EmptyRowCannotEvaluateColumns) {
  EXPECT_EQ(eval_text("a", RowMap{}), "cannot");
  EXPECT_EQ(eval_text("1 + 1", RowMap{}), "Int(2)");
}

TEST(ExprEval, PredicateOutcomes) {
  const RowMap row = sample_row();
  EXPECT_EQ(eval_predicate(parse("a = 7"), row), PredicateResult::kTrue);
  // `a` evaluates to Int(7), which is a value but not Bool true, so the outcome is kFalse and not
  // kCannotEvaluate.
  EXPECT_EQ(eval_predicate(parse("a"), row), PredicateResult::kFalse);
  EXPECT_EQ(eval_predicate(parse("missing = 1"), row), PredicateResult::kCannotEvaluate);
}

// Expressions bound to column slots give what the same expressions give over the same row
// keyed by bare names, row after row with one binding: columns (qualified or not, missing),
// literals of every kind, nested operators and functions.
TEST(ExprEval, BoundSlotsAgreeWithRowsKeyedByName) {
  // The name "a" appears twice, at slots 1 and 5, with different values in each row (7 and 99 in
  // the first). A reference must bind to slot 1, so binding to the later duplicate would show as a
  // mismatch.
  const std::vector<std::string> columns = {"x", "a", "b", "u", "nan", "a"};
  // The kind held in a column changes from row to row, so a shortcut chosen when the expression
  // was bound has to check the value it meets. The fourth row puts INT64_MIN in a, which makes
  // `-a` and `a / -1` wrap. The last row puts an Int in b, elsewhere a text or NULL: with a = 17
  // and b = 16, `a - b = 1` holds, and `b * b - a * a` is 256 - 289 = -33, below zero.
  const std::vector<std::vector<BrivValue>> rows = {
      {BrivValue::null(), BrivValue::integer(7), BrivValue::text("bare"), BrivValue::uinteger(5),
       BrivValue::floating(NAN), BrivValue::integer(99)},
      {BrivValue::integer(1), BrivValue::null(), BrivValue::text("a longer text than the one before"),
       BrivValue::uinteger(0), BrivValue::floating(0.5), BrivValue::integer(98)},
      {BrivValue::text("x"), BrivValue::integer(-3), BrivValue::null(), BrivValue::null(), BrivValue::null(),
       BrivValue::null()},
      {BrivValue::integer(5), BrivValue::integer(INT64_MIN), BrivValue::text("b"), BrivValue::uinteger(3),
       BrivValue::floating(2.0), BrivValue::integer(0)},
      {BrivValue::integer(0), BrivValue::integer(17), BrivValue::integer(16), BrivValue::uinteger(3),
       BrivValue::floating(2.0), BrivValue::integer(0)},
  };
  const char* exprs[] = {
      "a = 7",          "a",
      "t.b",            "s.a + 1",
      "missing",        "missing + 1",
      "b LIKE 'ba%'",   "b NOT LIKE '%text%'",
      "x IS NULL",      "a IN (1, 7, NULL)",
      "a BETWEEN -3 AND 7",
      "b || a || 'z'",  "UPPER(b)",
      "COALESCE(missing, x, a)",
      "nan = nan",      "nan < 1.5",
      "u + u",          "-a",
      "NOT (a = 7)",    "(a > 0 AND b = 'bare') OR x = 'x'",
      "'lit'",          "NULL",
      "TRUE",           "2.5 * a",
      "a / 0",          "CASE WHEN TRUE THEN 1 END",
      "7 = a",          "'bare' <= b",
      "1 > missing",    "a = NULL",
      "s.a >= 7",       "a <> a",
      "u <> 5",         "2.5 > a",
      // An Int literal against a column of every kind, in both orders, with every operator.
      "a < 8",          "a <= 7",
      "a > 7",          "a >= -3",
      "8 > a",          "7 >= a",
      "0 < a",          "7 <> a",
      "x = 1",          "nan < 1",
      "u >= 5",         "b = 1",
      // Comparisons of Int terms: zero divisors, wrapping, MIN / -1, values of other kinds.
      "a % 10 = 7",     "7 = a % 100",
      "a % 0 = 1",      "a / 0 <= 1",
      "a * 2 + 1 = 35", "a / -1 < 0",
      "a % -1 = 0",     "a - 1 <> b",
      "u % 2 = 1",      "a % 3 = missing",
      "(a + 1) * 2 >= x / 10",
      "a + 9223372036854775807 > 0",
      "x % a = 0",      "a - b = 1",
      "a > b",          "b * b - a * a < 0",
      "a % 2 = 1.0",    "a % 2 = 'x'",
  };
  std::vector<sql::Expr> parsed;
  for (const char* e : exprs) parsed.push_back(parse(e));
  // Addresses are taken only once `parsed` has its final size. A push_back that reallocates would
  // move the trees and leave the collected pointers dangling.
  std::vector<const sql::Expr*> roots;
  for (const sql::Expr& e : parsed) roots.push_back(&e);
  // One binding serves the whole list, so it holds far more than eight columns and eight literals
  // and its lookups take the binary search. The tests that bind a single small expression take the
  // linear walk instead.
  const BoundColumns bound(columns, roots);
  for (const auto& values : rows) {
    RowMap by_name;
    // emplace leaves an existing key alone, so the second "a" is dropped and the map keeps slot
    // 1's value, matching how references bind. Assigning through the key would keep slot 5's value
    // and break the comparison.
    for (size_t c = 0; c < columns.size(); ++c) by_name.emplace(columns[c], values[c]);
    for (size_t i = 0; i < parsed.size(); ++i) {
      SCOPED_TRACE(exprs[i]);
      auto want = eval_expr(parsed[i], by_name);
      auto got = eval_expr(parsed[i], bound, values);
      // Comparing debug text shows the kind as well as the number, and keeps a NULL result apart
      // from no result.
      EXPECT_EQ(got ? got->debug() : "cannot", want ? want->debug() : "cannot");
      EXPECT_EQ(eval_predicate(parsed[i], bound, values), eval_predicate(parsed[i], by_name));
      // The name-keyed form is the reference for both slot forms. SlotCondition may answer through
      // its inline Int comparison, its Int terms or the general path, and the result must not
      // depend on which one it took.
      EXPECT_EQ(SlotCondition(parsed[i], bound)(values), eval_predicate(parsed[i], by_name));
    }
  }
  // A row shorter than the bound columns cannot give the columns it lacks.
  const std::vector<BrivValue> short_row = {BrivValue::integer(1)};
  // parsed[0] is `a = 7` and a is bound to slot 1, while this row only has slot 0. For
  // SlotCondition this exercises the size check that comes before the inline read of the column.
  EXPECT_EQ(eval_expr(parsed[0], bound, short_row), std::nullopt);
  EXPECT_EQ(eval_predicate(parsed[0], bound, short_row), PredicateResult::kCannotEvaluate);
  EXPECT_EQ(SlotCondition(parsed[0], bound)(short_row), PredicateResult::kCannotEvaluate);
}

TEST(ExprEval, IntColumnRangeHoldsForEveryRowTheConditionPasses) {
  // k sits at slot 1, behind v, so a range reported for slot 0 by mistake is noticed.
  const std::vector<std::string> columns = {"v", "k"};
  struct Case {
    const char* condition;
    std::optional<std::pair<int64_t, int64_t>> range;  // on k (column 1)
  };
  // Both ends are inclusive, so `k > 5` starts at 6. `k > 9223372036854775807` has no next integer
  // and gives the empty range 1..0. Parts joined by AND intersect: `k = 5 AND k = 6` takes the
  // larger low end and the smaller high end, giving 6..5, which is empty too. In `k > 4 AND 6 >=
  // k` the second part adds no upper end, because NULL orders below 6 and passes it; the range
  // stays 5..INT64_MAX, wider than the condition but still correct.
  const Case cases[] = {
      {"k = 5", std::pair<int64_t, int64_t>{5, 5}},
      {"5 = k", std::pair<int64_t, int64_t>{5, 5}},
      {"k > 5", std::pair<int64_t, int64_t>{6, INT64_MAX}},
      {"k >= 5", std::pair<int64_t, int64_t>{5, INT64_MAX}},
      {"5 < k", std::pair<int64_t, int64_t>{6, INT64_MAX}},
      {"5 <= k", std::pair<int64_t, int64_t>{5, INT64_MAX}},
      {"k > 9223372036854775807", std::pair<int64_t, int64_t>{1, 0}},
      {"k >= 2 AND k = 5", std::pair<int64_t, int64_t>{5, 5}},
      {"v = 'x' AND (k > 4 AND 6 >= k)", std::pair<int64_t, int64_t>{5, INT64_MAX}},
      {"k = 5 AND k = 6", std::pair<int64_t, int64_t>{6, 5}},
      // NULL passes these, or the form says nothing of an Int column.
      {"k < 5", std::nullopt},
      {"k <= 5", std::nullopt},
      {"k <> 5", std::nullopt},
      {"5 > k", std::nullopt},
      {"k = 5 OR k = 6", std::nullopt},
      {"NOT (k = 5)", std::nullopt},
      {"k = 5.0", std::nullopt},
      {"k = '5'", std::nullopt},
      {"k = -5", std::nullopt},
      {"missing = 5", std::nullopt},
      {"k + 0 = 5", std::nullopt},
  };
  // The values of a column stored as Int, the only columns a scan tests the range on.
  const std::vector<BrivValue> ks = {BrivValue::null(),     BrivValue::integer(INT64_MIN), BrivValue::integer(-5),
                                     BrivValue::integer(4), BrivValue::integer(5),         BrivValue::integer(6),
                                     BrivValue::integer(INT64_MAX)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.condition);
    const sql::Expr e = parse(c.condition);
    // Declared after `e`, so the tree outlives the binding that points into it.
    const BoundColumns bound(columns, {&e});
    const std::optional<sql::IntColumnRange> got = int_column_range(e, bound);
    // ASSERT rather than EXPECT, because the lines below dereference both optionals once `got` is
    // known to be set.
    ASSERT_EQ(got.has_value(), c.range.has_value());
    if (!got) continue;
    EXPECT_EQ(got->column, 1u);
    EXPECT_EQ(got->lo, c.range->first);
    EXPECT_EQ(got->hi, c.range->second);
    // Every row the condition passes meets the range, so a scan may drop the others.
    for (const BrivValue& k : ks) {
      // v is fixed at 'x' so that the case testing `v = 'x'` passes on that side and k alone
      // decides the outcome.
      const std::vector<BrivValue> row = {BrivValue::text("x"), k};
      // The check runs one way only. A row that fails the condition may still lie inside the
      // range, as k = INT64_MAX does for `k > 4 AND 6 >= k`; a row that passes must never lie
      // outside it.
      if (eval_predicate(e, bound, row) != PredicateResult::kTrue) continue;
      SCOPED_TRACE(k.debug());
      // A NULL k must not pass a condition that yields a range, since a scan using the range would
      // lose that row. It also guards the as_int calls below.
      ASSERT_EQ(k.tag(), BrivValue::Tag::kInt);
      EXPECT_GE(k.as_int(), got->lo);
      EXPECT_LE(k.as_int(), got->hi);
    }
  }
}

// A condition's outcome is always the truth of its value: Bool true passes, any other
// value fails, and a value that cannot be evaluated anywhere in it (even beside a false
// side of AND, or a true side of OR) makes the whole condition so.
TEST(ExprEval, PredicatesAreTheTruthOfTheirValue) {
  // With a = 7, `a = 8 AND missing = 1` and `a = 7 OR a = 8` bracket the short-circuit question:
  // the first must not stop at its false left side, the second is plainly true. `a >= 'q'` passes
  // because an Int and a text have no order and count as equal, and `nan >= nan` passes for the
  // same reason although `nan = 1` fails.
  const char* exprs[] = {
      "a = 7",        "a <> 7",          "a < 8",          "a <= 7",         "a > 7",
      "a >= 'q'",     "x = NULL",        "x < 1",          "nan = 1",        "nan >= nan",
      "b = 'bare'",   "t.b > 'p'",       "u = 5",          "missing = 1",    "1 < missing",
      "a = 7 AND missing = 1",           "a = 8 AND missing = 1",          "missing = 1 OR a = 7",
      "a = 7 OR a = 8",                  "a = 8 OR a = 9", "a AND TRUE",     "TRUE AND a = 7",
      "a OR TRUE",    "(a > 1 AND (b = 'bare' OR x = 1)) AND NOT (a = 3)",    "a % 2 = 1",
      "a + missing > 0 OR TRUE",         "x AND TRUE",     "'t' OR FALSE",   "NULL AND NULL",
  };
  const RowMap row = sample_row();
  for (const char* text : exprs) {
    SCOPED_TRACE(text);
    const sql::Expr e = parse(text);
    const std::optional<BrivValue> v = eval_expr(e, row);
    // Derives the expected outcome from eval_expr's value, so a path in eval_predicate that skips
    // building the value is held to the same answer.
    const PredicateResult want = !v ? PredicateResult::kCannotEvaluate
                                 : (v->tag() == BrivValue::Tag::kBool && v->as_bool()) ? PredicateResult::kTrue
                                                                                       : PredicateResult::kFalse;
    EXPECT_EQ(eval_predicate(e, row), want);
  }
}

// Comparisons of two numbers of one kind answer what operator== and compare_values say:
// signed zeros, infinities, NaN on either side, the ends of Int.
TEST(ExprEval, NumberComparisonsFollowEqualityAndOrder) {
  // Each value is paired with each one, itself included, in both orders: 15 x 15 pairs under 6
  // operators.
  const std::vector<BrivValue> values = {
      BrivValue::integer(INT64_MIN), BrivValue::integer(-1),       BrivValue::integer(0),
      BrivValue::integer(7),         BrivValue::integer(INT64_MAX), BrivValue::floating(-INFINITY),
      BrivValue::floating(-1.5),     BrivValue::floating(-0.0),     BrivValue::floating(0.0),
      BrivValue::floating(2.0),      BrivValue::floating(INFINITY), BrivValue::floating(NAN),
      BrivValue::uinteger(3),        BrivValue::text("7"),          BrivValue::null()};
  const std::vector<std::string> columns = {"x", "y"};
  const char* ops[] = {"=", "<>", "<", "<=", ">", ">="};
  std::vector<sql::Expr> parsed;
  for (const char* op : ops) parsed.push_back(parse(std::string("x ") + op + " y"));
  std::vector<const sql::Expr*> roots;
  for (const sql::Expr& e : parsed) roots.push_back(&e);
  // Six expressions with two references each make twelve bound columns, past the eight where
  // lookup turns to binary search.
  const BoundColumns bound(columns, roots);
  for (const BrivValue& a : values) {
    for (const BrivValue& b : values) {
      const std::vector<BrivValue> row = {a, b};
      const auto order = compare_values(a, b);
      // The entries must stay in the order of `ops`. The first two come from operator== and the
      // rest from compare_values, and the two sources can disagree: for 7 and 7.0, `=` is false
      // and `<>` true, yet `<=` and `>=` are both true.
      const bool want[] = {a == b, !(a == b), order < 0, order <= 0, order > 0, order >= 0};
      for (size_t i = 0; i < parsed.size(); ++i) {
        SCOPED_TRACE(a.debug() + " " + ops[i] + " " + b.debug());
        EXPECT_EQ(eval_predicate(parsed[i], bound, row), want[i] ? PredicateResult::kTrue : PredicateResult::kFalse);
      }
    }
  }
}

// The same comparisons with their outcomes written out, so a change to equality or order
// itself shows: IEEE equality for floats, NaN ordered equal to everything, no equality
// across kinds while Int and Float still order against each other.
TEST(ExprEval, NumberComparisonOutcomes) {
  struct Case {
    BrivValue x;
    const char* op;
    BrivValue y;
    bool want;
  };
  // UInt 3 and Int 7 have no order between them and count as equal, so `<` is false and `<=` true
  // whatever the numbers are. NaN behaves the same way against a number: `<` and `>` fail while
  // `<=` and `>=` pass.
  const Case cases[] = {
      {BrivValue::floating(-0.0), "=", BrivValue::floating(0.0), true},
      {BrivValue::floating(-0.0), "<", BrivValue::floating(0.0), false},
      {BrivValue::floating(NAN), "=", BrivValue::floating(NAN), false},
      {BrivValue::floating(NAN), "<>", BrivValue::floating(NAN), true},
      {BrivValue::floating(NAN), "<", BrivValue::floating(1.0), false},
      {BrivValue::floating(NAN), "<=", BrivValue::floating(1.0), true},
      {BrivValue::floating(NAN), ">=", BrivValue::integer(1), true},
      {BrivValue::floating(NAN), ">", BrivValue::integer(1), false},
      {BrivValue::integer(7), "=", BrivValue::floating(7.0), false},
      {BrivValue::integer(7), "<>", BrivValue::floating(7.0), true},
      {BrivValue::integer(7), "<=", BrivValue::floating(7.0), true},
      {BrivValue::integer(7), "<", BrivValue::floating(7.5), true},
      {BrivValue::integer(INT64_MAX), "<", BrivValue::floating(INFINITY), true},
      {BrivValue::integer(INT64_MIN), ">", BrivValue::floating(-INFINITY), true},
      {BrivValue::integer(INT64_MIN), "<", BrivValue::integer(INT64_MAX), true},
      {BrivValue::floating(INFINITY), "=", BrivValue::floating(INFINITY), true},
      {BrivValue::floating(-1.5), "<", BrivValue::integer(-1), true},
      {BrivValue::uinteger(3), "=", BrivValue::integer(3), false},
      {BrivValue::uinteger(3), "<", BrivValue::integer(7), false},
      {BrivValue::uinteger(3), "<=", BrivValue::integer(7), true},
      {BrivValue::uinteger(3), "<", BrivValue::uinteger(7), true},
      {BrivValue::text("7"), "=", BrivValue::integer(7), false},
      {BrivValue::text("7"), ">=", BrivValue::integer(7), true},
      {BrivValue::null(), "=", BrivValue::null(), true},
      {BrivValue::null(), "<", BrivValue::integer(0), true},
      {BrivValue::integer(0), "<>", BrivValue::null(), true},
  };
  const std::vector<std::string> columns = {"x", "y"};
  for (const Case& c : cases) {
    const std::string text = std::string("x ") + c.op + " y";
    SCOPED_TRACE(c.x.debug() + " " + c.op + " " + c.y.debug());
    const sql::Expr e = parse(text);
    const BoundColumns bound(columns, {&e});
    const std::vector<BrivValue> row = {c.x, c.y};
    const PredicateResult want = c.want ? PredicateResult::kTrue : PredicateResult::kFalse;
    EXPECT_EQ(eval_predicate(e, bound, row), want);
    // The same case through the name-keyed form, so the written outcomes pin both evaluators and
    // not just their agreement.
    EXPECT_EQ(eval_predicate(e, RowMap{{"x", c.x}, {"y", c.y}}), want);
  }
}

// The obvious recursive matcher over ASCII bytes, to hold like_match's shortcuts to.
bool like_reference(std::string_view t, std::string_view p) {
  // A used-up pattern matches only a used-up text, which makes the match cover the whole text:
  // "ab" against "a" ends here with "b" left over and fails.
  if (p.empty()) return t.empty();
  // '%' either stands for nothing and is dropped, or takes one byte and stays for more. For "abc"
  // against "%c" it takes "a", then "b", is dropped, and "c" meets "c". The branching grows
  // quickly with several '%', so this is only fit for short inputs.
  if (p[0] == '%') return like_reference(t, p.substr(1)) || (!t.empty() && like_reference(t.substr(1), p));
  if (t.empty()) return false;
  // '_' takes one byte here, which equals one character only for ASCII.
  return (p[0] == '_' || p[0] == t[0]) && like_reference(t.substr(1), p.substr(1));
}

// Every pattern shape (literal, prefix, suffix, infix, wildcards inside, lone and doubled
// '%') against texts where the literal sits nowhere, at either end, inside or twice.
TEST(ExprEval, LikeShortcutsMatchTheGeneralMatcher) {
  // The texts "%" and "a_b" contain the wildcard characters, which mean nothing special on the
  // text side: "a_b" matches `a%b`, but "ab" does not match a text-like reading of it.
  const char* texts[] = {"", "a", "ab", "abc", "abab", "77", "name-770", "x77y77", "7a7", "%", "a_b"};
  const char* patterns[] = {"",    "%",   "%%",   "a",   "a%",   "%a",  "%b%", "%ab%", "ab%",  "%ab",
                            "a%b", "_",   "%7%",  "%77%", "77%", "%77", "7",   "%_%",  "a_",   "%%a%",
                            "%a%%", "a%%", "%%77", "ab", "name-770", "%name-770%", "%%%"};
  for (const char* t : texts) {
    for (const char* p : patterns) {
      SCOPED_TRACE(std::string(t) + " LIKE " + p);
      EXPECT_EQ(like_match(t, p), like_reference(t, p));
    }
  }
}

// Texts and patterns beyond ASCII match by characters: '_' takes one whole character, a
// byte that is not UTF-8 counts as one replacement character, and the plain shapes agree.
TEST(ExprEval, LikeMatchesCharactersBeyondAscii) {
  struct Case {
    const char* text;
    const char* pattern;
    bool want;
  };
  // "\xc3\xa9" is one character in two bytes, so the text of two such characters around "t"
  // matches `_t_` and not `__`. Bytes that are not UTF-8 turn into U+FFFD on both sides, which is
  // why "\xfe" matches "\xff". The pattern `%\xa9y` must fail although the text ends in those very
  // bytes: the stray byte reads as U+FFFD, not as half of a character. Literals such as "\xff"
  // "ab" are split because a hex escape would otherwise swallow the following a and b as digits.
  const Case cases[] = {
      {"\xc3\xa9t\xc3\xa9", "%t%", true},        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9%", true},
      {"\xc3\xa9t\xc3\xa9", "%\xc3\xa9", true},     {"\xc3\xa9t\xc3\xa9", "_t_", true},
      {"\xc3\xa9t\xc3\xa9", "__", false},         {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9", true},
      {"\xff" "ab", "%ab", true},                   {"ab\xc3", "ab%", true},
      {"ab\xc3", "%b", false},                   {"\xff" "a", "_a", true},
      {"\xff", "\xef\xbf\xbd", true},              {"\xfe", "\xff", true},
      {"x\xc3\xa9y", "x%y", true},                {"x\xc3\xa9y", "x_y", true},
      {"x\xc3\xa9y", "%\xa9y", false},             {"xy", "x%", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " LIKE " + c.pattern);
    EXPECT_EQ(like_match(c.text, c.pattern), c.want);
  }
}

TEST(ExprEval, LikeIsLinearOnLongTexts) {
  // A pathological pattern for backtracking matchers: one remembered star keeps it bounded.
  const std::string text(20000, 'a');
  std::string pattern;
  for (int i = 0; i < 50; ++i) pattern += "%a";
  EXPECT_TRUE(like_match(text, pattern));
  // No "b" occurs in the text, so the match must fail; a matcher that retried each earlier '%'
  // would try a huge number of placements first.
  EXPECT_FALSE(like_match(text, pattern + "b"));
  // The C++ literal is a, backslash, '%', b. The backslash is an ordinary character that must
  // appear in the text, and the '%' after it is still a wildcard, so the next text, which has no
  // backslash, fails.
  EXPECT_TRUE(like_match("a\\%b", "a\\%b"));
  EXPECT_FALSE(like_match("a%b", "a\\%b"));
}

TEST(ExprEval, ValueToStringForms) {
  EXPECT_EQ(value_to_string(BrivValue::floating(2.0)), "2");
  // Large floats are written with their digits in full, not with an exponent.
  EXPECT_EQ(value_to_string(BrivValue::floating(1e21)), "1000000000000000000000");
  EXPECT_EQ(value_to_string(BrivValue::floating(NAN)), "NaN");
  EXPECT_EQ(value_to_string(BrivValue::floating(-INFINITY)), "-inf");
  // The largest unsigned 64-bit value; formatting it through a signed type would print -1.
  EXPECT_EQ(value_to_string(BrivValue::uinteger(18446744073709551615ull)), "18446744073709551615");
  EXPECT_EQ(value_to_string(BrivValue::binary({1})), "");
}

}  // namespace
}  // namespace brivak::query

#pragma once
// Row-at-a-time evaluation of SQL expressions for the storage bridge: WHERE and join
// conditions, UPDATE assignments and INSERT values.
//
// There is no three-valued logic: NULL is an ordinary value that orders below every other
// value; AND and OR treat everything but Bool true as false; operands of kinds an operator
// does not take give NULL. An expression the evaluator does not compute (CASE, CAST,
// subqueries, placeholders, ...) or a column the row lacks gives "cannot evaluate"
// (std::nullopt), which callers turn into "no match" or NULL.
//
// Integer +, -, * and negation wrap; MIN / -1 gives MIN and MIN % -1 gives 0; a zero
// divisor gives NULL.
//
// `eval_expr` recurses once per tree level: callers bound the depth of what they evaluate
// (statements refuse trees deeper than their limit before evaluating) and run it on a thread
// whose stack holds that depth.
// Thread safety: pure functions of their arguments.

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/briv_value.h"
#include "query/src/sql/ast.h"
#include "query/src/sql/row_map.h"

namespace brivak::query {

// The value of `expr` over `row`, or nothing when it cannot be evaluated.
std::optional<BrivValue> eval_expr(const sql::Expr& expr, const RowMap& row);

enum class PredicateResult { kTrue, kFalse, kCannotEvaluate };

// A condition over `row`: Bool true is kTrue, any other value kFalse, and an expression that
// cannot be evaluated kCannotEvaluate.
PredicateResult eval_predicate(const sql::Expr& expr, const RowMap& row);

// Null, Bool, Int, Float, Text and Binary from the literal of the same kind.
BrivValue literal_to_core(const sql::Literal& literal);

// The ordering of `a` against `b`: NULL first; Int and Float compare as numbers (NaN equal to
// everything); UInt against UInt; Text by bytes. Pairs without an order between them are
// equal, except that a non-null value is greater than NULL. Not a strict weak order (a text
// equals every number): sort with a stable merge that does not rely on transitivity.
std::strong_ordering compare_values(const BrivValue& a, const BrivValue& b);

// The text a value contributes to `||`: "NULL", "true"/"false", decimal integers, the
// float display form (2.0 gives "2"), the text itself; "" for Binary, Array, Object, Ref.
std::string value_to_string(const BrivValue& v);

// SQL LIKE over code points: "%" any run, "_" one code point, everything else itself
// (case-sensitive, no escape character); the whole text must match.
bool like_match(std::string_view text, std::string_view pattern);

}  // namespace brivak::query

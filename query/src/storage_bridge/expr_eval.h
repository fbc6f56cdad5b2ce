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
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/briv_value.h"
#include "query/src/sql/ast.h"
#include "query/src/sql/bridge/sql_connection.h"
#include "query/src/sql/row_map.h"

namespace brivak::query {

// The value of `expr` over `row`, or nothing when it cannot be evaluated.
std::optional<BrivValue> eval_expr(const sql::Expr& expr, const RowMap& row);

enum class PredicateResult { kTrue, kFalse, kCannotEvaluate };

// A condition over `row`: Bool true is kTrue, any other value kFalse, and an expression that
// cannot be evaluated kCannotEvaluate.
PredicateResult eval_predicate(const sql::Expr& expr, const RowMap& row);

// The column references and literals of some expressions, bound once to the columns of one
// table and to their values, so that evaluating the expressions over a row held in column
// slots looks nothing up by name and builds no literal per row. A reference binds to the
// first column of its bare name (its qualifier is not consulted, as in a row keyed by bare
// names); one naming no column cannot be evaluated. The expressions must outlive it and
// stay where they are.
class BoundColumns {
 public:
  // `exprs` may hold nulls, which bind nothing.
  BoundColumns(const std::vector<std::string>& columns, std::span<const sql::Expr* const> exprs);
  BoundColumns(const std::vector<std::string>& columns, std::initializer_list<const sql::Expr*> exprs)
      : BoundColumns(columns, std::span<const sql::Expr* const>(exprs.begin(), exprs.size())) {}

  // The slot `col` reads, or -1 when it names no column (or is not one of the bound
  // expressions' references).
  int32_t slot_of(const sql::Expr::Column* col) const { return find(columns_, col); }
  // The value of a bound literal node, or nullptr for any other node.
  const BrivValue* literal_of(const sql::Expr* node) const;

 private:
  struct Ref {
    const void* node;
    int32_t index;  // the slot, or the literal's place in literals_
  };
  // Statements bind a handful of nodes: a linear walk, a binary search past eight.
  static int32_t find(const std::vector<Ref>& refs, const void* node) {
    if (refs.size() > 8) return find_sorted(refs, node);
    for (const Ref& r : refs) {
      if (r.node == node) return r.index;
    }
    return -1;
  }
  static int32_t find_sorted(const std::vector<Ref>& refs, const void* node);

  std::vector<Ref> columns_;       // sorted by node
  std::vector<Ref> literal_refs_;  // sorted by node
  std::vector<BrivValue> literals_;
};

// `eval_expr` and `eval_predicate` over a row in column slots: `values[i]` is column i of
// the table `bound` was bound to (a slot past the end cannot be evaluated). They give what
// the RowMap forms give over the same row keyed by bare column names.
std::optional<BrivValue> eval_expr(const sql::Expr& expr, const BoundColumns& bound, std::span<const BrivValue> values);
PredicateResult eval_predicate(const sql::Expr& expr, const BoundColumns& bound, std::span<const BrivValue> values);

// eval_predicate of one condition over rows in column slots, prepared once for the rows of
// a statement: a comparison of a bound column with a bound literal (`k = 5`, `3 < v`) is
// decided without walking the tree, and so is a comparison of two Int terms (bound
// columns and Int literals under + - * / %, as in `id % 10 = 3`) on a row whose columns
// they read hold Ints and whose divisors are not zero; anything else is handed to
// eval_predicate. Gives eval_predicate's outcome on every row. `expr` and `bound` must
// outlive it.
class SlotCondition {
 public:
  SlotCondition(const sql::Expr& expr, const BoundColumns& bound);
  // Inline for the common case, an Int column against an Int literal, which is decided
  // here as compares_true decides it (both orderings of two Ints are their numeric order).
  PredicateResult operator()(std::span<const BrivValue> values) const {
    if (int_literal_ && static_cast<size_t>(slot_) < values.size()) {
      const BrivValue& column = values[static_cast<size_t>(slot_)];
      if (column.tag() == BrivValue::Tag::kInt) {
        const int64_t c = column.as_int();
        return holds(column_first_ ? c <=> literal_int_ : literal_int_ <=> c) ? PredicateResult::kTrue
                                                                             : PredicateResult::kFalse;
      }
    }
    if (!terms_.empty()) {
      int64_t l, r;
      if (int_term(left_term_, values, l) && int_term(right_term_, values, r)) {
        return holds(l <=> r) ? PredicateResult::kTrue : PredicateResult::kFalse;
      }
    }
    return decide(values);
  }

 private:
  bool holds(std::strong_ordering ord) const {
    switch (op_) {
      case sql::BinaryOperator::Eq:
        return ord == 0;
      case sql::BinaryOperator::NotEq:
        return ord != 0;
      case sql::BinaryOperator::Lt:
        return ord < 0;
      case sql::BinaryOperator::LtEq:
        return ord <= 0;
      case sql::BinaryOperator::Gt:
        return ord > 0;
      default:
        return ord >= 0;
    }
  }
  PredicateResult decide(std::span<const BrivValue> values) const;

  // A node of an Int term: a column slot, an Int literal, or an arithmetic operator over
  // two nodes (indices into terms_).
  struct IntTerm {
    enum class Kind : uint8_t { kSlot, kLiteral, kArithmetic } kind = Kind::kLiteral;
    sql::BinaryOperator op = sql::BinaryOperator::Plus;
    int32_t slot = -1;
    int64_t literal = 0;
    int32_t left = -1, right = -1;
  };
  // Adds the nodes of `e` as an Int term; its index, or -1 when it is none (or deeper
  // than a few levels).
  int32_t add_int_term(const sql::Expr& e, size_t depth);
  // The value of term `node` as eval_expr computes it, when every column it reads holds an
  // Int and no divisor is zero; false otherwise.
  bool int_term(int32_t node, std::span<const BrivValue> values, int64_t& out) const;

  const sql::Expr& expr_;
  const BoundColumns& bound_;
  bool simple_ = false;  // a column compared with a literal
  sql::BinaryOperator op_ = sql::BinaryOperator::Eq;
  int32_t slot_ = -1;
  const BrivValue* literal_ = nullptr;
  bool column_first_ = true;  // the column is the left operand
  bool int_literal_ = false;  // simple_, with a bound slot and an Int literal
  int64_t literal_int_ = 0;
  std::vector<IntTerm> terms_;  // empty unless the comparison is of two Int terms
  int32_t left_term_ = -1, right_term_ = -1;
};

// The IntColumnRange that `condition` demands for eval_predicate to give kTrue, read from
// its form: a comparison of a bound column with an Int literal that NULL fails (`k = 5`,
// `k > 5`, `k >= 5`, `5 < k`, `5 <= k`), alone or under ANDs; the first column so compared,
// narrowed by its other such comparisons. Nothing when no part has that form. The slot is
// the column's index in the columns `bound` was bound to.
std::optional<sql::IntColumnRange> int_column_range(const sql::Expr& condition, const BoundColumns& bound);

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

/*
 * Evaluates SQL expression trees against a single row and reports either a value, a NULL, or that
 * the tree cannot be evaluated, which is an empty optional or kCannotEvaluate. One set of
 * templates walks the tree and asks a row type for columns and literals: MapRow looks them up by
 * name, SlotView by position through BoundColumns. BoundColumns resolves names and builds literals
 * once, so it must be built before rows are read by slot. SlotCondition and int_column_range then
 * pull cheaper forms out of a bound condition, while arithmetic, ordering and LIKE matching are
 * shared by these paths.
 */
#include "query/src/storage_bridge/expr_eval.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <functional>
#include <span>
#include <vector>

#include "core/src/text_format.h"
#include "core/src/unicode.h"

namespace brivak::query {
namespace {

using sql::BinaryOperator;
using sql::Expr;
using sql::UnaryOperator;
using Tag = BrivValue::Tag;

constexpr int64_t kMinInt = std::numeric_limits<int64_t>::min();

// Signed overflow is undefined in C++, so the sum is taken in uint64_t, where it wraps modulo
// 2^64: INT64_MAX + 1 gives INT64_MIN. wrap_sub and wrap_mul rest on the same trick.
int64_t wrap_add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wrap_sub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
int64_t wrap_mul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}
// Truncating division and remainder; the one unrepresentable quotient wraps.
int64_t wrap_div(int64_t a, int64_t b) { return (a == kMinInt && b == -1) ? kMinInt : a / b; }
// Any a % -1 is 0, and answering it here also avoids kMinInt % -1, which is undefined because its
// quotient does not fit. b must not be 0; callers test that first.
int64_t wrap_rem(int64_t a, int64_t b) { return b == -1 ? 0 : a % b; }

// Only numeric tags can be a zero divisor. A negative zero counts too, since -0.0 == 0.0. Text and
// NULL answer false here and become NULL later in arithmetic, when as_float_pair finds no pair.
bool is_zero_divisor(const BrivValue& v) {
  switch (v.tag()) {
    case Tag::kInt:
      return v.as_int() == 0;
    case Tag::kUInt:
      return v.as_uint() == 0;
    case Tag::kFloat:
      return v.as_float() == 0.0;
    default:
      return false;
  }
}

// Int/Float pairs as doubles; nothing for any other pair.
std::optional<std::pair<double, double>> as_float_pair(const BrivValue& l, const BrivValue& r) {
  auto f = [](const BrivValue& v) -> std::optional<double> {
    if (v.tag() == Tag::kFloat) return v.as_float();
    if (v.tag() == Tag::kInt) return static_cast<double>(v.as_int());
    return std::nullopt;
  };
  // Two Ints have to stay in integer arithmetic, since a double holds whole numbers exactly only
  // up to 2^53.
  if (l.tag() == Tag::kInt && r.tag() == Tag::kInt) return std::nullopt;
  auto a = f(l), b = f(r);
  if (!a || !b) return std::nullopt;
  return std::make_pair(*a, *b);
}

// Picks the arithmetic by the pair of tags: Int with Int wraps, UInt with UInt gives an Int, and a
// pair with at least one Float and otherwise Ints is computed in double. Other pairs, such as Int
// with UInt or anything with NULL or Text, give NULL. The default label in each switch stands for
// Modulo, so op must be one of the five arithmetic operators.
BrivValue arithmetic(BinaryOperator op, const BrivValue& l, const BrivValue& r) {
  const bool dividing = op == BinaryOperator::Divide || op == BinaryOperator::Modulo;
  // This precedes the tag cases because integer division by zero is undefined, and because a Float
  // division would otherwise give an infinity or NaN where the Int case gives NULL.
  if (dividing && is_zero_divisor(r)) return BrivValue::null();
  if (l.tag() == Tag::kInt && r.tag() == Tag::kInt) {
    const int64_t a = l.as_int(), b = r.as_int();
    switch (op) {
      case BinaryOperator::Plus:
        return BrivValue::integer(wrap_add(a, b));
      case BinaryOperator::Minus:
        return BrivValue::integer(wrap_sub(a, b));
      case BinaryOperator::Multiply:
        return BrivValue::integer(wrap_mul(a, b));
      case BinaryOperator::Divide:
        return BrivValue::integer(wrap_div(a, b));
      default:
        return BrivValue::integer(wrap_rem(a, b));
    }
  }
  if (l.tag() == Tag::kUInt && r.tag() == Tag::kUInt) {
    const uint64_t a = l.as_uint(), b = r.as_uint();
    switch (op) {
      case BinaryOperator::Plus:
        // The result keeps the 64 bits of the unsigned result but is tagged Int, so UInt 3 - 5
        // comes out as -2.
        return BrivValue::integer(static_cast<int64_t>(a + b));
      case BinaryOperator::Minus:
        return BrivValue::integer(static_cast<int64_t>(a - b));
      case BinaryOperator::Multiply:
        return BrivValue::integer(static_cast<int64_t>(a * b));
      case BinaryOperator::Divide:
        return BrivValue::integer(wrap_div(static_cast<int64_t>(a), static_cast<int64_t>(b)));
      default:
        return BrivValue::integer(wrap_rem(static_cast<int64_t>(a), static_cast<int64_t>(b)));
    }
  }
  auto fp = as_float_pair(l, r);
  if (!fp) return BrivValue::null();
  const auto [a, b] = *fp;
  switch (op) {
    case BinaryOperator::Plus:
      return BrivValue::floating(a + b);
    case BinaryOperator::Minus:
      return BrivValue::floating(a - b);
    case BinaryOperator::Multiply:
      return BrivValue::floating(a * b);
    case BinaryOperator::Divide:
      return BrivValue::floating(a / b);
    default:
      return BrivValue::floating(std::fmod(a, b));
  }
}

// Truth has two values here: NULL and non-Bool values such as Int 1 count as not true. AND, OR and
// predicates all go through this test.
bool is_true(const BrivValue& v) { return v.tag() == Tag::kBool && v.as_bool(); }

bool is_comparison(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::Eq:
    case BinaryOperator::NotEq:
    case BinaryOperator::Lt:
    case BinaryOperator::LtEq:
    case BinaryOperator::Gt:
    case BinaryOperator::GtEq:
      return true;
    default:
      return false;
  }
}

// The truth of `op` (a comparison) over `l` and `r`, as apply_binary's Bool gives it.
bool compares_true(BinaryOperator op, const BrivValue& l, const BrivValue& r) {
  // Equality uses the == of the values, the other four use compare_values. That function ranks
  // unlike tags as equal, so Text 'a' against Int 5 passes both <= and >=. The default label is
  // >=, so callers check is_comparison first.
  switch (op) {
    case BinaryOperator::Eq:
      return l == r;
    case BinaryOperator::NotEq:
      return !(l == r);
    case BinaryOperator::Lt:
      return compare_values(l, r) < 0;
    case BinaryOperator::LtEq:
      return compare_values(l, r) <= 0;
    case BinaryOperator::Gt:
      return compare_values(l, r) > 0;
    default:
      return compare_values(l, r) >= 0;
  }
}

// Works on operands that are already evaluated, so AND and OR do not short-circuit here. An
// operator with no meaning for the given tags yields NULL, except LIKE, which yields false for
// operands that are not Text.
BrivValue apply_binary(BinaryOperator op, const BrivValue& l, const BrivValue& r) {
  if (is_comparison(op)) return BrivValue::boolean(compares_true(op, l, r));
  switch (op) {
    case BinaryOperator::Plus:
    case BinaryOperator::Minus:
    case BinaryOperator::Multiply:
    case BinaryOperator::Divide:
    case BinaryOperator::Modulo:
      return arithmetic(op, l, r);
    case BinaryOperator::And:
      // A NULL operand counts as false instead of making the result NULL: NULL AND TRUE is false,
      // NULL OR TRUE is true.
      return BrivValue::boolean(is_true(l) && is_true(r));
    case BinaryOperator::Or:
      return BrivValue::boolean(is_true(l) || is_true(r));
    case BinaryOperator::Concat:
      // Both sides are rendered by value_to_string, so Int 7 joined to 'a' gives '7a'.
      return BrivValue::text(value_to_string(l) + value_to_string(r));
    case BinaryOperator::Like:
      if (l.tag() == Tag::kText && r.tag() == Tag::kText) {
        return BrivValue::boolean(like_match(l.as_text(), r.as_text()));
      }
      return BrivValue::boolean(false);
    case BinaryOperator::GraphOut:
    case BinaryOperator::GraphIn:
    case BinaryOperator::GraphBoth:
      return BrivValue::null();
    default:
      break;  // comparisons are answered above
  }
  return BrivValue::null();
}

// Declared ahead of its definition because eval_function and operand call it and it calls both of
// them. Row must offer column() and literal(), each returning a pointer to a value, or nullptr
// when it has none.
template <typename Row>
std::optional<BrivValue> eval_in(const Expr& expr, const Row& row);

// Matches the last part of a qualified name without regard to case, so s.upper is treated as
// UPPER. Apart from COALESCE, only the first argument is evaluated; later ones have no effect,
// even if they could not be evaluated.
template <typename Row>
std::optional<BrivValue> eval_function(const sql::FunctionCall& call, const Row& row) {
  const std::string name =
      call.name.parts.empty() ? std::string() : to_upper(call.name.parts.back());
  if (name == "COALESCE") {
    for (const Expr& arg : call.args) {
      auto v = eval_in(arg, row);
      // An argument that cannot be evaluated is passed over just like a NULL, so COALESCE itself
      // is always evaluable. Arguments after the first usable one are not evaluated.
      if (v && !v->is_null()) return v;
    }
    return BrivValue::null();
  }
  if (call.args.empty()) return std::nullopt;
  auto first = eval_in(call.args.front(), row);
  if (!first) return std::nullopt;
  if (name == "UPPER" || name == "LOWER") {
    if (first->tag() != Tag::kText) return BrivValue::null();
    return BrivValue::text(name == "UPPER" ? to_upper(first->as_text()) : to_lower(first->as_text()));
  }
  if (name == "LENGTH" || name == "LEN") {
    if (first->tag() != Tag::kText) return BrivValue::null();
    return BrivValue::integer(static_cast<int64_t>(first->as_text().size()));
  }
  // Any name not handled above yields its first argument unchanged.
  return first;
}

// A row keyed by name (RowMap): a qualified reference reads "qualifier.column" first, then
// the bare name; literals are made afresh.
struct MapRow {
  // Held by reference, and column() returns pointers into it, so the map has to stay alive and
  // unchanged while a row is evaluated.
  const RowMap& map;

  const BrivValue* column(const Expr::Column& col) const {
    // Skips building the qualified key when no lookup could succeed.
    if (map.empty()) return nullptr;
    if (col.table) {
      std::string key;
      key.reserve(col.table->size() + 1 + col.name.size());
      key.append(*col.table).push_back('.');
      key.append(col.name);
      if (auto it = map.find(key); it != map.end()) return &it->second;
    }
    if (auto it = map.find(col.name); it != map.end()) return &it->second;
    return nullptr;
  }
  // With nullptr here, operand and eval_in fall back to literal_to_core for each literal.
  const BrivValue* literal(const Expr&) const { return nullptr; }
};

// A row in column slots, read through the references bound to them.
// The value in `slot` of a row; nullptr for a column bound to no slot (-1) or past the row.
const BrivValue* slot_value(std::span<const BrivValue> values, int32_t slot) {
  if (slot < 0 || static_cast<size_t>(slot) >= values.size()) return nullptr;
  return &values[static_cast<size_t>(slot)];
}

// References are found by the address of their node, not by name. The tree evaluated must
// therefore be the very one given to BoundColumns; a copy of it has other addresses.
struct SlotView {
  const BoundColumns& bound;
  std::span<const BrivValue> values;

  const BrivValue* column(const Expr::Column& col) const { return slot_value(values, bound.slot_of(&col)); }
  const BrivValue* literal(const Expr& e) const { return bound.literal_of(&e); }
};

// The value of an operand: a column or a bound literal is read in place (no copy of its
// text per row), anything else is evaluated into `held`. Nullptr when it cannot be
// evaluated.
template <typename Row>
const BrivValue* operand(const Expr& expr, const Row& row, std::optional<BrivValue>& held) {
  if (const auto* col = expr.get_if<Expr::Column>()) return row.column(*col);
  if (expr.kind() == Expr::Kind::Literal) {
    if (const BrivValue* lit = row.literal(expr)) return lit;
  }
  held = eval_in(expr, row);
  // The pointer may lead into the caller's `held`, so that optional must outlive its use, and two
  // operands in use together need one each, as lh and rh are.
  return held ? &*held : nullptr;
}

// Expands UTF-8 into one element per character, so that LIKE can step by characters. The byte
// count is an upper bound for the reserve, and the loop depends on decode_utf8 reporting a length
// of at least 1, even for bytes that are not UTF-8.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Utf8Decoded d = decode_utf8(s, i);
    out.push_back(d.code_point);
    i += d.length;
  }
  return out;
}

// An empty optional means "cannot be evaluated" and is distinct from a NULL value. It passes up
// from each operand that is evaluated, with two exceptions: COALESCE arguments and the items of an
// IN list, where it is skipped.
template <typename Row>
std::optional<BrivValue> eval_in(const Expr& expr, const Row& row) {
  switch (expr.kind()) {
    case Expr::Kind::Literal:
      if (const BrivValue* lit = row.literal(expr)) return *lit;
      return literal_to_core(*expr.get_if<sql::Literal>());
    case Expr::Kind::Column:
      if (const BrivValue* v = row.column(*expr.get_if<Expr::Column>())) return *v;
      return std::nullopt;
    case Expr::Kind::BinaryOp: {
      const auto& b = *expr.get_if<Expr::BinaryOp>();
      std::optional<BrivValue> lh, rh;
      const BrivValue* l = operand(*b.left, row, lh);
      if (!l) return std::nullopt;
      const BrivValue* r = operand(*b.right, row, rh);
      if (!r) return std::nullopt;
      return apply_binary(b.op, *l, *r);
    }
    case Expr::Kind::UnaryOp: {
      const auto& u = *expr.get_if<Expr::UnaryOp>();
      auto v = eval_in(*u.expr, row);
      if (!v) return std::nullopt;
      switch (u.op) {
        case UnaryOperator::Plus:
          return v;
        case UnaryOperator::Minus:
          // Negating through wrap_sub keeps kMinInt defined: it has no positive counterpart and
          // stays kMinInt.
          if (v->tag() == Tag::kInt) return BrivValue::integer(wrap_sub(0, v->as_int()));
          if (v->tag() == Tag::kFloat) return BrivValue::floating(-v->as_float());
          return BrivValue::null();
        case UnaryOperator::Not:
          // NOT of a NULL stays NULL, which is_true later reads as not true, so neither x nor NOT
          // x holds when x is NULL.
          if (v->tag() == Tag::kBool) return BrivValue::boolean(!v->as_bool());
          return BrivValue::null();
        case UnaryOperator::BitNot:
          return BrivValue::null();
      }
      return BrivValue::null();
    }
    case Expr::Kind::Function:
      return eval_function(*expr.get_if<sql::FunctionCall>(), row);
    case Expr::Kind::InList: {
      const auto& in = *expr.get_if<Expr::InList>();
      auto v = eval_in(*in.expr, row);
      if (!v) return std::nullopt;
      bool found = false;
      for (const Expr& item : in.list) {
        auto iv = eval_in(item, row);
        // An item that cannot be evaluated counts as no match and does not spoil the rest of the
        // list.
        if (iv && *iv == *v) {
          found = true;
          break;
        }
      }
      // Comparing with `negated` flips the answer only for NOT IN: for 3 NOT IN (1, 2), found is
      // false and negated is true, so the result is true. BETWEEN, LIKE and IS NULL below use the
      // same form.
      return BrivValue::boolean(found != in.negated);
    }
    case Expr::Kind::Between: {
      const auto& b = *expr.get_if<Expr::Between>();
      auto v = eval_in(*b.expr, row);
      if (!v) return std::nullopt;
      auto lo = eval_in(*b.low, row);
      if (!lo) return std::nullopt;
      auto hi = eval_in(*b.high, row);
      if (!hi) return std::nullopt;
      // Both ends are included, so 5 lies in BETWEEN 1 AND 5. A NULL value ranks below a non-NULL
      // low bound, so it is outside, and NOT BETWEEN is then true for it.
      const bool inside = compare_values(*v, *lo) >= 0 && compare_values(*v, *hi) <= 0;
      return BrivValue::boolean(inside != b.negated);
    }
    case Expr::Kind::Like: {
      const auto& lk = *expr.get_if<Expr::Like>();
      std::optional<BrivValue> vh, ph;
      const BrivValue* v = operand(*lk.expr, row, vh);
      if (!v) return std::nullopt;
      const BrivValue* p = operand(*lk.pattern, row, ph);
      if (!p) return std::nullopt;
      // This returns before the negation is applied, so a NULL or non-Text operand gives false for
      // LIKE and NOT LIKE alike.
      if (v->tag() != Tag::kText || p->tag() != Tag::kText) return BrivValue::boolean(false);
      return BrivValue::boolean(like_match(v->as_text(), p->as_text()) != lk.negated);
    }
    case Expr::Kind::IsNull: {
      const auto& n = *expr.get_if<Expr::IsNull>();
      auto v = eval_in(*n.expr, row);
      // A column the row does not have is not taken for NULL: IS NULL cannot be evaluated on it.
      if (!v) return std::nullopt;
      return BrivValue::boolean(v->is_null() != n.negated);
    }
    // These kinds are named one by one with no default label, so a compiler that warns about
    // unhandled enum values can point to a kind added later.
    case Expr::Kind::Case:
    case Expr::Kind::Subquery:
    case Expr::Kind::Exists:
    case Expr::Kind::InSubquery:
    case Expr::Kind::Cast:
    case Expr::Kind::Placeholder:
    case Expr::Kind::Array:
    case Expr::Kind::Tuple:
    case Expr::Kind::Index:
    case Expr::Kind::Vector:
    case Expr::Kind::VectorSearch:
    case Expr::Kind::JsonAccess:
    case Expr::Kind::ContextWindow:
    case Expr::Kind::RecordId:
      return std::nullopt;
  }
  return std::nullopt;
}

// Must give the same answer as eval_in followed by is_true; the branches for comparisons and for
// AND and OR are only shorter ways to it. A change to apply_binary's logic has to be made here as
// well.
template <typename Row>
PredicateResult predicate_in(const Expr& expr, const Row& row) {
  // Comparisons, AND and OR give their truth without a Bool value per node. Both sides
  // are always evaluated: one that cannot be evaluated makes the whole so, as in eval_in.
  if (const auto* b = expr.get_if<Expr::BinaryOp>()) {
    if (is_comparison(b->op)) {
      std::optional<BrivValue> lh, rh;
      const BrivValue* l = operand(*b->left, row, lh);
      if (!l) return PredicateResult::kCannotEvaluate;
      const BrivValue* r = operand(*b->right, row, rh);
      if (!r) return PredicateResult::kCannotEvaluate;
      return compares_true(b->op, *l, *r) ? PredicateResult::kTrue : PredicateResult::kFalse;
    }
    if (b->op == BinaryOperator::And || b->op == BinaryOperator::Or) {
      const PredicateResult l = predicate_in(*b->left, row);
      // Holds even where the other side would settle the matter: TRUE OR x, with x impossible to
      // evaluate, is kCannotEvaluate and not kTrue.
      if (l == PredicateResult::kCannotEvaluate) return l;
      const PredicateResult r = predicate_in(*b->right, row);
      if (r == PredicateResult::kCannotEvaluate) return r;
      const bool both = l == PredicateResult::kTrue && r == PredicateResult::kTrue;
      const bool either = l == PredicateResult::kTrue || r == PredicateResult::kTrue;
      return (b->op == BinaryOperator::And ? both : either) ? PredicateResult::kTrue : PredicateResult::kFalse;
    }
  }
  // Everything else, NOT included, is evaluated as a value. NULL and non-Bool results become
  // kFalse, so kCannotEvaluate is kept for an empty optional.
  auto v = eval_in(expr, row);
  if (!v) return PredicateResult::kCannotEvaluate;
  return is_true(*v) ? PredicateResult::kTrue : PredicateResult::kFalse;
}

}  // namespace

std::optional<BrivValue> eval_expr(const Expr& expr, const RowMap& row) { return eval_in(expr, MapRow{row}); }

PredicateResult eval_predicate(const Expr& expr, const RowMap& row) { return predicate_in(expr, MapRow{row}); }

// `values` must be in the order of the column names that `bound` was built from, because slots are
// positions in that list.
std::optional<BrivValue> eval_expr(const Expr& expr, const BoundColumns& bound, std::span<const BrivValue> values) {
  return eval_in(expr, SlotView{bound, values});
}

PredicateResult eval_predicate(const Expr& expr, const BoundColumns& bound, std::span<const BrivValue> values) {
  return predicate_in(expr, SlotView{bound, values});
}

// Sorts the condition into forms by cost: a column compared with a bound literal, an integer case
// of that, or integer arithmetic on both sides kept in terms_. literal_ points into the literals
// owned by `bound`, so `bound` must outlive this object.
SlotCondition::SlotCondition(const Expr& expr, const BoundColumns& bound) : expr_(expr), bound_(bound) {
  const auto* b = expr.get_if<Expr::BinaryOp>();
  if (b == nullptr || !is_comparison(b->op)) return;
  op_ = b->op;
  const auto* lc = b->left->get_if<Expr::Column>();
  const auto* rc = b->right->get_if<Expr::Column>();
  const BrivValue* ll = b->left->kind() == Expr::Kind::Literal ? bound.literal_of(b->left.get()) : nullptr;
  const BrivValue* rl = b->right->kind() == Expr::Kind::Literal ? bound.literal_of(b->right.get()) : nullptr;
  if (lc != nullptr && rl != nullptr) {
    // May be -1 for a column bound to no slot. The condition still counts as simple, and decide()
    // then answers kCannotEvaluate for each row.
    slot_ = bound.slot_of(lc);
    literal_ = rl;
    simple_ = true;
  } else if (ll != nullptr && rc != nullptr) {
    slot_ = bound.slot_of(rc);
    literal_ = ll;
    // The operator stays as written and only the order is remembered: 5 < x is later tested as 5 <
    // x, not turned round into x > 5.
    column_first_ = false;
    simple_ = true;
  }
  // The literal being Int says nothing about the row: the column's value may still be NULL or
  // carry another tag.
  if (simple_ && slot_ >= 0 && literal_->tag() == Tag::kInt) {
    int_literal_ = true;
    literal_int_ = literal_->as_int();
  }
  if (int_literal_) return;
  left_term_ = add_int_term(*b->left, 0);
  // The right side is not built once the left has failed, so right_term_ is -1 if either side
  // failed. After such a failure left_term_ may still hold an index into the emptied terms_, so
  // right_term_ is the one to test.
  right_term_ = left_term_ < 0 ? -1 : add_int_term(*b->right, 0);
  if (right_term_ < 0) terms_.clear();
}

// Flattens an integer expression into terms_, children before parents, and returns the index of
// its root, or -1 if some part does not fit. For a + 2 * b starting from an empty list: a is 0, 2
// is 1, b is 2, the product is 3 and the sum is 4. On -1, terms already added stay behind; the
// constructor clears them.
int32_t SlotCondition::add_int_term(const Expr& e, size_t depth) {
  // Deeper terms are rare; the tree walk decides them.
  constexpr size_t kMaxTermDepth = 16;
  // Also bounds the recursion of int_term, which descends the same tree for each row.
  if (depth > kMaxTermDepth) return -1;
  IntTerm term;
  if (const auto* c = e.get_if<Expr::Column>()) {
    term.kind = IntTerm::Kind::kSlot;
    term.slot = bound_.slot_of(c);
    if (term.slot < 0) return -1;
  } else if (e.kind() == Expr::Kind::Literal) {
    const BrivValue* lit = bound_.literal_of(&e);
    if (lit == nullptr || lit->tag() != Tag::kInt) return -1;
    term.literal = lit->as_int();
  } else if (const auto* b = e.get_if<Expr::BinaryOp>()) {
    switch (b->op) {
      case BinaryOperator::Plus:
      case BinaryOperator::Minus:
      case BinaryOperator::Multiply:
      case BinaryOperator::Divide:
      case BinaryOperator::Modulo:
        break;
      default:
        // Other operators, such as comparisons, AND or concatenation, do not yield an Int from two
        // Ints.
        return -1;
    }
    term.kind = IntTerm::Kind::kArithmetic;
    term.op = b->op;
    term.left = add_int_term(*b->left, depth + 1);
    if (term.left < 0) return -1;
    term.right = add_int_term(*b->right, depth + 1);
    if (term.right < 0) return -1;
  } else {
    return -1;
  }
  // Added only once both children are in place. Children are linked by index because push_back may
  // move the vector's storage, which would leave pointers dangling.
  terms_.push_back(term);
  return static_cast<int32_t>(terms_.size() - 1);
}

// Computes one term for a row by recursion over the flattened tree. False means integers alone
// cannot decide this row, and `out` is then not to be read; the general evaluation has to answer
// instead.
bool SlotCondition::int_term(int32_t node, std::span<const BrivValue> values, int64_t& out) const {
  const IntTerm& t = terms_[static_cast<size_t>(node)];
  switch (t.kind) {
    case IntTerm::Kind::kSlot: {
      const BrivValue* v = slot_value(values, t.slot);
      // Being bound to a slot does not fix the tag, so it is checked per row: a NULL or a Float
      // here ends the integer path.
      if (v == nullptr || v->tag() != Tag::kInt) return false;
      out = v->as_int();
      return true;
    }
    case IntTerm::Kind::kLiteral:
      out = t.literal;
      return true;
    case IntTerm::Kind::kArithmetic:
      break;
  }
  int64_t a, b;
  // a and b start uninitialised and are read only after both calls have succeeded.
  if (!int_term(t.left, values, a) || !int_term(t.right, values, b)) return false;
  // As arithmetic() computes two Ints; a zero divisor (NULL there) is left to it.
  switch (t.op) {
    case BinaryOperator::Plus:
      out = wrap_add(a, b);
      return true;
    case BinaryOperator::Minus:
      out = wrap_sub(a, b);
      return true;
    case BinaryOperator::Multiply:
      out = wrap_mul(a, b);
      return true;
    case BinaryOperator::Divide:
      if (b == 0) return false;
      out = wrap_div(a, b);
      return true;
    default:
      if (b == 0) return false;
      out = wrap_rem(a, b);
      return true;
  }
}

// Gives the result eval_predicate would give for the same row, but for the simple form reads one
// slot and makes one comparison without walking the tree.
PredicateResult SlotCondition::decide(std::span<const BrivValue> values) const {
  if (!simple_) return eval_predicate(expr_, bound_, values);
  // As SlotView reads it: a column bound to no slot, or past the row, cannot be evaluated.
  const BrivValue* column = slot_value(values, slot_);
  if (column == nullptr) return PredicateResult::kCannotEvaluate;
  // The operands go in as written, since < and its relatives depend on their order.
  const bool holds = column_first_ ? compares_true(op_, *column, *literal_) : compares_true(op_, *literal_, *column);
  return holds ? PredicateResult::kTrue : PredicateResult::kFalse;
}

// Derives bounds that an Int in one column must meet for the condition to be kTrue. They are
// necessary, not sufficient: a row inside the range still has to pass the whole condition. a >= 3
// AND a = 10 gives [10, 10]; a > 3 AND b = 7 gives [4, INT64_MAX] for a and ignores b. Nothing is
// returned when no usable comparison is found, and lo > hi means that no Int fits.
std::optional<sql::IntColumnRange> int_column_range(const Expr& condition, const BoundColumns& bound) {
  std::optional<sql::IntColumnRange> range;
  std::vector<const Expr*> stack{&condition};
  while (!stack.empty()) {
    const auto* b = stack.back()->get_if<Expr::BinaryOp>();
    stack.pop_back();
    if (b == nullptr) continue;
    if (b->op == BinaryOperator::And) {
      // kTrue only when both sides are: each side's demand is the whole condition's.
      stack.push_back(b->right.get());
      // Pushed last so that it is popped first: the leftmost usable comparison decides which
      // column the range is about.
      stack.push_back(b->left.get());
      continue;
    }
    const auto* lc = b->left->get_if<Expr::Column>();
    const auto* rc = b->right->get_if<Expr::Column>();
    const BrivValue* ll = b->left->kind() == Expr::Kind::Literal ? bound.literal_of(b->left.get()) : nullptr;
    const BrivValue* rl = b->right->kind() == Expr::Kind::Literal ? bound.literal_of(b->right.get()) : nullptr;
    const Expr::Column* column = lc != nullptr && rl != nullptr ? lc : (ll != nullptr && rc != nullptr ? rc : nullptr);
    const BrivValue* literal = column == lc ? rl : ll;
    // The null test on `column` must come first, because `literal` may be null when there is no
    // column and literal pair.
    if (column == nullptr || literal->tag() != Tag::kInt) continue;
    const int32_t slot = bound.slot_of(column);
    if (slot < 0) continue;
    // The comparison as `column op x`. NULL orders below every value and equals none, so
    // it fails =, > and >= and passes the rest, which demand nothing here.
    BinaryOperator op = b->op;
    // With the literal on the left, the operator is mirrored: 5 < a becomes a > 5. 5 > a would
    // become a < 5, which sets no bound, so it is skipped like the operators other than =.
    if (column == rc) {
      if (op == BinaryOperator::Lt) {
        op = BinaryOperator::Gt;
      } else if (op == BinaryOperator::LtEq) {
        op = BinaryOperator::GtEq;
      } else if (op != BinaryOperator::Eq) {
        continue;
      }
    }
    const int64_t x = literal->as_int();
    int64_t lo = x;
    int64_t hi = x;
    if (op == BinaryOperator::Gt) {
      // x + 1 would overflow here. The empty range 1..0 stays empty however it is narrowed later,
      // as lo only rises and hi only falls.
      if (x == INT64_MAX) {
        lo = 1, hi = 0;  // nothing is greater
      } else {
        lo = x + 1, hi = INT64_MAX;
      }
    } else if (op == BinaryOperator::GtEq) {
      hi = INT64_MAX;
    } else if (op != BinaryOperator::Eq) {
      // Drops <, <= and <>, and also operators that are no comparison, such as OR, whose sides may
      // not be treated as demands.
      continue;
    }
    if (!range) {
      range = sql::IntColumnRange{static_cast<size_t>(slot), lo, hi};
    } else if (range->column == static_cast<size_t>(slot)) {
      // Intersects the two demands: a = 3 AND a = 5 ends with lo 5 and hi 3, an empty range.
      // Demands on other columns are left out, which only makes the range wider than it could be.
      range->lo = std::max(range->lo, lo);
      range->hi = std::min(range->hi, hi);
    }
  }
  return range;
}

// Walks each tree with an explicit stack and records every column reference and literal under the
// address of its node. Null entries in `exprs` are skipped. The trees must stay alive and in place
// for as long as the bindings are used.
BoundColumns::BoundColumns(const std::vector<std::string>& columns, std::span<const Expr* const> exprs) {
  std::vector<const Expr*> stack;
  for (const Expr* e : exprs) {
    if (e != nullptr) stack.push_back(e);
  }
  std::vector<const Expr*> children;
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    if (const auto* c = e->get_if<Expr::Column>()) {
      // A reference reads the first column of its bare name, as a row keyed by bare
      // names would give it.
      const std::optional<size_t> slot = query::slot_of(columns, c->name);
      // A name found in no column is still recorded, with -1, which slot_value turns into nullptr.
      columns_.push_back(Ref{c, slot ? static_cast<int32_t>(*slot) : -1});
    } else if (const auto* lit = e->get_if<sql::Literal>()) {
      // The index is taken before the push, so it is that of the literal added next. An index
      // survives both the growth of literals_ and the sorting of the references; a pointer would
      // not survive the growth.
      literal_refs_.push_back(Ref{e, static_cast<int32_t>(literals_.size())});
      literals_.push_back(literal_to_core(*lit));
    }
    children.clear();
    sql::expr_children(*e, children);
    stack.insert(stack.end(), children.begin(), children.end());
  }
  // std::less orders pointers to unrelated objects consistently, which the built-in < does not
  // promise. find_sorted searches with the same order and depends on this sort having been done.
  auto by_node = [](const Ref& a, const Ref& b) { return std::less<>()(a.node, b.node); };
  std::sort(columns_.begin(), columns_.end(), by_node);
  std::sort(literal_refs_.begin(), literal_refs_.end(), by_node);
}

// Binary search by node address. The result is -1 for an unknown node, the same as for a column
// known but bound to no slot, so callers cannot tell the two apart.
int32_t BoundColumns::find_sorted(const std::vector<Ref>& refs, const void* node) {
  auto it = std::lower_bound(refs.begin(), refs.end(), node,
                             [](const Ref& r, const void* n) { return std::less<>()(r.node, n); });
  return it != refs.end() && it->node == node ? it->index : -1;
}

// The pointer leads into literals_ and is valid only as long as this object. Nullptr means the
// node was not among the bound literals, and evaluation then makes the value afresh.
const BrivValue* BoundColumns::literal_of(const Expr* node) const {
  const int32_t i = find(literal_refs_, node);
  return i < 0 ? nullptr : &literals_[static_cast<size_t>(i)];
}

// std::get throws std::bad_variant_access if the type read is not the one held, so each case must
// name the type its kind stores.
BrivValue literal_to_core(const sql::Literal& literal) {
  switch (literal.kind()) {
    case sql::Literal::Kind::Null:
      return BrivValue::null();
    case sql::Literal::Kind::Boolean:
      return BrivValue::boolean(std::get<bool>(literal.value));
    case sql::Literal::Kind::Integer:
      return BrivValue::integer(std::get<int64_t>(literal.value));
    case sql::Literal::Kind::Float:
      return BrivValue::floating(std::get<double>(literal.value));
    case sql::Literal::Kind::String:
      return BrivValue::text(std::get<std::string>(literal.value));
    case sql::Literal::Kind::Blob:
      return BrivValue::binary(std::get<std::vector<uint8_t>>(literal.value));
  }
  return BrivValue::null();
}

// NULL ranks below everything else and equal to itself. Int and Float compare as doubles, so
// 9007199254740993 and 9007199254740992.0 come out equal. An "equal" may also mean that the two
// have no order, which is why = and <> do not use this function.
std::strong_ordering compare_values(const BrivValue& a, const BrivValue& b) {
  auto numeric = [](double x, double y) {
    // A strong ordering has no "unordered" result, so a NaN on either side is reported as equal.
    if (std::isnan(x) || std::isnan(y) || x == y) return std::strong_ordering::equal;
    return x < y ? std::strong_ordering::less : std::strong_ordering::greater;
  };
  switch (a.tag()) {
    case Tag::kNull:
      return b.is_null() ? std::strong_ordering::equal : std::strong_ordering::less;
    case Tag::kInt:
      if (b.tag() == Tag::kInt) return a.as_int() <=> b.as_int();
      if (b.tag() == Tag::kFloat) return numeric(static_cast<double>(a.as_int()), b.as_float());
      break;
    case Tag::kUInt:
      if (b.tag() == Tag::kUInt) return a.as_uint() <=> b.as_uint();
      break;
    case Tag::kFloat:
      if (b.tag() == Tag::kInt) return numeric(a.as_float(), static_cast<double>(b.as_int()));
      if (b.tag() == Tag::kFloat) return numeric(a.as_float(), b.as_float());
      break;
    case Tag::kText:
      if (b.tag() == Tag::kText) {
        // Compares bytes as unsigned values without a locale, so 'Z' sorts before 'a'.
        const int c = std::string_view(a.as_text()).compare(b.as_text());
        return c < 0 ? std::strong_ordering::less
                     : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
      }
      break;
    default:
      break;
  }
  // Reached by pairs with no order of their own, such as Text with Int, and by any value against
  // NULL. Only the latter is ranked.
  return b.is_null() ? std::strong_ordering::greater : std::strong_ordering::equal;
}

std::string value_to_string(const BrivValue& v) {
  switch (v.tag()) {
    case Tag::kNull:
      return "NULL";
    case Tag::kBool:
      return v.as_bool() ? "true" : "false";
    case Tag::kInt:
      return std::to_string(v.as_int());
    case Tag::kUInt:
      return std::to_string(v.as_uint());
    case Tag::kFloat:
      return format_float_display(v.as_float());
    case Tag::kText:
      return v.as_text();
    // These have no text form here, so in a concatenation they add nothing, whereas NULL adds the
    // word NULL.
    case Tag::kBinary:
    case Tag::kArray:
    case Tag::kObject:
    case Tag::kRef:
      return std::string();
  }
  return std::string();
}

namespace {

// The greedy matcher with one backtracking point over any sequence of characters.
template <typename Seq>
bool like_match_sequence(const Seq& text, const Seq& pat) {
  size_t t = 0, p = 0;
  bool have_star = false;
  // sp is the place of the latest '%' in the pattern, and st is where the text after that '%' is
  // currently assumed to begin.
  size_t sp = 0, st = 0;
  while (t < text.size()) {
    // The wildcards are tested before plain equality, so '_' and '%' in a pattern never stand for
    // themselves, even against the same character in the text.
    if (p < pat.size() && pat[p] == '_') {
      ++t;
      ++p;
    } else if (p < pat.size() && pat[p] == '%') {
      have_star = true;
      sp = p;
      st = t;
      ++p;
    } else if (p < pat.size() && pat[p] == text[t]) {
      ++t;
      ++p;
    } else if (have_star) {
      // Lets the latest '%' take one more character and retries from just after it. For "abcb" and
      // "a%b", the first b matches too early; st moves from 1 to 2, then to 3, where the last b
      // ends both. Earlier '%' signs need no retry, because each already matched as early as
      // possible.
      ++st;
      t = st;
      p = sp + 1;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '%') ++p;
  // Pattern left over after the text ends must be '%' only: "ab" does not match "ab_".
  return p == pat.size();
}

bool is_ascii(std::string_view s) {
  // The cast matters where char is signed: byte 0xC3 would be negative there and pass as less than
  // 0x80.
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// Tries the cheapest sound method first: a plain string search, then matching by bytes, then
// matching by code points. The whole text must match, and an empty pattern matches only an empty
// text.
bool like_match(std::string_view text_in, std::string_view pattern_in) {
  if (is_ascii(pattern_in)) {
    // A literal, a prefix, a suffix or a "%...%" infix of ASCII without other wildcards is a
    // plain comparison or search over any text: an ASCII code point of the text is its own
    // byte, and a byte that is not UTF-8 reads as U+FFFD, never as ASCII.
    const bool lead = !pattern_in.empty() && pattern_in.front() == '%';
    // The size test keeps a lone "%" from counting at both ends. It is then a lead with an empty
    // inner part, and ends_with accepts any text.
    const bool trail = pattern_in.size() > (lead ? 1u : 0u) && pattern_in.back() == '%';
    const std::string_view inner =
        pattern_in.substr(lead ? 1 : 0, pattern_in.size() - (lead ? 1 : 0) - (trail ? 1 : 0));
    if (inner.find_first_of("%_") == std::string_view::npos) {
      if (lead && trail) return text_in.find(inner) != std::string_view::npos;
      if (lead) return text_in.ends_with(inner);
      if (trail) return text_in.starts_with(inner);
      return text_in == inner;
    }
    // '_' takes one character, so bytes stand for characters only in an ASCII text.
    if (is_ascii(text_in)) return like_match_sequence(text_in, pattern_in);
  }
  // Decoding both sides makes '_' take a whole character, such as a two-byte 'é', instead of a
  // single byte.
  return like_match_sequence(code_points(text_in), code_points(pattern_in));
}

}  // namespace brivak::query

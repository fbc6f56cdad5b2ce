/*
 * Answers aggregate SELECT statements over rows in memory. collect_specs lists the distinct
 * aggregate calls, the rows are folded into groups holding one Acc per spec, and finish_aggregate
 * turns the groups into rows and applies HAVING, ORDER BY, projection, DISTINCT, OFFSET and LIMIT.
 * Grouping goes through the column path where that applies, else through accumulate_general;
 * StreamedAggregate feeds the same finishing step from rows that arrive in parts. The rendered
 * text of an expression ties the steps together: results are stored in the group's row under that
 * text, and eval_scalar finds them there again, so storing and lookup must render alike.
 */
#include "query/src/sql/aggregate/aggregate.h"

#include <fmt/format.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <unordered_map>

#include "core/src/text_format.h"
#include "core/src/unicode.h"
#include "query/src/sql/aggregate/column_path.h"
#include "query/src/sql/aggregate/number_fold.h"
#include "query/src/sql/stable_merge_sort.h"
#include "query/src/sql/unsupported_expr.h"

namespace brivak::query::sql::aggregate {
namespace {

using Tag = BrivValue::Tag;

// Works on ASCII letters alone, independent of the locale; bytes of multi-byte characters pass
// unchanged.
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// The last part of a call's dotted name ("" when it has none).
const std::string& last_name_part(const FunctionCall& call) {
  // Static, because the function returns a reference that must outlive the call.
  static const std::string kEmpty;
  return call.name.parts.empty() ? kEmpty : call.name.parts.back();
}

// Looks at the last name part, so a qualified name such as s.count resolves like count. No value
// means the call is not an aggregate.
std::optional<AggFn> call_agg_fn(const FunctionCall& call) {
  return agg_fn_from_name(last_name_part(call));
}

// The spec argument of a call: its first argument, absent for none or for the star of
// COUNT(*).
const Expr* spec_arg(const FunctionCall& call) {
  if (call.args.empty()) return nullptr;
  const Expr& first = call.args.front();
  if (const auto* col = first.get_if<Expr::Column>(); col != nullptr && col->name == "*") {
    return nullptr;
  }
  return &first;
}

// The numeric reading shared by arithmetic, comparison and MEDIAN. Booleans count as 0 or 1, and
// 64-bit integers beyond 2^53 may round to a neighbouring double. Text, null and the other kinds
// have no number.
std::optional<double> as_number(const BrivValue& v) {
  switch (v.tag()) {
    case Tag::kBool:
      return v.as_bool() ? 1.0 : 0.0;
    case Tag::kInt:
      return static_cast<double>(v.as_int());
    case Tag::kUInt:
      return static_cast<double>(v.as_uint());
    case Tag::kFloat:
      return v.as_float();
    default:
      return std::nullopt;
  }
}

// Truth for AND and OR: booleans, and integers with nonzero as true. For other kinds there is no
// value, and eval_binary then answers null.
std::optional<bool> as_truth(const BrivValue& v) {
  if (v.tag() == Tag::kBool) return v.as_bool();
  if (v.tag() == Tag::kInt) return v.as_int() != 0;
  return std::nullopt;
}

// Applies a binary operator to two evaluated operands. It has no error path: operands it cannot
// combine, and division by zero, give null.
BrivValue eval_binary(BinaryOperator op, const BrivValue& l, const BrivValue& r) {
  switch (op) {
    case BinaryOperator::Plus:
    case BinaryOperator::Minus:
    case BinaryOperator::Multiply:
    case BinaryOperator::Divide:
    case BinaryOperator::Modulo: {
      if (l.tag() == Tag::kInt && r.tag() == Tag::kInt) {
        // Integers are added, subtracted and multiplied as unsigned so that overflow wraps instead
        // of being undefined: the largest int64 plus 1 gives the smallest.
        const uint64_t a = static_cast<uint64_t>(l.as_int()), b = static_cast<uint64_t>(r.as_int());
        switch (op) {
          case BinaryOperator::Plus:
            return BrivValue::integer(static_cast<int64_t>(a + b));
          case BinaryOperator::Minus:
            return BrivValue::integer(static_cast<int64_t>(a - b));
          case BinaryOperator::Multiply:
            return BrivValue::integer(static_cast<int64_t>(a * b));
          case BinaryOperator::Divide:
            if (r.as_int() == 0) return BrivValue::null();
            // Dividing two integers gives a float: 7 / 2 is 3.5, not 3.
            return BrivValue::floating(static_cast<double>(l.as_int()) /
                                       static_cast<double>(r.as_int()));
          default:
            if (r.as_int() == 0) return BrivValue::null();
            // The remainder by -1 is 0 for each integer, and computing it for the smallest int64
            // would overflow in the hardware division.
            if (r.as_int() == -1) return BrivValue::integer(0);
            return BrivValue::integer(l.as_int() % r.as_int());
        }
      }
      // At least one operand is not a signed integer, so both go through double: true + 1 gives
      // the float 2.0, while text or null on either side gives null.
      auto a = as_number(l), b = as_number(r);
      if (!a || !b) return BrivValue::null();
      switch (op) {
        case BinaryOperator::Plus:
          return BrivValue::floating(*a + *b);
        case BinaryOperator::Minus:
          return BrivValue::floating(*a - *b);
        case BinaryOperator::Multiply:
          return BrivValue::floating(*a * *b);
        case BinaryOperator::Divide:
          if (*b == 0.0) return BrivValue::null();
          return BrivValue::floating(*a / *b);
        default:
          if (*b == 0.0) return BrivValue::null();
          // Like the integer remainder, fmod takes the sign of the dividend: -7.5 modulo 2 is
          // -1.5.
          return BrivValue::floating(std::fmod(*a, *b));
      }
    }
    case BinaryOperator::Eq:
    case BinaryOperator::NotEq:
    case BinaryOperator::Lt:
    case BinaryOperator::LtEq:
    case BinaryOperator::Gt:
    case BinaryOperator::GtEq: {
      // Null is tested before compare_values, which would place it in an order meant for sorting.
      // The null result then makes HAVING drop the row.
      if (l.is_null() || r.is_null()) return BrivValue::null();
      const auto c = compare_values(l, r);
      switch (op) {
        case BinaryOperator::Eq:
          return BrivValue::boolean(c == 0);
        case BinaryOperator::NotEq:
          return BrivValue::boolean(c != 0);
        case BinaryOperator::Lt:
          return BrivValue::boolean(c < 0);
        case BinaryOperator::LtEq:
          return BrivValue::boolean(c <= 0);
        case BinaryOperator::Gt:
          return BrivValue::boolean(c > 0);
        default:
          return BrivValue::boolean(c >= 0);
      }
    }
    case BinaryOperator::And:
    case BinaryOperator::Or: {
      auto a = as_truth(l), b = as_truth(r);
      if (!a || !b) return BrivValue::null();
      return BrivValue::boolean(op == BinaryOperator::And ? (*a && *b) : (*a || *b));
    }
    case BinaryOperator::Concat:
    case BinaryOperator::Like:
    case BinaryOperator::GraphOut:
    case BinaryOperator::GraphIn:
    case BinaryOperator::GraphBoth:
      // check_expr refuses these operators, so they get here only from a statement that was not
      // checked.
      return BrivValue::null();
  }
  return BrivValue::null();
}

// Walks the expressions `contains_aggregate` and `collect_from_expr` look into.
template <typename AtCall>
void walk_for_aggregates(const Expr& expr, AtCall&& at_call) {
  // Calls `at_call` for the aggregate calls in evaluation order, left before right. Kinds that
  // fall to the default are not searched.
  switch (expr.kind()) {
    case Expr::Kind::BinaryOp: {
      const auto& b = *expr.get_if<Expr::BinaryOp>();
      walk_for_aggregates(*b.left, at_call);
      walk_for_aggregates(*b.right, at_call);
      return;
    }
    case Expr::Kind::UnaryOp:
      walk_for_aggregates(*expr.get_if<Expr::UnaryOp>()->expr, at_call);
      return;
    case Expr::Kind::IsNull:
      walk_for_aggregates(*expr.get_if<Expr::IsNull>()->expr, at_call);
      return;
    case Expr::Kind::Case: {
      const auto& c = *expr.get_if<Expr::Case>();
      if (c.operand) walk_for_aggregates(*c.operand, at_call);
      for (const auto& br : c.branches) {
        walk_for_aggregates(*br.when, at_call);
        walk_for_aggregates(*br.then, at_call);
      }
      if (c.else_result) walk_for_aggregates(*c.else_result, at_call);
      return;
    }
    case Expr::Kind::Function: {
      const auto& call = *expr.get_if<FunctionCall>();
      if (call_agg_fn(call)) {
        // The arguments of an aggregate are not searched, so in sum(max(x)) only the outer call is
        // reported; check_expr refuses such nesting.
        at_call(call);
        return;
      }
      for (const Expr& a : call.args) walk_for_aggregates(a, at_call);
      return;
    }
    default:
      return;
  }
}

// Returns the error for the first unsupported part it meets, going depth first. The two flags
// travel down the recursion: `inside_aggregate` turns on below an aggregate's argument,
// `in_group_by` holds for a whole GROUP BY expression, and either one makes a further aggregate an
// error.
Status<SqlError> check_expr(const Expr& expr, bool inside_aggregate, bool in_group_by) {
  switch (expr.kind()) {
    case Expr::Kind::Literal:
    case Expr::Kind::Column:
      return ok_status<SqlError>();
    case Expr::Kind::IsNull:
      return check_expr(*expr.get_if<Expr::IsNull>()->expr, inside_aggregate, in_group_by);
    case Expr::Kind::UnaryOp:
      return check_expr(*expr.get_if<Expr::UnaryOp>()->expr, inside_aggregate, in_group_by);
    case Expr::Kind::BinaryOp: {
      const auto& b = *expr.get_if<Expr::BinaryOp>();
      switch (b.op) {
        case BinaryOperator::Concat:
        case BinaryOperator::Like:
        case BinaryOperator::GraphOut:
        case BinaryOperator::GraphIn:
        case BinaryOperator::GraphBoth:
          // The operator is judged before its operands, so its error wins over one further down.
          return make_err(SqlError::not_implemented(
              fmt::format("Expression not yet supported: {}", binary_operator_label(b.op))));
        default:
          break;
      }
      BRIVAK_TRY(check_expr(*b.left, inside_aggregate, in_group_by));
      return check_expr(*b.right, inside_aggregate, in_group_by);
    }
    case Expr::Kind::Function: {
      const auto& call = *expr.get_if<FunctionCall>();
      if (!call_agg_fn(call)) {
        return make_err(SqlError::not_implemented(
            fmt::format("Function not yet supported: {}", to_upper(last_name_part(call)))));
      }
      if (inside_aggregate || in_group_by) {
        return make_err(SqlError::not_implemented("Nested aggregates not yet supported"));
      }
      // Checks the argument with inside_aggregate set, so sum(max(x)) fails on reaching max.
      // COUNT(*) has no argument to check.
      if (const Expr* arg = spec_arg(call)) return check_expr(*arg, true, in_group_by);
      return ok_status<SqlError>();
    }
    default:
      // Placeholders end here too, which is why the evaluations in this code can pass an empty
      // parameter list for a checked statement.
      return make_err(SqlError::not_implemented(
          fmt::format("Expression not yet supported: {}", expression_kind_label(expr))));
  }
}

// A collision-free text key for a list of key texts (each prefixed by its length).
std::string join_key(const std::vector<std::string>& parts) {
  // The length prefix keeps the borders between parts: "ab", "c" becomes 2:ab1:c while "a", "bc"
  // becomes 1:a2:bc, though both join to abc without it.
  std::string out;
  for (const auto& p : parts) {
    out.append(std::to_string(p.size())).push_back(':');
    out.append(p);
  }
  return out;
}

// Groups rows one by one, evaluating expressions against each row map. Groups stay in order of
// first appearance, and each holds one accumulator per spec at the spec's own position, which
// finish_aggregate relies on to pair them up.
std::vector<GroupState> accumulate_general(const SelectStmt& stmt,
                                           const std::vector<AggSpec>& specs,
                                           const std::vector<RowMap>& rows) {
  std::vector<GroupState> groups;
  // Maps a group's key text to its position in `groups`. A position stays valid when the vector
  // reallocates; a pointer would not.
  std::unordered_map<std::string, size_t> index;
  std::vector<std::string> key_parts;
  for (const RowMap& row : rows) {
    std::vector<BrivValue> values;
    values.reserve(stmt.group_by.size());
    key_parts.clear();
    for (const Expr& g : stmt.group_by) {
      values.push_back(eval_scalar(g, row, {}));
      key_parts.push_back(key_repr(values.back()));
    }
    // Keys are joined key_repr texts, so the integer 1 and the float 1.0 fall into one group,
    // which shows the value seen first.
    auto [it, inserted] = index.try_emplace(join_key(key_parts), groups.size());
    if (inserted) {
      GroupState g;
      g.values = std::move(values);
      g.accs.reserve(specs.size());
      for (const AggSpec& s : specs) g.accs.push_back(Acc::for_spec(s));
      // The first row is kept whole so that a plain column outside GROUP BY can still be read
      // later; it answers with its value from this row.
      g.first_row = row;
      groups.push_back(std::move(g));
    }
    // Taken only after the push_back above, which may move the groups.
    GroupState& group = groups[it->second];
    for (size_t i = 0; i < specs.size(); ++i) {
      if (specs[i].arg) {
        BrivValue v = eval_scalar(*specs[i].arg, row, {});
        group.accs[i].update(&v);
      } else if (std::holds_alternative<Acc::CountStar>(group.accs[i].state)) {
        // Without an argument only a row counter advances. SUM(*) is therefore never fed and ends
        // as null.
        group.accs[i].update(nullptr);
      }
    }
  }
  return groups;
}

// Output rows equal in every output column keep only their first. Values are equal when of
// one kind and content: NULL equals NULL, -0.0 equals 0.0, and a NaN equals a NaN (two rows
// that read the same are one).
void keep_distinct(const std::vector<std::string>& columns, std::vector<RowMap>& rows) {
  // Maps the key text of a row to the positions in `kept` of rows with that text. The text only
  // narrows the search: 1 and 1.0 share a bucket, and `same` makes the decision.
  std::unordered_map<std::string, std::vector<size_t>> buckets;
  std::vector<RowMap> kept;
  auto same_value = [](const BrivValue& a, const BrivValue& b) {
    // A NaN is unequal to itself under ==, so without this case rows holding one would not be
    // recognised as duplicates.
    if (a.tag() == Tag::kFloat && b.tag() == Tag::kFloat && std::isnan(a.as_float()) && std::isnan(b.as_float())) {
      return true;
    }
    return a == b;
  };
  auto same = [&](const RowMap& a, const RowMap& b) {
    for (const auto& c : columns) {
      if (!same_value(a.at(c), b.at(c))) return false;
    }
    return true;
  };
  for (RowMap& row : rows) {
    std::vector<std::string> parts;
    // Needs each row to hold each output column, as at() throws otherwise; the projection step
    // writes them all.
    for (const auto& c : columns) parts.push_back(key_repr(row.at(c)));
    auto& bucket = buckets[join_key(parts)];
    bool dup = false;
    for (size_t k : bucket) {
      if (same(kept[k], row)) {
        dup = true;
        break;
      }
    }
    if (dup) continue;
    // Records the position the row is about to take, so it must run before the push_back below.
    bucket.push_back(kept.size());
    kept.push_back(std::move(row));
  }
  rows = std::move(kept);
}

// Skips first, then cuts: ten rows with offset 8 and limit 5 leave two.
void apply_offset_limit(std::vector<RowMap>& rows, std::optional<uint64_t> limit,
                        std::optional<uint64_t> offset) {
  if (offset && *offset > 0) {
    // The offset is capped while still 64 bits wide, so one past the end drops the whole set and
    // the erase stays in range.
    const size_t drop = static_cast<size_t>(std::min<uint64_t>(*offset, rows.size()));
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  if (limit && *limit < rows.size()) rows.resize(static_cast<size_t>(*limit));
}

}  // namespace

// Ignores ASCII case. Synonyms map to one function, so MEAN(x) and AVG(x) render to the same key
// and share one accumulator.
std::optional<AggFn> agg_fn_from_name(std::string_view name) {
  std::string up(name.size(), '\0');
  std::transform(name.begin(), name.end(), up.begin(), ascii_upper);
  if (up == "COUNT") return AggFn::Count;
  if (up == "SUM") return AggFn::Sum;
  if (up == "AVG" || up == "MEAN") return AggFn::Avg;
  if (up == "MIN") return AggFn::Min;
  if (up == "MAX") return AggFn::Max;
  if (up == "MEDIAN") return AggFn::Median;
  if (up == "SD" || up == "STDEV" || up == "STDDEV" || up == "STDDEV_SAMP") return AggFn::Stddev;
  return std::nullopt;
}

// These names go into the row keys and into default output column names, so changing one changes
// what callers see.
std::string_view agg_fn_display_name(AggFn fn) {
  switch (fn) {
    case AggFn::Count:
      return "count";
    case AggFn::Sum:
      return "sum";
    case AggFn::Avg:
      return "avg";
    case AggFn::Min:
      return "min";
    case AggFn::Max:
      return "max";
    case AggFn::Median:
      return "median";
    case AggFn::Stddev:
      return "stddev";
  }
  return "count";
}

// Builds the empty state for a spec. COUNT has three: rows for the star form, distinct keys, or
// non-null values.
Acc Acc::for_spec(const AggSpec& spec) {
  switch (spec.func) {
    case AggFn::Count:
      // The missing argument is tested first, as the other two forms of COUNT need a value to look
      // at.
      if (!spec.arg) return Acc{CountStar{}};
      if (spec.distinct) return Acc{CountDistinct{}};
      return Acc{Count{}};
    case AggFn::Sum:
      return Acc{Sum{}};
    case AggFn::Avg:
      return Acc{Avg{}};
    case AggFn::Min:
      return Acc{Min{}};
    case AggFn::Max:
      return Acc{Max{}};
    case AggFn::Median:
      return Acc{Median{}};
    case AggFn::Stddev:
      return Acc{Stddev{}};
  }
  return Acc{CountStar{}};
}

// Feeds one row's value into the state. A null pointer stands for a call without an argument, and
// it and SQL NULL both leave each state but CountStar unchanged.
void Acc::update(const BrivValue* value) {
  const bool present = value != nullptr && !value->is_null();
  std::visit(
      [&](auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, CountStar>) {
          ++s.count;
        } else if constexpr (std::is_same_v<S, Count>) {
          if (present) ++s.count;
        } else if constexpr (std::is_same_v<S, CountDistinct>) {
          // Stores key text rather than the value, so 1 and 1.0 count as one distinct value, just
          // as they form one group.
          if (present) s.seen_keys.insert(key_repr(*value));
        } else if constexpr (std::is_same_v<S, Sum> || std::is_same_v<S, Avg> || std::is_same_v<S, Stddev>) {
          if (!present) return;
          const NumberAtom atom = NumberAtom::of(*value);
          fold_number(s, atom.tag, atom.bits);
        } else if constexpr (std::is_same_v<S, Min> || std::is_same_v<S, Max>) {
          if (!present) return;
          constexpr bool kMin = std::is_same_v<S, Min>;
          if (!s.current) {
            s.current = *value;
          } else {
            const auto c = compare_values(*value, *s.current);
            // The comparison is strict, so among values that compare equal the first one seen
            // stays: MIN over 1 and then 1.0 answers the integer 1.
            if (kMin ? c < 0 : c > 0) s.current = *value;
          }
        } else {
          static_assert(std::is_same_v<S, Median>);
          if (!present) return;
          // Values without a numeric reading, such as text, are left out of the median instead of
          // failing the query.
          if (auto x = as_number(*value)) s.values.push_back(*x);
        }
      },
      state);
}

// Adds the state of another set of rows to this one, so that parts folded separately can be
// combined. States of different kinds are refused with false and left untouched; otherwise `other`
// is used up and should not be read again.
bool Acc::merge(Acc&& other) {
  if (state.index() != other.state.index()) return false;
  std::visit(
      [&](auto& a) {
        using S = std::decay_t<decltype(a)>;
        S& b = std::get<S>(other.state);
        if constexpr (std::is_same_v<S, CountStar> || std::is_same_v<S, Count>) {
          a.count += b.count;
        } else if constexpr (std::is_same_v<S, CountDistinct>) {
          // Moves over the keys missing here; keys present in both sets stay behind in `b`, so
          // they are not counted twice.
          a.seen_keys.merge(b.seen_keys);
        } else if constexpr (std::is_same_v<S, Sum>) {
          int64_t sum;
          if (__builtin_add_overflow(a.int_sum, b.int_sum, &sum)) {
            // On overflow the integer sum keeps its old value and the flag is set; final_value
            // then answers from float_sum and ignores int_sum.
            a.overflowed = true;
          } else {
            a.int_sum = sum;
          }
          a.float_sum += b.float_sum;
          a.saw_float = a.saw_float || b.saw_float;
          a.saw_any = a.saw_any || b.saw_any;
          // Combined with the flag possibly set just above, so an overflow in either part or in
          // the merge itself is remembered.
          a.overflowed = a.overflowed || b.overflowed;
        } else if constexpr (std::is_same_v<S, Avg>) {
          a.sum += b.sum;
          a.count += b.count;
        } else if constexpr (std::is_same_v<S, Min> || std::is_same_v<S, Max>) {
          constexpr bool kMin = std::is_same_v<S, Min>;
          if (!b.current) return;
          if (!a.current) {
            a.current = std::move(b.current);
            return;
          }
          const auto c = compare_values(*b.current, *a.current);
          // A tie keeps this side's value, so merging parts in row order preserves the earliest
          // one.
          if (kMin ? c < 0 : c > 0) a.current = std::move(b.current);
        } else if constexpr (std::is_same_v<S, Median>) {
          // The median needs each value at the end, so this state grows with the number of rows,
          // unlike the running sums.
          a.values.insert(a.values.end(), b.values.begin(), b.values.end());
        } else {
          if (b.n == 0) return;
          // An empty side is handled apart: its zero mean is not a measured one, and two empty
          // sides would divide by zero below.
          if (a.n == 0) {
            a = b;
            return;
          }
          const uint64_t n = a.n + b.n;
          // Combines means and squared deviations without the rows. For {1, 3} (n 2, mean 2, m2 2)
          // and {5} (n 1, mean 5, m2 0), delta is 3, the mean becomes 2 + 3 * 1 / 3 = 3 and m2
          // becomes 2 + 0 + 9 * 2 * 1 / 3 = 8.
          const double delta = b.mean - a.mean;
          const double nd = static_cast<double>(n);
          a.mean = a.mean + delta * static_cast<double>(b.n) / nd;
          a.m2 = a.m2 + b.m2 + delta * delta * static_cast<double>(a.n) * static_cast<double>(b.n) / nd;
          // Set last, because the m2 line above still needs the old count.
          a.n = n;
        }
      },
      state);
  return true;
}

// Reads the answer without changing the state. With nothing to work on, the counts answer 0 and
// the other functions null.
BrivValue Acc::final_value() const {
  return std::visit(
      [](const auto& s) -> BrivValue {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, CountStar> || std::is_same_v<S, Count>) {
          return BrivValue::integer(static_cast<int64_t>(s.count));
        } else if constexpr (std::is_same_v<S, CountDistinct>) {
          return BrivValue::integer(static_cast<int64_t>(s.seen_keys.size()));
        } else if constexpr (std::is_same_v<S, Sum>) {
          if (!s.saw_any) return BrivValue::null();
          // One float among the inputs, or an integer overflow, turns the whole sum into a float;
          // otherwise it stays an exact integer.
          if (s.saw_float || s.overflowed) return BrivValue::floating(s.float_sum);
          return BrivValue::integer(s.int_sum);
        } else if constexpr (std::is_same_v<S, Avg>) {
          if (s.count == 0) return BrivValue::null();
          return BrivValue::floating(s.sum / static_cast<double>(s.count));
        } else if constexpr (std::is_same_v<S, Min> || std::is_same_v<S, Max>) {
          return s.current ? *s.current : BrivValue::null();
        } else if constexpr (std::is_same_v<S, Median>) {
          if (s.values.empty()) return BrivValue::null();
          // Sorts a copy, since the state is const here.
          std::vector<double> v = s.values;
          // NaN last, so the order is total and the sort well defined.
          std::sort(v.begin(), v.end(), [](double a, double b) {
            if (std::isnan(a)) return false;
            if (std::isnan(b)) return true;
            return a < b;
          });
          const size_t n = v.size();
          if (n % 2 == 1) return BrivValue::floating(v[n / 2]);
          // An even count takes the mean of the middle two: 1, 2, 3, 10 gives (2 + 3) * 0.5 = 2.5.
          return BrivValue::floating((v[n / 2 - 1] + v[n / 2]) * 0.5);
        } else {
          // The sample deviation divides by n - 1, so a single value has none. With n 3 and m2 8
          // the result is sqrt(8 / 2) = 2.
          if (s.n < 2) return BrivValue::null();
          return BrivValue::floating(std::sqrt(s.m2 / static_cast<double>(s.n - 1)));
        }
      },
      state);
}

bool contains_aggregate(const Expr& expr) {
  bool found = false;
  walk_for_aggregates(expr, [&](const FunctionCall&) { found = true; });
  return found;
}

// GROUP BY alone is enough, even without an aggregate call. Otherwise the select list decides;
// HAVING and ORDER BY are not consulted.
bool is_aggregate_query(const SelectStmt& stmt) {
  if (!stmt.group_by.empty()) return true;
  for (const SelectItem& item : stmt.columns) {
    if (const auto* e = std::get_if<SelectItem::Expression>(&item.item)) {
      if (contains_aggregate(e->expr)) return true;
    }
  }
  return false;
}

// Refuses statements the evaluator cannot answer. Run it before executing: neither
// execute_aggregate nor StreamedAggregate calls it, and eval_scalar turns unsupported expressions
// into null instead of an error. The first failure is returned, with the select list checked first
// and GROUP BY last.
Status<SqlError> check_aggregate_query(const SelectStmt& stmt) {
  for (const SelectItem& item : stmt.columns) {
    if (const auto* e = std::get_if<SelectItem::Expression>(&item.item)) {
      BRIVAK_TRY(check_expr(e->expr, false, false));
    }
  }
  if (stmt.having) BRIVAK_TRY(check_expr(*stmt.having, false, false));
  for (const OrderByItem& o : stmt.order_by) BRIVAK_TRY(check_expr(o.expr, false, false));
  for (const Expr& g : stmt.group_by) BRIVAK_TRY(check_expr(g, false, true));
  return ok_status<SqlError>();
}

// The text that identifies an aggregate: COUNT(*) gives count(*), SUM(DISTINCT t.x) gives
// sum(distinct t.x). collect_from_expr removes repeats by it, finish_aggregate stores results
// under it and eval_scalar looks them up by it.
std::string render_agg_key(AggFn fn, const Expr* arg, bool distinct) {
  const std::string inner = arg ? render_expr_name(*arg) : std::string("*");
  if (distinct) return fmt::format("{}(distinct {})", agg_fn_display_name(fn), inner);
  return fmt::format("{}({})", agg_fn_display_name(fn), inner);
}

// Names an expression for output columns without an alias, for group keys and for aggregate
// lookup. Changing the format of one case therefore changes visible column names as well as the
// internal keys.
std::string render_expr_name(const Expr& expr) {
  switch (expr.kind()) {
    case Expr::Kind::Literal: {
      const Literal& lit = *expr.get_if<Literal>();
      switch (lit.kind()) {
        case Literal::Kind::Null:
          return "null";
        case Literal::Kind::Boolean:
          return std::get<bool>(lit.value) ? "true" : "false";
        case Literal::Kind::Integer:
          return std::to_string(std::get<int64_t>(lit.value));
        case Literal::Kind::Float:
          return format_float_display(std::get<double>(lit.value));
        case Literal::Kind::String:
          return "'" + std::get<std::string>(lit.value) + "'";
        case Literal::Kind::Blob:
          return "expr";
      }
      return "expr";
    }
    case Expr::Kind::Column: {
      const auto& c = *expr.get_if<Expr::Column>();
      return c.table ? *c.table + "." + c.name : c.name;
    }
    case Expr::Kind::BinaryOp: {
      const auto& b = *expr.get_if<Expr::BinaryOp>();
      return fmt::format("{} {} {}", render_expr_name(*b.left), binary_operator_form(b.op),
                         render_expr_name(*b.right));
    }
    case Expr::Kind::UnaryOp: {
      const auto& u = *expr.get_if<Expr::UnaryOp>();
      switch (u.op) {
        case UnaryOperator::Plus:
          // A unary plus leaves no trace in the name, as it leaves the value unchanged in
          // eval_scalar.
          return render_expr_name(*u.expr);
        case UnaryOperator::Minus:
          return "-" + render_expr_name(*u.expr);
        case UnaryOperator::Not:
          return "not " + render_expr_name(*u.expr);
        case UnaryOperator::BitNot:
          return "~" + render_expr_name(*u.expr);
      }
      return "expr";
    }
    case Expr::Kind::Function: {
      const auto& call = *expr.get_if<FunctionCall>();
      // Goes through the same function and the same argument rule as collect_from_expr, so a call
      // found in HAVING renders to the key its result was stored under.
      if (auto fn = call_agg_fn(call)) return render_agg_key(*fn, spec_arg(call), call.distinct);
      std::string name = to_lower(last_name_part(call));
      std::string out = name + "(";
      for (size_t i = 0; i < call.args.size(); ++i) {
        if (i > 0) out += ", ";
        out += render_expr_name(call.args[i]);
      }
      return out + ")";
    }
    default:
      return "expr";
  }
}

// Text form of a value for grouping and distinct counting. A leading letter separates the kinds,
// so the text '1' (s1) and the integer 1 (i1) differ, while whole numbers share one form whatever
// their numeric type.
std::string key_repr(const BrivValue& v) {
  switch (v.tag()) {
    case Tag::kNull:
      // The length is given because the literal starts with a NUL byte; without it the string
      // would come out empty.
      return std::string("\0N", 2);
    case Tag::kBool:
      return v.as_bool() ? "btrue" : "bfalse";
    case Tag::kInt:
      return "i" + std::to_string(v.as_int());
    case Tag::kUInt:
      return "i" + std::to_string(v.as_uint());
    case Tag::kFloat: {
      const double d = v.as_float();
      // Whole floats take the integer form: 5.0 gives i5 and -0.0 gives i0, but 2.5 stays a float.
      // The bound lies just below 2^53, so the cast to int64 is exact and cannot overflow.
      if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9e15) {
        return "i" + std::to_string(static_cast<int64_t>(d));
      }
      return "f" + format_float_display(d);
    }
    case Tag::kText:
      return "s" + v.as_text();
    case Tag::kBinary:
    case Tag::kArray:
    case Tag::kObject:
    case Tag::kRef:
      return v.debug();
  }
  return v.debug();
}

// The order used by ORDER BY, MIN, MAX and the comparison operators. Nulls come before everything
// else, and numbers of different types, booleans included, are compared as doubles.
std::strong_ordering compare_values(const BrivValue& a, const BrivValue& b) {
  if (a.is_null()) return b.is_null() ? std::strong_ordering::equal : std::strong_ordering::less;
  if (b.is_null()) return std::strong_ordering::greater;
  auto x = as_number(a), y = as_number(b);
  if (x && y) {
    if (std::isnan(*x) || std::isnan(*y) || *x == *y) return std::strong_ordering::equal;
    return *x < *y ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  if (a.tag() == Tag::kText && b.tag() == Tag::kText) {
    // Compares bytes as unsigned values, which for UTF-8 text is code point order; case and
    // language rules play no part.
    const int c = std::string_view(a.as_text()).compare(b.as_text());
    return c < 0 ? std::strong_ordering::less
                 : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
  }
  // Pairs without an order between them, such as text and a number or two arrays, compare as
  // equal.
  return std::strong_ordering::equal;
}

// Evaluates an expression against one row, without side effects or errors: a missing column, an
// unsupported kind or an unusable operand gives null. It computes no aggregates, but reads their
// finished values from the row.
BrivValue eval_scalar(const Expr& expr, const RowMap& row, std::span<const BrivValue> params) {
  switch (expr.kind()) {
    case Expr::Kind::Literal: {
      const Literal& lit = *expr.get_if<Literal>();
      switch (lit.kind()) {
        case Literal::Kind::Null:
          return BrivValue::null();
        case Literal::Kind::Boolean:
          return BrivValue::boolean(std::get<bool>(lit.value));
        case Literal::Kind::Integer:
          return BrivValue::integer(std::get<int64_t>(lit.value));
        case Literal::Kind::Float:
          return BrivValue::floating(std::get<double>(lit.value));
        case Literal::Kind::String:
          return BrivValue::text(std::get<std::string>(lit.value));
        case Literal::Kind::Blob:
          return BrivValue::null();
      }
      return BrivValue::null();
    }
    case Expr::Kind::Column: {
      const auto& c = *expr.get_if<Expr::Column>();
      if (c.table) {
        // The qualified name is tried first and the bare name second, so t.x also finds a row that
        // stores just x.
        if (auto it = row.find(*c.table + "." + c.name); it != row.end()) return it->second;
      }
      if (auto it = row.find(c.name); it != row.end()) return it->second;
      return BrivValue::null();
    }
    case Expr::Kind::Function: {
      // The value is there only after finish_aggregate has written it; during accumulation the
      // lookup finds no such result.
      if (auto it = row.find(render_expr_name(expr)); it != row.end()) return it->second;
      return BrivValue::null();
    }
    case Expr::Kind::IsNull: {
      const auto& n = *expr.get_if<Expr::IsNull>();
      // The != works as exclusive or: IS NULL keeps the test's answer and IS NOT NULL flips it.
      return BrivValue::boolean(eval_scalar(*n.expr, row, params).is_null() != n.negated);
    }
    case Expr::Kind::Placeholder: {
      const uint32_t n = expr.get_if<Expr::Placeholder>()->number;
      // Placeholders are numbered from 1, so number 1 reads params[0]; 0 is read as the first too,
      // and a number past the end gives null.
      const size_t i = n == 0 ? 0 : n - 1;
      return i < params.size() ? params[i] : BrivValue::null();
    }
    case Expr::Kind::UnaryOp: {
      const auto& u = *expr.get_if<Expr::UnaryOp>();
      BrivValue v = eval_scalar(*u.expr, row, params);
      switch (u.op) {
        case UnaryOperator::Plus:
          return v;
        case UnaryOperator::Minus:
          if (v.tag() == Tag::kInt) {
            // Negated as unsigned, because the smallest int64 has no positive counterpart; it
            // comes back as itself.
            return BrivValue::integer(static_cast<int64_t>(0 - static_cast<uint64_t>(v.as_int())));
          }
          if (v.tag() == Tag::kFloat) return BrivValue::floating(-v.as_float());
          return BrivValue::null();
        case UnaryOperator::Not:
          if (v.tag() == Tag::kBool) return BrivValue::boolean(!v.as_bool());
          return BrivValue::null();
        case UnaryOperator::BitNot:
          if (v.tag() == Tag::kInt) return BrivValue::integer(~v.as_int());
          return BrivValue::null();
      }
      return BrivValue::null();
    }
    case Expr::Kind::BinaryOp: {
      const auto& b = *expr.get_if<Expr::BinaryOp>();
      // Both sides are evaluated even for AND and OR; with no side effects, this costs time but
      // does not alter the result.
      BrivValue l = eval_scalar(*b.left, row, params);
      BrivValue r = eval_scalar(*b.right, row, params);
      return eval_binary(b.op, l, r);
    }
    default:
      return BrivValue::null();
  }
}

// Appends a spec for each aggregate in `expr` whose key is not yet in `taken`. Sharing `taken`
// across a statement lets sum(x) in the select list, HAVING and ORDER BY be computed once.
void collect_from_expr(const Expr& expr, std::vector<AggSpec>& specs,
                       std::unordered_set<std::string>& taken) {
  walk_for_aggregates(expr, [&](const FunctionCall& call) {
    // The walker reports only calls whose name resolves to an aggregate, so the value is present.
    const AggFn fn = *call_agg_fn(call);
    const Expr* arg = spec_arg(call);
    std::string key = render_agg_key(fn, arg, call.distinct);
    // Inserts a copy of the key, since the original is moved into the spec below.
    if (!taken.insert(key).second) return;
    AggSpec spec;
    if (arg) spec.arg = *arg;
    spec.key = std::move(key);
    spec.distinct = call.distinct;
    spec.func = fn;
    specs.push_back(std::move(spec));
  });
}

namespace {

// 1. Specs, in order of first appearance.
std::vector<AggSpec> collect_specs(const SelectStmt& stmt) {
  // The order of this list fixes the order of the accumulators in each group and of the aggregate
  // columns a wildcard expands to. GROUP BY is not searched, as aggregates are refused there.
  std::vector<AggSpec> specs;
  std::unordered_set<std::string> taken;
  for (const SelectItem& item : stmt.columns) {
    if (const auto* e = std::get_if<SelectItem::Expression>(&item.item)) {
      collect_from_expr(e->expr, specs, taken);
    }
  }
  if (stmt.having) collect_from_expr(*stmt.having, specs, taken);
  for (const OrderByItem& o : stmt.order_by) collect_from_expr(o.expr, specs, taken);
  return specs;
}

// Declared ahead of its definition because run_aggregate calls it first.
Result<AggregateRows, SqlError> finish_aggregate(const SelectStmt& stmt, const std::vector<AggSpec>& specs,
                                                 std::vector<GroupState> groups, std::optional<uint64_t> limit,
                                                 std::optional<uint64_t> offset);

// Drops a row set; a large one on the oneTBB pool, where freeing a million row maps one by
// one would cost as much as aggregating them. Isolated: the caller may hold a lock.
void release_rows(std::vector<RowMap>&& rows) {
  // Takes over the storage, leaving the caller's vector empty. A small set is freed by this thread
  // on return.
  std::vector<RowMap> doomed = std::move(rows);
  if (doomed.size() < 65536) return;
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, doomed.size(), 8192), [&](const tbb::blocked_range<size_t>& r) {
      // Swapping with a temporary destroys the map's contents inside the worker, so the final
      // destructor finds only empty maps.
      for (size_t i = r.begin(); i < r.end(); ++i) RowMap().swap(doomed[i]);
    });
  });
}

// Groups `rows` by the column path where it applies, else `as_maps()` by the general path,
// then finishes the statement. Maps built for the general path are released by
// `release_rows`.
template <typename Rows, typename AsMaps>
Result<AggregateRows, SqlError> run_aggregate(const SelectStmt& stmt, const Rows& rows, AsMaps&& as_maps,
                                              std::optional<uint64_t> limit, std::optional<uint64_t> offset) {
  std::vector<AggSpec> specs = collect_specs(stmt);
  // 2-3. Groups, in order of first appearance.
  std::vector<GroupState> groups;
  if (auto fast = accumulate_column_path(stmt.group_by, specs, rows)) {
    // An empty optional means the column path does not apply and the general path takes over; an
    // error from it is final and goes to the caller.
    if (fast->is_err()) return make_err(std::move(*fast).error());
    groups = std::move(*fast).value();
  } else {
    // decltype(auto) keeps a returned reference a reference. Rows that belong to the caller are
    // then neither copied here nor released two lines below, while maps built for this call are.
    decltype(auto) maps = as_maps();
    groups = accumulate_general(stmt, specs, maps);
    if constexpr (!std::is_reference_v<decltype(maps)>) release_rows(std::move(maps));
  }
  return finish_aggregate(stmt, specs, std::move(groups), limit, offset);
}

}  // namespace

Result<AggregateRows, SqlError> execute_aggregate(const SelectStmt& stmt, const std::vector<RowMap>& rows,
                                std::optional<uint64_t> limit, std::optional<uint64_t> offset) {
  // The spelled-out return type matters: a plain lambda would return a copy of the whole row set.
  return run_aggregate(stmt, rows, [&]() -> const std::vector<RowMap>& { return rows; }, limit, offset);
}

Result<AggregateRows, SqlError> execute_aggregate(const SelectStmt& stmt, const ValueRowsView& rows,
                                                  std::optional<uint64_t> limit, std::optional<uint64_t> offset) {
  // The general path reads rows by name.
  auto as_maps = [&] {
    // Built only when the column path declines, since run_aggregate calls this lambda on that
    // branch alone.
    std::vector<RowMap> maps(rows.count);
    for (size_t r = 0; r < rows.count; ++r) maps[r] = rows.row_map(r);
    return maps;
  };
  return run_aggregate(stmt, rows, as_maps, limit, offset);
}

StreamedAggregate::StreamedAggregate(const SelectStmt& stmt) : stmt_(stmt), specs_(collect_specs(stmt)) {}
StreamedAggregate::~StreamedAggregate() = default;

// Returns null when the statement cannot be folded part by part, and the caller must then
// aggregate another way. An object that is returned has its fold, so the later calls use it
// unchecked; they go begin, add, finish.
std::unique_ptr<StreamedAggregate> StreamedAggregate::start(const SelectStmt& stmt) {
  std::unique_ptr<StreamedAggregate> out(new StreamedAggregate(stmt));
  out->fold_ = PartwiseFold::start(stmt.group_by, out->specs_);
  if (!out->fold_) return nullptr;
  return out;
}

void StreamedAggregate::begin(size_t parts) { fold_->begin(parts); }

void StreamedAggregate::add(size_t part, const ValueRowsView& rows) { fold_->add(part, rows); }

// Ends with the same steps as execute_aggregate, so HAVING, ordering and limits behave alike on
// both routes.
Result<AggregateRows, SqlError> StreamedAggregate::finish(std::optional<uint64_t> limit, std::optional<uint64_t> offset) {
  auto groups = fold_->finish();
  if (groups.is_err()) return make_err(std::move(groups).error());
  return finish_aggregate(stmt_, specs_, std::move(groups).value(), limit, offset);
}

namespace {

// Consumes the groups and builds the answer. `specs` must be the list the accumulators were made
// from, in the same order, because they are paired by index. The order of the steps matters, as
// later ones read names that earlier ones put into the rows.
Result<AggregateRows, SqlError> finish_aggregate(const SelectStmt& stmt, const std::vector<AggSpec>& specs,
                                                 std::vector<GroupState> groups, std::optional<uint64_t> limit,
                                                 std::optional<uint64_t> offset) {
  // 4. An ungrouped query over no rows still answers one row.
  if (groups.empty() && stmt.group_by.empty()) {
    GroupState g;
    // Fresh states give the answers for no input: 0 for COUNT, null for SUM. With GROUP BY, no
    // rows means no groups and no output.
    for (const AggSpec& s : specs) g.accs.push_back(Acc::for_spec(s));
    groups.push_back(std::move(g));
  }

  // 5. Group rows.
  std::vector<std::string> group_names;
  for (const Expr& g : stmt.group_by) group_names.push_back(render_expr_name(g));
  std::vector<RowMap> group_rows;
  group_rows.reserve(groups.size());
  for (GroupState& g : groups) {
    // Starts from the group's first row, then adds the keys and results under their rendered
    // names, where eval_scalar and the wildcard expansion look for them.
    RowMap row = std::move(g.first_row);
    for (size_t i = 0; i < group_names.size(); ++i) row[group_names[i]] = std::move(g.values[i]);
    for (size_t i = 0; i < specs.size(); ++i) row[specs[i].key] = g.accs[i].final_value();
    group_rows.push_back(std::move(row));
  }
  groups.clear();

  // 6. HAVING, before select-list aliases exist.
  if (stmt.having) {
    std::vector<RowMap> kept;
    for (RowMap& row : group_rows) {
      BrivValue v = eval_scalar(*stmt.having, row, {});
      // Only a boolean true keeps the group; false, null and an integer such as 1 all drop it.
      if (v.tag() == Tag::kBool && v.as_bool()) kept.push_back(std::move(row));
    }
    group_rows = std::move(kept);
  }

  // 7. ORDER BY, which may name select-list aliases.
  if (!stmt.order_by.empty()) {
    for (const SelectItem& item : stmt.columns) {
      const auto* e = std::get_if<SelectItem::Expression>(&item.item);
      if (e == nullptr || !e->alias) continue;
      for (RowMap& row : group_rows) {
        // A value already stored under that name wins over the alias, so ORDER BY then sorts by
        // the stored one.
        if (!row.contains(*e->alias)) row.emplace(*e->alias, eval_scalar(e->expr, row, {}));
      }
    }
    if (group_rows.size() >= 2) {
      // Sort keys are computed once per row; the evaluator is pure, so this orders exactly
      // as evaluating at each comparison would.
      struct Keyed {
        std::vector<BrivValue> keys;
        RowMap row;
      };
      std::vector<Keyed> keyed;
      keyed.reserve(group_rows.size());
      for (RowMap& row : group_rows) {
        Keyed k;
        // The keys must be computed before the row is moved away on the next step.
        for (const OrderByItem& o : stmt.order_by) k.keys.push_back(eval_scalar(o.expr, row, {}));
        k.row = std::move(row);
        keyed.push_back(std::move(k));
      }
      stable_merge_sort(keyed, [&](const Keyed& a, const Keyed& b) {
        for (size_t i = 0; i < stmt.order_by.size(); ++i) {
          const auto c = compare_values(a.keys[i], b.keys[i]);
          // The first key that differs decides. DESC reverses the test, which also puts nulls
          // last, and rows equal in each key keep their order from the stable sort.
          if (c == 0) continue;
          return stmt.order_by[i].asc ? c < 0 : c > 0;
        }
        return false;
      });
      group_rows.clear();
      for (Keyed& k : keyed) group_rows.push_back(std::move(k.row));
    }
  }

  // 8-9. OFFSET and LIMIT, unless DISTINCT must see the projected rows first.
  if (!stmt.distinct) apply_offset_limit(group_rows, limit, offset);

  // 10. Projection.
  struct OutItem {
    std::string name;
    const Expr* expr;  // null: read the group row's value under `name`
  };
  std::vector<OutItem> items;
  for (const SelectItem& item : stmt.columns) {
    if (const auto* e = std::get_if<SelectItem::Expression>(&item.item)) {
      // Points into the statement, which outlives this list.
      items.push_back({e->alias ? *e->alias : render_expr_name(e->expr), &e->expr});
    } else {
      // A wildcard yields the group keys, then the aggregates, including those that appear only in
      // HAVING or ORDER BY.
      for (const auto& n : group_names) items.push_back({n, nullptr});
      for (const AggSpec& s : specs) items.push_back({s.key, nullptr});
    }
  }
  AggregateRows out;
  for (const OutItem& it : items) out.columns.push_back(it.name);
  out.rows.reserve(group_rows.size());
  for (const RowMap& row : group_rows) {
    RowMap o;
    for (const OutItem& it : items) {
      BrivValue v;
      if (it.expr != nullptr) {
        v = eval_scalar(*it.expr, row, {});
      } else if (auto f = row.find(it.name); f != row.end()) {
        v = f->second;
      }
      // Two items with the same name share one entry in the row, and the later value stands.
      o.insert_or_assign(it.name, std::move(v));
    }
    out.rows.push_back(std::move(o));
  }
  if (stmt.distinct) {
    // Duplicates go before the cut: rows A, A, B with limit 2 give A and B, whereas cutting first
    // would leave A alone. Keeping the first of each also preserves the sorted order.
    keep_distinct(out.columns, out.rows);
    apply_offset_limit(out.rows, limit, offset);
  }
  return out;
}

}  // namespace

}  // namespace brivak::query::sql::aggregate

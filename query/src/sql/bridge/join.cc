/*
 * Joins two lists of rows held as name-to-value maps. combine_join settles how pairs are tested,
 * then lets try_hash_join handle an ON that is a plain equality between a left and a right column,
 * and otherwise compares every pair in a nested loop. Both paths build output through merge_rows,
 * pad outer-join rows from null_row, and end in append_unmatched_right, so they have to keep the
 * same row order and the same idea of a match. The flags for matched right rows live only for one
 * call.
 */
#include "query/src/sql/bridge/join.h"

#include <cmath>
#include <cstring>
#include <unordered_map>

#include "query/src/storage_bridge/expr_eval.h"

namespace brivak::query::sql {
namespace {

using Tag = BrivValue::Tag;

enum class Side { kLeft, kRight, kNone };

// Where the ON test's lookup of `col` in the merged row of `l` and `r` finds its value.
Side source_side(const Expr::Column& col, const RowMap& l, const RowMap& r) {
  // The right side is asked first because merge_rows lets its qualified keys overwrite the left's.
  // If neither side has the qualified key, the bare name decides, and there the left wins.
  if (col.table) {
    const std::string q = *col.table + "." + col.name;
    if (r.contains(q)) return Side::kRight;
    if (l.contains(q)) return Side::kLeft;
  }
  if (l.contains(col.name)) return Side::kLeft;
  if (r.contains(col.name)) return Side::kRight;
  return Side::kNone;
}

// Returns a pointer into `row`, usable only while that row lives and is not modified. A null
// pointer means neither key exists, which differs from a stored NULL value.
const BrivValue* lookup(const Expr::Column& col, const RowMap& row) {
  if (col.table) {
    if (auto it = row.find(*col.table + "." + col.name); it != row.end()) return &it->second;
  }
  if (auto it = row.find(col.name); it != row.end()) return &it->second;
  return nullptr;
}

struct ValueEq {
  bool operator()(const BrivValue& a, const BrivValue& b) const { return a == b; }
};

// NaN is unequal even to itself, so as a map key it would add a new entry each time and never be
// found.
bool is_nan(const BrivValue& v) { return v.tag() == Tag::kFloat && std::isnan(v.as_float()); }

bool keeps_unmatched_left(JoinType t) { return t == JoinType::Left || t == JoinType::Full; }
bool keeps_unmatched_right(JoinType t) { return t == JoinType::Right || t == JoinType::Full; }

// `matched` must hold one flag per row of `right`, in the same order.
void append_unmatched_right(JoinType type, const std::vector<RowMap>& left,
                            const std::vector<RowMap>& right, const std::vector<bool>& matched,
                            std::vector<RowMap>& out) {
  if (!keeps_unmatched_right(type)) return;
  const RowMap left_nulls = null_row(left);
  for (size_t j = 0; j < right.size(); ++j) {
    if (!matched[j]) out.push_back(merge_rows(left_nulls, right[j]));
  }
}

// The hash join, when the ON condition equates a left-side column with a right-side one.
// Nothing when it does not apply.
std::optional<std::vector<RowMap>> try_hash_join(JoinType type, const Expr& on,
                                                 const std::vector<RowMap>& left,
                                                 const std::vector<RowMap>& right) {
  const auto* eq = on.get_if<Expr::BinaryOp>();
  if (eq == nullptr || eq->op != BinaryOperator::Eq) return std::nullopt;
  const auto* a = eq->left->get_if<Expr::Column>();
  const auto* b = eq->right->get_if<Expr::Column>();
  // Besides needing two column references, the side test below reads front() of both lists, so an
  // empty side has to leave here.
  if (a == nullptr || b == nullptr || left.empty() || right.empty()) return std::nullopt;
  // Every row of a side carries the same keys, so the first rows decide the sides.
  const Side sa = source_side(*a, left.front(), right.front());
  const Side sb = source_side(*b, left.front(), right.front());
  const Expr::Column* left_key;
  const Expr::Column* right_key;
  // The equality may be written either way round: `b.y = a.x` gives the same keys as `a.x = b.y`.
  // Two references to one side, or one found on neither, go to the nested loop.
  if (sa == Side::kLeft && sb == Side::kRight) {
    left_key = a;
    right_key = b;
  } else if (sa == Side::kRight && sb == Side::kLeft) {
    left_key = b;
    right_key = a;
  } else {
    return std::nullopt;
  }

  // In the merged row a right-side value is read through a qualified key, or through a
  // bare key the left row lacks; look it up in the right row the same way.
  std::unordered_map<BrivValue, std::vector<size_t>, JoinKeyHash, ValueEq> index;
  for (size_t j = 0; j < right.size(); ++j) {
    const BrivValue* v = lookup(*right_key, right[j]);
    if (v == nullptr || is_nan(*v)) continue;
    // Positions are added in ascending order, which keeps matches in right-row order. With key 7
    // in right rows 0 and 2, the entry is [0, 2].
    index[*v].push_back(j);
  }
  std::vector<bool> matched(right.size(), false);
  const RowMap right_nulls = null_row(right);
  std::vector<RowMap> out;
  for (const RowMap& l : left) {
    const BrivValue* v = lookup(*left_key, l);
    // A left row whose key is absent or NaN takes the end iterator, so LEFT and FULL joins still
    // emit it padded with nulls.
    const auto hit = (v != nullptr && !is_nan(*v)) ? index.find(*v) : index.end();
    if (hit != index.end()) {
      for (size_t j : hit->second) {
        out.push_back(merge_rows(l, right[j]));
        matched[j] = true;
      }
    } else if (keeps_unmatched_left(type)) {
      out.push_back(merge_rows(l, right_nulls));
    }
  }
  append_unmatched_right(type, left, right, matched, out);
  return out;
}

}  // namespace

size_t JoinKeyHash::operator()(const BrivValue& v) const {
  // Mixed with the kind, so that Int 1, UInt 1 and Float 1 spread apart.
  const size_t kind = static_cast<size_t>(v.tag()) * 0x9e3779b97f4a7c15ULL;
  switch (v.tag()) {
    case Tag::kNull:
      return kind;
    case Tag::kBool:
      return kind ^ std::hash<bool>{}(v.as_bool());
    case Tag::kInt:
      return kind ^ std::hash<int64_t>{}(v.as_int());
    case Tag::kUInt:
      return kind ^ std::hash<uint64_t>{}(v.as_uint());
    case Tag::kFloat: {
      double d = v.as_float();
      // -0.0 passes this comparison and is replaced by positive zero; otherwise two equal keys
      // could hash differently and miss each other.
      if (d == 0.0) d = 0.0;  // -0.0 equals 0.0
      return kind ^ std::hash<double>{}(d);
    }
    case Tag::kText:
      return kind ^ std::hash<std::string_view>{}(v.as_text());
    case Tag::kBinary: {
      const auto& b = v.as_binary();
      return kind ^ std::hash<std::string_view>{}(
                        std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
    case Tag::kRef:
      return kind ^ std::hash<std::string>{}(v.as_ref().table) ^ std::hash<uint64_t>{}(v.as_ref().id);
    case Tag::kArray:
    case Tag::kObject:
      // Equal arrays and objects may differ in debug text (-0.0 against 0.0, entry order):
      // they share the kind's hash and are told apart by equality.
      break;
  }
  return kind;
}

Result<JoinTest, SqlError> join_test_of(const std::optional<JoinCondition>& condition) {
  JoinTest test;
  // Both pointers stay null, which combine_join reads as a match for every pair.
  if (!condition) return test;
  if (std::holds_alternative<JoinCondition::Natural>(condition->condition)) {
    return make_err(SqlError::not_implemented("NATURAL JOIN not yet supported"));
  }
  // get_if gives null for the alternative not held, so at most one pointer is set. The condition
  // must outlive the returned test.
  test.on = std::get_if<JoinCondition::On>(&condition->condition);
  test.using_cols = std::get_if<JoinCondition::Using>(&condition->condition);
  return test;
}

// With qualifier "t", a stored id of 5 becomes both "t.id" and "id", hence the doubled reserve.
RowMap qualify_row(std::string_view qualifier, const RowMap& stored) {
  RowMap row;
  row.reserve(stored.size() * 2);
  for (const auto& [name, value] : stored) {
    std::string q;
    q.reserve(qualifier.size() + 1 + name.size());
    q.append(qualifier).push_back('.');
    q.append(name);
    row.emplace(std::move(q), value);
    row.emplace(name, value);
  }
  return row;
}

RowMap merge_rows(const RowMap& left, const RowMap& right) {
  RowMap out = left;
  for (const auto& [key, value] : right) {
    // Merging {a.id: 1, id: 1} with {b.id: 2, id: 2} gives a.id 1, b.id 2 and id 1, because
    // emplace leaves an existing bare key alone.
    if (key.find('.') != std::string::npos) {
      out.insert_or_assign(key, value);
    } else {
      out.emplace(key, value);
    }
  }
  return out;
}

RowMap null_row(const std::vector<RowMap>& rows) {
  RowMap out;
  // With no row to copy keys from, padded rows carry just the other side's columns.
  if (rows.empty()) return out;
  for (const auto& [key, value] : rows.front()) out.emplace(key, BrivValue::null());
  return out;
}

Result<std::vector<RowMap>, SqlError> combine_join(JoinType type,
                                                   const std::optional<JoinCondition>& condition,
                                                   const std::vector<RowMap>& left,
                                                   const std::vector<RowMap>& right) {
  auto test = join_test_of(condition);
  if (test.is_err()) return make_err(std::move(test).error());
  const JoinCondition::On* on = test->on;
  const JoinCondition::Using* using_cols = test->using_cols;
  if (on != nullptr) {
    if (auto hashed = try_hash_join(type, on->expr, left, right)) return std::move(*hashed);
  }

  auto matches = [&](const RowMap& l, const RowMap& r, const RowMap& merged) {
    // Only a definite true joins the pair; every other predicate result rejects it.
    if (on != nullptr) return eval_predicate(on->expr, merged) == PredicateResult::kTrue;
    if (using_cols != nullptr) {
      for (const std::string& c : using_cols->columns) {
        // USING compares the two source rows, since the merged row keeps only the left value under
        // a bare name. A column missing on either side rejects the pair instead of raising an
        // error.
        auto li = l.find(c);
        auto ri = r.find(c);
        if (li == l.end() || ri == r.end() || !(li->second == ri->second)) return false;
      }
    }
    return true;
  };

  const RowMap right_nulls = null_row(right);
  std::vector<bool> matched(right.size(), false);
  std::vector<RowMap> out;
  for (const RowMap& l : left) {
    bool any = false;
    for (size_t j = 0; j < right.size(); ++j) {
      // Merged before testing because ON is evaluated against the combined row; a matching row is
      // then moved to the output without a second merge.
      RowMap m = merge_rows(l, right[j]);
      if (matches(l, right[j], m)) {
        out.push_back(std::move(m));
        matched[j] = true;
        any = true;
      }
    }
    // `any` is reset for each left row, while `matched` gathers over all of them, so unmatched
    // right rows are known only after the loop.
    if (!any && keeps_unmatched_left(type)) out.push_back(merge_rows(l, right_nulls));
  }
  append_unmatched_right(type, left, right, matched, out);
  return out;
}

}  // namespace brivak::query::sql

#include "query/src/sql/bridge/select_join.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "query/src/sql/aggregate/aggregate.h"
#include "query/src/sql/bridge/data_change.h"
#include "query/src/sql/bridge/join.h"
#include "query/src/sql/bridge/permissions.h"
#include "query/src/sql/bridge/sql_bridge.h"
#include "query/src/sql/stable_merge_sort.h"
#include "query/src/storage_bridge/expr_eval.h"

namespace brivak::query::sql {
namespace {

using Tag = BrivValue::Tag;

const BrivValue& null_value() {
  static const BrivValue kNull;
  return kNull;
}

SqlError too_large() {
  return SqlError::execution("Join result too large: more than " + std::to_string(kMaxJoinRows) + " rows");
}

bool is_nan(const BrivValue& v) { return v.tag() == Tag::kFloat && std::isnan(v.as_float()); }
bool keeps_unmatched_left(JoinType t) { return t == JoinType::Left || t == JoinType::Full; }
bool keeps_unmatched_right(JoinType t) { return t == JoinType::Right || t == JoinType::Full; }

// The source of `key` among byte-sorted sources, or null.
const JoinKeySource* find_source(const std::vector<JoinKeySource>& sources, std::string_view key) {
  auto it = std::lower_bound(sources.begin(), sources.end(), key,
                             [](const JoinKeySource& s, std::string_view k) { return s.key < k; });
  return it != sources.end() && it->key == key ? &*it : nullptr;
}

// Where the evaluator's lookup of `col` reads in rows keyed by `sources`: "q.c" when the
// rows hold it, else the bare name.
const JoinKeySource* column_source(const std::vector<JoinKeySource>& sources, const Expr::Column& col) {
  if (col.table) {
    if (const JoinKeySource* s = find_source(sources, *col.table + "." + col.name)) return s;
  }
  return find_source(sources, col.name);
}

// Rows of one side by join key value, each distinct value's rows chained in the order they
// were added. Open addressing over a power-of-two slot table sized for every row up front,
// so building it allocates a few arrays, never a node per key. The values must outlive it.
class JoinKeyIndex {
 public:
  static constexpr uint32_t kEnd = UINT32_MAX;

  explicit JoinKeyIndex(size_t rows) : next_(rows, kEnd) {
    size_t capacity = 16;
    shift_ = 60;
    while (capacity < 2 * rows) {
      capacity <<= 1;
      --shift_;
    }
    slots_.assign(capacity, kEmpty);
    mask_ = capacity - 1;
    keys_.reserve(rows);
  }

  // Adds `row` (below the row count given, rows added in ascending order) under `value`.
  void add(const BrivValue& value, uint32_t row) {
    const size_t hash = JoinKeyHash{}(value);
    for (size_t s = home(hash);; s = (s + 1) & mask_) {
      if (slots_[s] == kEmpty) {
        slots_[s] = static_cast<uint32_t>(keys_.size());
        keys_.push_back(Key{&value, hash, row, row});
        return;
      }
      Key& key = keys_[slots_[s]];
      if (key.hash == hash && *key.value == value) {
        next_[key.last] = row;
        key.last = row;
        return;
      }
    }
  }

  // The first row added under a value equal to `value`, or kEnd.
  uint32_t first(const BrivValue& value) const {
    const size_t hash = JoinKeyHash{}(value);
    for (size_t s = home(hash); slots_[s] != kEmpty; s = (s + 1) & mask_) {
      const Key& key = keys_[slots_[s]];
      if (key.hash == hash && *key.value == value) return key.first;
    }
    return kEnd;
  }
  // The row added after `row` under the same value, or kEnd.
  uint32_t next(uint32_t row) const { return next_[row]; }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  // The first slot tried for `hash`: its bits spread by a multiply and the top ones taken,
  // as hashes of nearby integers are nearby and would pile up in one run of slots.
  size_t home(size_t hash) const { return static_cast<size_t>((uint64_t{hash} * 0x9E3779B97F4A7C15ull) >> shift_); }
  struct Key {
    const BrivValue* value;
    size_t hash;
    uint32_t first;
    uint32_t last;
  };
  std::vector<uint32_t> slots_;  // index into keys_, or kEmpty
  std::vector<Key> keys_;
  std::vector<uint32_t> next_;
  size_t mask_ = 0;
  unsigned shift_ = 60;  // 64 - log2(slot count)
};

// The keys of joined rows over `leaves`, of which those flagged in `present` hold keys, in
// byte order (JoinRowSet::key_sources).
std::vector<JoinKeySource> key_sources_of(const std::vector<JoinLeaf>& leaves, const std::vector<bool>& present) {
  // The keys `merge_rows` gives when it folds the leaves' qualified rows from left to right:
  // a key with a full stop from the last leaf that has it, any other key from the first.
  std::unordered_map<std::string, size_t> at;
  std::vector<JoinKeySource> out;
  for (uint32_t l = 0; l < leaves.size(); ++l) {
    if (!present[l]) continue;
    const JoinLeaf& leaf = leaves[l];
    std::unordered_set<std::string> own;  // a leaf row keeps the first of two equal keys
    for (uint32_t c = 0; c < leaf.columns.size(); ++c) {
      for (std::string key : {leaf.qualifier + "." + leaf.columns[c], leaf.columns[c]}) {
        if (!own.insert(key).second) continue;
        auto [it, fresh] = at.try_emplace(key, out.size());
        if (fresh) {
          out.push_back(JoinKeySource{std::move(key), l, c});
        } else if (key.find('.') != std::string::npos) {
          out[it->second].leaf = l;
          out[it->second].column = c;
        }
      }
    }
  }
  std::sort(out.begin(), out.end(), [](const JoinKeySource& a, const JoinKeySource& b) { return a.key < b.key; });
  return out;
}

}  // namespace

Result<JoinRowSet, SqlError> JoinRowSet::from_leaf(JoinLeaf leaf) {
  if (leaf.rows.size() >= kAbsentCell) return make_err(too_large());
  JoinRowSet set;
  set.rows_ = leaf.rows.size();
  set.had_rows_ = leaf.had_rows;
  set.cells_.resize(set.rows_);
  for (size_t i = 0; i < set.rows_; ++i) set.cells_[i] = static_cast<uint32_t>(i);
  set.leaves_.push_back(std::move(leaf));
  set.present_.push_back(true);
  return set;
}

std::vector<JoinKeySource> JoinRowSet::key_sources() const { return key_sources_of(leaves_, present_); }

const BrivValue& JoinRowSet::value(size_t i, const JoinKeySource& source) const {
  const uint32_t cell = row(i)[source.leaf];
  if (cell == kNullCell || cell == kAbsentCell) return null_value();
  return leaves_[source.leaf].value(cell, source.column);
}

RowMap JoinRowSet::materialize(size_t i, const std::vector<JoinKeySource>& sources) const {
  RowMap out;
  out.reserve(sources.size());
  for (const JoinKeySource& s : sources) out.emplace(s.key, value(i, s));
  return out;
}

Result<JoinRowSet, SqlError> join_row_sets(JoinType type, const std::optional<JoinCondition>& condition,
                                           JoinRowSet left, JoinRowSet right) {
  auto test = join_test_of(condition);
  if (test.is_err()) return make_err(std::move(test).error());
  const JoinCondition::On* on = test->on;
  const JoinCondition::Using* using_cols = test->using_cols;
  const size_t wl = left.width();
  const size_t wr = right.width();
  const size_t nl = left.size();
  const size_t nr = right.size();

  // USING compares the bare keys of the two source rows.
  std::vector<std::pair<JoinKeySource, JoinKeySource>> using_keys;
  bool using_never_matches = false;
  if (using_cols != nullptr) {
    const std::vector<JoinKeySource> ls = left.key_sources();
    const std::vector<JoinKeySource> rs = right.key_sources();
    for (const std::string& c : using_cols->columns) {
      const JoinKeySource* a = find_source(ls, c);
      const JoinKeySource* b = find_source(rs, c);
      if (a == nullptr || b == nullptr) {
        using_never_matches = true;
        break;
      }
      JoinKeySource from_right = *b;
      from_right.leaf += static_cast<uint32_t>(left.width());  // numbered after the left leaves
      using_keys.emplace_back(*a, std::move(from_right));
    }
  }

  JoinRowSet out;
  out.leaves_.reserve(wl + wr);
  // The null row of a side holds the keys of its rows, or none when it has no rows.
  std::vector<uint32_t> left_nulls(wl), right_nulls(wr);
  for (size_t k = 0; k < wl; ++k) {
    const bool p = left.has_rows() && left.present_[k];
    out.present_.push_back(p);
    left_nulls[k] = p ? JoinRowSet::kNullCell : JoinRowSet::kAbsentCell;
  }
  for (size_t k = 0; k < wr; ++k) {
    const bool p = right.has_rows() && right.present_[k];
    out.present_.push_back(p);
    right_nulls[k] = p ? JoinRowSet::kNullCell : JoinRowSet::kAbsentCell;
  }
  // Cells keep naming the same leaf rows once the leaves move into `out`.
  for (JoinLeaf& leaf : left.leaves_) out.leaves_.push_back(std::move(leaf));
  for (JoinLeaf& leaf : right.leaves_) out.leaves_.push_back(std::move(leaf));

  auto emit = [&](const uint32_t* l, const uint32_t* r) {
    if (out.rows_ >= kMaxJoinRows) return false;
    out.cells_.insert(out.cells_.end(), l, l + wl);
    out.cells_.insert(out.cells_.end(), r, r + wr);
    ++out.rows_;
    return true;
  };
  std::vector<char> matched(nr, 0);
  auto finish = [&]() -> Result<JoinRowSet, SqlError> {
    if (keeps_unmatched_right(type)) {
      for (size_t j = 0; j < nr; ++j) {
        if (!matched[j] && !emit(left_nulls.data(), right.row(j))) return make_err(too_large());
      }
    }
    return std::move(out);
  };
  auto unmatched_left = [&](size_t i) { return !keeps_unmatched_left(type) || emit(left.row(i), right_nulls.data()); };

  if (nl == 0 || nr == 0 || using_never_matches) {
    for (size_t i = 0; i < nl; ++i) {
      if (!unmatched_left(i)) return make_err(too_large());
    }
    return finish();
  }

  // Values of the joined pair (i, j) are read through the sources of `out`, whose leaves
  // are the left leaves, then the right ones.
  std::vector<JoinKeySource> sources = out.key_sources();
  auto pair_value = [&](size_t i, size_t j, const JoinKeySource& s) -> const BrivValue& {
    const uint32_t cell = s.leaf < wl ? left.row(i)[s.leaf] : right.row(j)[s.leaf - wl];
    if (cell == JoinRowSet::kNullCell || cell == JoinRowSet::kAbsentCell) return null_value();
    return out.leaves_[s.leaf].value(cell, s.column);
  };

  if (on != nullptr) {
    const auto* eq = on->expr.get_if<Expr::BinaryOp>();
    const auto* a = eq && eq->op == BinaryOperator::Eq ? eq->left->get_if<Expr::Column>() : nullptr;
    const auto* b = eq && eq->op == BinaryOperator::Eq ? eq->right->get_if<Expr::Column>() : nullptr;
    if (a != nullptr && b != nullptr) {
      const JoinKeySource* sa = column_source(sources, *a);
      const JoinKeySource* sb = column_source(sources, *b);
      if (sa == nullptr || sb == nullptr) {
        // A column no merged row holds cannot be evaluated, so no pair matches.
        for (size_t i = 0; i < nl; ++i) {
          if (!unmatched_left(i)) return make_err(too_large());
        }
        return finish();
      }
      if ((sa->leaf < wl) != (sb->leaf < wl)) {
        const JoinKeySource& lk = sa->leaf < wl ? *sa : *sb;
        JoinKeySource rk = sa->leaf < wl ? *sb : *sa;
        // Right rows by key value, each key's positions chained in ascending order.
        constexpr uint32_t kEnd = JoinKeyIndex::kEnd;
        JoinKeyIndex index(nr);
        for (size_t j = 0; j < nr; ++j) {
          const BrivValue& v = pair_value(0, j, rk);
          if (!is_nan(v)) index.add(v, static_cast<uint32_t>(j));
        }
        for (size_t i = 0; i < nl; ++i) {
          const BrivValue& v = pair_value(i, 0, lk);
          const uint32_t hit = is_nan(v) ? kEnd : index.first(v);
          if (hit == kEnd) {
            if (!unmatched_left(i)) return make_err(too_large());
            continue;
          }
          for (uint32_t j = hit; j != kEnd; j = index.next(j)) {
            if (!emit(left.row(i), right.row(j))) return make_err(too_large());
            matched[j] = 1;
          }
        }
        return finish();
      }
    }
  }

  auto matches = [&](size_t i, size_t j) {
    if (on != nullptr) {
      RowMap m;
      m.reserve(sources.size());
      for (const JoinKeySource& s : sources) m.emplace(s.key, pair_value(i, j, s));
      return eval_predicate(on->expr, m) == PredicateResult::kTrue;
    }
    for (const auto& [lk, rk] : using_keys) {
      if (!(pair_value(i, j, lk) == pair_value(i, j, rk))) return false;
    }
    return true;
  };
  for (size_t i = 0; i < nl; ++i) {
    bool any = false;
    for (size_t j = 0; j < nr; ++j) {
      if (!matches(i, j)) continue;
      if (!emit(left.row(i), right.row(j))) return make_err(too_large());
      matched[j] = 1;
      any = true;
    }
    if (!any && !unmatched_left(i)) return make_err(too_large());
  }
  return finish();
}

namespace {

std::string table_name_of(const TableRef::Table& t) { return t.name.parts.empty() ? std::string() : t.name.parts.back(); }

// The FROM items of a join tree in the order they are resolved: left subtree, right
// subtree, then the join itself. Walks without recursion, so long join chains are safe.
std::vector<const TableRef*> resolution_order(const TableRef& root) {
  std::vector<const TableRef*> order;
  std::vector<std::pair<const TableRef*, bool>> todo{{&root, false}};
  while (!todo.empty()) {
    auto [ref, expanded] = todo.back();
    todo.pop_back();
    const auto* join = std::get_if<TableRef::Join>(&ref->ref);
    if (join == nullptr || expanded) {
      order.push_back(ref);
      continue;
    }
    todo.push_back({ref, true});
    if (join->right) todo.push_back({join->right.get(), false});
    if (join->left) todo.push_back({join->left.get(), false});
  }
  return order;
}

// Refuses, before anything is read, what resolution would refuse (in the same order) and ON
// conditions the evaluator cannot compute.
Status<SqlError> check_join_tree(const std::vector<const TableRef*>& order) {
  for (const TableRef* ref : order) {
    if (std::holds_alternative<TableRef::Subquery>(ref->ref)) {
      return make_err(SqlError::not_implemented("Subqueries in FROM not yet supported"));
    }
    if (std::holds_alternative<TableRef::TableFunction>(ref->ref)) {
      return make_err(SqlError::not_implemented("Table functions not yet supported"));
    }
    const auto* join = std::get_if<TableRef::Join>(&ref->ref);
    if (join == nullptr || !join->condition) continue;
    if (std::holds_alternative<JoinCondition::Natural>(join->condition->condition)) {
      return make_err(SqlError::not_implemented("NATURAL JOIN not yet supported"));
    }
    if (const auto* on = std::get_if<JoinCondition::On>(&join->condition->condition)) BRIVAK_TRY(check_evaluable(on->expr));
  }
  return ok_status<SqlError>();
}

// Every column name an expression refers to, qualified or not.
void collect_column_names(const Expr& root, std::unordered_set<std::string>& names) {
  std::vector<const Expr*> stack{&root};
  std::vector<const Expr*> children;
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    if (const auto* c = e->get_if<Expr::Column>()) names.insert(c->name);
    children.clear();
    expr_children(*e, children);
    stack.insert(stack.end(), children.begin(), children.end());
  }
}

// The ORDER BY of joined rows: by the value each item's column reads, rows that lack the
// key first; stable, so rows equal on every item keep their join order.
void sort_joined_rows(std::vector<RowMap>& rows, const std::vector<std::pair<std::string, bool>>& keys) {
  if (keys.empty() || rows.size() < 2) return;
  stable_merge_sort(rows, [&](const RowMap& b, const RowMap& a) {
    for (const auto& [key, asc] : keys) {
      auto ia = a.find(key);
      auto ib = b.find(key);
      std::strong_ordering ord = std::strong_ordering::equal;
      if (ia != a.end() && ib != b.end()) {
        ord = compare_join_sort_values(ib->second, ia->second);
      } else if (ib != b.end()) {
        ord = std::strong_ordering::greater;
      } else if (ia != a.end()) {
        ord = std::strong_ordering::less;
      }
      if (ord != 0) return asc ? ord < 0 : ord > 0;
    }
    return false;
  });
}

}  // namespace

namespace {

// The columns of `table` a leaf reads: the flags `scan_values` takes, and their names.
std::vector<bool> wanted_flags(const SqlTable& table, const std::unordered_set<std::string>* wanted,
                               std::vector<std::string>* names) {
  std::vector<bool> flags;
  flags.reserve(table.columns.size());
  for (const SqlColumn& c : table.columns) {
    const bool keep = wanted == nullptr || wanted->count(c.name) > 0;
    flags.push_back(keep);
    if (keep && names != nullptr) names->push_back(c.name);
  }
  return flags;
}

// Where a scan's "Query failed: ..." reads as a leaf's "Scan failed: ...".
SqlError scan_failed(const SqlError& error) {
  constexpr std::string_view kPrefix = "Query failed: ";
  std::string_view detail = error.detail();
  if (detail.starts_with(kPrefix)) detail.remove_prefix(kPrefix.size());
  return SqlError::execution("Scan failed: " + std::string(detail));
}

// A table leaf before it is read: its table, its SELECT rule and the columns it holds
// (those the statement names and those the rule's condition reads).
struct LeafPlan {
  JoinLeaf leaf;  // table, qualifier and columns; no rows yet
  SqlTable table;
  RowPermission permission;
  std::vector<bool> flags;        // per table column: held by the leaf
  std::vector<size_t> positions;  // per leaf column: its table column
};

// The plan of a leaf whose table exists, else nothing; the rule's refusal as scan_leaf gives it.
Result<std::optional<LeafPlan>, SqlError> plan_leaf(SqlConnection& connection, const TableRef::Table& ref,
                                                    const std::unordered_set<std::string>* wanted) {
  LeafPlan plan;
  plan.leaf.table = ref.name.parts.empty() ? std::string() : ref.name.parts.back();
  plan.leaf.qualifier = ref.alias.value_or(plan.leaf.table);
  std::optional<SqlTable> table = connection.find_table(plan.leaf.table);
  if (!table) return std::optional<LeafPlan>();
  plan.table = std::move(*table);
  auto permission = row_permission(connection, plan.leaf.table, PermissionOp::Select);
  if (permission.is_err()) return make_err(std::move(permission).error());
  plan.permission = std::move(permission).value();
  std::unordered_set<std::string> widened;
  if (plan.permission.condition != nullptr && wanted != nullptr) {
    widened = *wanted;
    for (std::string& c : permission_columns(plan.permission)) widened.insert(std::move(c));
    wanted = &widened;
  }
  plan.flags = wanted_flags(plan.table, wanted, &plan.leaf.columns);
  for (size_t c = 0; c < plan.flags.size(); ++c) {
    if (plan.flags[c]) plan.positions.push_back(c);
  }
  return std::optional<LeafPlan>(std::move(plan));
}

// Rows of one side of an equality join by key value, for the other side's scan to ask
// whether a row can meet any: only rows whose key equals one of them can (NaN meets
// nothing). The rows must outlive it.
class KeySet {
 public:
  KeySet(const SqlValueRows& rows, size_t position) : index_(rows.count) {
    for (size_t r = 0; r < rows.count; ++r) {
      const BrivValue& v = rows.values[r * rows.width + position];
      if (!is_nan(v)) index_.add(v, static_cast<uint32_t>(r));
    }
  }
  // Keys that are all Int (the runs of `ints`) or NULL (`null`): an open-addressing table of
  // the integers, as an Int equals no value of another kind. Whether a slot is taken is one
  // bit, so a lookup that finds no key (most of them, in a selective join) reads a bit array
  // that stays in cache; the slots themselves are never cleared.
  KeySet(const std::vector<std::span<const int64_t>>& ints, bool null) : index_(0), int_mode_(true), null_(null) {
    size_t keys = 0;
    for (const auto& run : ints) keys += run.size();
    size_t capacity = 64;
    shift_ = 58;
    while (capacity < 2 * keys) {
      capacity <<= 1;
      --shift_;
    }
    mask_ = capacity - 1;
    slots_ = std::make_unique_for_overwrite<int64_t[]>(capacity);
    taken_.assign(capacity / 64, 0);
    for (const auto& run : ints) {
      for (int64_t k : run) {
        size_t s = home(k);
        while (taken(s) && slots_[s] != k) s = (s + 1) & mask_;
        slots_[s] = k;
        taken_[s / 64] |= uint64_t{1} << (s % 64);
      }
    }
  }
  // Safe on several threads at once: only reads.
  bool contains(const BrivValue& v) const {
    if (!int_mode_) return !is_nan(v) && index_.first(v) != JoinKeyIndex::kEnd;
    if (v.is_null()) return null_;
    if (v.tag() != BrivValue::Tag::kInt) return false;
    const int64_t k = v.as_int();
    for (size_t s = home(k); taken(s); s = (s + 1) & mask_) {
      if (slots_[s] == k) return true;
    }
    return false;
  }

 private:
  // The top bits of the key times a large odd constant: nearby integers spread apart.
  size_t home(int64_t k) const { return static_cast<size_t>((static_cast<uint64_t>(k) * 0x9E3779B97F4A7C15ull) >> shift_); }
  bool taken(size_t s) const { return (taken_[s / 64] >> (s % 64)) & 1; }

  JoinKeyIndex index_;
  bool int_mode_ = false;
  bool null_ = false;
  std::unique_ptr<int64_t[]> slots_;  // a key where `taken_` has its bit
  std::vector<uint64_t> taken_;
  size_t mask_ = 0;
  unsigned shift_ = 58;  // 64 - log2(slot count)
};

// Collects the one column of a key-only scan, part by part, while every key is Int or NULL.
class IntKeySink : public ValueRowSink {
 public:
  void begin(size_t parts) override { parts_.resize(parts); }
  void rows(size_t part, const SqlValueRows& batch) override {
    Part& p = parts_[part];
    for (size_t r = 0; r < batch.count; ++r) {
      const BrivValue& v = batch.values[r * batch.width];
      if (v.tag() == BrivValue::Tag::kInt) {
        p.ints.push_back(v.as_int());
      } else if (v.is_null()) {
        p.null = true;
      } else {
        p.other = true;
      }
    }
    p.rows += batch.count;
  }
  // The keys, or nothing when one is neither Int nor NULL; `had_rows` when any row came.
  std::optional<KeySet> keys(bool* had_rows) const {
    std::vector<std::span<const int64_t>> ints;
    bool null = false;
    *had_rows = false;
    for (const Part& p : parts_) {
      if (p.other) return std::nullopt;
      ints.emplace_back(p.ints);
      null = null || p.null;
      *had_rows = *had_rows || p.rows > 0;
    }
    return std::optional<KeySet>(std::in_place, ints, null);
  }

 private:
  struct Part {
    std::vector<int64_t> ints;
    bool null = false;
    bool other = false;
    size_t rows = 0;
  };
  std::vector<Part> parts_;
};

// The rows of `plan`'s table its rule allows, holding the columns flagged in `flags`; with
// `meets`, only those whose table column `key_column` is in it. `had_rows` is set when the
// rule allows any row at all, kept or not.
Result<SqlValueRows, SqlError> scan_plan(SqlConnection& connection, const LeafPlan& plan, const std::vector<bool>& flags,
                                         const KeySet* meets, size_t key_column, bool* had_rows,
                                         ValueRowSink* sink = nullptr) {
  const Expr* condition = plan.permission.condition;
  std::optional<Result<SqlValueRows, SqlError>> scanned;
  // With a sink the rows go there (`had_rows` is then the sink's to tell when no rule applies).
  auto read = [&](const RowFilter& keep, const std::vector<bool>* keep_columns) -> Result<SqlValueRows, SqlError> {
    if (sink == nullptr) return connection.scan_values(plan.table, &flags, keep, keep_columns);
    Status<SqlError> visited = connection.visit_values(plan.table, &flags, keep, keep_columns, nullptr, *sink);
    if (visited.is_err()) return make_err(std::move(visited).error());
    return SqlValueRows{};
  };
  if (condition == nullptr && meets == nullptr) {
    scanned.emplace(read({}, nullptr));
    if (scanned->is_ok()) *had_rows = (*scanned)->count > 0;
  } else {
    // The filter reads the rule's columns and the key; it notes that a row passed the rule,
    // which does not change what it keeps.
    const BoundColumns bound(column_names(plan.table), {condition});
    std::unordered_set<std::string> named;
    for (std::string& c : permission_columns(plan.permission)) named.insert(std::move(c));
    std::vector<bool> read_by_filter = wanted_flags(plan.table, &named, nullptr);
    if (meets != nullptr) read_by_filter[key_column] = true;
    std::atomic<bool> allowed{false};
    scanned.emplace(read(
        [&](std::span<const BrivValue> r) {
          if (condition != nullptr && !plan.permission.allows(bound, r)) return false;
          // Written once, so threads scanning other parts do not contend for it.
          if (!allowed.load(std::memory_order_relaxed)) allowed.store(true, std::memory_order_relaxed);
          return meets == nullptr || meets->contains(r[key_column]);
        },
        &read_by_filter));
    *had_rows = allowed.load();
  }
  if (scanned->is_err()) return make_err(scan_failed(scanned->error()));
  return std::move(*scanned).value();
}

// Where the ON equality `a = b` of a join of the leaves `left` and `right` reads: the table
// column of each side, or nothing when both read one side or a column neither holds.
std::optional<std::pair<size_t, size_t>> equality_columns(const LeafPlan& left, const LeafPlan& right,
                                                          const Expr::Column& a, const Expr::Column& b) {
  const std::vector<JoinLeaf> leaves{left.leaf, right.leaf};
  const std::vector<JoinKeySource> sources = key_sources_of(leaves, {true, true});
  const JoinKeySource* sa = column_source(sources, a);
  const JoinKeySource* sb = column_source(sources, b);
  if (sa == nullptr || sb == nullptr || sa->leaf == sb->leaf) return std::nullopt;
  const JoinKeySource& l = sa->leaf == 0 ? *sa : *sb;
  const JoinKeySource& r = sa->leaf == 0 ? *sb : *sa;
  return std::pair{left.positions[l.column], right.positions[r.column]};
}

// The two column references of an ON equality, or nulls.
std::pair<const Expr::Column*, const Expr::Column*> on_equality(const TableRef::Join& join) {
  if (!join.condition) return {nullptr, nullptr};
  const auto* on = std::get_if<JoinCondition::On>(&join.condition->condition);
  const auto* eq = on != nullptr ? on->expr.get_if<Expr::BinaryOp>() : nullptr;
  if (eq == nullptr || eq->op != BinaryOperator::Eq) return {nullptr, nullptr};
  return {eq->left->get_if<Expr::Column>(), eq->right->get_if<Expr::Column>()};
}

// Whether the join at `order[k]` is an inner, left or right join of the two table leaves
// just before it on an ON equality of two columns: its sides can then be read with only the
// rows that meet across it (each side's rows that meet nothing make no joined row, except on
// the side an outer join keeps).
bool reducible_join(const std::vector<const TableRef*>& order, size_t k) {
  const auto* join = std::get_if<TableRef::Join>(&order[k]->ref);
  if (join == nullptr || k < 2 || order[k - 2] != join->left.get() || order[k - 1] != join->right.get()) return false;
  if (join->join_type == JoinType::Full || join->join_type == JoinType::Cross) return false;
  if (!std::holds_alternative<TableRef::Table>(join->left->ref) || !std::holds_alternative<TableRef::Table>(join->right->ref)) {
    return false;
  }
  const auto [a, b] = on_equality(*join);
  return a != nullptr && b != nullptr;
}

// The leaves of a reducible join (reducible_join), each holding only the rows that can meet
// across it, or nothing when the equality does not compare one column of each side (the
// leaves are then read whole). A side an outer join keeps is read whole; the other side
// keeps the rows whose key equals a key of the first. Of an inner join the right side's
// keys are read first, then the left rows that meet one, then the right rows that meet
// those. Joined rows, their order and keys are those of the whole leaves.
Result<std::optional<std::pair<JoinLeaf, JoinLeaf>>, SqlError> scan_reduced_pair(
    SqlConnection& connection, const TableRef::Join& join, const std::unordered_set<std::string>* wanted) {
  using Pair = std::optional<std::pair<JoinLeaf, JoinLeaf>>;
  // A refusal is left to the plain path, which reports it in its own order.
  auto left_plan = plan_leaf(connection, std::get<TableRef::Table>(join.left->ref), wanted);
  if (left_plan.is_err() || !*left_plan) return Pair();
  auto right_plan = plan_leaf(connection, std::get<TableRef::Table>(join.right->ref), wanted);
  if (right_plan.is_err() || !*right_plan) return Pair();
  LeafPlan& lp = **left_plan;
  LeafPlan& rp = **right_plan;
  const auto [a, b] = on_equality(join);
  const std::optional<std::pair<size_t, size_t>> keys = equality_columns(lp, rp, *a, *b);
  if (!keys) return Pair();
  const auto [lk, rk] = *keys;
  auto position = [](const LeafPlan& p, size_t column) {
    return static_cast<size_t>(std::find(p.positions.begin(), p.positions.end(), column) - p.positions.begin());
  };

  // `first` is read (whole, or only its key when it is reduced later), then `second` is
  // reduced to the rows meeting it.
  auto reduce = [&](LeafPlan& first, size_t first_key, bool first_whole, LeafPlan& second,
                    size_t second_key) -> Status<SqlError> {
    std::vector<bool> key_only(first.flags.size(), false);
    key_only[first_key] = true;
    bool first_had = false;
    // Keys that are all Int or NULL are gathered as integers, without a value per row.
    std::optional<KeySet> int_keys;
    if (!first_whole) {
      IntKeySink sink;
      bool allowed = false;
      auto scanned = scan_plan(connection, first, key_only, nullptr, 0, &allowed, &sink);
      if (scanned.is_err()) return make_err(std::move(scanned).error());
      int_keys = sink.keys(&first_had);
    }
    Result<SqlValueRows, SqlError> first_rows = SqlValueRows{};
    if (!int_keys) first_rows = scan_plan(connection, first, first_whole ? first.flags : key_only, nullptr, 0, &first_had);
    if (first_rows.is_err()) return make_err(std::move(first_rows).error());
    const KeySet first_keys = int_keys ? std::move(*int_keys) : KeySet(*first_rows, first_whole ? position(first, first_key) : 0);
    auto second_rows = scan_plan(connection, second, second.flags, &first_keys, second_key, &second.leaf.had_rows);
    if (second_rows.is_err()) return make_err(std::move(second_rows).error());
    second.leaf.rows = std::move(second_rows).value();
    if (first_whole) {
      first.leaf.rows = std::move(first_rows).value();
      return ok_status<SqlError>();
    }
    // The first side's rows that meet a kept row of the second.
    const KeySet second_keys(second.leaf.rows, position(second, second_key));
    auto met = scan_plan(connection, first, first.flags, &second_keys, first_key, &first.leaf.had_rows);
    if (met.is_err()) return make_err(std::move(met).error());
    first.leaf.rows = std::move(met).value();
    first.leaf.had_rows = first_had;
    return ok_status<SqlError>();
  };
  Status<SqlError> read = join.join_type == JoinType::Right ? reduce(rp, rk, true, lp, lk)
                          : join.join_type == JoinType::Left ? reduce(lp, lk, true, rp, rk)
                                                             : reduce(rp, rk, false, lp, lk);
  if (read.is_err()) return make_err(std::move(read).error());
  return Pair(std::pair{std::move(lp.leaf), std::move(rp.leaf)});
}

}  // namespace

Result<JoinLeaf, SqlError> SqlBridge::scan_leaf(const TableRef::Table& ref, const std::unordered_set<std::string>* wanted,
                                                std::optional<Result<SqlValueRows, SqlError>> prefetched) {
  JoinLeaf leaf;
  leaf.table = table_name_of(ref);
  leaf.qualifier = ref.alias.value_or(leaf.table);
  // A name without a schema has no readable rows, as for a SELECT of one table.
  std::optional<SqlTable> table = connection_.find_table(leaf.table);
  if (!table) return leaf;
  // The table's SELECT rule: refused as a whole, or the rows its condition allows, judged
  // on the columns the condition reads (scanned too, even when the statement names none).
  auto permission = row_permission(connection_, leaf.table, PermissionOp::Select);
  if (permission.is_err()) return make_err(std::move(permission).error());
  std::unordered_set<std::string> widened;
  if (permission->condition != nullptr && wanted != nullptr) {
    widened = *wanted;
    for (std::string& c : permission_columns(connection_, leaf.table, PermissionOp::Select)) widened.insert(std::move(c));
    if (widened.size() != wanted->size()) {
      wanted = &widened;
      prefetched.reset();  // scanned without the condition's columns
    }
  }
  const std::vector<bool> flags = wanted_flags(*table, wanted, &leaf.columns);
  const Expr* condition = permission->condition;
  if (!prefetched && condition != nullptr) {
    // The condition goes into the scan, which tests each row on the columns it reads
    // before it builds the row.
    const BoundColumns bound(column_names(*table), {condition});
    std::unordered_set<std::string> named;
    for (std::string& c : permission_columns(connection_, leaf.table, PermissionOp::Select)) named.insert(std::move(c));
    const std::vector<bool> read_by_filter = wanted_flags(*table, &named, nullptr);
    prefetched.emplace(connection_.scan_values(
        *table, wanted ? &flags : nullptr, [&](std::span<const BrivValue> r) { return permission->allows(bound, r); },
        &read_by_filter));
    condition = nullptr;  // applied
  }
  if (!prefetched) prefetched.emplace(connection_.scan_values(*table, wanted ? &flags : nullptr));
  if (prefetched->is_err()) return make_err(scan_failed(prefetched->error()));
  leaf.rows = std::move(*prefetched).value();
  if (condition != nullptr) {
    // Rows scanned before the condition was known: tested in their slots, kept in place.
    SqlValueRows& rows = leaf.rows;
    const size_t width = rows.width;
    const BoundColumns bound(leaf.columns, {condition});
    size_t kept = 0;
    for (size_t r = 0; r < rows.count; ++r) {
      if (!permission->allows(bound, std::span<const BrivValue>(rows.values.data() + r * width, width))) continue;
      if (kept != r) {
        std::move(rows.values.begin() + static_cast<std::ptrdiff_t>(r * width),
                  rows.values.begin() + static_cast<std::ptrdiff_t>((r + 1) * width),
                  rows.values.begin() + static_cast<std::ptrdiff_t>(kept * width));
      }
      ++kept;
    }
    rows.count = kept;
    rows.values.resize(kept * width);
  }
  return leaf;
}

Result<JoinRowSet, SqlError> SqlBridge::resolve_table_ref(const TableRef& ref, const std::unordered_set<std::string>* wanted) {
  const std::vector<const TableRef*> order = resolution_order(ref);
  // Outside an explicit transaction every leaf reads a snapshot of its own, so the leaves
  // are scanned side by side; inside one they read through the connection's transaction,
  // one after the other.
  std::vector<std::optional<Result<SqlValueRows, SqlError>>> prefetched(order.size());
  // The two leaves of a reducible join are read together, with only their rows that meet.
  std::vector<bool> paired(order.size(), false);
  for (size_t k = 0; k < order.size(); ++k) {
    if (reducible_join(order, k)) paired[k - 2] = paired[k - 1] = true;
  }
  if (connection_.status() == SqlTxnStatus::kIdle) {
    std::vector<std::pair<size_t, SqlTable>> scans;
    for (size_t i = 0; i < order.size(); ++i) {
      const auto* t = std::get_if<TableRef::Table>(&order[i]->ref);
      if (t == nullptr || paired[i]) continue;
      if (std::optional<SqlTable> table = connection_.find_table(table_name_of(*t))) scans.emplace_back(i, std::move(*table));
    }
    if (scans.size() > 1) {
      tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(size_t{0}, scans.size(), [&](size_t s) {
          const auto& [i, table] = scans[s];
          const std::vector<bool> flags = wanted_flags(table, wanted, nullptr);
          prefetched[i].emplace(connection_.scan_values(table, wanted ? &flags : nullptr));
        });
      });
    }
  }

  std::vector<JoinRowSet> done;
  for (size_t k = 0; k < order.size(); ++k) {
    const TableRef* item = order[k];
    if (std::holds_alternative<TableRef::Subquery>(item->ref)) {
      return make_err(SqlError::not_implemented("Subqueries in FROM not yet supported"));
    }
    if (std::holds_alternative<TableRef::TableFunction>(item->ref)) {
      return make_err(SqlError::not_implemented("Table functions not yet supported"));
    }
    if (paired[k] && k + 2 < order.size() && reducible_join(order, k + 2)) {
      auto pair = scan_reduced_pair(connection_, std::get<TableRef::Join>(order[k + 2]->ref), wanted);
      if (pair.is_err()) return make_err(std::move(pair).error());
      if (*pair) {
        for (JoinLeaf* leaf : {&(*pair)->first, &(*pair)->second}) {
          auto set = JoinRowSet::from_leaf(std::move(*leaf));
          if (set.is_err()) return make_err(std::move(set).error());
          done.push_back(std::move(set).value());
        }
        ++k;  // the right leaf is read
        continue;
      }
    }
    if (const auto* table = std::get_if<TableRef::Table>(&item->ref)) {
      auto leaf = scan_leaf(*table, wanted, std::move(prefetched[k]));
      if (leaf.is_err()) return make_err(std::move(leaf).error());
      auto set = JoinRowSet::from_leaf(std::move(leaf).value());
      if (set.is_err()) return make_err(std::move(set).error());
      done.push_back(std::move(set).value());
      continue;
    }
    const auto& join = std::get<TableRef::Join>(item->ref);
    if (!join.left || !join.right || done.size() < 2) return make_err(SqlError::not_implemented("JOIN not yet supported"));
    JoinRowSet right = std::move(done.back());
    done.pop_back();
    JoinRowSet left = std::move(done.back());
    done.pop_back();
    auto joined = join_row_sets(join.join_type, join.condition, std::move(left), std::move(right));
    if (joined.is_err()) return make_err(std::move(joined).error());
    done.push_back(std::move(joined).value());
  }
  if (done.size() != 1) return make_err(SqlError::not_implemented("JOIN not yet supported"));
  return std::move(done.back());
}

SqlResult SqlBridge::execute_join_select(const SelectStmt& select) {
  const TableRef& from = select.from->tables.front();
  BRIVAK_TRY(check_select_clauses(select));
  const std::optional<uint64_t> limit = extract_limit(select.limit).value_or(std::nullopt);
  const std::optional<uint64_t> offset = extract_limit(select.offset).value_or(std::nullopt);
  const bool aggregate = aggregate::is_aggregate_query(select);
  const std::vector<const TableRef*> order = resolution_order(from);
  BRIVAK_TRY(check_join_tree(order));

  // ORDER BY takes columns; a select-list alias is no column of the joined rows, and
  // ordering by it would silently order by nothing.
  std::unordered_set<std::string> table_columns;
  for (const TableRef* item : order) {
    if (const auto* t = std::get_if<TableRef::Table>(&item->ref)) {
      if (auto table = connection_.find_table(table_name_of(*t))) {
        for (const SqlColumn& c : table->columns) table_columns.insert(c.name);
      }
    }
  }
  if (!aggregate) {
    for (const OrderByItem& o : select.order_by) {
      const auto* col = o.expr.get_if<Expr::Column>();
      if (!col) return make_err(SqlError::not_implemented("ORDER BY expressions not yet supported"));
      if (table_columns.count(col->name) > 0) continue;
      for (const SelectItem& item : select.columns) {
        const auto* ex = std::get_if<SelectItem::Expression>(&item.item);
        if (ex && ex->alias == col->name) return make_err(SqlError::not_implemented("ORDER BY expressions not yet supported"));
      }
    }
  }

  // Leaves carry only the columns the statement names, unless it reads whole rows (*, t.*,
  // aggregates).
  const std::vector<std::string> names = extract_select_columns(select.columns);
  std::optional<std::unordered_set<std::string>> wanted;
  const bool whole_rows = aggregate || std::any_of(select.columns.begin(), select.columns.end(), [](const SelectItem& i) {
                            return !std::holds_alternative<SelectItem::Expression>(i.item);
                          });
  if (!whole_rows) {
    wanted.emplace(names.begin(), names.end());
    for (const SelectItem& item : select.columns) collect_column_names(std::get<SelectItem::Expression>(item.item).expr, *wanted);
    if (select.where_clause) collect_column_names(*select.where_clause, *wanted);
    for (const OrderByItem& o : select.order_by) collect_column_names(o.expr, *wanted);
    for (const TableRef* item : order) {
      const auto* join = std::get_if<TableRef::Join>(&item->ref);
      if (join == nullptr || !join->condition) continue;
      if (const auto* on = std::get_if<JoinCondition::On>(&join->condition->condition)) collect_column_names(on->expr, *wanted);
      if (const auto* u = std::get_if<JoinCondition::Using>(&join->condition->condition)) wanted->insert(u->columns.begin(), u->columns.end());
    }
  }

  auto resolved = resolve_table_ref(from, wanted ? &*wanted : nullptr);
  if (resolved.is_err()) return make_err(std::move(resolved).error());
  const JoinRowSet set = std::move(resolved).value();
  const std::vector<JoinKeySource> sources = set.key_sources();
  std::vector<RowMap> rows;
  rows.reserve(set.size());
  for (size_t i = 0; i < set.size(); ++i) {
    RowMap row = set.materialize(i, sources);
    if (select.where_clause && eval_predicate(*select.where_clause, row) != PredicateResult::kTrue) continue;
    rows.push_back(std::move(row));
  }

  if (aggregate) {
    auto agg = aggregate::execute_aggregate(select, rows, limit, offset);
    if (agg.is_err()) return make_err(std::move(agg).error());
    return aggregate_result(std::move(agg).value());
  }

  // A qualified sort column reads "q.c", or the bare name when the rows lack "q.c", as the
  // evaluator reads it.
  std::vector<std::pair<std::string, bool>> sort_keys;
  for (const OrderByItem& o : select.order_by) {
    const auto& col = *o.expr.get_if<Expr::Column>();
    const JoinKeySource* s = column_source(sources, col);
    sort_keys.emplace_back(s ? s->key : col.name, o.asc);
  }
  sort_joined_rows(rows, sort_keys);

  // Output columns. * stands for every qualified key in byte order (all keys when none is
  // qualified), named by the part after the last full stop; t.* for the columns of the
  // leaf named t, in table order.
  struct OutputItem {
    const Expr* expr = nullptr;  // null: the value under `key`
    std::string key;
  };
  std::vector<std::string> columns;
  std::vector<OutputItem> items;
  const bool any_qualified = std::any_of(sources.begin(), sources.end(), [](const JoinKeySource& s) {
    return s.key.find('.') != std::string::npos;
  });
  for (size_t i = 0; i < select.columns.size(); ++i) {
    const SelectItem& item = select.columns[i];
    if (std::holds_alternative<SelectItem::Wildcard>(item.item)) {
      for (const JoinKeySource& s : sources) {
        const size_t dot = s.key.rfind('.');
        if (any_qualified && dot == std::string::npos) continue;
        columns.push_back(dot == std::string::npos ? s.key : s.key.substr(dot + 1));
        items.push_back(OutputItem{nullptr, s.key});
      }
    } else if (const auto* q = std::get_if<SelectItem::QualifiedWildcard>(&item.item)) {
      const auto& leaves = set.leaves();
      auto leaf = std::find_if(leaves.begin(), leaves.end(), [&](const JoinLeaf& l) { return l.qualifier == q->table; });
      if (leaf == leaves.end()) {
        leaf = std::find_if(leaves.begin(), leaves.end(), [&](const JoinLeaf& l) { return l.table == q->table; });
      }
      if (leaf == leaves.end()) return make_err(SqlError::table_not_found(q->table));
      for (const std::string& c : leaf->columns) {
        columns.push_back(c);
        items.push_back(OutputItem{nullptr, leaf->qualifier + "." + c});
      }
    } else {
      const Expr& e = std::get<SelectItem::Expression>(item.item).expr;
      columns.push_back(names[i]);
      const auto* col = e.get_if<Expr::Column>();
      if (col == nullptr || col->table) {
        items.push_back(OutputItem{&e, {}});
        continue;
      }
      // A bare column reads its key, else the first key in byte order that ends in
      // ".{name}", so that the answer does not depend on hash order.
      std::string key = col->name;
      if (!find_source(sources, key)) {
        const std::string suffix = "." + col->name;
        for (const JoinKeySource& s : sources) {
          if (s.key.ends_with(suffix)) {
            key = s.key;
            break;
          }
        }
      }
      items.push_back(OutputItem{nullptr, std::move(key)});
    }
  }
  auto project = [&](const RowMap& r) {
    std::vector<BrivValue> values;
    values.reserve(items.size());
    for (const OutputItem& it : items) {
      if (it.expr == nullptr) {
        auto f = r.find(it.key);
        values.push_back(f == r.end() ? BrivValue() : f->second);
      } else {
        std::optional<BrivValue> v = eval_expr(*it.expr, r);
        values.push_back(v ? std::move(*v) : BrivValue());
      }
    }
    return values;
  };
  return ExecutionResult{project_rows(
      std::move(columns), rows.size(), [&](size_t i) { return project(rows[i]); }, select.distinct,
      offset.value_or(0), limit)};
}

std::strong_ordering compare_join_sort_values(const BrivValue& a, const BrivValue& b) {
  if (a.is_null()) return b.is_null() ? std::strong_ordering::equal : std::strong_ordering::less;
  if (a.tag() == b.tag()) {
    switch (a.tag()) {
      case Tag::kBool:
        return a.as_bool() <=> b.as_bool();
      case Tag::kInt:
        return a.as_int() <=> b.as_int();
      case Tag::kFloat: {
        const double x = a.as_float();
        const double y = b.as_float();
        if (x < y) return std::strong_ordering::less;
        if (x > y) return std::strong_ordering::greater;
        return std::strong_ordering::equal;
      }
      case Tag::kText: {
        const int c = a.as_text().compare(b.as_text());
        return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
      }
      default:
        break;
    }
  }
  return b.is_null() ? std::strong_ordering::greater : std::strong_ordering::equal;
}

}  // namespace brivak::query::sql

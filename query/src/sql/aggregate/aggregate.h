#pragma once
// Aggregate execution: every SELECT that groups or calls COUNT, SUM, AVG/MEAN, MIN, MAX,
// MEDIAN or STDDEV. The statement executor resolves FROM and WHERE, checks the statement
// with `check_aggregate_query`, and hands the rows to `execute_aggregate`, which groups,
// filters by HAVING, orders, projects, applies DISTINCT, OFFSET and LIMIT.
//
// The module has its own evaluator (`eval_scalar`) and ordering (`compare_values`), which
// differ from the storage bridge's: Int / Int is a Float; comparisons with NULL give NULL;
// AND/OR take Ints as truth values. Each distinct aggregate call is accumulated once and
// stored in the group's row under its rendered key ("count(*)", "avg(x)"), where later
// references read it.
//
// Thread safety: pure functions; `execute_aggregate` may fold on the oneTBB pool (from
// 100,000 rows on, when every GROUP BY item and aggregate argument is a plain column).
// However rows are split for that fold or by a scan, every answer is that of one pass over
// the rows in order, to the last bit of a float sum.

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/src/briv_value.h"
#include "core/src/result.h"
#include "query/src/sql/ast.h"
#include "query/src/sql/row_map.h"
#include "query/src/sql/sql_error.h"

namespace brivak::query::sql::aggregate {

enum class AggFn : uint8_t { Count, Sum, Avg, Min, Max, Median, Stddev };

// COUNT; SUM; AVG and MEAN; MIN; MAX; MEDIAN; SD, STDEV, STDDEV and STDDEV_SAMP, in any
// ASCII letter case. Nothing for every other name.
std::optional<AggFn> agg_fn_from_name(std::string_view name);
// "count", "sum", "avg", "min", "max", "median", "stddev".
std::string_view agg_fn_display_name(AggFn fn);

// One distinct aggregate call of a statement.
struct AggSpec {
  std::optional<Expr> arg;  // absent for COUNT(*) and calls without arguments
  std::string key;          // render_agg_key of the call; unique per statement
  bool distinct = false;
  AggFn func = AggFn::Count;
};

// The accumulator of one spec within one group.
struct Acc {
  struct CountStar { uint64_t count = 0; };
  struct Count { uint64_t count = 0; };
  struct CountDistinct { std::unordered_set<std::string> seen_keys; };
  struct Sum {
    int64_t int_sum = 0;
    double float_sum = 0.0;
    bool saw_float = false;
    bool saw_any = false;
    bool overflowed = false;
  };
  struct Avg { double sum = 0.0; uint64_t count = 0; };
  struct Min { std::optional<BrivValue> current; };
  struct Max { std::optional<BrivValue> current; };
  struct Median { std::vector<double> values; };
  struct Stddev { uint64_t n = 0; double mean = 0.0; double m2 = 0.0; };

  std::variant<CountStar, Count, CountDistinct, Sum, Avg, Min, Max, Median, Stddev> state;

  // A fresh accumulator for `spec`.
  static Acc for_spec(const AggSpec& spec);
  // Folds one input value; `value` null means absent (only COUNT(*) counts it).
  void update(const BrivValue* value);
  // Adds `other` (built from the same spec) into this accumulator; false when the two are of
  // different kinds, which no query can cause.
  bool merge(Acc&& other);
  // The aggregate's result.
  BrivValue final_value() const;
};

struct GroupState {
  std::vector<BrivValue> values;  // the GROUP BY values, in GROUP BY order
  std::vector<Acc> accs;          // one per aggregate call, in the order of the calls
  RowMap first_row;               // the first input row that fell into the group
};

struct AggregateRows {
  std::vector<std::string> columns;  // output names in select-list order, duplicates kept
  std::vector<RowMap> rows;          // keyed by output name
};

bool is_aggregate_query(const SelectStmt& stmt);
bool contains_aggregate(const Expr& expr);

// Refuses, before anything runs, what the aggregate evaluator cannot compute: in the select
// list, HAVING, ORDER BY and GROUP BY only literals, columns, aggregate calls, IS [NOT]
// NULL, unary operators and arithmetic, comparison, AND and OR binary operators.
// NotImplemented "Expression not yet supported: {}" or "Function not yet supported: {}";
// an aggregate inside an aggregate's argument or a GROUP BY item: NotImplemented "Nested
// aggregates not yet supported".
Status<SqlError> check_aggregate_query(const SelectStmt& stmt);

// Output names: "count(*)", "avg(x)", "count(distinct city)", "a + b", "t.a", ...
std::string render_expr_name(const Expr& expr);
std::string render_agg_key(AggFn fn, const Expr* arg, bool distinct);
// The group key text of a value: 5, 5.0 and an unsigned 5 share one; all NULLs share one.
std::string key_repr(const BrivValue& v);

// The module's evaluator and ordering.
BrivValue eval_scalar(const Expr& expr, const RowMap& row, std::span<const BrivValue> params);
std::strong_ordering compare_values(const BrivValue& a, const BrivValue& b);

// Appends the specs of every aggregate call in `expr` whose key is not yet in `taken`.
void collect_from_expr(const Expr& expr, std::vector<AggSpec>& specs,
                       std::unordered_set<std::string>& taken);

// Runs an aggregate query over `rows` (the rows left after FROM and WHERE). DISTINCT of the
// statement applies to the projected rows, before OFFSET and LIMIT.
// Fails only on the internal "mismatched accumulator merge" invariant.
Result<AggregateRows, SqlError> execute_aggregate(const SelectStmt& stmt, const std::vector<RowMap>& rows,
                                std::optional<uint64_t> limit, std::optional<uint64_t> offset);

// Rows as values in column order, keyed by bare column names: column c of row i at
// values[i * names->size() + c]. `count` rows (also when they hold no columns).
struct ValueRowsView {
  std::span<const BrivValue> values;
  size_t count = 0;
  const std::vector<std::string>* names = nullptr;

  // Row `r` keyed by bare column names.
  RowMap row_map(size_t r) const { return query::row_map(*names, values, r); }
  // The slot of column `name`, nothing when the rows lack it.
  std::optional<size_t> slot_of(std::string_view name) const { return query::slot_of(*names, name); }
};

// `execute_aggregate` over rows in column slots, with the same answer as over the same rows
// keyed by bare name; no map is built per row where the column path applies.
Result<AggregateRows, SqlError> execute_aggregate(const SelectStmt& stmt, const ValueRowsView& rows,
                                                  std::optional<uint64_t> limit, std::optional<uint64_t> offset);

class PartwiseFold;

// An aggregate query whose rows (after FROM and WHERE, in column slots keyed by bare names)
// are handed over in batches, part by part, as a scan reads them, so they are never gathered;
// only where the column path applies. Batches of one part come one after another, batches
// of different parts may come at once on several threads. Not movable: the fold refers to
// the query's aggregate calls held here.
class StreamedAggregate {
 public:
  // Nothing when a GROUP BY item or an aggregate argument is not a plain column. `stmt` must
  // outlive the object.
  static std::unique_ptr<StreamedAggregate> start(const SelectStmt& stmt);
  StreamedAggregate(const StreamedAggregate&) = delete;
  StreamedAggregate& operator=(const StreamedAggregate&) = delete;
  ~StreamedAggregate();

  // Before any batch: the rows come in `parts` parts, numbered in row order.
  void begin(size_t parts);
  void add(size_t part, const ValueRowsView& rows);
  // What execute_aggregate answers over all the rows in part order.
  Result<AggregateRows, SqlError> finish(std::optional<uint64_t> limit, std::optional<uint64_t> offset);

 private:
  explicit StreamedAggregate(const SelectStmt& stmt);
  const SelectStmt& stmt_;
  std::vector<AggSpec> specs_;
  std::unique_ptr<PartwiseFold> fold_;
};

// Rows at which the column path starts folding in parallel.
inline constexpr size_t kParallelFoldRows = 100000;

}  // namespace brivak::query::sql::aggregate

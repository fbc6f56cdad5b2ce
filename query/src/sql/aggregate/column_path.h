#pragma once
// The column path of aggregate execution: when every GROUP BY item and every aggregate
// argument is a plain column, rows are grouped by typed key atoms read in place (no key
// text per row), and from kParallelFoldRows rows on the fold runs in chunks on the oneTBB
// pool, merged in chunk order so groups, their order and first rows match a sequential fold.
// SUM, AVG and STDDEV, whose float sums (and whether an integer sum overflows) depend on the
// order of addition, are not folded per chunk: each chunk reads their column values into
// compact arrays (tag and 8 bytes per row) with each row's group, and the merge folds those
// row by row in input order, so they too answer exactly what a sequential fold answers.
// Thread safety: pure; the input rows are only read.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "query/src/sql/aggregate/aggregate.h"

namespace brivak::query::sql::aggregate {

// How a column-path fold ran: the chunks it was cut into (1 when sequential) and the number
// of distinct threads that folded them.
struct FoldStats {
  size_t chunks = 0;
  size_t threads = 0;
};

// The groups of `rows`, in order of first appearance, or nothing when a GROUP BY item or a
// present aggregate argument is not a plain column (the general path then runs). The one
// error, Execution "mismatched accumulator merge", is an internal invariant no query breaks.
// `stats`, when given, receives how the fold ran.
std::optional<Result<std::vector<GroupState>, SqlError>> accumulate_column_path(const std::vector<Expr>& group_by,
                                                              const std::vector<AggSpec>& specs,
                                                              const std::vector<RowMap>& rows,
                                                              FoldStats* stats = nullptr);

// The same over rows in column slots (bare column names), with the same groups, order and
// first rows as over those rows keyed by name.
std::optional<Result<std::vector<GroupState>, SqlError>> accumulate_column_path(const std::vector<Expr>& group_by,
                                                                                const std::vector<AggSpec>& specs,
                                                                                const ValueRowsView& rows,
                                                                                FoldStats* stats = nullptr);

// The column-path fold of rows handed over in batches, part by part (the parts of a scan,
// numbered in key order), with the groups, order and first rows of a fold over all the rows
// in part order, float sums to the last bit.
// Batches of one part come one after another; batches of different parts may be added at
// once on several threads. Rows need not outlive the batch that brings them.
class PartwiseFold {
 public:
  // Nothing when a GROUP BY item or a present aggregate argument is not a plain column.
  // `specs` must outlive the fold.
  static std::unique_ptr<PartwiseFold> start(const std::vector<Expr>& group_by, const std::vector<AggSpec>& specs);
  ~PartwiseFold();

  // Before any batch: the rows come in `parts` parts.
  void begin(size_t parts);
  // Folds a batch of part `part`, rows keyed by bare column names.
  void add(size_t part, const ValueRowsView& rows);
  // The groups in order of first appearance; Execution "mismatched accumulator merge" as
  // accumulate_column_path.
  Result<std::vector<GroupState>, SqlError> finish();

 private:
  struct State;
  explicit PartwiseFold(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Rows per chunk of the parallel fold for `rows` rows on `threads` threads:
// max(16384, rows / (4 * threads)).
size_t fold_chunk_rows(size_t rows, size_t threads);

}  // namespace brivak::query::sql::aggregate

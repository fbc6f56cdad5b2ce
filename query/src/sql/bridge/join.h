#pragma once
// Combining the row sets of a join: merged rows, null rows, the nested loop for ON, USING
// and cross joins, and the hash join for an ON that equates two column references. Leaves
// are scanned by the bridge; this file only combines rows it is given.
//
// Keys of joined rows: every value under "qualifier.column" and under the bare name. In a
// merged row a qualified key of the right side replaces the left one; a bare key keeps the
// left side's value. Rows come out in left-row order, within a left row in right-row order;
// unmatched right rows (RIGHT and FULL joins) follow all left rows.
// Thread safety: pure functions.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "core/src/result.h"
#include "query/src/sql/ast.h"
#include "query/src/sql/row_map.h"
#include "query/src/sql/sql_error.h"

namespace brivak::query::sql {

// Hashes join keys consistently with BrivValue equality: -0.0 as 0.0; Int 1, UInt 1 and
// Float 1 are different keys. NaN equals nothing, so callers never look it up.
struct JoinKeyHash {
  size_t operator()(const BrivValue& v) const;
};

// How the pairs of a join are matched: by the ON expression, by the USING columns, or
// (neither) every pair. NotImplemented "NATURAL JOIN not yet supported" for NATURAL.
struct JoinTest {
  const JoinCondition::On* on = nullptr;  // point into the condition
  const JoinCondition::Using* using_cols = nullptr;
};
Result<JoinTest, SqlError> join_test_of(const std::optional<JoinCondition>& condition);

// A stored row under both its qualified keys ("q.col") and its bare keys.
RowMap qualify_row(std::string_view qualifier, const RowMap& stored);

// A copy of `left`, then every key of `right` that is absent or contains a '.' set from
// `right`.
RowMap merge_rows(const RowMap& left, const RowMap& right);

// The keys of the first row, every one Null; empty for no rows.
RowMap null_row(const std::vector<RowMap>& rows);

// Joins `left` and `right` by `type` and `condition` (none: every pair matches). NATURAL:
// NotImplemented "NATURAL JOIN not yet supported". An ON equality of two column references
// that read from different sides takes the hash join, which yields exactly the nested
// loop's rows in the same order; keys meet by value equality (NULL meets NULL, 0.0 meets
// -0.0, NaN meets nothing, Int 1 and Float 1 differ).
Result<std::vector<RowMap>, SqlError> combine_join(JoinType type,
                                                   const std::optional<JoinCondition>& condition,
                                                   const std::vector<RowMap>& left,
                                                   const std::vector<RowMap>& right);

}  // namespace brivak::query::sql

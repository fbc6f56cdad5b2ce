#pragma once
// SELECT over joins: the row set of a FROM item that joins tables, and the ordering of its
// ORDER BY.
//
// A joined row set never copies the rows of its tables while it joins: each joined row is
// one cell per table leaf (left to right), naming the leaf row it takes, or the leaf's keys
// all Null (the null row of an outer join), or none of the leaf's keys (the null row of a
// side without rows). Rows become RowMaps only when the join is done, keyed as
// `merge_rows` of the leaves' qualified rows would key them (join.h): every value under
// "qualifier.column" and under the bare name; a qualified key takes the rightmost leaf that
// has it, a bare key the leftmost. Joined rows, their order and their keys are exactly those
// of `combine_join` over the materialized rows.
//
// All rows of one set hold the same keys, so where a key reads its value is worked out once
// per set, not per row.
// Thread safety: plain values and pure functions.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/src/result.h"
#include "query/src/sql/ast.h"
#include "query/src/sql/bridge/sql_connection.h"
#include "query/src/sql/row_map.h"
#include "query/src/sql/sql_error.h"

namespace brivak::query::sql {

// One table leaf of a FROM item, as scanned.
struct JoinLeaf {
  std::string table;                 // the table name
  std::string qualifier;             // the alias, else the table name
  std::vector<std::string> columns;  // the columns its rows hold, in table order
  SqlValueRows rows;                 // values in `columns` order, rows in key order
  // Set when rows that can meet no row across the join were left out of `rows` and the
  // leaf had any: it then holds its keys in joined rows as a leaf with rows does.
  bool had_rows = false;

  const BrivValue& value(size_t row, size_t column) const { return rows.values[row * rows.width + column]; }
};

// Most rows a join may build. A join past it fails with Execution "Join result too large:
// more than {} rows" instead of exhausting the server's memory.
inline constexpr size_t kMaxJoinRows = 5'000'000;

// Where one key of the joined rows reads its value.
struct JoinKeySource {
  std::string key;
  uint32_t leaf = 0;
  uint32_t column = 0;  // index into the leaf's `columns`
};

class JoinRowSet {
 public:
  static constexpr uint32_t kNullCell = UINT32_MAX;       // the leaf's keys, all Null
  static constexpr uint32_t kAbsentCell = UINT32_MAX - 1;  // none of the leaf's keys

  // One joined row per leaf row. Execution "Join result too large: ..." when the leaf has
  // more rows than a cell can name.
  static Result<JoinRowSet, SqlError> from_leaf(JoinLeaf leaf);

  size_t size() const { return rows_; }
  // Whether the set has rows, or stands for a leaf whose rows that meet nothing were left
  // out (JoinLeaf::had_rows): its keys are present in the rows of joins above it.
  bool has_rows() const { return rows_ > 0 || had_rows_; }
  size_t width() const { return leaves_.size(); }
  const std::vector<JoinLeaf>& leaves() const { return leaves_; }
  // The cells of row `i`, one per leaf.
  const uint32_t* row(size_t i) const { return cells_.data() + i * width(); }

  // Every key the rows hold, in byte order of the keys. A leaf contributes keys only when
  // its side of every join above it has rows (the null row of an empty side has no keys).
  std::vector<JoinKeySource> key_sources() const;
  // The value a source reads in row `i` (a Null cell reads Null).
  const BrivValue& value(size_t i, const JoinKeySource& source) const;
  // Row `i` with every key of `sources` (from `key_sources`).
  RowMap materialize(size_t i, const std::vector<JoinKeySource>& sources) const;

 private:
  friend Result<JoinRowSet, SqlError> join_row_sets(JoinType type, const std::optional<JoinCondition>& condition,
                                                    JoinRowSet left, JoinRowSet right);

  std::vector<JoinLeaf> leaves_;
  std::vector<bool> present_;  // per leaf: whether the rows hold its keys
  std::vector<uint32_t> cells_;
  size_t rows_ = 0;
  bool had_rows_ = false;
};

// Joins `left` and `right` (the leaves of `right` follow those of `left`) by `type` and
// `condition` (none: every pair matches), with exactly `combine_join`'s rows, order and
// failures: NotImplemented "NATURAL JOIN not yet supported"; an ON equality of two column
// references that read from different sides is answered from a hash index of the right
// side, an ON equality naming a column no row holds matches nothing, any other ON is
// evaluated over each merged pair. Execution "Join result too large: ..." past kMaxJoinRows.
Result<JoinRowSet, SqlError> join_row_sets(JoinType type, const std::optional<JoinCondition>& condition,
                                           JoinRowSet left, JoinRowSet right);

// The ORDER BY ordering of two values of joined rows: NULL before everything; Bool false
// before true; Int with Int and Float with Float by value (NaN equal to every float); Text
// by bytes; every other pair equal, except that a non-null value follows NULL.
std::strong_ordering compare_join_sort_values(const BrivValue& a, const BrivValue& b);

}  // namespace brivak::query::sql

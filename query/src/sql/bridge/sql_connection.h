#pragma once
// The storage side of statement execution, as the SQL bridge sees it: one client's
// connection to the store. Table definitions and row-id counters are shared by every
// connection over the same store; the open transaction belongs to one connection.
//
// Contract for writes: `insert_rows` checks every row before it writes the first, so a
// refused statement leaves nothing behind; outside an explicit transaction it runs in a
// transaction of its own that it commits or aborts before returning.
// Reads: `scan` reads through the connection's explicit transaction when one is open (a
// transaction reads its own writes), else a fresh snapshot.
// Order: rows come in the store's key order of "<table>/<row id>" (1, 10, 11, 2, 20, ...).
// Thread safety: one connection is used by one statement at a time. While no explicit
// transaction is open (status kIdle), that statement may run `scan` and `scan_values` on
// several threads at once; every other call comes from one thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/src/result.h"
#include "query/src/sql/row_map.h"
#include "query/src/sql/sql_error.h"

namespace brivak::query::sql {

// The column types a table can declare; the SQL types map onto them by CREATE TABLE.
enum class SqlColumnType : uint8_t { kInt, kFloat, kText, kBinary, kBool };

struct SqlColumn {
  std::string name;
  SqlColumnType type = SqlColumnType::kText;
  bool nullable = true;

  friend bool operator==(const SqlColumn&, const SqlColumn&) = default;
};

struct SqlTable {
  std::string name;
  std::vector<SqlColumn> columns;
};

class SqlPermissions;

// A condition over one row of a table that a scan tests before it keeps the row:
// `columns[i]` is the value of the table's column i (columns the condition does not read may
// hold anything). It must be a pure function of the row: a scan may call it on several
// threads at once.
using RowFilter = std::function<bool(std::span<const BrivValue> columns)>;

// What a scan's `keep` is known to demand of a row from its form (`k = 5`, `k >= 3 AND ...`),
// for a column whose values are Int or NULL: every such row it accepts holds an Int, not
// NULL, in [lo, hi] in table column `column` (lo > hi: no row). The range is derived from
// the condition alone: for a Float, Text or UInt column it promises nothing (`f >= 5` keeps
// 5.5), so a connection tests it only on columns it stores as Int, and may then drop the
// rows outside it without decoding them or asking `keep`; `keep` still decides every other
// row.
struct IntColumnRange {
  size_t column = 0;
  int64_t lo = INT64_MIN;
  int64_t hi = INT64_MAX;
};

// What UPDATE and DELETE ask of `SqlConnection::change_rows`.
struct RowChangeSpec {
  // The columns `keep` reads, one flag per table column (null: every column).
  const std::vector<bool>* filter_columns = nullptr;
  // Whether the statement changes this row (its `filter_columns` by column index).
  RowFilter keep;
  // A demand `keep` makes, which the connection may test first.
  std::optional<IntColumnRange> keep_range;
  // UPDATE: turns a kept row, given as stored (`columns[i]` the value of the table's
  // column i), into its new values in place; its failure ends the statement and nothing is
  // written. Empty for DELETE, which removes every kept row. It runs inside the scan, under
  // the store's read of the table: it must not call into the connection or the store.
  std::function<Status<SqlError>(std::span<BrivValue> columns)> rewrite;
  // UPDATE: the columns `rewrite` reads and those it writes, one flag per table column.
  // With `rewrite_writes`, the row handed to `rewrite` holds only the columns of
  // `filter_columns` and `rewrite_reads` (null: every column; the others may hold
  // anything), `rewrite` sets every column `rewrite_writes` flags, and the other columns
  // keep their stored bytes. Without it, every column is handed over and stored anew.
  const std::vector<bool>* rewrite_reads = nullptr;
  const std::vector<bool>* rewrite_writes = nullptr;
};

// A new layout for a table's stored rows (ALTER TABLE).
struct TableRewrite {
  SqlTable table;  // the definition after the change (its name may be new)
  // Per column of `table`: the index of the old column its values come from, or nothing
  // for a new column (NULL in every existing row).
  std::vector<std::optional<size_t>> sources;
};

// Rows as values in column order, row after row: column c of row i at values[i * width + c].
struct SqlValueRows {
  size_t width = 0;
  size_t count = 0;  // rows (also when they hold no columns)
  std::vector<BrivValue> values;
  size_t size() const { return count; }
};

// Receives the rows of a scan in batches, part by part (SqlConnection::visit_values).
class ValueRowSink {
 public:
  virtual ~ValueRowSink() = default;
  // Called once, before any batch: the rows come in `parts` runs, numbered in key order.
  virtual void begin(size_t parts) = 0;
  // The next rows of part `part`, in key order. Batches of one part come one after
  // another; batches of different parts may come at once on several threads. The rows are
  // the sink's to read only during the call.
  virtual void rows(size_t part, const SqlValueRows& rows) = 0;
};

// The transaction state of one connection, as ReadyForQuery reports it.
enum class SqlTxnStatus : uint8_t { kIdle, kInTransaction, kFailed };

class SqlConnection {
 public:
  virtual ~SqlConnection() = default;

  // The table registered under `name`, or nothing.
  virtual std::optional<SqlTable> find_table(const std::string& name) = 0;
  // Registers a table. InvalidArgument "Table '{}' already exists" when the name is taken.
  virtual Status<SqlError> create_table(SqlTable table) = 0;

  // Writes `rows` (bare column names) as new rows of `table` with fresh row ids and returns
  // how many were written. Every row is checked against the table's columns before the
  // first write: NOT NULL ("NOT NULL constraint failed: {table}.{column}", Constraint) and
  // the value kinds a column holds (Type).
  virtual Result<uint64_t, SqlError> insert_rows(const SqlTable& table, const std::vector<RowMap>& rows) = 0;
  // insert_rows of `rows` given as values in the column order of `table` (width
  // `table.columns.size()`, NULL for a column not written), without a map per row. The
  // default builds the maps and calls insert_rows.
  virtual Result<uint64_t, SqlError> insert_values(const SqlTable& table, const SqlValueRows& rows) {
    std::vector<std::string> names;
    names.reserve(table.columns.size());
    for (const SqlColumn& c : table.columns) names.push_back(c.name);
    std::vector<RowMap> maps(rows.count);
    for (size_t r = 0; r < rows.count; ++r) maps[r] = row_map(names, rows.values, r);
    return insert_rows(table, maps);
  }

  // Every row of `table` in key order, keyed by bare column name (NULL columns present
  // as Null). With `wanted`, rows hold only the table columns whose flag is set
  // (`wanted` has one flag per column of `table`).
  virtual Result<std::vector<RowMap>, SqlError> scan(const SqlTable& table,
                                                     const std::vector<bool>* wanted = nullptr) = 0;

  // UPDATE and DELETE: visits every row of `table` in key order as the connection's
  // transaction sees it (a transaction of its own outside BEGIN) and rewrites or deletes,
  // by the id in its key, exactly the rows `spec.keep` accepts. Every new row is checked
  // (NOT NULL: Constraint "NOT NULL constraint failed: {table}.{column}"; value kinds:
  // Type) before the first write, so a refused statement changes nothing; outside BEGIN
  // its own transaction is committed on success and aborted on failure. Returns the count
  // of rows changed; a table without a definition has none.
  virtual Result<uint64_t, SqlError> change_rows(const SqlTable& table, const RowChangeSpec& spec) = 0;

  // DROP TABLE: deletes every stored row of the listed tables in one store transaction of
  // its own, then their definitions and row-id counters. Names without a definition are
  // skipped. A failed store transaction drops nothing.
  virtual Status<SqlError> drop_tables(const std::vector<std::string>& names) = 0;

  // ALTER TABLE: rewrites every stored row of `old_table` to `change`'s layout (under the
  // new name's keys when the name changes) in one store transaction of its own, then
  // replaces the definition. A value that does not convert to its new column type (Type),
  // a NULL in a NOT NULL column (Constraint) or a failed transaction changes nothing.
  // A new name must be free: no definition and no stored rows (InvalidArgument "Table
  // '{}' already exists").
  // An open transaction (of any connection) that wrote rows of a table before it was
  // dropped or altered fails at COMMIT and is rolled back, so rows of an old layout never
  // land: Transaction "Commit failed: Table '{}' was dropped or altered during the
  // transaction; it was rolled back".
  virtual Status<SqlError> alter_table(const SqlTable& old_table, const TableRewrite& change) = 0;

  // Table permission rules and scopes, shared by every connection over the same store.
  virtual SqlPermissions& permissions() = 0;
  // The rows `scan` returns, as values in the column order of `table` (with `wanted`, the
  // flagged columns only), without a map per row. With `keep`, only the rows it accepts,
  // in the same order; `keep` reads only the columns flagged in `keep_columns` (one flag per
  // column of `table`; null: any), so a connection may decode just those to test a row,
  // and rejected rows are never built. `keep_range`, with `keep`, is a demand `keep` makes
  // (IntColumnRange) that the connection may test first. The default converts `scan`'s rows.
  virtual Result<SqlValueRows, SqlError> scan_values(const SqlTable& table, const std::vector<bool>* wanted = nullptr,
                                                     const RowFilter& keep = {},
                                                     const std::vector<bool>* /*keep_columns*/ = nullptr,
                                                     const IntColumnRange* /*keep_range*/ = nullptr) {
    // Without a filter only the wanted columns are read.
    auto rows = scan(table, keep ? nullptr : wanted);
    if (rows.is_err()) return make_err(std::move(rows).error());
    SqlValueRows out;
    for (size_t c = 0; c < table.columns.size(); ++c) out.width += wanted == nullptr || (*wanted)[c] ? 1 : 0;
    std::vector<BrivValue> full(table.columns.size());
    for (RowMap& row : *rows) {
      for (size_t c = 0; c < table.columns.size(); ++c) {
        auto it = row.find(table.columns[c].name);
        full[c] = it == row.end() ? BrivValue() : std::move(it->second);
      }
      if (keep && !keep(full)) continue;
      ++out.count;
      for (size_t c = 0; c < table.columns.size(); ++c) {
        if (wanted == nullptr || (*wanted)[c]) out.values.push_back(std::move(full[c]));
      }
    }
    return out;
  }

  // The rows `scan_values` returns for the same arguments, handed to `sink` in batches as
  // they are read instead of gathered. On failure the batches handed over so far are not
  // all the rows. The default hands over `scan_values`' rows as one part.
  virtual Status<SqlError> visit_values(const SqlTable& table, const std::vector<bool>* wanted, const RowFilter& keep,
                                        const std::vector<bool>* keep_columns, const IntColumnRange* keep_range,
                                        ValueRowSink& sink) {
    auto rows = scan_values(table, wanted, keep, keep_columns, keep_range);
    if (rows.is_err()) return make_err(std::move(rows).error());
    sink.begin(1);
    sink.rows(0, *rows);
    return ok_status<SqlError>();
  }

  // Transaction "Transaction already active" / "No active transaction" as the statements
  // BEGIN, COMMIT and ROLLBACK report them.
  virtual Status<SqlError> begin() = 0;
  virtual Status<SqlError> commit() = 0;
  virtual Status<SqlError> rollback() = 0;

  // A statement inside the explicit transaction failed: the status becomes kFailed until
  // the transaction ends, nothing the block wrote can commit any more, and COMMIT rolls
  // it back.
  virtual void statement_failed() = 0;
  virtual SqlTxnStatus status() const = 0;

  // The statements of one Query of several, outside BEGIN, run as one transaction: from
  // `begin_implicit` to `end_implicit` they write into one store transaction and read their
  // own writes, as inside BEGIN (status kInTransaction). BEGIN inside turns it into the
  // client's explicit transaction; COMMIT and ROLLBACK end it early. `begin_implicit` does
  // nothing while a transaction is open; `end_implicit` commits (`commit`) or rolls back
  // an implicit transaction still open and does nothing otherwise. A failed commit is
  // Transaction "Commit failed: {}"; the transaction is gone either way.
  virtual void begin_implicit() = 0;
  virtual Status<SqlError> end_implicit(bool commit) = 0;
};

}  // namespace brivak::query::sql

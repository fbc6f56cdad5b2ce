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
// Thread safety: one connection is used by one statement at a time. While no explicit
// transaction is open (status kIdle), that statement may run `scan` and `scan_values` on
// several threads at once; every other call comes from one thread.

#include <cstddef>
#include <cstdint>
#include <optional>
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

// Rows as values in column order, row after row: column c of row i at values[i * width + c].
struct SqlValueRows {
  size_t width = 0;
  size_t count = 0;  // rows (also when they hold no columns)
  std::vector<BrivValue> values;
  size_t size() const { return count; }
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

  // Every row of `table` in row-id order, keyed by bare column name (NULL columns present
  // as Null). With `wanted`, rows hold only the table columns whose flag is set
  // (`wanted` has one flag per column of `table`).
  virtual Result<std::vector<RowMap>, SqlError> scan(const SqlTable& table,
                                                     const std::vector<bool>* wanted = nullptr) = 0;

  // The rows `scan` returns, as values in the column order of `table` (with `wanted`, the
  // flagged columns only), without a map per row. The default converts `scan`'s rows.
  virtual Result<SqlValueRows, SqlError> scan_values(const SqlTable& table, const std::vector<bool>* wanted = nullptr) {
    auto rows = scan(table, wanted);
    if (rows.is_err()) return make_err(std::move(rows).error());
    SqlValueRows out;
    for (size_t c = 0; c < table.columns.size(); ++c) out.width += wanted == nullptr || (*wanted)[c] ? 1 : 0;
    out.values.reserve(rows->size() * out.width);
    out.count = rows->size();
    for (RowMap& row : *rows) {
      for (size_t c = 0; c < table.columns.size(); ++c) {
        if (wanted != nullptr && !(*wanted)[c]) continue;
        auto it = row.find(table.columns[c].name);
        out.values.push_back(it == row.end() ? BrivValue() : std::move(it->second));
      }
    }
    return out;
  }

  // Transaction "Transaction already active" / "No active transaction" as the statements
  // BEGIN, COMMIT and ROLLBACK report them.
  virtual Status<SqlError> begin() = 0;
  virtual Status<SqlError> commit() = 0;
  virtual Status<SqlError> rollback() = 0;

  // A statement inside the explicit transaction failed: the status becomes kFailed until
  // the transaction ends.
  virtual void statement_failed() = 0;
  virtual SqlTxnStatus status() const = 0;
};

}  // namespace brivak::query::sql

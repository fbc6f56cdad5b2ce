#pragma once
// DatabaseSqlConnection: one client's SQL connection to the persistent store.
//
// Tables are the store's registry (Database::table / register_table); rows are packed rows
// under "<table>/<row id>". Row ids come from counters shared by every connection of one
// store (SqlSharedState): a table's counter starts at the largest id stored under its keys
// (never at a row count), so a new row never replaces a stored one.
//
// Transactions: each connection has its own. Outside BEGIN every writing statement runs in
// a transaction of its own, committed when it succeeds and aborted when it fails. Inside
// BEGIN ... COMMIT/ROLLBACK statements write into the connection's transaction and reads
// go through it (a transaction reads its own writes); so do the statements of one Query
// between begin_implicit and end_implicit. A statement that fails inside BEGIN fails the
// block: its writes are rolled back at once (a write that fails part-way says so in its
// error), nothing more is written, and COMMIT rolls back. Destroying the connection aborts
// what it left open.
//
// Thread safety: one connection is used by one statement at a time; connections over one
// store may run on different threads (the shared counters have their own lock). Outside an
// explicit transaction `scan` and `scan_values` only read the store through snapshots of
// their own, so one statement may run them on several threads at once.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "query/src/sql/bridge/permissions.h"
#include "query/src/sql/bridge/sql_connection.h"
#include "storage/src/database.h"

namespace brivak::query {

// What all connections over one store share besides the store itself.
struct SqlSharedState {
  std::mutex mu;
  // Per table, the last row id handed out.
  std::unordered_map<std::string, uint64_t> row_counters;
  // Per table, how many times DROP TABLE or ALTER TABLE changed its stored layout. A
  // transaction that wrote rows under an older layout must not commit them.
  std::unordered_map<std::string, uint64_t> table_generations;
  // Table permission rules and scopes (their own lock).
  sql::SqlPermissions permissions;
};

class DatabaseSqlConnection final : public sql::SqlConnection {
 public:
  DatabaseSqlConnection(std::shared_ptr<storage::Database> db, std::shared_ptr<SqlSharedState> shared);
  ~DatabaseSqlConnection() override;
  DatabaseSqlConnection(const DatabaseSqlConnection&) = delete;
  DatabaseSqlConnection& operator=(const DatabaseSqlConnection&) = delete;

  std::optional<sql::SqlTable> find_table(const std::string& name) override;
  Status<sql::SqlError> create_table(sql::SqlTable table) override;
  Result<uint64_t, sql::SqlError> insert_rows(const sql::SqlTable& table, const std::vector<RowMap>& rows) override;
  Result<uint64_t, sql::SqlError> insert_values(const sql::SqlTable& table, const sql::SqlValueRows& rows) override;
  Result<std::vector<RowMap>, sql::SqlError> scan(const sql::SqlTable& table,
                                                  const std::vector<bool>* wanted = nullptr) override;
  Result<uint64_t, sql::SqlError> change_rows(const sql::SqlTable& table, const sql::RowChangeSpec& spec) override;
  Status<sql::SqlError> drop_tables(const std::vector<std::string>& names) override;
  Status<sql::SqlError> alter_table(const sql::SqlTable& old_table, const sql::TableRewrite& change) override;
  sql::SqlPermissions& permissions() override { return shared_->permissions; }
  Result<sql::SqlValueRows, sql::SqlError> scan_values(const sql::SqlTable& table, const std::vector<bool>* wanted = nullptr,
                                                       const sql::RowFilter& keep = {},
                                                       const std::vector<bool>* keep_columns = nullptr,
                                                       const sql::IntColumnRange* keep_range = nullptr) override;
  Status<sql::SqlError> visit_values(const sql::SqlTable& table, const std::vector<bool>* wanted, const sql::RowFilter& keep,
                                     const std::vector<bool>* keep_columns, const sql::IntColumnRange* keep_range,
                                     sql::ValueRowSink& sink) override;
  Status<sql::SqlError> begin() override;
  Status<sql::SqlError> commit() override;
  Status<sql::SqlError> rollback() override;
  void statement_failed() override;
  sql::SqlTxnStatus status() const override;
  void begin_implicit() override;
  Status<sql::SqlError> end_implicit(bool commit) override;

 private:
  // scan_values, or visit_values when `sink` is given (the rows returned are then none).
  Result<sql::SqlValueRows, sql::SqlError> read_values(const sql::SqlTable& table, const std::vector<bool>* wanted,
                                                       const sql::RowFilter& keep, const std::vector<bool>* keep_columns,
                                                       const sql::IntColumnRange* keep_range, sql::ValueRowSink* sink);
  // Packed rows back to back in one buffer: row i ends at ends[i].
  struct PackedRows {
    std::string bytes;
    std::vector<size_t> ends;
  };
  // Writes `rows` as new rows of `table` under fresh row ids, in the open transaction or in
  // one of their own that is committed; the count written.
  Result<uint64_t, sql::SqlError> write_new_rows(const std::string& table, const PackedRows& rows);
  // The row ids [first, first + count) of `table`, reserved for this connection.
  Result<uint64_t, sql::SqlError> reserve_row_ids(const std::string& table, uint64_t count);
  // The open store transaction, begun (not as an explicit one) when there is none.
  Result<uint64_t, sql::SqlError> ensure_write_txn();
  // Records that the explicit transaction writes rows of `table` (under its current
  // generation); no-op outside BEGIN.
  void note_write(const std::string& table);
  // A write of the current statement failed: the transaction is aborted; inside a block
  // the block is marked failed and holds no store transaction from then on. Returns the
  // statement's error ("{what} failed: {}", noting a rolled-back transaction).
  sql::SqlError write_failed(const std::string& what, const BrivakError& error, bool implicit);
  // COMMIT (`commit`) or ROLLBACK: the connection holds no transaction afterwards, even when
  // the store refuses. A failed block is rolled back whatever `commit` says.
  Status<sql::SqlError> end_transaction(bool commit);

  std::shared_ptr<storage::Database> db_;
  std::shared_ptr<SqlSharedState> shared_;
  std::optional<uint64_t> txn_;  // the open store transaction (explicit only between statements)
  bool explicit_ = false;        // in a block: between BEGIN (or begin_implicit) and its end
  bool implicit_ = false;        // the block is a Query's implicit one, not begun by BEGIN
  bool failed_ = false;          // a statement failed inside the block
  // Tables the explicit transaction wrote rows of, with their generation at the first write.
  std::unordered_map<std::string, uint64_t> txn_tables_;
};

}  // namespace brivak::query

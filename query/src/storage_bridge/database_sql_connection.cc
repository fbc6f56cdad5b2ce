#include "query/src/storage_bridge/database_sql_connection.h"

#include <algorithm>
#include <utility>

#include "storage/src/packed_row.h"

namespace brivak::query {
namespace {

using sql::SqlColumnType;
using sql::SqlError;
using storage::ColumnType;

SqlColumnType to_sql_type(ColumnType t) {
  switch (t) {
    case ColumnType::kInt:
    case ColumnType::kUInt:
      return SqlColumnType::kInt;
    case ColumnType::kFloat:
      return SqlColumnType::kFloat;
    case ColumnType::kText:
      return SqlColumnType::kText;
    case ColumnType::kBinary:
      return SqlColumnType::kBinary;
    case ColumnType::kBool:
      return SqlColumnType::kBool;
  }
  return SqlColumnType::kText;
}

ColumnType to_storage_type(SqlColumnType t) {
  switch (t) {
    case SqlColumnType::kInt:
      return ColumnType::kInt;
    case SqlColumnType::kFloat:
      return ColumnType::kFloat;
    case SqlColumnType::kText:
      return ColumnType::kText;
    case SqlColumnType::kBinary:
      return ColumnType::kBinary;
    case SqlColumnType::kBool:
      return ColumnType::kBool;
  }
  return ColumnType::kText;
}

std::string row_prefix(const std::string& table) { return table + "/"; }

// The row id of a key "<table>/<digits>" scanned under `prefix`; nothing for a key of any
// other shape (another table whose name continues with '/', a path document).
std::optional<uint64_t> row_id_under(std::string_view key, size_t prefix_len) {
  if (key.size() <= prefix_len || key.find('/', prefix_len) != std::string_view::npos) return std::nullopt;
  return storage::parse_row_id(key);
}

}  // namespace

DatabaseSqlConnection::DatabaseSqlConnection(std::shared_ptr<storage::Database> db,
                                             std::shared_ptr<SqlSharedState> shared)
    : db_(std::move(db)), shared_(std::move(shared)) {}

DatabaseSqlConnection::~DatabaseSqlConnection() {
  if (txn_) (void)db_->abort(*txn_);
}

std::optional<sql::SqlTable> DatabaseSqlConnection::find_table(const std::string& name) {
  std::optional<storage::TableSchema> schema = db_->table(name);
  if (!schema) return std::nullopt;
  sql::SqlTable table{schema->name, {}};
  table.columns.reserve(schema->columns.size());
  for (const storage::ColumnDef& c : schema->columns) {
    table.columns.push_back(sql::SqlColumn{c.name, to_sql_type(c.column_type), c.nullable});
  }
  return table;
}

Status<SqlError> DatabaseSqlConnection::create_table(sql::SqlTable table) {
  if (db_->table(table.name)) return make_err(SqlError::invalid_argument("Table '" + table.name + "' already exists"));
  storage::TableSchema schema{table.name, {}};
  for (const sql::SqlColumn& c : table.columns) {
    schema.columns.push_back(storage::ColumnDef{c.name, c.nullable, to_storage_type(c.type)});
  }
  auto registered = db_->register_table(schema);
  if (registered.is_err()) return make_err(SqlError::execution("Create table failed: " + registered.error().to_string()));
  return ok_status<SqlError>();
}

Result<uint64_t, SqlError> DatabaseSqlConnection::reserve_row_ids(const std::string& table, uint64_t count) {
  std::lock_guard lock(shared_->mu);
  auto it = shared_->row_counters.find(table);
  if (it == shared_->row_counters.end()) {
    // Every id stored under the table's keys, committed or not yet visible, was handed out
    // by a counter of this process or is in the snapshot: start past the largest one.
    auto [ro, ro_read] = db_->begin_read_only_fast();
    (void)ro_read;
    const std::string prefix = row_prefix(table);
    auto scanned = db_->scan_unchecked(ro, prefix);
    db_->end_read_only(ro);
    if (scanned.is_err()) return make_err(SqlError::execution("Scan failed: " + scanned.error().to_string()));
    uint64_t largest = 0;
    for (const storage::KeyValue& kv : *scanned) {
      if (auto id = row_id_under(kv.key, prefix.size())) largest = std::max(largest, *id);
    }
    it = shared_->row_counters.emplace(table, largest).first;
  }
  if (count > UINT64_MAX - it->second) return make_err(SqlError::execution("Insert failed: row ids exhausted"));
  const uint64_t first = it->second + 1;
  it->second += count;
  return first;
}

Result<uint64_t, SqlError> DatabaseSqlConnection::insert_rows(const sql::SqlTable& table, const std::vector<RowMap>& rows) {
  std::optional<storage::PackedTableSchema> packed = db_->packed_schema(table.name);
  if (!packed) {
    return make_err(SqlError::execution("Insert failed: Invalid argument: Table '" + table.name + "' not found"));
  }
  // Every row is packed (and so checked) before the first write.
  std::vector<std::string> packed_rows;
  packed_rows.reserve(rows.size());
  for (const RowMap& row : rows) {
    auto bytes = storage::pack_row(*packed, row);
    if (bytes.is_err()) return make_err(SqlError::type(bytes.error().text()));
    packed_rows.push_back(std::move(bytes).value());
  }
  if (rows.empty()) return uint64_t{0};
  auto first = reserve_row_ids(table.name, rows.size());
  if (first.is_err()) return make_err(std::move(first).error());

  const bool implicit = !explicit_;
  if (!txn_) {
    auto begun = db_->begin_write();
    if (begun.is_err()) return make_err(SqlError::execution("Failed to begin txn: " + begun.error().to_string()));
    txn_ = *begun;
  }
  const uint64_t txn = *txn_;
  for (size_t i = 0; i < packed_rows.size(); ++i) {
    storage::RowKey key(table.name, *first + i);
    auto written = db_->put(txn, key.view(), packed_rows[i]);
    if (written.is_err()) {
      (void)db_->abort(txn);
      txn_.reset();
      std::string text = "Insert failed: " + written.error().to_string();
      if (!implicit) {
        text += " (the transaction was rolled back)";
        failed_ = true;
        // Later statements of the client's transaction run in a fresh store transaction.
        if (auto again = db_->begin_write(); again.is_ok()) txn_ = *again;
      }
      return make_err(SqlError::execution(std::move(text)));
    }
  }
  if (implicit) {
    txn_.reset();
    auto committed = db_->commit(txn);
    if (committed.is_err()) return make_err(SqlError::execution("Commit failed: " + committed.error().to_string()));
  }
  return static_cast<uint64_t>(rows.size());
}

template <typename Rows, typename Row>
Status<SqlError> DatabaseSqlConnection::for_each_row(const sql::SqlTable& table, storage::PackedTableSchema& schema,
                                                     Rows&& rows, Row&& row) {
  std::optional<storage::PackedTableSchema> packed = db_->packed_schema(table.name);
  if (!packed) return ok_status<SqlError>();
  schema = std::move(*packed);
  const bool own = explicit_ && txn_.has_value();
  uint64_t txn = own ? *txn_ : db_->begin_read_only_fast().first;
  const std::string prefix = row_prefix(table.name);
  auto scanned = db_->scan_unchecked(txn, prefix);
  if (!own) db_->end_read_only(txn);
  if (scanned.is_err()) return make_err(SqlError::execution("Query failed: " + scanned.error().to_string()));

  std::vector<std::pair<uint64_t, size_t>> order;
  order.reserve(scanned->size());
  for (size_t i = 0; i < scanned->size(); ++i) {
    if (auto id = row_id_under((*scanned)[i].key, prefix.size())) order.emplace_back(*id, i);
  }
  std::sort(order.begin(), order.end());
  rows(order.size());
  const auto ncols = static_cast<uint16_t>(schema.columns.size());
  for (const auto& [id, index] : order) {
    auto packed_row = storage::PackedRow::from_stored(std::move((*scanned)[index].value), ncols);
    if (packed_row) row(*packed_row);
  }
  return ok_status<SqlError>();
}

Result<std::vector<RowMap>, SqlError> DatabaseSqlConnection::scan(const sql::SqlTable& table,
                                                                  const std::vector<bool>* wanted) {
  std::vector<RowMap> rows;
  storage::PackedTableSchema packed;
  auto reserve = [&](size_t n) { rows.reserve(n); };
  auto status = for_each_row(table, packed, reserve, [&](const storage::PackedRow& row) {
    RowMap map;
    map.reserve(packed.columns.size());
    for (size_t c = 0; c < packed.columns.size(); ++c) {
      // The packed layout is the registry's current one; `wanted` follows the same columns.
      if (wanted && (c >= wanted->size() || !(*wanted)[c])) continue;
      std::optional<BrivValue> v = row.get_column(c, packed.columns[c].column_type);
      map.emplace(packed.columns[c].name, v ? std::move(*v) : BrivValue());
    }
    rows.push_back(std::move(map));
  });
  if (status.is_err()) return make_err(std::move(status).error());
  return rows;
}

Result<sql::SqlValueRows, SqlError> DatabaseSqlConnection::scan_values(const sql::SqlTable& table,
                                                                       const std::vector<bool>* wanted) {
  sql::SqlValueRows out;
  for (size_t c = 0; c < table.columns.size(); ++c) out.width += wanted == nullptr || (*wanted)[c] ? 1 : 0;
  storage::PackedTableSchema packed;
  auto reserve = [&](size_t n) { out.values.reserve(n * out.width); };
  auto status = for_each_row(table, packed, reserve, [&](const storage::PackedRow& row) {
    // Rows follow the table's columns, as `scan` keys them by name.
    ++out.count;
    for (size_t c = 0; c < table.columns.size(); ++c) {
      if (wanted != nullptr && !(*wanted)[c]) continue;
      std::optional<BrivValue> v;
      if (c < packed.columns.size()) v = row.get_column(c, packed.columns[c].column_type);
      out.values.push_back(v ? std::move(*v) : BrivValue());
    }
  });
  if (status.is_err()) return make_err(std::move(status).error());
  return out;
}

Status<SqlError> DatabaseSqlConnection::begin() {
  if (explicit_) return make_err(SqlError::transaction("Transaction already active"));
  if (!txn_) {
    auto begun = db_->begin_write();
    if (begun.is_err()) return make_err(SqlError::execution("Begin failed: " + begun.error().to_string()));
    txn_ = *begun;
  }
  explicit_ = true;
  failed_ = false;
  return ok_status<SqlError>();
}

Status<SqlError> DatabaseSqlConnection::end_transaction(bool commit) {
  if (!explicit_) return make_err(SqlError::transaction("No active transaction"));
  explicit_ = false;
  failed_ = false;
  std::optional<uint64_t> txn = std::exchange(txn_, std::nullopt);
  if (!txn) return ok_status<SqlError>();
  if (commit) {
    auto committed = db_->commit(*txn);
    if (committed.is_err()) return make_err(SqlError::transaction("Commit failed: " + committed.error().to_string()));
  } else {
    auto aborted = db_->abort(*txn);
    if (aborted.is_err()) return make_err(SqlError::transaction("Rollback failed: " + aborted.error().to_string()));
  }
  return ok_status<SqlError>();
}

Status<SqlError> DatabaseSqlConnection::commit() { return end_transaction(true); }

Status<SqlError> DatabaseSqlConnection::rollback() { return end_transaction(false); }

void DatabaseSqlConnection::statement_failed() {
  if (explicit_) failed_ = true;
}

sql::SqlTxnStatus DatabaseSqlConnection::status() const {
  if (!explicit_) return sql::SqlTxnStatus::kIdle;
  return failed_ ? sql::SqlTxnStatus::kFailed : sql::SqlTxnStatus::kInTransaction;
}

}  // namespace brivak::query

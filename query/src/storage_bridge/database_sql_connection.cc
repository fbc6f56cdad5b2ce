#include "query/src/storage_bridge/database_sql_connection.h"

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <functional>
#include <span>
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

// Rows from which a scan reads and decodes on the oneTBB pool.
constexpr size_t kParallelDecodeRows = 32768;
// The room a part fills with rows before it hands them to a sink: small enough that a
// batch stays in cache and that freeing it never makes the allocator hand memory back to
// the system (which the next statement would fault in again).
constexpr size_t kSinkBatchBytes = 48 * 1024;
// The most values a part of such a scan makes room for before it has read a row.
constexpr uint64_t kPartValuesReserved = uint64_t{1} << 16;

// Whether a key scanned under a prefix of `prefix_len` bytes is a row key "<prefix><digits>";
// not a key of another table whose name continues with '/', nor a path document.
inline bool is_row_key_under(std::string_view key, size_t prefix_len) {
  return key.size() > prefix_len && storage::is_row_id(key.substr(prefix_len));
}

// The row id of a key scanned under a prefix of `prefix_len` bytes; nothing for a key that
// is_row_key_under refuses.
std::optional<uint64_t> row_id_under(std::string_view key, size_t prefix_len) {
  if (!is_row_key_under(key, prefix_len)) return std::nullopt;
  return storage::parse_row_id(key);
}

// `range` where this connection tests it: on a column stored as Int, whose values read as
// the filter reads them (a column stored otherwise never gives the filter an Int).
const sql::IntColumnRange* testable_range(const sql::IntColumnRange* range, const storage::PackedTableSchema& packed) {
  if (range == nullptr || range->column >= packed.columns.size()) return nullptr;
  return packed.columns[range->column].column_type == storage::PackedColumnType::kInt ? range : nullptr;
}

// Whether `row` meets `range`: its column holds an Int, not NULL, within it.
inline bool meets(const storage::PackedRowView& row, const sql::IntColumnRange& range) {
  const std::optional<int64_t> v = row.read_checked_int(range.column);
  return v && *v >= range.lo && *v <= range.hi;
}

// The stored rows of one table as a transaction sees them, in the store's key order.
struct StoredRows {
  std::vector<std::string> values;                 // the stored bytes of each row key
  std::vector<std::pair<uint64_t, size_t>> order;  // (row id, index into values)
};

Result<StoredRows, BrivakError> stored_rows(storage::Database& db, uint64_t txn, const std::string& table) {
  const std::string prefix = row_prefix(table);
  StoredRows out;
  // Only the values of row keys are copied, once; keys are read in place.
  auto visited = db.visit_unchecked(txn, prefix, [&](std::string_view key, std::string_view value) {
    if (auto id = row_id_under(key, prefix.size())) {
      out.order.emplace_back(*id, out.values.size());
      out.values.emplace_back(value);
    }
  });
  if (visited.is_err()) return make_err(std::move(visited).error());
  return out;
}

// Decodes every column of `row`, checked against `packed`, into `out` by bare name; a
// column that cannot be read is NULL.
void decode_row(storage::PackedRowView row, const storage::PackedTableSchema& packed, RowMap& out) {
  out.clear();
  const size_t ncols = packed.columns.size();
  if (out.bucket_count() < ncols) out.reserve(ncols);
  for (size_t c = 0; c < ncols; ++c) {
    BrivValue v;
    row.read_checked_column(c, packed.columns[c].column_type, v);
    out.emplace(packed.columns[c].name, std::move(v));
  }
}

// Constraint "NOT NULL constraint failed: {table}.{column}" for the first NOT NULL column
// of which `is_null(column index)` holds.
template <typename IsNull>
Status<SqlError> check_not_null_of(const storage::PackedTableSchema& packed, const IsNull& is_null) {
  for (size_t i = 0; i < packed.columns.size(); ++i) {
    const storage::PackedColumn& c = packed.columns[i];
    if (!c.nullable && is_null(i)) {
      return make_err(SqlError::constraint("NOT NULL constraint failed: " + packed.name + "." + c.name));
    }
  }
  return ok_status<SqlError>();
}

// check_not_null_of over a row keyed by column name, a missing column being NULL.
Status<SqlError> check_not_null(const storage::PackedTableSchema& packed, const RowMap& row) {
  return check_not_null_of(packed, [&](size_t i) {
    auto it = row.find(packed.columns[i].name);
    return it == row.end() || it->second.is_null();
  });
}

SqlError table_not_found(const std::string& table) {
  return SqlError::execution("Insert failed: Invalid argument: Table '" + table + "' not found");
}

storage::TableSchema to_storage_schema(const sql::SqlTable& table) {
  storage::TableSchema schema{table.name, {}};
  for (const sql::SqlColumn& c : table.columns) {
    schema.columns.push_back(storage::ColumnDef{c.name, c.nullable, to_storage_type(c.type)});
  }
  return schema;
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
  // The registry's copy is ours: its texts are moved, not copied again.
  sql::SqlTable table{std::move(schema->name), {}};
  table.columns.reserve(schema->columns.size());
  for (storage::ColumnDef& c : schema->columns) {
    table.columns.push_back(sql::SqlColumn{std::move(c.name), to_sql_type(c.column_type), c.nullable});
  }
  return table;
}

Status<SqlError> DatabaseSqlConnection::create_table(sql::SqlTable table) {
  if (db_->table(table.name)) return make_err(SqlError::invalid_argument("Table '" + table.name + "' already exists"));
  // Stored in the store, so the table is found again after a restart.
  auto registered = db_->define_table(to_storage_schema(table));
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
    uint64_t largest = 0;
    auto scanned = db_->visit_unchecked(ro, prefix, [&](std::string_view key, std::string_view) {
      if (auto id = row_id_under(key, prefix.size())) largest = std::max(largest, *id);
    });
    db_->end_read_only(ro);
    if (scanned.is_err()) return make_err(SqlError::execution("Scan failed: " + scanned.error().to_string()));
    it = shared_->row_counters.emplace(table, largest).first;
  }
  if (count > UINT64_MAX - it->second) return make_err(SqlError::execution("Insert failed: row ids exhausted"));
  const uint64_t first = it->second + 1;
  it->second += count;
  return first;
}

Result<uint64_t, SqlError> DatabaseSqlConnection::insert_rows(const sql::SqlTable& table, const std::vector<RowMap>& rows) {
  std::optional<storage::PackedTableSchema> packed = db_->packed_schema(table.name);
  if (!packed) return make_err(table_not_found(table.name));
  // Every row is packed (and so checked) before the first write.
  PackedRows packed_rows;
  packed_rows.ends.reserve(rows.size());
  for (const RowMap& row : rows) {
    auto bytes = storage::pack_row(*packed, row);
    if (bytes.is_err()) return make_err(SqlError::type(bytes.error().text()));
    packed_rows.bytes += *bytes;
    packed_rows.ends.push_back(packed_rows.bytes.size());
  }
  return write_new_rows(table.name, packed_rows);
}

Result<uint64_t, SqlError> DatabaseSqlConnection::insert_values(const sql::SqlTable& table,
                                                                const sql::SqlValueRows& rows) {
  std::optional<storage::PackedTableSchema> packed = db_->packed_schema(table.name);
  if (!packed) return make_err(table_not_found(table.name));
  // Stored columns take the values of the table's columns of their names: in the same
  // order (always, while the registry and the statement's table agree) a row's values are
  // packed where they lie, else they are placed per row first.
  const size_t width = rows.width;
  const size_t ncols = packed->columns.size();
  bool same_order = ncols == width && table.columns.size() == width;
  std::vector<std::optional<size_t>> source(ncols);
  for (size_t c = 0; c < ncols; ++c) {
    for (size_t t = 0; t < table.columns.size() && t < width; ++t) {
      if (table.columns[t].name == packed->columns[c].name) {
        source[c] = t;
        break;
      }
    }
    same_order = same_order && source[c] == c;
  }
  // Every row is packed (and so checked) before the first write, into one buffer.
  PackedRows packed_rows;
  packed_rows.ends.reserve(rows.count);
  std::vector<BrivValue> placed(same_order ? 0 : ncols);
  for (size_t r = 0; r < rows.count; ++r) {
    std::span<const BrivValue> row(rows.values.data() + r * width, width);
    if (!same_order) {
      for (size_t c = 0; c < ncols; ++c) placed[c] = source[c] ? row[*source[c]] : BrivValue();
      row = placed;
    }
    if (auto appended = storage::append_packed_row(*packed, row, packed_rows.bytes); appended.is_err()) {
      return make_err(SqlError::type(appended.error().text()));
    }
    packed_rows.ends.push_back(packed_rows.bytes.size());
  }
  return write_new_rows(table.name, packed_rows);
}

Result<uint64_t, SqlError> DatabaseSqlConnection::write_new_rows(const std::string& table, const PackedRows& rows) {
  const size_t count = rows.ends.size();
  if (count == 0) return uint64_t{0};
  auto first = reserve_row_ids(table, count);
  if (first.is_err()) return make_err(std::move(first).error());

  const bool implicit = !explicit_;
  auto opened = ensure_write_txn();
  if (opened.is_err()) return make_err(std::move(opened).error());
  const uint64_t txn = *opened;
  note_write(table);
  const std::string_view all = rows.bytes;
  size_t begin = 0;
  for (size_t i = 0; i < count; ++i) {
    storage::RowKey key(table, *first + i);
    auto written = db_->put(txn, key.view(), all.substr(begin, rows.ends[i] - begin));
    if (written.is_err()) return make_err(write_failed("Insert", written.error(), implicit));
    begin = rows.ends[i];
  }
  if (implicit) {
    txn_.reset();
    auto committed = db_->commit(txn);
    if (committed.is_err()) return make_err(SqlError::execution("Commit failed: " + committed.error().to_string()));
  }
  return static_cast<uint64_t>(count);
}

Result<std::vector<RowMap>, SqlError> DatabaseSqlConnection::scan(const sql::SqlTable& table,
                                                                  const std::vector<bool>* wanted) {
  auto values = scan_values(table, wanted);
  if (values.is_err()) return make_err(std::move(values).error());
  std::vector<std::string> names;
  for (size_t c = 0; c < table.columns.size(); ++c) {
    if (wanted == nullptr || (c < wanted->size() && (*wanted)[c])) names.push_back(table.columns[c].name);
  }
  std::vector<RowMap> rows(values->count);
  for (size_t r = 0; r < rows.size(); ++r) rows[r] = row_map(names, values->values, r);
  return rows;
}

Result<sql::SqlValueRows, SqlError> DatabaseSqlConnection::scan_values(const sql::SqlTable& table,
                                                                       const std::vector<bool>* wanted,
                                                                       const sql::RowFilter& keep,
                                                                       const std::vector<bool>* keep_columns,
                                                                       const sql::IntColumnRange* keep_range) {
  return read_values(table, wanted, keep, keep_columns, keep_range, nullptr);
}

Status<SqlError> DatabaseSqlConnection::visit_values(const sql::SqlTable& table, const std::vector<bool>* wanted,
                                                     const sql::RowFilter& keep, const std::vector<bool>* keep_columns,
                                                     const sql::IntColumnRange* keep_range, sql::ValueRowSink& sink) {
  auto read = read_values(table, wanted, keep, keep_columns, keep_range, &sink);
  if (read.is_err()) return make_err(std::move(read).error());
  return ok_status<SqlError>();
}

Result<sql::SqlValueRows, SqlError> DatabaseSqlConnection::read_values(const sql::SqlTable& table,
                                                                       const std::vector<bool>* wanted,
                                                                       const sql::RowFilter& keep,
                                                                       const std::vector<bool>* keep_columns,
                                                                       const sql::IntColumnRange* keep_range,
                                                                       sql::ValueRowSink* sink) {
  const auto is_wanted = [wanted](size_t c) { return wanted == nullptr || (c < wanted->size() && (*wanted)[c]); };
  sql::SqlValueRows out;
  for (size_t c = 0; c < table.columns.size(); ++c) out.width += is_wanted(c) ? 1 : 0;
  std::optional<storage::PackedTableSchema> packed = db_->packed_schema(table.name);
  if (!packed) return out;
  const bool own = explicit_ && txn_.has_value();
  uint64_t txn = own ? *txn_ : db_->begin_read_only_fast().first;
  const std::string prefix = row_prefix(table.name);

  // A row key is the prefix and a decimal id without leading zeros: "0", one digit 1-9, or
  // a digit 1-9 and more digits. So the ranges "<table>/0" and "<table>/10" .. "<table>/99"
  // and point reads of ids 1 to 9 cover every row key exactly once; a read-only snapshot of
  // a large table is read through them in parallel, and the many small parts keep the
  // pool's threads evenly busy while each decodes its rows (the write transaction, which no
  // other thread may touch, is scanned in one piece). The table's row-id counter, where
  // this process holds one, tells its size. The parts are listed in key order ("<table>/1"
  // before "<table>/10" .. "<table>/19", then "<table>/2"), so their rows joined in part
  // order are the rows in the store's key order.
  bool large = false;
  uint64_t ids_handed_out = 0;
  if (!own) {
    std::lock_guard lock(shared_->mu);
    auto it = shared_->row_counters.find(table.name);
    if (it != shared_->row_counters.end()) ids_handed_out = it->second;
    large = ids_handed_out >= kParallelDecodeRows;
  }
  std::vector<std::string> part_prefixes;  // a one-digit id is read as the single key it is
  if (large) {
    part_prefixes.push_back(prefix + '0');
    for (char d1 = '1'; d1 <= '9'; ++d1) {
      part_prefixes.push_back(prefix + d1);
      for (char d2 = '0'; d2 <= '9'; ++d2) part_prefixes.push_back(prefix + d1 + d2);
    }
  } else {
    part_prefixes.push_back(prefix);
  }
  const size_t parts = part_prefixes.size();
  const size_t ncols = packed->columns.size();
  // The table columns a kept row holds, in order, and those the filter reads.
  std::vector<size_t> out_columns;
  std::vector<size_t> filter_columns;
  for (size_t c = 0; c < ncols && c < table.columns.size(); ++c) {
    if (is_wanted(c)) out_columns.push_back(c);
    if (keep && (keep_columns == nullptr || (c < keep_columns->size() && (*keep_columns)[c]))) filter_columns.push_back(c);
  }
  // Each part's rows (values in `out_columns` order), in key order.
  struct Part {
    std::vector<BrivValue> values;
    size_t count = 0;
    std::vector<BrivValue> slots;  // the row under test, by table column
    std::vector<bool> decoded;     // per table column: whether `slots` holds this row's value
    std::optional<std::string> failure;
  };
  std::vector<Part> scanned(parts);
  const size_t width = out.width;
  // `row` was checked against `packed` when it was taken.
  auto decode_into = [&](const storage::PackedRowView& row, size_t c, BrivValue& slot) {
    row.read_checked_column(c, packed->columns[c].column_type, slot);
  };
  // A sink takes each part's rows in batches, whose room is reused for the next.
  const size_t sink_batch_rows = std::max<size_t>(16, kSinkBatchBytes / (std::max<size_t>(width, 1) * sizeof(BrivValue)));
  auto flush = [&](size_t p) {
    Part& part = scanned[p];
    sql::SqlValueRows batch{width, part.count, std::move(part.values)};
    sink->rows(p, batch);
    part.values = std::move(batch.values);
    part.values.clear();
    part.count = 0;
  };
  const storage::RowLayoutCheck layout(*packed);
  // The range `keep` demands is tested before anything is decoded.
  const sql::IntColumnRange* range = keep ? testable_range(keep_range, *packed) : nullptr;
  // A stored value that does not fit the table's layout fails the query.
  auto take = [&](size_t p, std::string_view value) {
    Part& part = scanned[p];
    auto row = storage::PackedRowView::from_stored(value, layout);
    if (row.is_err()) {
      if (!part.failure) part.failure = row.error().to_string();
      return;
    }
    if (range != nullptr && !meets(*row, *range)) return;
    if (keep) {
      if (part.slots.empty()) {
        part.slots.resize(ncols);
        part.decoded.assign(ncols, false);
        for (size_t c : filter_columns) part.decoded[c] = true;
      }
      for (size_t c : filter_columns) decode_into(*row, c, part.slots[c]);
      if (!keep(part.slots)) return;
    }
    // The packed layout is the registry's current one; `wanted` follows the same columns.
    for (size_t c : out_columns) {
      if (keep && part.decoded[c]) {
        part.values.push_back(std::move(part.slots[c]));
      } else {
        decode_into(*row, c, part.values.emplace_back());
      }
    }
    // Columns the stored layout lacks (none while the registry and the table agree) are NULL.
    for (size_t c = out_columns.size(); c < width; ++c) part.values.emplace_back();
    if (++part.count == sink_batch_rows && sink != nullptr) flush(p);
  };
  // Without a filter a two-digit part of a large table holds about a ninetieth of the ids
  // handed out: room for them up front (bounded, as ids may be sparse) spares the part's
  // vector its regrowth copies.
  const size_t part_values_guess =
      large && !keep ? static_cast<size_t>(std::min<uint64_t>(
                           std::min<uint64_t>(ids_handed_out / 90 + 16, kPartValuesReserved) * width, kPartValuesReserved))
                     : 0;
  auto scan_part = [&](size_t p) {
    if (sink != nullptr) {
      scanned[p].values.reserve(sink_batch_rows * width);
    } else if (part_values_guess > 0 && part_prefixes[p].size() == prefix.size() + 2) {
      scanned[p].values.reserve(part_values_guess);
    }
    if (large && part_prefixes[p].size() == prefix.size() + 1 && part_prefixes[p].back() != '0') {
      auto got = db_->get(txn, part_prefixes[p]);
      if (got.is_err()) {
        scanned[p].failure = got.error().to_string();
      } else if (*got) {
        take(p, **got);
      }
    } else {
      // Rows are decoded straight from the stored bytes, which are neither copied nor
      // touched after the visit.
      auto visited = db_->visit_unchecked(txn, part_prefixes[p], [&](std::string_view key, std::string_view value) {
        if (is_row_key_under(key, prefix.size())) take(p, value);
      });
      if (visited.is_err()) scanned[p].failure = visited.error().to_string();
    }
    if (sink != nullptr) {
      if (scanned[p].count > 0) flush(p);
      // Freed now, the room serves the next part this thread scans.
      std::vector<BrivValue>().swap(scanned[p].values);
    }
  };
  if (sink != nullptr) sink->begin(parts);
  if (parts == 1) {
    scan_part(0);
  } else {
    // Isolated: the caller holds the statement lock, and a thread waiting here must not
    // pick up unrelated pool work that could wait on it.
    tbb::this_task_arena::isolate([&] { tbb::parallel_for(size_t{0}, parts, scan_part); });
  }
  if (!own) db_->end_read_only(txn);
  for (const Part& part : scanned) {
    if (part.failure) return make_err(SqlError::execution("Query failed: " + *part.failure));
  }
  if (sink != nullptr) return out;  // every row handed over

  // Each part holds its rows in key order and the parts follow key order: the rows are
  // the parts joined.
  if (parts == 1) {
    out.values = std::move(scanned[0].values);
    out.count = scanned[0].count;
    return out;
  }
  std::vector<size_t> first(parts + 1, 0);
  for (size_t p = 0; p < parts; ++p) first[p + 1] = first[p] + scanned[p].count;
  out.count = first[parts];
  out.values.resize(out.count * width);
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(size_t{0}, parts, [&](size_t p) {
      std::move(scanned[p].values.begin(), scanned[p].values.end(),
                out.values.begin() + static_cast<std::ptrdiff_t>(first[p] * width));
      std::vector<BrivValue>().swap(scanned[p].values);
    });
  });
  return out;
}

Result<uint64_t, SqlError> DatabaseSqlConnection::ensure_write_txn() {
  if (!txn_) {
    auto begun = db_->begin_write();
    if (begun.is_err()) return make_err(SqlError::execution("Failed to begin txn: " + begun.error().to_string()));
    txn_ = *begun;
  }
  return *txn_;
}

void DatabaseSqlConnection::note_write(const std::string& table) {
  if (!explicit_) return;
  std::lock_guard lock(shared_->mu);
  auto it = shared_->table_generations.find(table);
  txn_tables_.try_emplace(table, it == shared_->table_generations.end() ? 0 : it->second);
}

SqlError DatabaseSqlConnection::write_failed(const std::string& what, const BrivakError& error, bool implicit) {
  if (txn_) (void)db_->abort(*txn_);
  txn_.reset();
  txn_tables_.clear();
  std::string text = what + " failed: " + error.to_string();
  if (!implicit) {
    // The block has failed: nothing it wrote may land, so no store transaction is begun
    // again and COMMIT rolls back.
    text += " (the transaction was rolled back)";
    failed_ = true;
  }
  return SqlError::execution(std::move(text));
}

Result<uint64_t, SqlError> DatabaseSqlConnection::change_rows(const sql::SqlTable& table, const sql::RowChangeSpec& spec) {
  std::optional<storage::PackedTableSchema> packed = db_->packed_schema(table.name);
  if (!packed) return uint64_t{0};
  // The filter reads and UPDATE writes columns by position: the table the statement was
  // planned on and the stored layout must have the same columns.
  if (packed->columns.size() != table.columns.size()) {
    return make_err(SqlError::execution("Table '" + table.name + "' has " + std::to_string(table.columns.size()) +
                                        " columns but its stored rows have " +
                                        std::to_string(packed->columns.size())));
  }
  const bool deleting = !spec.rewrite;
  const bool implicit = !explicit_;
  auto opened = ensure_write_txn();
  if (opened.is_err()) return make_err(std::move(opened).error());
  const uint64_t txn = *opened;
  // Nothing is written before every row is decided and checked, so a refusal here leaves
  // the transaction as it was; an implicit one is simply aborted.
  auto refuse = [&](SqlError error) -> Result<uint64_t, SqlError> {
    if (implicit) {
      (void)db_->abort(txn);
      txn_.reset();
    }
    return make_err(std::move(error));
  };
  const std::string scan_failed = deleting ? "Scan for delete failed: " : "Scan for update failed: ";
  // Rows are tested as the scan passes them (`keep` is pure), each checked against the
  // table's layout once and read straight from the stored bytes: DELETE keeps only the ids
  // of the rows it removes; UPDATE decodes the columns its rewrite reads, rewrites the row
  // and packs its new bytes at once (the columns it does not write copied from the stored
  // bytes), so the store is written once per changed row after the scan and nothing else
  // is copied out of it. A row that does not fit the table's layout fails the statement,
  // before any refusal of a new row.
  const size_t ncols = packed->columns.size();
  auto flagged = [ncols](const std::vector<bool>* flags) {
    std::vector<bool> out(ncols, flags == nullptr);
    for (size_t c = 0; flags != nullptr && c < ncols && c < flags->size(); ++c) out[c] = (*flags)[c];
    return out;
  };
  const std::vector<bool> tested = flagged(spec.filter_columns);
  // UPDATE without its written columns named writes every column, from every column.
  const std::vector<bool> writes = flagged(spec.rewrite_writes);
  const std::vector<bool> reads = flagged(spec.rewrite_writes == nullptr ? nullptr : spec.rewrite_reads);
  std::vector<size_t> tested_columns;
  std::vector<size_t> read_columns;  // read by the rewrite and not by the filter
  for (size_t c = 0; c < ncols; ++c) {
    if (tested[c]) {
      tested_columns.push_back(c);
    } else if (reads[c]) {
      read_columns.push_back(c);
    }
  }
  std::vector<BrivValue> probe(ncols);
  std::vector<uint64_t> kept_ids;
  PackedRows rewritten;  // UPDATE: the new bytes of each kept row
  std::optional<std::string> misfit;
  std::optional<SqlError> refused;  // the first kept row whose new values were refused
  const std::string prefix = row_prefix(table.name);
  const storage::RowLayoutCheck layout(*packed);
  const sql::IntColumnRange* range = testable_range(spec.keep_range ? &*spec.keep_range : nullptr, *packed);
  auto rewrite = [&](const storage::PackedRowView& row) -> std::optional<SqlError> {
    for (size_t c : read_columns) row.read_checked_column(c, packed->columns[c].column_type, probe[c]);
    if (auto done = spec.rewrite(probe); done.is_err()) return std::move(done).error();
    auto nn = check_not_null_of(*packed, [&](size_t c) {
      if (writes[c]) return probe[c].is_null();
      // As a decode of the stored column would read it.
      return row.null_bit(c) || packed->columns[c].column_type == storage::PackedColumnType::kNull;
    });
    if (nn.is_err()) return std::move(nn).error();
    auto appended = storage::append_repacked_row(*packed, row, probe, writes, rewritten.bytes);
    if (appended.is_err()) return SqlError::type(appended.error().text());
    rewritten.ends.push_back(rewritten.bytes.size());
    return std::nullopt;
  };
  auto scanned = db_->visit_unchecked(txn, prefix, [&](std::string_view key, std::string_view value) {
    if (misfit || !is_row_key_under(key, prefix.size())) return;
    auto row = storage::PackedRowView::from_stored(value, layout);
    if (row.is_err()) {
      misfit = row.error().to_string();
      return;
    }
    // After a refusal only the layout of the other rows matters.
    if (refused) return;
    if (range != nullptr && !meets(*row, *range)) return;
    for (size_t c : tested_columns) row->read_checked_column(c, packed->columns[c].column_type, probe[c]);
    if (!spec.keep(probe)) return;
    // A row key's id, which is_row_key_under has found to be one.
    kept_ids.push_back(storage::parse_row_id(key).value_or(0));
    if (!deleting) refused = rewrite(*row);
  });
  if (scanned.is_err()) return refuse(SqlError::execution(scan_failed + scanned.error().to_string()));
  if (misfit) return refuse(SqlError::execution(scan_failed + *misfit));
  if (refused) return refuse(std::move(*refused));
  if (!kept_ids.empty()) note_write(table.name);
  std::string_view all = rewritten.bytes;
  size_t begin = 0;
  for (size_t r = 0; r < kept_ids.size(); ++r) {
    storage::RowKey key(table.name, kept_ids[r]);
    BrivakStatus written = ok_status<BrivakError>();
    if (deleting) {
      written = db_->del(txn, key.view());
    } else {
      written = db_->put(txn, key.view(), all.substr(begin, rewritten.ends[r] - begin));
      begin = rewritten.ends[r];
    }
    if (written.is_err()) return make_err(write_failed(deleting ? "Delete" : "Update", written.error(), implicit));
  }
  if (implicit) {
    txn_.reset();
    // A statement that changed nothing has nothing to make durable: no log sync.
    if (kept_ids.empty()) {
      (void)db_->abort(txn);
      return uint64_t{0};
    }
    auto committed = db_->commit(txn);
    if (committed.is_err()) return make_err(SqlError::execution("Commit failed: " + committed.error().to_string()));
  }
  return static_cast<uint64_t>(kept_ids.size());
}

Status<SqlError> DatabaseSqlConnection::drop_tables(const std::vector<std::string>& names) {
  auto begun = db_->begin_write();
  if (begun.is_err()) return make_err(SqlError::execution("DROP TABLE failed: " + begun.error().to_string()));
  const uint64_t txn = *begun;
  auto fail = [&](const BrivakError& error) -> Status<SqlError> {
    (void)db_->abort(txn);
    return make_err(SqlError::execution("DROP TABLE failed: " + error.to_string()));
  };
  for (const std::string& name : names) {
    if (!db_->table(name)) continue;
    auto scanned = stored_rows(*db_, txn, name);
    if (scanned.is_err()) return fail(scanned.error());
    for (const auto& [id, index] : scanned->order) {
      storage::RowKey key(name, id);
      if (auto deleted = db_->del(txn, key.view()); deleted.is_err()) return fail(deleted.error());
    }
    if (auto deleted = db_->delete_table_definition(txn, name); deleted.is_err()) return fail(deleted.error());
  }
  if (auto committed = db_->commit(txn); committed.is_err()) {
    return make_err(SqlError::execution("DROP TABLE failed: " + committed.error().to_string()));
  }
  // The rows are gone for good before the definitions go, so a failure above left the
  // tables whole.
  std::lock_guard lock(shared_->mu);
  for (const std::string& name : names) {
    db_->remove_table(name);
    shared_->row_counters.erase(name);
    ++shared_->table_generations[name];
  }
  return ok_status<SqlError>();
}

Status<SqlError> DatabaseSqlConnection::alter_table(const sql::SqlTable& old_table, const sql::TableRewrite& change) {
  std::optional<storage::PackedTableSchema> old_packed = db_->packed_schema(old_table.name);
  if (!old_packed) {
    return make_err(SqlError::execution("ALTER TABLE failed: Invalid argument: Table '" + old_table.name + "' not found"));
  }
  const std::string& new_name = change.table.name;
  const bool renamed = new_name != old_table.name;
  if (renamed) {
    if (auto checked = storage::check_table_name(new_name); checked.is_err()) {
      return make_err(SqlError::invalid_argument(checked.error().text()));
    }
    if (new_name.empty() || new_name.find('/') != std::string::npos) {
      return make_err(SqlError::invalid_argument("Invalid table name '" + new_name +
                                                 "': it must be non-empty and hold no '/'"));
    }
    if (db_->table(new_name)) return make_err(SqlError::invalid_argument("Table '" + new_name + "' already exists"));
  }
  const storage::TableSchema schema = to_storage_schema(change.table);
  const storage::PackedTableSchema new_packed = storage::Database::to_packed_schema(schema);

  auto begun = db_->begin_write();
  if (begun.is_err()) return make_err(SqlError::execution("ALTER TABLE failed: " + begun.error().to_string()));
  const uint64_t txn = *begun;
  auto refuse = [&](SqlError error) -> Status<SqlError> {
    (void)db_->abort(txn);
    return make_err(std::move(error));
  };
  auto failed = [&](const BrivakError& error) { return refuse(SqlError::execution("ALTER TABLE failed: " + error.to_string())); };
  if (renamed) {
    // Rows stored under the new name belong to a table not yet created again since a
    // restart: moving rows there would mix two layouts.
    auto occupied = stored_rows(*db_, txn, new_name);
    if (occupied.is_err()) return failed(occupied.error());
    if (!occupied->order.empty()) {
      return refuse(SqlError::invalid_argument("Table '" + new_name + "' already exists"));
    }
  }
  auto scanned = stored_rows(*db_, txn, old_table.name);
  if (scanned.is_err()) return failed(scanned.error());
  std::vector<std::pair<uint64_t, std::string>> rewritten;
  rewritten.reserve(scanned->order.size());
  RowMap old_row;
  for (const auto& [id, index] : scanned->order) {
    auto row = storage::PackedRow::from_stored(std::move(scanned->values[index]), *old_packed);
    if (row.is_err()) return failed(row.error());
    decode_row(row->view(), *old_packed, old_row);
    RowMap values;
    values.reserve(change.table.columns.size());
    for (size_t c = 0; c < change.table.columns.size(); ++c) {
      const std::optional<size_t>& from = change.sources[c];
      BrivValue v;
      if (from && *from < old_packed->columns.size()) {
        auto it = old_row.find(old_packed->columns[*from].name);
        if (it != old_row.end()) v = std::move(it->second);
      }
      values.emplace(change.table.columns[c].name, std::move(v));
    }
    if (auto nn = check_not_null(new_packed, values); nn.is_err()) return refuse(std::move(nn).error());
    auto bytes = storage::pack_row(new_packed, values);
    if (bytes.is_err()) return refuse(SqlError::type(bytes.error().text()));
    rewritten.emplace_back(id, std::move(bytes).value());
  }
  for (const auto& [id, bytes] : rewritten) {
    storage::RowKey key(new_name, id);
    if (auto written = db_->put(txn, key.view(), bytes); written.is_err()) return failed(written.error());
    if (renamed) {
      storage::RowKey old_key(old_table.name, id);
      if (auto deleted = db_->del(txn, old_key.view()); deleted.is_err()) return failed(deleted.error());
    }
  }
  // The stored definition changes with the rows, in the same transaction.
  if (renamed) {
    if (auto deleted = db_->delete_table_definition(txn, old_table.name); deleted.is_err()) return failed(deleted.error());
  }
  if (auto stored = db_->put_table_definition(txn, schema); stored.is_err()) return failed(stored.error());
  if (auto committed = db_->commit(txn); committed.is_err()) {
    return make_err(SqlError::execution("ALTER TABLE failed: " + committed.error().to_string()));
  }
  std::lock_guard lock(shared_->mu);
  ++shared_->table_generations[old_table.name];
  ++shared_->table_generations[new_name];
  db_->remove_table(old_table.name);
  if (auto registered = db_->register_table(schema); registered.is_err()) {
    return make_err(SqlError::execution("ALTER TABLE failed: " + registered.error().to_string()));
  }
  if (renamed) {
    // The ids move with the rows, so the counter does too.
    shared_->row_counters.erase(new_name);
    if (auto node = shared_->row_counters.extract(old_table.name)) {
      node.key() = new_name;
      shared_->row_counters.insert(std::move(node));
    }
  }
  return ok_status<SqlError>();
}

Status<SqlError> DatabaseSqlConnection::begin() {
  if (explicit_ && !implicit_) return make_err(SqlError::transaction("Transaction already active"));
  // Inside a Query's implicit block BEGIN makes the block the client's, with what it wrote.
  if (!txn_) {
    auto begun = db_->begin_write();
    if (begun.is_err()) return make_err(SqlError::execution("Begin failed: " + begun.error().to_string()));
    txn_ = *begun;
  }
  explicit_ = true;
  implicit_ = false;
  failed_ = false;
  return ok_status<SqlError>();
}

Status<SqlError> DatabaseSqlConnection::end_transaction(bool commit) {
  if (!explicit_) return make_err(SqlError::transaction("No active transaction"));
  if (failed_) commit = false;
  explicit_ = false;
  implicit_ = false;
  failed_ = false;
  std::optional<uint64_t> txn = std::exchange(txn_, std::nullopt);
  std::unordered_map<std::string, uint64_t> written = std::exchange(txn_tables_, {});
  if (!txn) return ok_status<SqlError>();
  if (commit) {
    // Rows written before a DROP TABLE or ALTER TABLE of their table have a layout the
    // table no longer has (or no table at all): committing them would corrupt it.
    std::optional<std::string> stale;
    {
      std::lock_guard lock(shared_->mu);
      for (const auto& [table, generation] : written) {
        auto it = shared_->table_generations.find(table);
        if (it != shared_->table_generations.end() && it->second != generation) stale = table;
      }
    }
    if (stale) {
      (void)db_->abort(*txn);
      return make_err(SqlError::transaction("Commit failed: Table '" + *stale +
                                            "' was dropped or altered during the transaction; it was rolled back"));
    }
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
  // An implicit block ends with its Query (end_implicit), an explicit one is failed.
  if (!explicit_ || implicit_) return;
  failed_ = true;
  // Nothing of a failed block can commit: its writes go now, so they hold up no one.
  if (txn_) (void)db_->abort(*txn_);
  txn_.reset();
  txn_tables_.clear();
}

void DatabaseSqlConnection::begin_implicit() {
  if (explicit_) return;
  // The store transaction is begun by the first write: a Query that only reads reads
  // snapshots and leaves no transaction to end.
  explicit_ = true;
  implicit_ = true;
  failed_ = false;
}

Status<SqlError> DatabaseSqlConnection::end_implicit(bool commit) {
  if (!implicit_) return ok_status<SqlError>();
  return end_transaction(commit);
}

sql::SqlTxnStatus DatabaseSqlConnection::status() const {
  if (!explicit_) return sql::SqlTxnStatus::kIdle;
  return failed_ ? sql::SqlTxnStatus::kFailed : sql::SqlTxnStatus::kInTransaction;
}

}  // namespace brivak::query

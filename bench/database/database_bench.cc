// Tables of the persistent store beside SQLite, on the same rows in the same run.
//
// Rows: (id, a Int, b 20-byte Text, c Float, d Bool), ids 1..N (N = 1,000,000; set
// BRIVAK_BENCH_ROWS to change it). Workloads:
//   load   N rows in transactions of 1,000 rows: Database::insert_row with one values map
//          rewritten per row + commit (group commit, synced) | SQLite INSERT through one
//          prepared statement, BEGIN/COMMIT, WAL journal, synchronous=FULL, INTEGER
//          PRIMARY KEY
//   scan   one full-table query: QueryBuilder rows (maps from column name to value), every
//          value of every row read | SELECT * stepped with every column read (the store's
//          first ordered read after the load also sorts the keys written since, which its
//          ordered index defers to that read)
//   scan2  the same query again
//   point  100,000 random rows by key, each column decoded with get_column | prepared
//          SELECT ... WHERE id = ? with every column read
//   reopen close and open the store (the whole log replayed) and read one row | close
//          and open the SQLite file and read one row; the store's close and open are
//          also shown apart, with the open's CPU time per log record it read. Repeated
//          BRIVAK_BENCH_REOPENS times (default 3): the store's run with the least open CPU
//          time, and SQLite's best times, are shown
// ratio = SQLite time ÷ store time (above 1: the store is faster); cpu ratio the same for
// the CPU time of the whole process (every thread) during each run, which the disk's
// fsync latency does not sway. Both share one heap: a run that leaves much freed memory
// behind lets the next one skip the page faults of fresh memory, so either side's times
// move with what the other left.
//
// The files go to $BRIVAK_BENCH_DIR (default: the current directory).

#include <sqlite3.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "storage/src/database.h"
#include "storage/src/internal/temp_dir.h"
#include "storage/src/query_builder.h"

namespace {

using namespace brivak;
using namespace brivak::storage;
using Clock = std::chrono::steady_clock;

constexpr size_t kTxnRows = 1000;
constexpr size_t kPointReads = 100'000;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// CPU time of the whole process (every thread), in seconds.
double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string text_of(uint64_t id) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "name-%015" PRIu64, id);  // 20 bytes
  return buf;
}

struct Row {
  int64_t a;
  std::string b;
  double c;
  bool d;
};

Row row_of(uint64_t id) {
  return {static_cast<int64_t>(id * 7), text_of(id), static_cast<double>(id) * 0.5, id % 2 == 0};
}

bool fail(const char* what, const std::string& why) {
  std::fprintf(stderr, "%s failed: %s\n", what, why.c_str());
  return false;
}

// ---- the store ----

const TableSchema kSchema{"bench",
                          {{"a", true, ColumnType::kInt},
                           {"b", true, ColumnType::kText},
                           {"c", true, ColumnType::kFloat},
                           {"d", true, ColumnType::kBool}}};

std::shared_ptr<Database> open_store(const std::string& dir) {
  auto db = Database::open_with_config_and_encryption(dir, DatabaseConfig{},
                                                      StorageEncryption::disabled());
  if (db.is_err()) {
    fail("open", db.error().to_string());
    return nullptr;
  }
  if ((*db)->register_table(kSchema).is_err()) return nullptr;
  return *db;
}

bool store_load(Database& db, uint64_t rows) {
  // One values map whose entries each row overwrites, as SQLite's side rebinds the
  // parameters of one prepared statement: the map's nodes are built once, not per row.
  RowValues v;
  v.reserve(4);
  BrivValue& a = v["a"];
  BrivValue& b = v["b"];
  BrivValue& c = v["c"];
  BrivValue& d = v["d"];
  for (uint64_t id = 1; id <= rows;) {
    auto t = db.begin_write();
    if (t.is_err()) return fail("begin", t.error().to_string());
    for (size_t i = 0; i < kTxnRows && id <= rows; ++i, ++id) {
      Row r = row_of(id);
      a = BrivValue::integer(r.a);
      b = BrivValue::text(std::move(r.b));
      c = BrivValue::floating(r.c);
      d = BrivValue::boolean(r.d);
      auto st = db.insert_row(*t, "bench", id, v);
      if (st.is_err()) return fail("insert", st.error().to_string());
    }
    auto c = db.commit(*t);
    if (c.is_err()) return fail("commit", c.error().to_string());
  }
  return true;
}

bool store_scan(Database& db, uint64_t rows) {
  const uint64_t t = db.begin_read_only_fast().first;

  auto r = QueryBuilder(db, t, "bench").execute();
  db.end_read_only(t);
  if (r.is_err()) return fail("query", r.error().to_string());
  if (r->rows.size() != rows) return fail("query", "row count " + std::to_string(r->rows.size()));
  // Every value read, as SQLite's side reads every column.
  uint64_t text_bytes = 0;
  for (const QueryRow& row : r->rows) {
    for (const auto& [name, value] : row) {
      if (value.tag() == BrivValue::Tag::kText) text_bytes += value.as_text().size();
    }
  }
  if (text_bytes != rows * 20) return fail("query", "text bytes " + std::to_string(text_bytes));
  return true;
}

bool store_point(Database& db, const std::vector<uint64_t>& ids, uint64_t* checksum) {
  const std::optional<PackedTableSchema> schema = db.packed_schema("bench");
  const uint64_t t = db.begin_read_only_fast().first;
  for (uint64_t id : ids) {
    const RowKey key = Database::row_key("bench", id);
    auto v = db.get(t, key.view());
    if (v.is_err() || !v->has_value()) return fail("get", "row " + std::to_string(id));
    auto row = PackedRow::from_stored(std::move(**v), *schema);
    if (!row) return fail("get", "short row");
    for (size_t i = 0; i < schema->columns.size(); ++i) {
      std::optional<BrivValue> c = row->get_column(i, schema->columns[i].column_type);
      if (!c) return fail("get_column", "missing");
      if (i == 0) *checksum += static_cast<uint64_t>(c->as_int());
      if (i == 1) *checksum += c->as_text().size();
    }
  }
  db.end_read_only(t);
  return true;
}

// ---- SQLite ----

bool sql_ok(sqlite3* db, int rc, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
  return fail(what, sqlite3_errmsg(db));
}

bool exec(sqlite3* db, const char* sql) {
  return sql_ok(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr), sql);
}

sqlite3* open_sqlite(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    fail("sqlite open", db != nullptr ? sqlite3_errmsg(db) : "no memory");
    sqlite3_close(db);
    return nullptr;
  }
  if (!exec(db, "PRAGMA journal_mode=WAL") || !exec(db, "PRAGMA synchronous=FULL")) {
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

bool sqlite_load(sqlite3* db, uint64_t rows) {
  if (!exec(db, "CREATE TABLE bench (id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c REAL, d INTEGER)"))
    return false;
  sqlite3_stmt* ins = nullptr;
  if (!sql_ok(db, sqlite3_prepare_v2(db, "INSERT INTO bench VALUES (?, ?, ?, ?, ?)", -1, &ins, nullptr),
              "prepare insert"))
    return false;
  bool ok = true;
  for (uint64_t id = 1; ok && id <= rows;) {
    ok = exec(db, "BEGIN");
    for (size_t i = 0; ok && i < kTxnRows && id <= rows; ++i, ++id) {
      const Row r = row_of(id);
      sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(id));
      sqlite3_bind_int64(ins, 2, r.a);
      sqlite3_bind_text(ins, 3, r.b.data(), static_cast<int>(r.b.size()), SQLITE_TRANSIENT);
      sqlite3_bind_double(ins, 4, r.c);
      sqlite3_bind_int(ins, 5, r.d ? 1 : 0);
      ok = sql_ok(db, sqlite3_step(ins), "insert");
      sqlite3_reset(ins);
    }
    ok = ok && exec(db, "COMMIT");
  }
  sqlite3_finalize(ins);
  return ok;
}

bool sqlite_scan(sqlite3* db, uint64_t rows) {
  sqlite3_stmt* sel = nullptr;
  if (!sql_ok(db, sqlite3_prepare_v2(db, "SELECT id, a, b, c, d FROM bench", -1, &sel, nullptr),
              "prepare scan"))
    return false;
  std::vector<Row> out;
  int rc;
  while ((rc = sqlite3_step(sel)) == SQLITE_ROW) {
    Row r;
    r.a = sqlite3_column_int64(sel, 1);
    r.b.assign(reinterpret_cast<const char*>(sqlite3_column_text(sel, 2)),
               static_cast<size_t>(sqlite3_column_bytes(sel, 2)));
    r.c = sqlite3_column_double(sel, 3);
    r.d = sqlite3_column_int(sel, 4) != 0;
    out.push_back(std::move(r));
  }
  sqlite3_finalize(sel);
  if (rc != SQLITE_DONE) return fail("scan", sqlite3_errmsg(db));
  if (out.size() != rows) return fail("scan", "row count");
  return true;
}

bool sqlite_point(sqlite3* db, const std::vector<uint64_t>& ids, uint64_t* checksum) {
  sqlite3_stmt* sel = nullptr;
  if (!sql_ok(db, sqlite3_prepare_v2(db, "SELECT a, b, c, d FROM bench WHERE id = ?", -1, &sel, nullptr),
              "prepare point"))
    return false;
  bool ok = exec(db, "BEGIN");
  for (uint64_t id : ids) {
    if (!ok) break;
    sqlite3_bind_int64(sel, 1, static_cast<sqlite3_int64>(id));
    if (sqlite3_step(sel) != SQLITE_ROW) {
      ok = fail("point", "row " + std::to_string(id));
      break;
    }
    *checksum += static_cast<uint64_t>(sqlite3_column_int64(sel, 0));
    std::string b(reinterpret_cast<const char*>(sqlite3_column_text(sel, 1)),
                  static_cast<size_t>(sqlite3_column_bytes(sel, 1)));
    *checksum += b.size();
    (void)sqlite3_column_double(sel, 2);
    (void)sqlite3_column_int(sel, 3);
    sqlite3_reset(sel);
  }
  sqlite3_finalize(sel);
  return exec(db, "COMMIT") && ok;
}

struct Line {
  const char* name;
  double store_s;
  double sqlite_s;
  double store_cpu_s;  // CPU time of the whole process while the store ran
  double sqlite_cpu_s;
};

}  // namespace

int main() {
  uint64_t rows = 1'000'000;
  if (const char* n = std::getenv("BRIVAK_BENCH_ROWS"); n != nullptr && std::atoll(n) > 0) {
    rows = static_cast<uint64_t>(std::atoll(n));
  }
  const char* base = std::getenv("BRIVAK_BENCH_DIR");
  if (base == nullptr || *base == '\0') base = ".";
  setenv("TMPDIR", base, 1);
  TempDir dir;
  if (dir.path().empty()) return 1;
  const std::string store_dir = dir.path() + "/store";
  const std::string sqlite_path = dir.path() + "/peer.sqlite";

  std::mt19937_64 rng(42);
  std::vector<uint64_t> ids(kPointReads);
  for (uint64_t& id : ids) id = rng() % rows + 1;

  std::vector<Line> lines;
  uint64_t store_sum = 0, sqlite_sum = 0;

  std::shared_ptr<Database> db = open_store(store_dir);
  sqlite3* lite = open_sqlite(sqlite_path);
  if (db == nullptr || lite == nullptr) return 1;

  // Times the store's run, then SQLite's; false when either fails.
  auto compare = [&](const char* name, auto&& store_run, auto&& sqlite_run) {
    auto t0 = Clock::now();
    double cpu0 = process_cpu_seconds();
    if (!store_run()) return false;
    const double store_s = seconds_since(t0);
    const double store_cpu_s = process_cpu_seconds() - cpu0;
    t0 = Clock::now();
    cpu0 = process_cpu_seconds();
    if (!sqlite_run()) return false;
    const double sqlite_s = seconds_since(t0);
    lines.push_back({name, store_s, sqlite_s, store_cpu_s, process_cpu_seconds() - cpu0});
    return true;
  };
  auto store_scan_all = [&] { return store_scan(*db, rows); };
  auto sqlite_scan_all = [&] { return sqlite_scan(lite, rows); };
  if (!compare("load", [&] { return store_load(*db, rows); }, [&] { return sqlite_load(lite, rows); }) ||
      !compare("scan", store_scan_all, sqlite_scan_all) ||
      !compare("scan2", store_scan_all, sqlite_scan_all) ||
      !compare("point", [&] { return store_point(*db, ids, &store_sum); },
               [&] { return sqlite_point(lite, ids, &sqlite_sum); })) {
    return 1;
  }
  if (store_sum != sqlite_sum) {
    std::fprintf(stderr, "point reads disagree: %" PRIu64 " vs %" PRIu64 "\n", store_sum, sqlite_sum);
    return 1;
  }

  // The reopen's parts: closing (the memtable freed), then opening (the log checked and
  // replayed), with the open's CPU time and the log records it read.
  double close_s = 0, open_s = 0, open_cpu_s = 0;
  uint64_t log_records = 0;
  const auto store_reopen = [&] {
    auto t0 = Clock::now();
    db.reset();
    close_s = seconds_since(t0);
    t0 = Clock::now();
    const double cpu0 = process_cpu_seconds();
    db = open_store(store_dir);
    open_cpu_s = process_cpu_seconds() - cpu0;
    open_s = seconds_since(t0);
    if (db == nullptr) return false;
    log_records = db->storage().wal().record_count();
    uint64_t one = 0;
    return store_point(*db, {rows / 2 + 1}, &one);
  };
  const auto sqlite_reopen = [&] {
    sqlite3_close(lite);
    lite = open_sqlite(sqlite_path);
    uint64_t one = 0;
    return lite != nullptr && sqlite_point(lite, {rows / 2 + 1}, &one);
  };
  // The reopen is repeated (BRIVAK_BENCH_REOPENS, default 3) and its best run kept: one
  // open is short, and on a busy machine a single run is noisy.
  int reopens = 3;
  if (const char* n = std::getenv("BRIVAK_BENCH_REOPENS"); n != nullptr && std::atoi(n) > 0) {
    reopens = std::atoi(n);
  }
  double best_close_s = 0, best_open_s = 0, best_open_cpu_s = 0;
  std::optional<Line> best_reopen;
  for (int i = 0; i < reopens; ++i) {
    if (!compare("reopen", store_reopen, sqlite_reopen)) return 1;
    const Line l = lines.back();
    lines.pop_back();
    if (!best_reopen || open_cpu_s < best_open_cpu_s) {
      best_reopen = l;
      best_close_s = close_s;
      best_open_s = open_s;
      best_open_cpu_s = open_cpu_s;
    }
    if (best_reopen->sqlite_s > l.sqlite_s) best_reopen->sqlite_s = l.sqlite_s;
    if (best_reopen->sqlite_cpu_s > l.sqlite_cpu_s) best_reopen->sqlite_cpu_s = l.sqlite_cpu_s;
  }
  lines.push_back(*best_reopen);
  close_s = best_close_s;
  open_s = best_open_s;
  open_cpu_s = best_open_cpu_s;
  sqlite3_close(lite);
  db.reset();

  std::printf("rows %" PRIu64 ", transactions of %zu rows, %zu point reads; files in %s\n", rows,
              kTxnRows, kPointReads, base);
  std::printf("%-8s %12s %12s %8s %12s %12s %8s\n", "workload", "store s", "sqlite s", "ratio",
              "store cpu s", "sqlite cpu s", "cpu ratio");
  for (const Line& l : lines) {
    std::printf("%-8s %12.4f %12.4f %8.2f %12.4f %12.4f %8.2f\n", l.name, l.store_s, l.sqlite_s,
                l.sqlite_s / l.store_s, l.store_cpu_s, l.sqlite_cpu_s, l.sqlite_cpu_s / l.store_cpu_s);
  }
  std::printf("reopen: close %.4f s, open %.4f s (%.4f s CPU) reading %" PRIu64
              " log records: %.0f records per CPU second\n",
              close_s, open_s, open_cpu_s, log_records, log_records / open_cpu_s);
  for (const Line& l : lines) std::printf("result ratio_%s %.3f\n", l.name, l.sqlite_s / l.store_s);
  std::printf("result replay_records_per_cpu_s %.0f\n", log_records / open_cpu_s);
  return 0;
}

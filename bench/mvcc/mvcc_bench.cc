// bench_mvcc: the in-memory MVCC layer (manager + hash memtable with its ordered index)
// beside SQLite on the same rows in the same run.
//
// Workloads over N keys (16-byte keys "key/%012d", 100-byte values), each at 1, 4 and 16
// threads for a fixed time:
//   point_read: a read-only snapshot per 1,000 point reads (SQLite: BEGIN; 1,000 SELECTs;
//               COMMIT), reads per second;
//   txn_2r2w:   serializable transactions of 2 reads and 2 writes of random keys, committed
//               transactions per second (refused or conflicting ones retried, not counted);
//   scan_100:   prefix scans of 100 keys, scans per second.
// SQLite: a WITHOUT ROWID table in WAL mode on tmpfs (/dev/shm), synchronous=OFF, one
// connection per thread, prepared statements, BEGIN IMMEDIATE for the transactions.
//
// Environment: BRIVAK_BENCH_KEYS (default 1000000), BRIVAK_BENCH_SECONDS per cell
// (default 2), BRIVAK_BENCH_THREADS (default "1,4,16"), BRIVAK_BENCH_ONLY (one workload).
// Output: a table, then `result ratio_<workload>_t<threads> <brivak/sqlite>` per cell.

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "storage/src/internal/in_memory_store.h"

namespace brivak::storage {
namespace {

// Loads the same n keys into an in-memory store and a SQLite file, then times matching pairs of
// operation functions against them. Each function takes its engine, the key count and a random
// generator, and returns the operations it completed; run_for repeats it on several threads and
// turns the sum into a rate. One store serves all threads and cells, while each SQLite thread gets
// its own connection to the shared file. Transactions only overwrite loaded keys, so the key set
// stays fixed, and the reads and scans abort the process when a row is missing.
constexpr size_t kValueSize = 100;
constexpr int kReadsPerSnapshot = 1000;

// Unset and empty both give the fallback. Only leading digits are read, so "2.5" gives 2 and text
// without digits gives 0.
uint64_t env_u64(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

std::vector<int> env_threads() {
  const char* v = std::getenv("BRIVAK_BENCH_THREADS");
  std::string s = v != nullptr && *v != '\0' ? v : "1,4,16";
  std::vector<int> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t comma = s.find(',', pos);
    // The last entry has no comma after it, so it runs to the end of the string; the step past it
    // then ends the loop. For "1,4,16" pos goes 0, 2, 4, 7.
    if (comma == std::string::npos) comma = s.size();
    out.push_back(std::atoi(s.substr(pos, comma - pos).c_str()));
    pos = comma + 1;
  }
  return out;
}

// Zero padding makes byte order equal numeric order, which the range scans need: 42 gives
// "key/000000000042". The fixed length of 16 holds the whole number for i below 10^12.
std::string key_of(uint64_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "key/%012llu", static_cast<unsigned long long>(i));
  return std::string(buf, 16);
}

// The text is written over a buffer of 'v' bytes and the length stays 100. For i = 7 and salt 0
// the value is "7:0", the terminating zero byte, then 96 'v' bytes.
std::string value_of(uint64_t i, uint64_t salt) {
  std::string v(kValueSize, 'v');
  std::snprintf(v.data(), kValueSize, "%llu:%llu", static_cast<unsigned long long>(i),
                static_cast<unsigned long long>(salt));
  return v;
}

// Runs `op(thread, rng)` on `threads` threads for `seconds`; each call returns the
// operations it completed. Returns operations per second.
double run_for(int threads, double seconds, const std::function<uint64_t(int, std::mt19937_64&)>& op) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> total{0};
  std::vector<std::thread> ts;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop changes it; the other captures are references to
    // locals, which stay alive because the threads are joined before the function returns.
    ts.emplace_back([&, t] {
      // The seed depends only on the thread index, so both engines start a cell from the same
      // random sequences and threads differ from each other.
      std::mt19937_64 rng(0x9e3779b97f4a7c15ull * (t + 1));
      uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) n += op(t, rng);
      // Each thread adds its count once, at the end, so that the shared counter causes no
      // contention while operations are timed.
      total += n;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  // The clock is read after the joins because operations still running when stop is set are
  // finished and counted, so their time must count too.
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(total.load()) / elapsed;
}

// ---- Brivak ----

void load_brivak(InMemoryStore& s, uint64_t n) {
  // One transaction writes at most this many keys; 25,000 keys take three, the last with 5,000.
  const uint64_t batch = 10'000;
  for (uint64_t b = 0; b < n; b += batch) {
    const uint64_t t = s.begin(TxnMode::kSnapshot);
    for (uint64_t i = b; i < std::min(n, b + batch); ++i) {
      if (s.put(t, key_of(i), value_of(i, 0)).is_err()) std::abort();
    }
    if (s.commit(t).is_err()) std::abort();
  }
  // The first scan folds the loaded keys into the ordered index.
  const uint64_t t = s.begin(TxnMode::kReadOnly);
  (void)s.scan(t, "key/");
  s.end(t);
}

uint64_t brivak_point_reads(InMemoryStore& s, uint64_t n, std::mt19937_64& rng) {
  const uint64_t t = s.begin(TxnMode::kReadOnly);
  uint64_t found = 0;
  for (int i = 0; i < kReadsPerSnapshot; ++i) {
    auto v = s.get(t, key_of(rng() % n));
    // An error and an absent key both count as a miss, and any miss aborts below, so the rate
    // never includes failed lookups.
    found += v.is_ok() && v->has_value();
  }
  s.end(t);
  if (found != kReadsPerSnapshot) std::abort();
  return kReadsPerSnapshot;
}

// Loops until one transaction commits, so the return value is always 1 and retries only cost time.
// Each attempt draws new keys, and a and b may be the same key.
uint64_t brivak_txn(InMemoryStore& s, uint64_t n, std::mt19937_64& rng) {
  for (;;) {
    const uint64_t t = s.begin(TxnMode::kSerializable);
    const uint64_t a = rng() % n, b = rng() % n;
    // The chain stops at the first failing call, and the transaction is then aborted before a new
    // one begins.
    bool ok = s.get(t, key_of(rng() % n)).is_ok() && s.get(t, key_of(rng() % n)).is_ok() &&
              s.put(t, key_of(a), value_of(a, rng())).is_ok() &&
              s.put(t, key_of(b), value_of(b, rng())).is_ok();
    if (!ok) {
      s.abort(t);
      continue;
    }
    if (s.commit(t).is_ok()) return 1;
  }
}

uint64_t brivak_scan(InMemoryStore& s, uint64_t n, std::mt19937_64& rng) {
  const uint64_t t = s.begin(TxnMode::kReadOnly);
  // Dropping the last two of the 16 characters leaves a prefix shared by 100 consecutive keys. A
  // draw of 123 gives key 12300 and prefix "key/0000000123", which covers 12300 to 12399. This
  // needs n to be a nonzero multiple of 100, as main ensures.
  const std::string prefix = key_of((rng() % (n / 100)) * 100).substr(0, 14);
  auto rows = s.scan(t, prefix);
  s.end(t);
  if (rows.is_err() || rows->size() != 100) std::abort();
  return 1;
}

// ---- SQLite ----

struct Sqlite {
  // The connection and its prepared statements. Bindings and cursor position live in the
  // statements, so threads must not share one object.
  sqlite3* db = nullptr;
  sqlite3_stmt* get = nullptr;
  sqlite3_stmt* put = nullptr;
  sqlite3_stmt* scan = nullptr;
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* begin_immediate = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_stmt* rollback = nullptr;

  explicit Sqlite(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
    // WAL mode is stored in the database file, but synchronous applies to one connection, so every
    // new connection has to set it.
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=OFF");
    // A statement that finds the database locked retries for up to 10 seconds before it reports
    // busy.
    sqlite3_busy_timeout(db, 10'000);
    exec("CREATE TABLE IF NOT EXISTS kv (k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID");
    // Statements are compiled against the schema, so the table has to exist before this point.
    prepare("SELECT v FROM kv WHERE k = ?1", &get);
    prepare("INSERT OR REPLACE INTO kv (k, v) VALUES (?1, ?2)", &put);
    prepare("SELECT k, v FROM kv WHERE k >= ?1 AND k < ?2", &scan);
    prepare("BEGIN", &begin);
    prepare("BEGIN IMMEDIATE", &begin_immediate);
    prepare("COMMIT", &commit);
    prepare("ROLLBACK", &rollback);
  }
  ~Sqlite() {
    // Statements must be finalized first, since sqlite3_close refuses to close a connection that
    // still has any.
    for (sqlite3_stmt* s : {get, put, scan, begin, begin_immediate, commit, rollback}) sqlite3_finalize(s);
    sqlite3_close(db);
  }
  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::fprintf(stderr, "sqlite: %s: %s\n", sql, err ? err : "?");
      std::abort();
    }
  }
  void prepare(const char* sql, sqlite3_stmt** out) {
    if (sqlite3_prepare_v2(db, sql, -1, out, nullptr) != SQLITE_OK) std::abort();
  }
  // Runs a statement whose rows are not needed; success is SQLITE_DONE. The reset makes it ready
  // for the next run, and the code returned is the one from before the reset.
  int step(sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    return rc;
  }
  bool read(const std::string& k) {
    // SQLITE_STATIC means SQLite keeps the pointer without copying, so k must live until the step
    // is done. The binding outlives the call, but each use binds again before stepping.
    sqlite3_bind_blob(get, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
    // The column size has to be read before the reset, which ends access to the row.
    const bool found = sqlite3_step(get) == SQLITE_ROW && sqlite3_column_bytes(get, 0) > 0;
    sqlite3_reset(get);
    return found;
  }
  bool write(const std::string& k, const std::string& v) {
    sqlite3_bind_blob(put, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
    sqlite3_bind_blob(put, 2, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    return step(put) == SQLITE_DONE;
  }
};

std::string sqlite_path() {
  return "/dev/shm/brivak-bench-mvcc-" + std::to_string(::getpid()) + ".db";
}

void remove_sqlite(const std::string& path) {
  // The WAL and shared-memory files sit beside the database under these suffixes. Removing a file
  // that does not exist just fails, and the result is ignored.
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
}

void load_sqlite(const std::string& path, uint64_t n) {
  Sqlite s(path);
  s.exec("BEGIN");
  for (uint64_t i = 0; i < n; ++i) {
    if (!s.write(key_of(i), value_of(i, 0))) std::abort();
  }
  s.exec("COMMIT");
  // Moves the log into the database file and empties it, so the first timed cell does not start
  // with the load's WAL.
  s.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

uint64_t sqlite_point_reads(Sqlite& s, uint64_t n, std::mt19937_64& rng) {
  // The explicit transaction makes all the SELECTs share one snapshot, which SQLite takes at the
  // first read.
  s.step(s.begin);
  uint64_t found = 0;
  for (int i = 0; i < kReadsPerSnapshot; ++i) found += s.read(key_of(rng() % n));
  s.step(s.commit);
  if (found != kReadsPerSnapshot) std::abort();
  return kReadsPerSnapshot;
}

uint64_t sqlite_txn(Sqlite& s, uint64_t n, std::mt19937_64& rng) {
  for (;;) {
    // The write lock is taken here, so waiting for other writers happens before any work. A failed
    // begin opens no transaction and needs no rollback.
    if (s.step(s.begin_immediate) != SQLITE_DONE) continue;
    const uint64_t a = rng() % n, b = rng() % n;
    s.read(key_of(rng() % n));
    s.read(key_of(rng() % n));
    const bool ok = s.write(key_of(a), value_of(a, rng())) && s.write(key_of(b), value_of(b, rng()));
    if (ok && s.step(s.commit) == SQLITE_DONE) return 1;
    s.step(s.rollback);
  }
}

uint64_t sqlite_scan(Sqlite& s, uint64_t n, std::mt19937_64& rng) {
  const std::string prefix = key_of((rng() % (n / 100)) * 100).substr(0, 14);
  std::string end = prefix;
  // Raising the last byte gives the exclusive upper bound: "key/0000000123" ends at
  // "key/0000000124". A final '9' becomes ':', the next byte after '9', so the range still holds.
  end.back() = static_cast<char>(end.back() + 1);
  sqlite3_bind_blob(s.scan, 1, prefix.data(), static_cast<int>(prefix.size()), SQLITE_STATIC);
  sqlite3_bind_blob(s.scan, 2, end.data(), static_cast<int>(end.size()), SQLITE_STATIC);
  size_t rows = 0;
  while (sqlite3_step(s.scan) == SQLITE_ROW) {
    // Column pointers are valid only until the next step, so the row is copied, and the cost of
    // building owned strings is part of the rate.
    std::string k(static_cast<const char*>(sqlite3_column_blob(s.scan, 0)), sqlite3_column_bytes(s.scan, 0));
    std::string v(static_cast<const char*>(sqlite3_column_blob(s.scan, 1)), sqlite3_column_bytes(s.scan, 1));
    ++rows;
  }
  sqlite3_reset(s.scan);
  if (rows != 100) std::abort();
  return 1;
}

}  // namespace
}  // namespace brivak::storage

int main() {
  using namespace brivak::storage;
  // Rounds down to a multiple of 100, with a minimum of 100, so that every scan prefix has exactly
  // 100 keys: 1,234,567 becomes 1,234,500 and 50 becomes 100.
  const uint64_t n = std::max<uint64_t>(100, env_u64("BRIVAK_BENCH_KEYS", 1'000'000) / 100 * 100);
  const double seconds = static_cast<double>(env_u64("BRIVAK_BENCH_SECONDS", 2));
  const std::vector<int> thread_counts = env_threads();

  std::printf("bench_mvcc: %llu keys of 16 bytes, values of %zu bytes, %.0f s per cell\n",
              static_cast<unsigned long long>(n), kValueSize, seconds);
  auto t0 = std::chrono::steady_clock::now();
  InMemoryStore store(1);
  load_brivak(store, n);
  auto t1 = std::chrono::steady_clock::now();
  const std::string path = sqlite_path();
  remove_sqlite(path);
  load_sqlite(path, n);
  auto t2 = std::chrono::steady_clock::now();
  std::printf("load: brivak %.2f s, sqlite %.2f s\n",
              std::chrono::duration<double>(t1 - t0).count(),
              std::chrono::duration<double>(t2 - t1).count());

  // Pairs the two engines' functions for one workload; the name is also the filter value and part
  // of the result line.
  struct Workload {
    const char* name;
    const char* unit;
    uint64_t (*brivak)(InMemoryStore&, uint64_t, std::mt19937_64&);
    uint64_t (*sqlite)(Sqlite&, uint64_t, std::mt19937_64&);
  };
  const Workload workloads[] = {
      {"point_read", "reads/s", brivak_point_reads, sqlite_point_reads},
      {"txn_2r2w", "txns/s", brivak_txn, sqlite_txn},
      {"scan_100", "scans/s", brivak_scan, sqlite_scan},
  };
  std::vector<std::string> results;
  std::printf("%-12s %8s %16s %16s %8s\n", "workload", "threads", "brivak", "sqlite", "ratio");
  const char* only = std::getenv("BRIVAK_BENCH_ONLY");
  for (const Workload& w : workloads) {
    if (only != nullptr && *only != '\0' && std::string(only) != w.name) continue;
    for (int threads : thread_counts) {
      // Untimed: the keys rewritten by earlier cells are folded into the ordered index
      // by the first ordered read, a cost of those writes rather than of the scans.
      {
        std::mt19937_64 rng(7);
        brivak_scan(store, n, rng);
      }
      const double b = run_for(threads, seconds, [&](int, std::mt19937_64& rng) {
        return w.brivak(store, n, rng);
      });
      std::vector<std::unique_ptr<Sqlite>> conns;
      // Connections are opened before the timed run, so setup and statement compilation are not
      // measured.
      for (int t = 0; t < threads; ++t) conns.push_back(std::make_unique<Sqlite>(path));
      const double s = run_for(threads, seconds, [&](int t, std::mt19937_64& rng) {
        return w.sqlite(*conns[t], n, rng);
      });
      // Closing the last connection makes SQLite checkpoint and remove its WAL, so the next cell
      // does not inherit it.
      conns.clear();
      const double ratio = s > 0 ? b / s : 0;
      std::printf("%-12s %8d %12.0f %-3s %12.0f %-3s %7.2fx\n", w.name, threads, b, "", s, "", ratio);
      char line[128];
      std::snprintf(line, sizeof line, "result ratio_%s_t%d %.3f", w.name, threads, ratio);
      results.push_back(line);
    }
  }
  std::printf("(units: point_read reads/s, txn_2r2w committed txns/s, scan_100 scans/s)\n");
  for (const std::string& r : results) std::printf("%s\n", r.c_str());
  remove_sqlite(path);
  return 0;
}

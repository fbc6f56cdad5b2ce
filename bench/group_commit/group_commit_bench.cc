// bench_group_commit: durable commits of the store with group commit, with one fsync per
// commit (group commit off, sync mode 2) and on SQLite (WAL, synchronous=FULL, one
// connection per thread, BEGIN IMMEDIATE), with the same transactions of 4 writes of
// 100-byte values at 1, 4, 16 and 64 threads; then the replay rate at the open of a log
// of 1,000,000 records, plain and encrypted.
//
// Environment: BRIVAK_BENCH_DIR (where the stores live; default $TMPDIR or /tmp, which
// should be a real disk for fsync to mean anything), BRIVAK_BENCH_SECONDS per cell
// (default 2), BRIVAK_BENCH_THREADS (default "1,4,16,64"), BRIVAK_BENCH_REPLAY_RECORDS
// (default 1000000).
// Output: a table, then `result <name> <value>` lines.

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "storage/src/database.h"

namespace brivak::storage {
namespace {

// Both stores take their transaction shape from these two constants, so changing one keeps the
// comparison even. replay_rate writes 8 values per transaction and shares only the value size.
constexpr int kWritesPerTxn = 4;
constexpr size_t kValueSize = 100;

// An unset or empty variable gives the fallback. Parsing stops at the first non-digit, so "2.5"
// seconds becomes 2 and text without leading digits becomes 0.
uint64_t env_u64(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

// Splits the list at commas. For "1,4" the first pass takes "1" and moves pos to 2; the second
// finds no comma, takes the rest up to the end and leaves the loop with {1, 4}.
std::vector<int> env_threads() {
  const char* v = std::getenv("BRIVAK_BENCH_THREADS");
  std::string s = v != nullptr && *v != '\0' ? v : "1,4,16,64";
  std::vector<int> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t comma = s.find(',', pos);
    if (comma == std::string::npos) comma = s.size();
    out.push_back(std::atoi(s.substr(pos, comma - pos).c_str()));
    pos = comma + 1;
  }
  return out;
}

std::string base_dir() {
  if (const char* d = std::getenv("BRIVAK_BENCH_DIR"); d != nullptr && *d != '\0') return d;
  if (const char* d = std::getenv("TMPDIR"); d != nullptr && *d != '\0') return d;
  return "/tmp";
}

// The process id keeps concurrent runs apart, and remove_all clears what an earlier run with the
// same id left. The directory itself is not created here, so run_sqlite makes its own; callers
// delete it when done.
std::string fresh_dir(const std::string& name) {
  const std::string dir = base_dir() + "/brivak-bench-gc-" + std::to_string(::getpid()) + "-" + name;
  std::filesystem::remove_all(dir);
  return dir;
}

// Runs op(thread, seq) on `threads` threads for `seconds`; returns committed per second.
double run_for(int threads, double seconds, const std::function<bool(int, uint64_t)>& op) {
  // Relaxed loads are enough for this flag: it only ends the loops and publishes no data. The
  // joins are what make every thread's count visible before total is read.
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> total{0};
  std::vector<std::thread> ts;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      uint64_t n = 0;
      // Counting in a local and adding once at the end keeps the threads from contending on total
      // while they are measured. seq advances after a failed op too, so a failed transaction is
      // not retried under its old keys.
      for (uint64_t seq = 0; !stop.load(std::memory_order_relaxed); ++seq) n += op(t, seq) ? 1 : 0;
      total += n;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  // The clock is read after the joins, so operations still running when stop was set count in both
  // the total and the time.
  return static_cast<double>(total.load()) /
         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Thread, sequence and write number together make each key unique within a run: thread 3,
// transaction 17, write 2 gives "bench/3/17/2". Threads therefore never write the same key.
std::string key_of(int t, uint64_t seq, int k) {
  return "bench/" + std::to_string(t) + "/" + std::to_string(seq) + "/" + std::to_string(k);
}

// One string shared by all threads and alive until exit, which lets run_sqlite bind it without a
// copy.
const std::string& value() {
  static const std::string v(kValueSize, 'v');
  return v;
}

struct StoreRun {
  double commits_per_s = 0;
  // Below 1 when commits share flushes: 250 flushes for 1000 commits gives 0.25.
  double flushes_per_commit = 0;
};

// The group and fsync columns both come from here and differ only in config.group_commit, so the
// gap between them is the effect of grouping.
StoreRun run_store(const std::string& name, bool group, int threads, double seconds) {
  const std::string dir = fresh_dir(name + std::to_string(threads));
  DatabaseConfig config;
  config.group_commit = group ? 1 : 0;
  config.sync_mode = 2;
  auto db = Database::open_with_config_and_encryption(dir, config, StorageEncryption::disabled());
  if (db.is_err()) {
    std::fprintf(stderr, "open: %s\n", db.error().to_string().c_str());
    std::exit(1);
  }
  Database& d = **db;
  StoreRun r;
  r.commits_per_s = run_for(threads, seconds, [&](int t, uint64_t seq) {
    auto txn = d.begin_write();
    if (txn.is_err()) return false;
    for (int k = 0; k < kWritesPerTxn; ++k) {
      if (d.put(*txn, key_of(t, seq, k), value()).is_err()) {
        (void)d.abort(*txn);
        return false;
      }
    }
    return d.commit(*txn).is_ok();
  });
  // Without a group committer, or before it has counted a commit, the ratio falls back to 1.0,
  // which also avoids dividing by zero.
  if (EventDrivenGroupCommit* gc = d.storage().group_commit(); gc != nullptr && gc->total_commits() > 0) {
    r.flushes_per_commit = static_cast<double>(gc->total_flushes()) / static_cast<double>(gc->total_commits());
  } else {
    r.flushes_per_commit = 1.0;
  }
  // Destroys the database before its directory is deleted; d dangles from here on.
  db->reset();
  std::filesystem::remove_all(dir);
  return r;
}

double run_sqlite(int threads, double seconds) {
  const std::string dir = fresh_dir("sqlite" + std::to_string(threads));
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/bench.db";
  auto open = [&](sqlite3** db) {
    if (sqlite3_open(path.c_str(), db) != SQLITE_OK) std::abort();
    // A connection that finds the database locked waits up to 60 s instead of failing at once, so
    // threads queue for SQLite's single writer.
    sqlite3_busy_timeout(*db, 60'000);
    sqlite3_exec(*db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(*db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
  };
  {
    // The table must exist before the connections below prepare their INSERT, since preparing
    // against a missing table fails.
    sqlite3* db;
    open(&db);
    sqlite3_exec(db, "CREATE TABLE kv (k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID", nullptr,
                 nullptr, nullptr);
    sqlite3_close(db);
  }
  struct Conn {
    sqlite3* db = nullptr;
    sqlite3_stmt *begin = nullptr, *put = nullptr, *commit = nullptr, *rollback = nullptr;
  };
  // Thread t uses only conns[t], so connections and statements need no locking.
  std::vector<Conn> conns(threads);
  for (Conn& c : conns) {
    open(&c.db);
    sqlite3_prepare_v2(c.db, "BEGIN IMMEDIATE", -1, &c.begin, nullptr);
    sqlite3_prepare_v2(c.db, "INSERT OR REPLACE INTO kv (k, v) VALUES (?1, ?2)", -1, &c.put, nullptr);
    sqlite3_prepare_v2(c.db, "COMMIT", -1, &c.commit, nullptr);
    sqlite3_prepare_v2(c.db, "ROLLBACK", -1, &c.rollback, nullptr);
  }
  auto step = [](sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    // A statement must be reset before it can run again; rc keeps the result of the step itself.
    sqlite3_reset(s);
    return rc;
  };
  const double rate = run_for(threads, seconds, [&](int t, uint64_t seq) {
    Conn& c = conns[t];
    // IMMEDIATE takes the write lock here, so waiting for other writers happens before the first
    // insert.
    if (step(c.begin) != SQLITE_DONE) return false;
    for (int k = 0; k < kWritesPerTxn; ++k) {
      const std::string key = key_of(t, seq, k);
      // The key dies with this iteration while the binding stays on the statement, so SQLite
      // copies it; value() outlives the statement and needs no copy.
      sqlite3_bind_blob(c.put, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
      sqlite3_bind_blob(c.put, 2, value().data(), static_cast<int>(value().size()), SQLITE_STATIC);
      if (step(c.put) != SQLITE_DONE) {
        step(c.rollback);
        return false;
      }
    }
    if (step(c.commit) == SQLITE_DONE) return true;
    // A failed COMMIT can leave the transaction open, and the next BEGIN on this connection would
    // then fail.
    step(c.rollback);
    return false;
  });
  for (Conn& c : conns) {
    // Statements go first, because sqlite3_close refuses to close a connection that still has
    // unfinalized ones.
    for (sqlite3_stmt* s : {c.begin, c.put, c.commit, c.rollback}) sqlite3_finalize(s);
    sqlite3_close(c.db);
  }
  std::filesystem::remove_all(dir);
  return rate;
}

// Builds a log of about `records` records (transactions of Begin, 8 Writes, Commit), then
// times a fresh open (which replays it). Returns records replayed per second.
double replay_rate(bool encrypted, uint64_t records) {
  const std::string dir = fresh_dir(encrypted ? "replay-enc" : "replay-plain");
  SecretKey key;
  for (uint8_t& b : key.mutable_bytes()) b = 0x5a;
  // Called for both opens, so the timed open gets the same key the log was written with.
  auto enc = [&] {
    return encrypted ? StorageEncryption::with_key("bench", key) : StorageEncryption::disabled();
  };
  DatabaseConfig config;
  config.group_commit = 0;
  config.sync_mode = 0;
  {
    auto db = Database::open_with_config_and_encryption(dir, config, enc());
    if (db.is_err()) std::abort();
    // Ten records per transaction: 1,000,000 records make 100,000 transactions, and a remainder
    // below ten is dropped.
    const uint64_t txns = records / 10;
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
      ts.emplace_back([&, t] {
        // Each thread takes every fourth transaction: thread 1 writes 1, 5, 9 and so on, so the
        // four cover all numbers without overlap.
        for (uint64_t i = t; i < txns; i += 4) {
          auto txn = (*db)->begin_write();
          for (int k = 0; k < 8; ++k) (void)(*db)->put(*txn, key_of(t, i, k), value());
          if ((*db)->commit(*txn).is_err()) std::abort();
        }
      });
    }
    for (auto& t : ts) t.join();
  }
  const auto t0 = std::chrono::steady_clock::now();
  // The writing instance was destroyed at the end of the block above, so this open has to rebuild
  // its state from disk.
  auto db = Database::open_with_config_and_encryption(dir, config, enc());
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (db.is_err()) std::abort();
  // The rate uses the log's own count, not the requested number, which is only approximate.
  const uint64_t n = (*db)->storage().wal().record_count();
  db->reset();
  std::filesystem::remove_all(dir);
  return static_cast<double>(n) / secs;
}

}  // namespace
}  // namespace brivak::storage

int main() {
  using namespace brivak::storage;
  const double seconds = static_cast<double>(env_u64("BRIVAK_BENCH_SECONDS", 2));
  const uint64_t replay_records = env_u64("BRIVAK_BENCH_REPLAY_RECORDS", 1'000'000);
  std::printf("bench_group_commit: transactions of %d writes of %zu bytes, %.0f s per cell, in %s\n",
              kWritesPerTxn, kValueSize, seconds, base_dir().c_str());
  std::printf("%8s %14s %14s %14s %10s %10s %12s\n", "threads", "group/s", "fsync/s", "sqlite/s",
              "vs fsync", "vs sqlite", "flush/commit");
  std::vector<std::string> results;
  // Lines are held back until the end so that they follow the whole table instead of breaking it
  // up.
  auto result = [&](const std::string& name, double v) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "result %s %.3f", name.c_str(), v);
    results.push_back(buf);
  };
  for (int threads : env_threads()) {
    // The three stores run one after another, so they do not compete for the disk or processor.
    const StoreRun group = run_store("group", true, threads, seconds);
    const StoreRun fsync = run_store("fsync", false, threads, seconds);
    const double sqlite = run_sqlite(threads, seconds);
    const double vs_fsync = fsync.commits_per_s > 0 ? group.commits_per_s / fsync.commits_per_s : 0;
    const double vs_sqlite = sqlite > 0 ? group.commits_per_s / sqlite : 0;
    std::printf("%8d %14.0f %14.0f %14.0f %9.2fx %9.2fx %12.3f\n", threads, group.commits_per_s,
                fsync.commits_per_s, sqlite, vs_fsync, vs_sqlite, group.flushes_per_commit);
    // The suffix keeps names distinct per thread count, as in "commits_per_s_group_t16".
    const std::string t = "_t" + std::to_string(threads);
    result("commits_per_s_group" + t, group.commits_per_s);
    result("commits_per_s_fsync" + t, fsync.commits_per_s);
    result("commits_per_s_sqlite" + t, sqlite);
    result("ratio_vs_fsync" + t, vs_fsync);
    result("ratio_vs_sqlite" + t, vs_sqlite);
    result("flushes_per_commit" + t, group.flushes_per_commit);
  }
  const double plain = replay_rate(false, replay_records);
  const double encrypted = replay_rate(true, replay_records);
  std::printf("replay of %llu records: plain %.0f records/s, encrypted %.0f records/s\n",
              static_cast<unsigned long long>(replay_records), plain, encrypted);
  result("replay_records_per_s_plain", plain);
  result("replay_records_per_s_encrypted", encrypted);
  for (const std::string& r : results) std::printf("%s\n", r.c_str());
  return 0;
}

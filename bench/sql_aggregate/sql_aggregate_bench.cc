// bench_sql_aggregate: aggregate queries on the server's PostgreSQL front end over a
// --pg-data-dir store, on SQLite (a file database, default settings, through the SQLite
// library) and on PostgreSQL 15 (started by bench/pg_peer.sh, over libpq). Each peer loads
// the same table t(id, g, x) — g with 1,000 groups, x a float — in 1,000-row INSERTs, then
// runs each query several times:
//   grouped: SELECT g, COUNT(*), SUM(x), AVG(x), MIN(x), MAX(x) FROM t GROUP BY g
//   total:   SELECT COUNT(*), SUM(x) FROM t
// Prints the load time and the median query time per peer, and one line
// "result ratio_<workload>_<peer> <x>" per cell, x being the peer's time over the server's
// (above 1: the server is faster).
//
// BRIVAK_BENCH_ROWS (default 1000000) and BRIVAK_BENCH_REPEAT (default 5) scale it;
// `--smoke` runs 20,000 rows and 3 runs, a sanity check of a few seconds. BRIVAK_BENCH_SERVER
// names another server binary.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench/support/service_process.h"
#include "bench/support/sql_peers.h"

namespace {

using brivak::bench::Clock;
using brivak::bench::median;
using brivak::bench::seconds_since;

constexpr uint64_t kGroups = 1000;
constexpr uint64_t kBatch = 1000;

const std::vector<std::pair<std::string, std::string>> kQueries = {
    {"grouped", "SELECT g, COUNT(*), SUM(x), AVG(x), MIN(x), MAX(x) FROM t GROUP BY g"},
    {"total", "SELECT COUNT(*), SUM(x) FROM t"},
};

// Rows id, g = id % 1000, x = a float with two decimals spread over [0, 1000).
std::string insert_batch(uint64_t start, uint64_t end) {
  std::string sql = "INSERT INTO t VALUES ";
  char buf[96];
  for (uint64_t i = start; i < end; ++i) {
    const uint64_t cents = (i * 7919 + 13) % 100000;
    std::snprintf(buf, sizeof buf, "%s(%llu, %llu, %llu.%02llu)", i == start ? "" : ", ",
                  static_cast<unsigned long long>(i), static_cast<unsigned long long>(i % kGroups),
                  static_cast<unsigned long long>(cents / 100), static_cast<unsigned long long>(cents % 100));
    sql += buf;
  }
  return sql;
}

// One peer: runs a statement and reports success; `rows_out`, when given, receives the
// number of result rows.
using Exec = std::function<bool(const std::string&, uint64_t* rows_out)>;

brivak::bench::PeerTimes measure(const char* peer, const Exec& exec, const std::string& create, uint64_t rows,
                                      int repeat) {
  brivak::bench::PeerTimes t;
  if (!exec(create, nullptr)) return t;
  auto start = Clock::now();
  for (uint64_t b = 0; b < rows; b += kBatch) {
    if (!exec(insert_batch(b, std::min(rows, b + kBatch)), nullptr)) return {};
  }
  t["load"] = seconds_since(start);
  for (const auto& [name, sql] : kQueries) {
    std::vector<double> runs;
    for (int i = 0; i < repeat; ++i) {
      uint64_t got = 0;
      auto s = Clock::now();
      if (!exec(sql, &got)) return {};
      runs.push_back(seconds_since(s));
      const uint64_t want = name == "grouped" ? std::min(rows, kGroups) : 1;
      if (got != want) {
        std::fprintf(stderr, "%s: %s gave %llu rows, expected %llu\n", peer, name.c_str(),
                     static_cast<unsigned long long>(got), static_cast<unsigned long long>(want));
        return {};
      }
    }
    t[name] = median(runs);
  }
  return t;
}

Exec pq_exec(PGconn* conn) {
  return [conn](const std::string& sql, uint64_t* rows_out) {
    PGresult* r = PQexec(conn, sql.c_str());
    const auto st = PQresultStatus(r);
    const bool ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
    if (!ok) std::fprintf(stderr, "error: %s\n", PQerrorMessage(conn));
    if (rows_out != nullptr) *rows_out = static_cast<uint64_t>(PQntuples(r));
    PQclear(r);
    return ok;
  };
}

Exec sqlite_exec(sqlite3* db) {
  return [db](const std::string& sql, uint64_t* rows_out) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
      return false;
    }
    int rc;
    uint64_t n = 0;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      ++n;
      for (int i = 0; i < sqlite3_column_count(st); ++i) (void)sqlite3_column_text(st, i);
    }
    sqlite3_finalize(st);
    if (rows_out != nullptr) *rows_out = n;
    return rc == SQLITE_DONE;
  };
}

// The server binary: the one built beside this benchmark, or BRIVAK_BENCH_SERVER (to compare
// a saved build with the current one on the same machine).
const char* server_bin() {
  const char* other = std::getenv("BRIVAK_BENCH_SERVER");
  return other != nullptr && *other != '\0' ? other : BRIVAK_SERVER_BIN;
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  const uint64_t rows = smoke ? 20000 : brivak::bench::env_size("BRIVAK_BENCH_ROWS", 1000000);
  const int repeat = smoke ? 3 : static_cast<int>(brivak::bench::env_size("BRIVAK_BENCH_REPEAT", 5));
  const std::string create = "CREATE TABLE t (id INT, g INT, x DOUBLE)";
  const std::string create_pg = "CREATE TABLE t (id INT, g INT, x DOUBLE PRECISION)";
  char tmpl[] = "/tmp/bench-sql-aggregate.XXXXXX";
  const std::string dir = ::mkdtemp(tmpl) ? tmpl : "/tmp";
  auto results = brivak::bench::run_sql_peers(
      server_bin(), BRIVAK_PG_PEER_SCRIPT, dir,
      [&](PGconn* c, bool postgres) {
        return measure(postgres ? "postgres" : "brivak", pq_exec(c), postgres ? create_pg : create, rows, repeat);
      },
      [&](sqlite3* db) { return measure("sqlite", sqlite_exec(db), create, rows, repeat); });
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  brivak::bench::print_sql_peer_results(results, {"load", "grouped", "total"},
                                        "seconds; queries: median of " + std::to_string(repeat) + "; " +
                                            std::to_string(rows) + " rows, " + std::to_string(kGroups) + " groups");
  return 0;
}

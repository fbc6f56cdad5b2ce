// bench_sql_scan: the same SQL work on the server's PostgreSQL front end over a
// --pg-data-dir store, on SQLite (a file database, default settings) and on PostgreSQL 15
// (started by bench/pg_peer.sh): loading 100,000 rows (id, a text, a float) with 1,000-row
// INSERTs, a filtered, ordered, limited SELECT, and a full-table LIKE filter. Prints the
// median time of each workload per peer and one line "result ratio_<workload>_<peer> <x>"
// per cell, x being the peer's time over the server's (above 1: the server is faster).
//
// BRIVAK_BENCH_ROWS (default 100000) and BRIVAK_BENCH_REPEAT (default 5, the runs of each
// query) scale it; BRIVAK_BENCH_SERVER names another server binary. Every server listens on a
// free loopback port and is stopped at the end.

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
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

constexpr const char* kFiltered = "SELECT id, name FROM b WHERE score < 0.25 ORDER BY score DESC LIMIT 20";
constexpr const char* kLike = "SELECT id FROM b WHERE name LIKE '%77%'";

std::vector<std::string> insert_batches(uint64_t rows) {
  std::vector<std::string> out;
  for (uint64_t start = 0; start < rows; start += 1000) {
    std::string sql = "INSERT INTO b VALUES ";
    for (uint64_t i = start; i < std::min(rows, start + 1000); ++i) {
      if (i != start) sql += ", ";
      sql += "(" + std::to_string(i) + ", 'name-" + std::to_string(i * 7919 % 100003) + "', " +
             std::to_string(static_cast<double>(i * 37 % 1000) / 1000.0) + ")";
    }
    out.push_back(std::move(sql));
  }
  return out;
}

// One peer: runs a statement and reports success.
using Exec = std::function<bool(const std::string&)>;

std::map<std::string, double> measure(const Exec& exec, const std::string& create, uint64_t rows, int repeat) {
  std::map<std::string, double> t;
  if (!exec(create)) return t;
  auto batches = insert_batches(rows);
  auto start = Clock::now();
  for (const auto& b : batches) {
    if (!exec(b)) return {};
  }
  t["load"] = seconds_since(start);
  for (const auto& [name, sql] : {std::pair<std::string, std::string>{"filtered", kFiltered}, {"like", kLike}}) {
    std::vector<double> runs;
    for (int i = 0; i < repeat; ++i) {
      auto s = Clock::now();
      if (!exec(sql)) return {};
      runs.push_back(seconds_since(s));
    }
    t[name] = median(runs);
  }
  return t;
}

Exec pq_exec(PGconn* conn) {
  return [conn](const std::string& sql) {
    PGresult* r = PQexec(conn, sql.c_str());
    const auto st = PQresultStatus(r);
    const bool ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
    if (!ok) std::fprintf(stderr, "error: %s\n", PQerrorMessage(conn));
    PQclear(r);
    return ok;
  };
}

// The server binary: the one built beside this benchmark, or BRIVAK_BENCH_SERVER (to compare
// a saved build with the current one on the same machine).
const char* server_bin() {
  const char* other = std::getenv("BRIVAK_BENCH_SERVER");
  return other != nullptr && *other != '\0' ? other : BRIVAK_SERVER_BIN;
}

}  // namespace

int main() {
  const uint64_t rows = brivak::bench::env_size("BRIVAK_BENCH_ROWS", 100000);
  const int repeat = static_cast<int>(brivak::bench::env_size("BRIVAK_BENCH_REPEAT", 5));
  const std::string create = "CREATE TABLE b (id INT, name TEXT, score DOUBLE)";
  const std::string create_pg = "CREATE TABLE b (id INT, name TEXT, score DOUBLE PRECISION)";
  char tmpl[] = "/tmp/bench-sql-scan.XXXXXX";
  const std::string dir = ::mkdtemp(tmpl) ? tmpl : "/tmp";
  auto results = brivak::bench::run_sql_peers(
      server_bin(), BRIVAK_PG_PEER_SCRIPT, dir,
      [&](PGconn* c, bool postgres) { return measure(pq_exec(c), postgres ? create_pg : create, rows, repeat); },
      [&](sqlite3* db) {
        Exec exec = [db](const std::string& sql) {
          sqlite3_stmt* st = nullptr;
          if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return false;
          int rc;
          while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(st); ++i) (void)sqlite3_column_text(st, i);
          }
          sqlite3_finalize(st);
          return rc == SQLITE_DONE;
        };
        return measure(exec, create, rows, repeat);
      });
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  brivak::bench::print_sql_peer_results(results, {"load", "filtered", "like"},
                                        "seconds, median of " + std::to_string(repeat) + " for queries; " +
                                            std::to_string(rows) + " rows");
  return 0;
}

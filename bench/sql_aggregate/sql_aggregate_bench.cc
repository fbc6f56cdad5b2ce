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
// `--smoke` runs 20,000 rows and 3 runs, a sanity check of a few seconds.

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One peer: runs a statement and reports success; `rows_out`, when given, receives the
// number of result rows.
using Exec = std::function<bool(const std::string&, uint64_t* rows_out)>;

std::map<std::string, double> measure(const char* peer, const Exec& exec, const std::string& create, uint64_t rows,
                                      int repeat) {
  std::map<std::string, double> t;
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

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  const uint64_t rows = smoke ? 20000 : brivak::bench::env_size("BRIVAK_BENCH_ROWS", 1000000);
  const int repeat = smoke ? 3 : static_cast<int>(brivak::bench::env_size("BRIVAK_BENCH_REPEAT", 5));
  const std::string create = "CREATE TABLE t (id INT, g INT, x DOUBLE)";
  const std::string create_pg = "CREATE TABLE t (id INT, g INT, x DOUBLE PRECISION)";
  std::map<std::string, std::map<std::string, double>> results;
  char tmpl[] = "/tmp/bench-sql-aggregate.XXXXXX";
  const std::string dir = ::mkdtemp(tmpl) ? tmpl : "/tmp";

  {  // the server
    const int port = brivak::bench::free_loopback_port();
    if (auto server = brivak::bench::start_pg_server(BRIVAK_SERVER_BIN, port, dir + "/brivak")) {
      if (PGconn* c = brivak::bench::pq_connect(port, "bench", "brivak")) {
        results["brivak"] = measure("brivak", pq_exec(c), create, rows, repeat);
        PQfinish(c);
      }
    } else {
      std::fprintf(stderr, "the server did not start\n");
    }
  }
  {  // SQLite
    sqlite3* db = nullptr;
    if (sqlite3_open((dir + "/sqlite.db").c_str(), &db) == SQLITE_OK) {
      results["sqlite"] = measure("sqlite", sqlite_exec(db), create, rows, repeat);
    }
    sqlite3_close(db);
  }
  {  // PostgreSQL 15
    const int port = brivak::bench::free_loopback_port();
    brivak::bench::PgPeer peer(BRIVAK_PG_PEER_SCRIPT, port);
    if (peer.started()) {
      if (PGconn* c = brivak::bench::pq_connect(port, "postgres", "postgres")) {
        results["postgres"] = measure("postgres", pq_exec(c), create_pg, rows, repeat);
        PQfinish(c);
      }
    } else {
      std::fprintf(stderr, "PostgreSQL 15 peer did not start\n");
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  std::printf("%-10s %12s %12s %12s   (seconds; queries: median of %d; %llu rows, %llu groups)\n", "peer", "load",
              "grouped", "total", repeat, static_cast<unsigned long long>(rows),
              static_cast<unsigned long long>(kGroups));
  for (const auto& [peer, t] : results) {
    auto get = [&](const char* k) {
      auto it = t.find(k);
      return it == t.end() ? -1.0 : it->second;
    };
    std::printf("%-10s %12.4f %12.4f %12.4f\n", peer.c_str(), get("load"), get("grouped"), get("total"));
  }
  const auto& mine = results["brivak"];
  for (const char* peer : {"sqlite", "postgres"}) {
    const auto& other = results[peer];
    for (const char* w : {"load", "grouped", "total"}) {
      auto a = mine.find(w);
      auto b = other.find(w);
      if (a == mine.end() || b == other.end() || a->second <= 0) {
        std::printf("result ratio_%s_%s n/a\n", w, peer);
        continue;
      }
      std::printf("result ratio_%s_%s %.3f\n", w, peer, b->second / a->second);
    }
  }
  return 0;
}

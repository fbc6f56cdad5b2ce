// bench_sql_join: the same SQL work on the server's PostgreSQL front end over a
// --pg-data-dir store, on SQLite (a file database, default settings, no index: it builds
// its own automatic index for the join) and on PostgreSQL 15 (started by bench/pg_peer.sh,
// tables analysed after loading). Two tables l and r of 100,000 rows each (id, k, text);
// 1,000 values of k meet. Workloads, each the median of BRIVAK_BENCH_REPEAT runs:
//   join    SELECT l.id, l.name, r.val FROM l JOIN r ON l.k = r.k ORDER BY l.name (1,000 rows)
//   update  UPDATE r SET val = ... WHERE id % 10 = 3 (10% of r)
//   delete  DELETE FROM l WHERE id % 10 = <run> (10% of l's first size, other rows each run)
// Prints a table and one line "result ratio_<workload>_<peer> <x>" per cell, x being the
// peer's time over the server's (above 1: the server is faster). A workload the server
// answers with "not yet implemented" shows n/a and gets no ratio line.
//
// BRIVAK_BENCH_ROWS (default 100000) and BRIVAK_BENCH_REPEAT (default 5) scale it;
// BRIVAK_BENCH_SERVER names another server binary. Every
// server listens on a free loopback port and is stopped at the end.

#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/service_process.h"
#include "bench/support/sql_peers.h"

namespace {

using brivak::bench::Clock;
using brivak::bench::median;
using brivak::bench::pq_connect;
using brivak::bench::seconds_since;

constexpr const char* kJoin = "SELECT l.id, l.name, r.val FROM l JOIN r ON l.k = r.k ORDER BY l.name";
constexpr const char* kWorkloads[] = {"join", "update", "delete"};

// What a peer made of one statement.
struct Outcome {
  enum Kind { kOk, kNotImplemented, kFailed } kind = kFailed;
  uint64_t rows = 0;  // rows returned
};
using Exec = std::function<Outcome(const std::string&)>;

// One cell: a median time, "n/a" (the server does not execute it yet), or nothing (failed).
struct Cell {
  std::optional<double> seconds;
  bool not_implemented = false;
  uint64_t rows = 0;
};

// Rows 0..n-1 of a table: k meets the other table's k for every hundredth row only.
std::vector<std::string> insert_batches(const char* table, uint64_t rows, bool sparse_keys) {
  std::vector<std::string> out;
  for (uint64_t start = 0; start < rows; start += 1000) {
    std::string sql = std::string("INSERT INTO ") + table + " VALUES ";
    for (uint64_t i = start; i < std::min(rows, start + 1000); ++i) {
      const uint64_t k = !sparse_keys || i % 100 == 0 ? i : i + 10'000'000;
      if (i != start) sql += ", ";
      sql += "(" + std::to_string(i) + ", " + std::to_string(k) + ", 'name-" + std::to_string(i * 7919 % 100003) + "')";
    }
    out.push_back(std::move(sql));
  }
  return out;
}

std::map<std::string, Cell> measure(const Exec& exec, bool analyse, uint64_t rows, int repeat) {
  std::map<std::string, Cell> t;
  for (const char* create : {"CREATE TABLE l (id INT, k INT, name TEXT)", "CREATE TABLE r (id INT, k INT, val TEXT)"}) {
    if (exec(create).kind != Outcome::kOk) return t;
  }
  for (const auto& b : insert_batches("l", rows, false)) {
    if (exec(b).kind != Outcome::kOk) return t;
  }
  for (const auto& b : insert_batches("r", rows, true)) {
    if (exec(b).kind != Outcome::kOk) return t;
  }
  if (analyse && exec("ANALYZE").kind != Outcome::kOk) return t;
  auto run = [&](const char* workload, const std::function<std::string(int)>& sql) {
    Cell cell;
    std::vector<double> runs;
    for (int i = 0; i < repeat; ++i) {
      const std::string text = sql(i);
      auto s = Clock::now();
      Outcome o = exec(text);
      const double took = seconds_since(s);
      if (o.kind == Outcome::kNotImplemented) {
        cell.not_implemented = true;
        break;
      }
      if (o.kind != Outcome::kOk) break;
      cell.rows = o.rows;
      runs.push_back(took);
    }
    if (!cell.not_implemented && runs.size() == static_cast<size_t>(repeat)) cell.seconds = median(runs);
    t[workload] = cell;
  };
  run("join", [](int) { return std::string(kJoin); });
  run("update", [](int i) { return "UPDATE r SET val = 'u" + std::to_string(i) + "' WHERE id % 10 = 3"; });
  run("delete", [](int i) { return "DELETE FROM l WHERE id % 10 = " + std::to_string(i % 10); });
  return t;
}

Exec pq_exec(PGconn* conn) {
  return [conn](const std::string& sql) {
    PGresult* r = PQexec(conn, sql.c_str());
    const auto st = PQresultStatus(r);
    Outcome o;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
      o.kind = Outcome::kOk;
      o.rows = static_cast<uint64_t>(PQntuples(r));
    } else {
      const std::string message = PQerrorMessage(conn);
      o.kind = message.find("not yet implemented") != std::string::npos ? Outcome::kNotImplemented : Outcome::kFailed;
      if (o.kind == Outcome::kFailed) std::fprintf(stderr, "error: %s\n", message.c_str());
    }
    PQclear(r);
    return o;
  };
}

std::string show(const Cell* c) {
  char buf[32];
  if (c == nullptr || (!c->seconds && !c->not_implemented)) return "failed";
  if (c->not_implemented) return "n/a";
  std::snprintf(buf, sizeof buf, "%.4f", *c->seconds);
  return buf;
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
  const int repeat = static_cast<int>(std::max<uint64_t>(1, brivak::bench::env_size("BRIVAK_BENCH_REPEAT", 5)));
  std::map<std::string, std::map<std::string, Cell>> results;
  char tmpl[] = "/tmp/bench-sql-join.XXXXXX";
  const std::string dir = ::mkdtemp(tmpl) ? tmpl : "/tmp";

  brivak::bench::with_server(server_bin(), dir + "/brivak",
                             [&](PGconn* c) { results["brivak"] = measure(pq_exec(c), false, rows, repeat); });
  {  // SQLite
    sqlite3* db = nullptr;
    if (sqlite3_open((dir + "/sqlite.db").c_str(), &db) == SQLITE_OK) {
      Exec exec = [db](const std::string& sql) {
        Outcome o;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
          std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
          return o;
        }
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
          for (int i = 0; i < sqlite3_column_count(st); ++i) (void)sqlite3_column_text(st, i);
          ++o.rows;
        }
        sqlite3_finalize(st);
        if (rc == SQLITE_DONE) o.kind = Outcome::kOk;
        return o;
      };
      results["sqlite"] = measure(exec, false, rows, repeat);
    }
    sqlite3_close(db);
  }
  {  // PostgreSQL 15
    const int port = brivak::bench::free_loopback_port();
    brivak::bench::PgPeer peer(BRIVAK_PG_PEER_SCRIPT, port);
    if (!peer.started()) std::fprintf(stderr, "PostgreSQL 15 peer did not start\n");
    if (peer.started()) {
      if (PGconn* c = pq_connect(port, "postgres", "postgres")) {
        results["postgres"] = measure(pq_exec(c), true, rows, repeat);
        PQfinish(c);
      }
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  std::printf("%-10s %12s %12s %12s %10s   (seconds, median of %d; %llu rows per table)\n", "peer", "join", "update",
              "delete", "join rows", repeat, static_cast<unsigned long long>(rows));
  for (const auto& [peer, t] : results) {
    auto cell = [&](const char* w) { auto it = t.find(w); return it == t.end() ? nullptr : &it->second; };
    const Cell* j = cell("join");
    std::printf("%-10s %12s %12s %12s %10llu\n", peer.c_str(), show(j).c_str(), show(cell("update")).c_str(),
                show(cell("delete")).c_str(), static_cast<unsigned long long>(j ? j->rows : 0));
  }
  const auto& mine = results["brivak"];
  for (const char* peer : {"sqlite", "postgres"}) {
    const auto& other = results[peer];
    for (const char* w : kWorkloads) {
      auto a = mine.find(w);
      auto b = other.find(w);
      if (a == mine.end() || b == other.end() || !a->second.seconds || !b->second.seconds || *a->second.seconds <= 0) {
        continue;
      }
      std::printf("result ratio_%s_%s %.3f\n", w, peer, *b->second.seconds / *a->second.seconds);
    }
  }
  return 0;
}

// bench_sql_point: short statements under concurrent clients, measured by pgbench on the
// server's PostgreSQL front end (over a --pg-data-dir store) and on PostgreSQL 15 (started by
// bench/pg_peer.sh). Both hold kv(k INT PRIMARY KEY, v INT) with 1,000 rows and an empty
// ins(k INT, v INT); `pgbench -n -M simple -f <script>` runs each script for a fixed time at
// 1, 8 and 32 clients:
//   select: \set k random(1, 1000)  SELECT v FROM kv WHERE k = :k;
//   insert: \set k random(1, 1000)  INSERT INTO ins VALUES (:k, 1);
//   update: \set k random(1, 1000)  UPDATE kv SET v = v + 1 WHERE k = :k;
//   multi:  \set k random(1, 1000)  INSERT INTO ins VALUES (:k, 1)\; INSERT INTO ins
//           VALUES (:k, 2)\; SELECT v FROM kv WHERE k = :k;  (one Query of three statements)
// Prints the transactions per second of both and one line "result ratio_<script>_c<clients>
// <x>" per cell, x being the server's tps over PostgreSQL's (above 1: the server is faster).
// A run in which any client ends on an error counts as failed ("error" in the table); a
// script the server refuses outright (its first statement fails) is "n/a".
//
// BRIVAK_BENCH_SECONDS (default 10) sets the time per run; `--smoke` runs 1 s per run.

#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/service_process.h"
#include "bench/support/sql_peers.h"

namespace {

constexpr int kRows = 1000;
const int kClients[] = {1, 8, 32};

struct Script {
  const char* name;
  const char* body;
  const char* probe;  // one statement of the script, tried before the runs
};

const Script kScripts[] = {
    {"select", "\\set k random(1, 1000)\nSELECT v FROM kv WHERE k = :k;\n", "SELECT v FROM kv WHERE k = 1"},
    {"insert", "\\set k random(1, 1000)\nINSERT INTO ins VALUES (:k, 1);\n", "INSERT INTO ins VALUES (0, 1)"},
    {"update", "\\set k random(1, 1000)\nUPDATE kv SET v = v + 1 WHERE k = :k;\n",
     "UPDATE kv SET v = v + 1 WHERE k = 1"},
    // Three statements in one Query ("\\;" joins them), one implicit transaction.
    {"multi",
     "\\set k random(1, 1000)\nINSERT INTO ins VALUES (:k, 1)\\; INSERT INTO ins VALUES (:k, 2)\\; "
     "SELECT v FROM kv WHERE k = :k;\n",
     "INSERT INTO ins VALUES (0, 1); SELECT v FROM kv WHERE k = 1"},
};

// A cell: tps, or the reason there is none.
struct Cell {
  std::optional<double> tps;
  std::string note = "n/a";
};

bool set_up(PGconn* c) {
  if (!brivak::bench::pq_run(c, "CREATE TABLE kv (k INT PRIMARY KEY, v INT)")) return false;
  if (!brivak::bench::pq_run(c, "CREATE TABLE ins (k INT, v INT)")) return false;
  std::string sql = "INSERT INTO kv VALUES ";
  for (int k = 1; k <= kRows; ++k) sql += (k == 1 ? "(" : ", (") + std::to_string(k) + ", 0)";
  return brivak::bench::pq_run(c, sql);
}

// One pgbench run; its tps when it finished with every client error-free.
Cell run_pgbench(const std::string& script_path, int port, const char* user, const char* db, int clients,
                 int seconds) {
  const int threads = std::min(clients, 8);
  const std::string cmd = "PGSSLMODE=disable pgbench -n -M simple -f '" + script_path + "' -c " +
                          std::to_string(clients) + " -j " + std::to_string(threads) + " -T " +
                          std::to_string(seconds) + " -h 127.0.0.1 -p " + std::to_string(port) + " -U " + user +
                          " " + db + " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return Cell{std::nullopt, "error"};
  char buf[1024];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  const int status = ::pclose(p);
  const bool exited_ok = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const bool failed_tx = out.find("number of failed transactions: 0 ") == std::string::npos &&
                         out.find("number of failed transactions: 0\n") == std::string::npos;
  const auto at = out.find("tps = ");
  if (!exited_ok || failed_tx || at == std::string::npos || out.find("aborted") != std::string::npos) {
    std::fprintf(stderr, "pgbench %s (%d clients) on port %d failed:\n%s\n", script_path.c_str(), clients, port,
                 out.c_str());
    return Cell{std::nullopt, "error"};
  }
  return Cell{std::strtod(out.c_str() + at + 6, nullptr), ""};
}

// Every script at every client count against one peer; a script whose probe statement fails
// is not run.
std::map<std::string, Cell> measure(int port, const char* user, const char* db, const std::string& dir,
                                    int seconds) {
  std::map<std::string, Cell> cells;
  PGconn* c = brivak::bench::pq_connect(port, user, db);
  if (c == nullptr) return cells;
  if (!set_up(c)) {
    PQfinish(c);
    return cells;
  }
  std::vector<const Script*> runnable;
  for (const Script& s : kScripts) {
    if (brivak::bench::pq_run(c, s.probe, /*quiet=*/true)) {
      runnable.push_back(&s);
    } else {
      std::fprintf(stderr, "port %d refuses the %s script: %s", port, s.name, PQerrorMessage(c));
    }
  }
  PQfinish(c);
  for (const Script* s : runnable) {
    const std::string path = dir + "/" + s->name + ".sql";
    std::ofstream(path) << s->body;
    for (int clients : kClients) {
      cells[std::string(s->name) + "_c" + std::to_string(clients)] =
          run_pgbench(path, port, user, db, clients, seconds);
    }
  }
  return cells;
}

std::string show(const std::map<std::string, Cell>& cells, const std::string& key) {
  auto it = cells.find(key);
  if (it == cells.end()) return "n/a";
  if (!it->second.tps) return it->second.note;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", *it->second.tps);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  const int seconds = smoke ? 1 : static_cast<int>(brivak::bench::env_size("BRIVAK_BENCH_SECONDS", 10));
  char tmpl[] = "/tmp/bench-sql-point.XXXXXX";
  const std::string dir = ::mkdtemp(tmpl) ? tmpl : "/tmp";
  std::map<std::string, Cell> mine, theirs;

  {  // the server
    const int port = brivak::bench::free_loopback_port();
    if (auto server = brivak::bench::start_pg_server(BRIVAK_SERVER_BIN, port, dir + "/brivak")) {
      mine = measure(port, "bench", "brivak", dir, seconds);
    } else {
      std::fprintf(stderr, "the server did not start\n");
    }
  }
  {  // PostgreSQL 15
    const int port = brivak::bench::free_loopback_port();
    brivak::bench::PgPeer peer(BRIVAK_PG_PEER_SCRIPT, port);
    if (peer.started()) {
      theirs = measure(port, "postgres", "postgres", dir, seconds);
    } else {
      std::fprintf(stderr, "PostgreSQL 15 peer did not start\n");
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  std::printf("%-8s %8s %12s %12s   (transactions per second, pgbench -M simple, %d s per run)\n", "script",
              "clients", "brivak", "postgres", seconds);
  for (const Script& s : kScripts) {
    for (int clients : kClients) {
      const std::string key = std::string(s.name) + "_c" + std::to_string(clients);
      std::printf("%-8s %8d %12s %12s\n", s.name, clients, show(mine, key).c_str(), show(theirs, key).c_str());
    }
  }
  for (const Script& s : kScripts) {
    for (int clients : kClients) {
      const std::string key = std::string(s.name) + "_c" + std::to_string(clients);
      auto a = mine.find(key);
      auto b = theirs.find(key);
      if (a == mine.end() || b == theirs.end() || !a->second.tps || !b->second.tps || *b->second.tps <= 0) {
        std::printf("result ratio_%s n/a\n", key.c_str());
        continue;
      }
      std::printf("result ratio_%s %.3f\n", key.c_str(), *a->second.tps / *b->second.tps);
    }
  }
  return 0;
}

// bench_sql_point: short statements under concurrent clients, measured by pgbench on the
// server's PostgreSQL front end (over a --pg-data-dir store) and on PostgreSQL 15 (started by
// bench/pg_peer.sh). Both hold kv(k INT PRIMARY KEY, v INT) with 1,000 rows, one(k INT
// PRIMARY KEY, v INT) with one row and an empty ins(k INT, v INT); `pgbench -n -M simple -f
// <script>` runs each script for a fixed time at 1, 8 and 32 clients:
//   select1: SELECT v FROM one WHERE k = 1;
//   select: \set k random(1, 1000)  SELECT v FROM kv WHERE k = :k;
//   insert: \set k random(1, 1000)  INSERT INTO ins VALUES (:k, 1);
//   update: \set k random(1, 1000)  UPDATE kv SET v = v + 1 WHERE k = :k;
//   multi:  \set k random(1, 1000)  INSERT INTO ins VALUES (:k, 1)\; INSERT INTO ins
//           VALUES (:k, 2)\; SELECT v FROM kv WHERE k = :k;  (one Query of three statements)
// Prints the transactions per second of both and one line "result ratio_<script>_c<clients>
// <x>" per cell, x being the server's tps over PostgreSQL's (above 1: the server is faster),
// "result scaling_<script>_c<8|32>" (the server's tps there over its tps at one client), and
// the server's CPU time and context switches per transaction ("result
// cpu_us_per_statement_<script>_c1", "result switches_per_statement_<script>_c1").
// A run in which any client ends on an error counts as failed ("error" in the table); a
// script the server refuses outright (its first statement fails) is "n/a".
//
// Each cell runs on the server and then on PostgreSQL, back to back, both peers up
// throughout, so that both meet the same load and the same disk.
//
// BRIVAK_BENCH_SECONDS (default 10) sets the time per run; `--smoke` runs 1 s per run.
// BRIVAK_BENCH_SCRIPTS and BRIVAK_BENCH_CLIENTS (comma-separated, e.g. "insert,update" and
// "1") run only those cells; BRIVAK_BENCH_SCRIPTS also leaves out the cost per scanned row.
// BRIVAK_BENCH_SAME_CPU=<cpu> runs the one-client cells with pgbench and the peer (every
// thread of the server; PostgreSQL's postmaster, so its backends) on that one CPU: on two
// CPUs each message costs a cross-CPU wake-up, which on some virtual machines costs more
// than a point statement and varies with where the scheduler puts the two.
//
// Cost per scanned row: tables scan<N>(k INT PRIMARY KEY, v INT) of N = 1,000, 10,000 and
// 100,000 rows on the server; one client runs `SELECT v FROM scan<N> WHERE k = <random>`
// (a full scan) and the server's CPU time (user + system, /proc) per statement is divided
// by N. Beside it, the decode floor of the same run: the same N rows packed as the store
// packs them, in an ordered map, both columns of each row decoded with PackedRowView. Prints "result scan_row_ns_<N>", "result decode_floor_ns_<N>" and
// "result scan_row_over_floor_<N>" (the cost per row over the floor), and the server's
// context switches per statement at 1,000 rows ("result context_switches_per_statement":
// the thread wake-ups one statement costs).

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/service_process.h"
#include "bench/support/sql_peers.h"
#include "storage/src/packed_row.h"

namespace {

constexpr int kRows = 1000;
const int kClients[] = {1, 8, 32};

struct Script {
  const char* name;
  const char* body;
  const char* probe;  // one statement of the script, tried before the runs
};

const Script kScripts[] = {
    // A point SELECT on a one-row table: the statement's path with almost no scan.
    {"select1", "SELECT v FROM one WHERE k = 1;\n", "SELECT v FROM one WHERE k = 1"},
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
  // The server's CPU microseconds and context switches per transaction, when measured.
  std::optional<double> cpu_us = std::nullopt;
  std::optional<double> switches = std::nullopt;
};

bool set_up(PGconn* c) {
  if (!brivak::bench::pq_run(c, "CREATE TABLE kv (k INT PRIMARY KEY, v INT)")) return false;
  if (!brivak::bench::pq_run(c, "CREATE TABLE ins (k INT, v INT)")) return false;
  if (!brivak::bench::pq_run(c, "CREATE TABLE one (k INT PRIMARY KEY, v INT)")) return false;
  if (!brivak::bench::pq_run(c, "INSERT INTO one VALUES (1, 0)")) return false;
  std::string sql = "INSERT INTO kv VALUES ";
  for (int k = 1; k <= kRows; ++k) sql += (k == 1 ? "(" : ", (") + std::to_string(k) + ", 0)";
  return brivak::bench::pq_run(c, sql);
}

// One pgbench run; its tps when it finished with every client error-free.
Cell run_pgbench(const std::string& script_path, int port, const char* user, const char* db, int clients,
                 int seconds, const std::string& cpus) {
  const int threads = std::min(clients, 8);
  const std::string cmd = "PGSSLMODE=disable " + (cpus.empty() ? std::string() : "taskset -c " + cpus + " ") + "pgbench -n -M simple -f '" + script_path + "' -c " +
                          std::to_string(clients) + " -j " + std::to_string(threads) + " -T " +
                          std::to_string(seconds) + " -h 127.0.0.1 -p " + std::to_string(port) + " -U " + user +
                          " " + db + " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return Cell{.tps = std::nullopt, .note = "error"};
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
    return Cell{.tps = std::nullopt, .note = "error"};
  }
  return Cell{.tps = std::strtod(out.c_str() + at + 6, nullptr), .note = ""};
}

double process_cpu_seconds(pid_t pid);

// The CPUs this driver may run on (its peers inherit them), as taskset names them ("4,5,6,7").
std::string own_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::string out;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return "0-" + std::to_string(::sysconf(_SC_NPROCESSORS_CONF) - 1);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) out += (out.empty() ? "" : ",") + std::to_string(cpu);
  }
  return out;
}

// The server binary: the one built beside this benchmark, or BRIVAK_BENCH_SERVER (to compare
// a saved build with the current one on the same machine).
const char* server_bin() {
  const char* other = std::getenv("BRIVAK_BENCH_SERVER");
  return other != nullptr && *other != '\0' ? other : BRIVAK_SERVER_BIN;
}

// One peer of the runs: where it listens, and its process (0: not measured).
struct Peer {
  int port;
  const char* user;
  const char* db;
  pid_t pid;
  // The process whose CPU affinity places the peer's statement work: the server, or
  // PostgreSQL's postmaster, whose backends inherit it as they fork.
  pid_t placed;
};

// Tables made and every script's probe statement tried; the names of the scripts it runs.
std::vector<std::string> prepare(const Peer& peer) {
  std::vector<std::string> runnable;
  if (peer.port == 0) return runnable;
  PGconn* c = brivak::bench::pq_connect(peer.port, peer.user, peer.db);
  if (c == nullptr) return runnable;
  if (set_up(c)) {
    for (const Script& s : kScripts) {
      if (brivak::bench::pq_run(c, s.probe, /*quiet=*/true)) {
        runnable.push_back(s.name);
      } else {
        std::fprintf(stderr, "port %d refuses the %s script: %s", peer.port, s.name, PQerrorMessage(c));
      }
    }
  }
  PQfinish(c);
  return runnable;
}

// PostgreSQL's postmaster on `port`: the parent of a backend; 0 when unknown.
pid_t postmaster_of(int port) {
  PGconn* c = brivak::bench::pq_connect(port, "postgres", "postgres");
  if (c == nullptr) return 0;
  pid_t backend = PQbackendPID(c);
  PQfinish(c);
  std::ifstream stat("/proc/" + std::to_string(backend) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (backend <= 0 || close == std::string::npos) return 0;
  // After ") " come the state and the parent's pid.
  const auto space = text.find(' ', close + 2);
  return space == std::string::npos ? 0 : static_cast<pid_t>(std::strtol(text.c_str() + space + 1, nullptr, 10));
}

// Sets the CPU affinity of every thread of `pid` (taskset -a); false when it fails.
bool place(pid_t pid, const std::string& cpus) {
  const std::string cmd = "taskset -a -p -c " + cpus + " " + std::to_string(pid) + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// One cell on one peer: pgbench's tps and, for a measured peer, its CPU time and context
// switches per transaction. With `pgbench_cpus`, pgbench runs on those CPUs.
Cell run_cell(const Peer& peer, const std::string& path, int clients, int seconds, const std::string& pgbench_cpus) {
  const double cpu_before = peer.pid != 0 ? process_cpu_seconds(peer.pid) : -1;
  const uint64_t switches_before = peer.pid != 0 ? brivak::bench::context_switches(peer.pid) : 0;
  Cell cell = run_pgbench(path, peer.port, peer.user, peer.db, clients, seconds, pgbench_cpus);
  if (cell.tps && *cell.tps > 0 && cpu_before >= 0) {
    const double transactions = *cell.tps * seconds;
    cell.cpu_us = (process_cpu_seconds(peer.pid) - cpu_before) * 1e6 / transactions;
    cell.switches = static_cast<double>(brivak::bench::context_switches(peer.pid) - switches_before) / transactions;
  }
  return cell;
}

// Whether the comma-separated list in the environment variable `var` names `item`; an unset
// or empty variable names everything.
bool chosen(const char* var, const std::string& item) {
  const char* list = std::getenv(var);
  if (list == nullptr || *list == '\0') return true;
  const std::string text = std::string(",") + list + ",";
  return text.find("," + item + ",") != std::string::npos;
}

// Every script at every client count, each cell run on the server and then on PostgreSQL
// back to back, so that both meet the same load of the machine and the same state of its
// disk (a sync's latency swings with the other work on the host). A script a peer refuses
// is not run on it. With `same_cpu`, the one-client cells run pgbench and the peer's
// statement work on that one CPU (the peers' placement restored after each): a client and
// a server on two CPUs pay a cross-CPU wake-up per message, which on some virtual machines
// costs more than the statement itself and varies with where the scheduler puts them.
void measure(const Peer& mine_peer, const Peer& their_peer, const std::string& dir, int seconds,
             const std::string& same_cpu, std::map<std::string, Cell>& mine, std::map<std::string, Cell>& theirs) {
  const std::vector<std::string> mine_runs = prepare(mine_peer);
  const std::vector<std::string> their_runs = prepare(their_peer);
  auto runs = [](const std::vector<std::string>& names, const char* name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  for (const Script& s : kScripts) {
    if (!chosen("BRIVAK_BENCH_SCRIPTS", s.name)) continue;
    const std::string path = dir + "/" + s.name + ".sql";
    std::ofstream(path) << s.body;
    for (int clients : kClients) {
      if (!chosen("BRIVAK_BENCH_CLIENTS", std::to_string(clients))) continue;
      const std::string key = std::string(s.name) + "_c" + std::to_string(clients);
      const bool pin = clients == 1 && !same_cpu.empty();
      for (const Peer* peer : {&mine_peer, &their_peer}) {
        if (!runs(peer == &mine_peer ? mine_runs : their_runs, s.name)) continue;
        if (pin) place(peer->placed, same_cpu);
        Cell cell = run_cell(*peer, path, clients, seconds, pin ? same_cpu : "");
        if (pin) place(peer->placed, own_cpus());
        (peer == &mine_peer ? mine : theirs)[key] = std::move(cell);
      }
    }
  }
}

std::string show(const std::map<std::string, Cell>& cells, const std::string& key) {
  auto it = cells.find(key);
  if (it == cells.end()) return "n/a";
  if (!it->second.tps) return it->second.note;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", *it->second.tps);
  return buf;
}

// ---- cost per scanned row ----

const uint64_t kScanSizes[] = {1000, 10000, 100000};

// CPU seconds (user + system) the process `pid` has used, or a negative number.
double process_cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < text.size() && fields.size() < 13) {
    const auto space = text.find(' ', at);
    fields.push_back(text.substr(at, space - at));
    at = space == std::string::npos ? text.size() : space + 1;
  }
  if (fields.size() < 13) return -1;
  // Fields 14 and 15 of the line (utime, stime); the first kept field is field 3.
  return static_cast<double>(std::stoull(fields[11]) + std::stoull(fields[12])) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Statements per table size: about two million scanned rows, at least 20 statements.
uint64_t scan_statements(uint64_t rows, bool smoke) {
  return std::max<uint64_t>(20, (smoke ? 200'000 : 2'000'000) / rows);
}

// Server CPU nanoseconds per scanned row, per table size; `switches` gets the server's
// context switches per statement at the smallest size.
std::map<uint64_t, double> measure_scan_rows(bool smoke, double& switches) {
  std::map<uint64_t, double> out;
  char tmpl[] = "/tmp/bench-sql-scanrow.XXXXXX";
  const std::string dir = ::mkdtemp(tmpl) ? tmpl : "/tmp";
  {
    const int port = brivak::bench::free_loopback_port();
    auto server = brivak::bench::start_pg_server(server_bin(), port, dir + "/brivak");
    PGconn* c = server ? brivak::bench::pq_connect(port, "bench", "brivak") : nullptr;
    for (uint64_t rows : kScanSizes) {
      if (c == nullptr) break;
      const std::string table = "scan" + std::to_string(rows);
      if (!brivak::bench::pq_run(c, "CREATE TABLE " + table + " (k INT PRIMARY KEY, v INT)")) break;
      bool loaded = true;
      for (uint64_t start = 1; start <= rows && loaded; start += 1000) {
        std::string sql = "INSERT INTO " + table + " VALUES ";
        for (uint64_t k = start; k < start + 1000 && k <= rows; ++k) {
          sql += (k == start ? "(" : ", (") + std::to_string(k) + ", " + std::to_string(k % 97) + ")";
        }
        loaded = brivak::bench::pq_run(c, sql);
      }
      // One statement first, so that the ordered index has folded the loaded keys in.
      if (!loaded || !brivak::bench::pq_run(c, "SELECT v FROM " + table + " WHERE k = 1")) break;
      const uint64_t statements = scan_statements(rows, smoke);
      uint64_t state = 88172645463325252ull;
      const double before = process_cpu_seconds(server->pid());
      const uint64_t switches_before = brivak::bench::context_switches(server->pid());
      bool ran = true;
      for (uint64_t i = 0; i < statements && ran; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        ran = brivak::bench::pq_run(c, "SELECT v FROM " + table + " WHERE k = " + std::to_string(state % rows + 1));
      }
      if (!ran) break;  // the connection and the folder are still cleaned up below
      const double after = process_cpu_seconds(server->pid());
      if (rows == kScanSizes[0]) {
        switches = static_cast<double>(brivak::bench::context_switches(server->pid()) - switches_before) /
                   static_cast<double>(statements);
      }
      if (before >= 0 && after >= before) {
        out[rows] = (after - before) * 1e9 / static_cast<double>(statements) / static_cast<double>(rows);
      }
    }
    if (c != nullptr) PQfinish(c);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return out;
}

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The decode floor: nanoseconds per row of decoding k and v and testing k, over the same
// rows packed in an ordered map.
double decode_floor_ns(uint64_t rows) {
  using brivak::storage::PackedColumnType;
  brivak::storage::PackedTableSchema schema{"scan", {{"k", false, PackedColumnType::kInt}, {"v", true, PackedColumnType::kInt}}};
  std::map<std::string, std::string> stored;
  for (uint64_t k = 1; k <= rows; ++k) {
    brivak::storage::RowValues values{{"k", brivak::BrivValue::integer(static_cast<int64_t>(k))},
                                      {"v", brivak::BrivValue::integer(static_cast<int64_t>(k % 97))}};
    auto packed = brivak::storage::pack_row(schema, values);
    if (packed.is_err()) return 0;
    stored.emplace("scan/" + std::to_string(k), std::move(packed).value());
  }
  const uint64_t passes = std::max<uint64_t>(20, 2'000'000 / rows);
  int64_t sum = 0;
  // Thread CPU time, as the server's side is measured: on a shared machine wall time
  // would count the waits for a core.
  const double start = thread_cpu_seconds();
  for (uint64_t pass = 0; pass < passes; ++pass) {
    const int64_t wanted = static_cast<int64_t>(pass * 7919 % rows + 1);
    for (const auto& [key, bytes] : stored) {
      auto row = brivak::storage::PackedRowView::from_stored(bytes, schema);
      if (row.is_err()) continue;
      std::optional<brivak::BrivValue> k = row->get_column(0, PackedColumnType::kInt);
      std::optional<brivak::BrivValue> v = row->get_column(1, PackedColumnType::kInt);
      if (k && v && k->tag() == brivak::BrivValue::Tag::kInt && k->as_int() == wanted &&
          v->tag() == brivak::BrivValue::Tag::kInt) {
        sum += v->as_int();
      }
    }
  }
  const double seconds = thread_cpu_seconds() - start;
  if (sum == -1) std::printf("\n");  // keeps the loop's result alive
  return seconds * 1e9 / static_cast<double>(passes) / static_cast<double>(rows);
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  const int seconds = smoke ? 1 : static_cast<int>(brivak::bench::env_size("BRIVAK_BENCH_SECONDS", 10));
  char tmpl[] = "/tmp/bench-sql-point.XXXXXX";
  const std::string dir = ::mkdtemp(tmpl) ? tmpl : "/tmp";
  std::map<std::string, Cell> mine, theirs;

  {  // the server and PostgreSQL 15, both up while the cells run
    const int port = brivak::bench::free_loopback_port();
    auto server = brivak::bench::start_pg_server(server_bin(), port, dir + "/brivak");
    if (!server) std::fprintf(stderr, "the server did not start\n");
    const int pg_port = brivak::bench::free_loopback_port();
    brivak::bench::PgPeer pg(BRIVAK_PG_PEER_SCRIPT, pg_port);
    if (!pg.started()) std::fprintf(stderr, "PostgreSQL 15 peer did not start\n");
    // A peer that did not start has port 0: it runs nothing.
    const Peer mine_peer{server ? port : 0, "bench", "brivak", server ? server->pid() : 0, server ? server->pid() : 0};
    const Peer their_peer{pg.started() ? pg_port : 0, "postgres", "postgres", 0,
                          pg.started() ? postmaster_of(pg_port) : 0};
    const std::string same_cpu = std::getenv("BRIVAK_BENCH_SAME_CPU") ? std::getenv("BRIVAK_BENCH_SAME_CPU") : "";
    if (!same_cpu.empty() && (mine_peer.placed == 0 || their_peer.placed == 0)) {
      std::fprintf(stderr, "BRIVAK_BENCH_SAME_CPU: a peer's process is unknown; the one-client cells run unplaced\n");
    }
    measure(mine_peer, their_peer, dir, seconds,
            mine_peer.placed != 0 && their_peer.placed != 0 ? same_cpu : std::string(), mine, theirs);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  double switches = 0;
  // A run limited to some scripts leaves out the cost per scanned row.
  const char* scripts = std::getenv("BRIVAK_BENCH_SCRIPTS");
  const bool scan_costs = scripts == nullptr || *scripts == '\0';
  const std::map<uint64_t, double> scan_rows = scan_costs ? measure_scan_rows(smoke, switches)
                                                          : std::map<uint64_t, double>();
  std::map<uint64_t, double> floors;
  for (uint64_t rows : kScanSizes) floors[rows] = scan_costs ? decode_floor_ns(rows) : 0;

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
  // The server's rate at 8 and 32 clients over its rate at one: below 1 it collapses.
  for (const Script& s : kScripts) {
    auto one = mine.find(std::string(s.name) + "_c1");
    for (int clients : kClients) {
      if (clients == 1) continue;
      const std::string key = std::string(s.name) + "_c" + std::to_string(clients);
      auto many = mine.find(key);
      if (one == mine.end() || many == mine.end() || !one->second.tps || !many->second.tps || *one->second.tps <= 0) {
        std::printf("result scaling_%s n/a\n", key.c_str());
        continue;
      }
      std::printf("result scaling_%s %.3f\n", key.c_str(), *many->second.tps / *one->second.tps);
    }
  }
  std::printf("%-8s %8s %14s %14s   (the server, per transaction)\n", "script", "clients", "CPU us",
              "switches");
  for (const Script& s : kScripts) {
    for (int clients : kClients) {
      const std::string key = std::string(s.name) + "_c" + std::to_string(clients);
      auto a = mine.find(key);
      if (a == mine.end() || !a->second.cpu_us) continue;
      std::printf("%-8s %8d %14.1f %14.2f\n", s.name, clients, *a->second.cpu_us, *a->second.switches);
      if (clients == 1) {
        std::printf("result cpu_us_per_statement_%s %.1f\n", key.c_str(), *a->second.cpu_us);
        std::printf("result switches_per_statement_%s %.2f\n", key.c_str(), *a->second.switches);
      }
    }
  }
  std::printf("%-8s %14s %14s   (point SELECT over a full scan, one client)\n", "rows", "server ns/row",
              "floor ns/row");
  for (uint64_t rows : kScanSizes) {
    auto it = scan_rows.find(rows);
    std::printf("%-8llu %14.1f %14.1f\n", static_cast<unsigned long long>(rows), it == scan_rows.end() ? 0.0 : it->second,
                floors[rows]);
  }
  if (scan_costs) {
    std::printf("server context switches per statement (1,000 rows, one client): %.1f\n", switches);
    std::printf("result context_switches_per_statement %.1f\n", switches);
  } else {
    std::printf("result context_switches_per_statement n/a\n");
  }
  for (uint64_t rows : kScanSizes) {
    auto it = scan_rows.find(rows);
    if (it == scan_rows.end()) {
      std::printf("result scan_row_ns_%llu n/a\n", static_cast<unsigned long long>(rows));
      continue;
    }
    std::printf("result scan_row_ns_%llu %.1f\n", static_cast<unsigned long long>(rows), it->second);
    std::printf("result decode_floor_ns_%llu %.1f\n", static_cast<unsigned long long>(rows), floors[rows]);
    if (floors[rows] > 0) {
      std::printf("result scan_row_over_floor_%llu %.2f\n", static_cast<unsigned long long>(rows),
                  it->second / floors[rows]);
    }
  }
  return 0;
}

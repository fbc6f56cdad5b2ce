#pragma once
// Helpers of the SQL drivers that run one workload on the server's PostgreSQL front end, on
// PostgreSQL 15 and on SQLite: the server started over a fresh --pg-data-dir on free loopback
// ports, the PostgreSQL peer started and stopped through bench/pg_peer.sh, libpq connections,
// a statement runner, the three peers in turn and their table of times and ratios.
// Header-only; everything listens on loopback only.

#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/service_process.h"

namespace brivak::bench {

// The server with its PostgreSQL listener on `pg_port` over the store in `data_dir`;
// nullopt when it does not listen within 30 s.
inline std::optional<Child> start_pg_server(const char* server_bin, int pg_port, const std::string& data_dir) {
  auto child = Child::spawn({server_bin, "--host", "127.0.0.1", "--port", std::to_string(free_loopback_port()),
                             "--metrics-port", "0", "--ws-port", "0", "--pg-port", std::to_string(pg_port),
                             "--pg-data-dir", data_dir},
                            /*quiet=*/true);
  if (!child || !child->wait_listening(pg_port, 30)) return std::nullopt;
  return child;
}

// A PostgreSQL 15 cluster on `port` for as long as the object lives (pg_peer.sh start/stop).
class PgPeer {
 public:
  PgPeer(const char* script, int port) : script_(script) {
    const std::string cmd = script_ + " start " + std::to_string(port);
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p)) dir_ += buf;
      ::pclose(p);
    }
    while (!dir_.empty() && (dir_.back() == '\n' || dir_.back() == ' ')) dir_.pop_back();
  }
  PgPeer(const PgPeer&) = delete;
  PgPeer& operator=(const PgPeer&) = delete;
  ~PgPeer() {
    if (dir_.empty()) return;
    const std::string stop = script_ + " stop '" + dir_ + "'";
    if (std::system(stop.c_str()) != 0) std::fprintf(stderr, "pg_peer.sh stop failed\n");
  }
  bool started() const { return !dir_.empty(); }

 private:
  std::string script_;
  std::string dir_;
};

// A libpq connection to 127.0.0.1:`port`, or null (the reason printed) when it fails.
inline PGconn* pq_connect(int port, const char* user, const char* db) {
  const std::string info = "host=127.0.0.1 port=" + std::to_string(port) + " user=" + user + " dbname=" + db +
                           " sslmode=disable connect_timeout=10";
  PGconn* c = PQconnectdb(info.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::fprintf(stderr, "connect to port %d failed: %s\n", port, PQerrorMessage(c));
    PQfinish(c);
    return nullptr;
  }
  return c;
}

// Runs one statement; false (the error printed unless `quiet`) when it fails.
inline bool pq_run(PGconn* conn, const std::string& sql, bool quiet = false) {
  PGresult* r = PQexec(conn, sql.c_str());
  const auto st = PQresultStatus(r);
  const bool ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
  if (!ok && !quiet) std::fprintf(stderr, "error: %s", PQerrorMessage(conn));
  PQclear(r);
  return ok;
}

// The first column of the first row of a query, or nullopt.
inline std::optional<std::string> pq_scalar(PGconn* conn, const std::string& sql) {
  PGresult* r = PQexec(conn, sql.c_str());
  std::optional<std::string> out;
  if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 && PQnfields(r) > 0) {
    out = PQgetvalue(r, 0, 0);
  }
  PQclear(r);
  return out;
}

// The median of `v` (the upper one of an even count); 0 for none.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Runs the server over the store in `data_dir` and calls `use(connection)` (user "bench")
// once connected; says on stderr why when it cannot. The server is stopped on return.
template <typename Use>
void with_server(const char* server_bin, const std::string& data_dir, Use&& use) {
  const int port = free_loopback_port();
  auto server = start_pg_server(server_bin, port, data_dir);
  if (!server) {
    std::fprintf(stderr, "the server did not start\n");
    return;
  }
  if (PGconn* c = pq_connect(port, "bench", "brivak")) {
    use(c);
    PQfinish(c);
  }
}

// Seconds per workload of one peer; a workload that failed is missing.
using PeerTimes = std::map<std::string, double>;

// Runs one workload set on the server (a fresh store under `dir`, user "bench"), on SQLite (a
// file database under `dir`) and on PostgreSQL 15 (user "postgres"), one peer after the
// other, and returns each peer's times under "brivak", "sqlite" and "postgres". `on_pq` gets
// the connection and whether it is PostgreSQL's.
inline std::map<std::string, PeerTimes> run_sql_peers(const char* server_bin, const char* pg_peer_script,
                                                      const std::string& dir,
                                                      const std::function<PeerTimes(PGconn*, bool)>& on_pq,
                                                      const std::function<PeerTimes(sqlite3*)>& on_sqlite) {
  std::map<std::string, PeerTimes> results;
  {
    with_server(server_bin, dir + "/brivak", [&](PGconn* c) { results["brivak"] = on_pq(c, false); });
  }
  {
    sqlite3* db = nullptr;
    if (sqlite3_open((dir + "/sqlite.db").c_str(), &db) == SQLITE_OK) results["sqlite"] = on_sqlite(db);
    sqlite3_close(db);
  }
  {
    const int port = free_loopback_port();
    PgPeer peer(pg_peer_script, port);
    if (peer.started()) {
      if (PGconn* c = pq_connect(port, "postgres", "postgres")) {
        results["postgres"] = on_pq(c, true);
        PQfinish(c);
      }
    } else {
      std::fprintf(stderr, "PostgreSQL 15 peer did not start\n");
    }
  }
  return results;
}

// The table of `results` (one row per peer, one column per workload, seconds; -1 where a
// workload failed) under a header ending in `note`, then one line
// "result ratio_<workload>_<peer> <x>" per workload and peer, x being the peer's time over
// the server's ("n/a" where either is missing).
inline void print_sql_peer_results(const std::map<std::string, PeerTimes>& results,
                                   const std::vector<std::string>& workloads, const std::string& note) {
  std::printf("%-10s", "peer");
  for (const auto& w : workloads) std::printf(" %12s", w.c_str());
  std::printf("   (%s)\n", note.c_str());
  for (const auto& [peer, t] : results) {
    std::printf("%-10s", peer.c_str());
    for (const auto& w : workloads) {
      auto it = t.find(w);
      std::printf(" %12.4f", it == t.end() ? -1.0 : it->second);
    }
    std::printf("\n");
  }
  static const PeerTimes kNone;
  auto times_of = [&](const char* peer) -> const PeerTimes& {
    auto it = results.find(peer);
    return it == results.end() ? kNone : it->second;
  };
  const PeerTimes& mine = times_of("brivak");
  for (const char* peer : {"sqlite", "postgres"}) {
    const PeerTimes& other = times_of(peer);
    for (const auto& w : workloads) {
      auto a = mine.find(w);
      auto b = other.find(w);
      if (a == mine.end() || b == other.end() || a->second <= 0) {
        std::printf("result ratio_%s_%s n/a\n", w.c_str(), peer);
      } else {
        std::printf("result ratio_%s_%s %.3f\n", w.c_str(), peer, b->second / a->second);
      }
    }
  }
}

}  // namespace brivak::bench

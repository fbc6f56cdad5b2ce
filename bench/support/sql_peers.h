#pragma once
// Helpers of the SQL drivers that run one workload on the server's PostgreSQL front end and
// on PostgreSQL 15: the server started over a fresh --pg-data-dir on free loopback ports,
// the PostgreSQL peer started and stopped through bench/pg_peer.sh, libpq connections and a
// statement runner. Header-only; everything listens on loopback only.

#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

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

}  // namespace brivak::bench

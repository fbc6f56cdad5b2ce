#pragma once
// The peers of the SQL benchmarks: libpq connections (to the server's PostgreSQL front end
// or to PostgreSQL itself) and a throw-away PostgreSQL 15 cluster run by bench/pg_peer.sh.

#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/support/service_process.h"

namespace brivak::bench {

// A connection to 127.0.0.1:`port`, or null (the reason printed on stderr).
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

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Runs the server (`server_bin`) with its PostgreSQL front end on a free loopback port over
// the store in `data_dir`, and calls `use(connection)` once connected; says on stderr why
// when it cannot. The server is stopped on return.
template <typename Use>
void with_server(const char* server_bin, const std::string& data_dir, Use&& use) {
  const int port = free_loopback_port();
  auto server = Child::spawn({server_bin, "--host", "127.0.0.1", "--port", std::to_string(free_loopback_port()),
                              "--metrics-port", "0", "--ws-port", "0", "--pg-port", std::to_string(port),
                              "--pg-data-dir", data_dir},
                             /*quiet=*/true);
  if (!server || !server->wait_listening(port, 30)) {
    std::fprintf(stderr, "the server did not start\n");
    return;
  }
  if (PGconn* c = pq_connect(port, "bench", "brivak")) {
    use(c);
    PQfinish(c);
  }
}

// PostgreSQL 15 on a loopback port for the life of the object (`script` is pg_peer.sh).
class PgPeer {
 public:
  PgPeer(std::string script, int port) : script_(std::move(script)), port_(port) {
    const std::string cmd = script_ + " start " + std::to_string(port);
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p)) cluster_ += buf;
      ::pclose(p);
    }
    while (!cluster_.empty() && (cluster_.back() == '\n' || cluster_.back() == ' ')) cluster_.pop_back();
    if (cluster_.empty()) std::fprintf(stderr, "PostgreSQL 15 peer did not start\n");
  }
  ~PgPeer() {
    if (cluster_.empty()) return;
    const std::string stop = script_ + " stop '" + cluster_ + "'";
    if (std::system(stop.c_str()) != 0) std::fprintf(stderr, "pg_peer.sh stop failed\n");
  }
  PgPeer(const PgPeer&) = delete;
  PgPeer& operator=(const PgPeer&) = delete;

  bool running() const { return !cluster_.empty(); }
  int port() const { return port_; }

 private:
  std::string script_;
  int port_;
  std::string cluster_;
};

}  // namespace brivak::bench

// bench_pg_wire: transactions per second of pgbench's simple query protocol running a
// one-line "SELECT 1;" script against the server's PostgreSQL front end (echo executor)
// and against PostgreSQL 15 (started by bench/pg_peer.sh on the same machine), at 1, 8
// and 32 clients (-j up to the processor count). Prints a table and one line
// "result ratio_select1_c<clients> <brivak tps / postgres tps>" per client count.
// Beside the rates it prints each server's CPU time per transaction (for PostgreSQL the
// postmaster's own and its reaped backends'), a figure that the load of a shared machine
// disturbs far less than the rate.
//
// BRIVAK_BENCH_SECONDS sets the length of each pgbench run (default 10, at most 600).
// Both servers listen on free loopback ports only and are stopped by the driver.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/service_process.h"

namespace {

using brivak::bench::Child;
using brivak::bench::free_loopback_port;

constexpr int kClientCounts[] = {1, 8, 32};

int run_seconds() {
  if (const char* s = std::getenv("BRIVAK_BENCH_SECONDS")) {
    const int v = std::atoi(s);
    if (v >= 1 && v <= 600) return v;
  }
  return 10;
}

// Runs a shell command and returns its standard output (nullopt when it fails).
std::optional<std::string> capture(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return ::pclose(p) == 0 ? std::optional<std::string>(out) : std::nullopt;
}

// CPU seconds used by `pid` (user + system), with `children` also those of its reaped
// children; 0 when unreadable.
double cpu_seconds(pid_t pid, bool children) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const size_t close = line.rfind(')');
  if (pid <= 0 || close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  unsigned long long ticks = 0;
  // Fields after the command name start at 3: utime 14, stime 15, cutime 16, cstime 17.
  for (int i = 3; i <= 17 && fields >> field; ++i) {
    if (i == 14 || i == 15 || (children && (i == 16 || i == 17))) ticks += std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Run {
  double tps = 0;
  double cpu_us = 0;  // server CPU time per transaction
};

// The "tps = N (without initial connection time)" figure of one pgbench run; 0 on failure.
double pgbench_tps(int port, const std::string& user, const std::string& script, int clients, int seconds) {
  const int jobs = std::min<int>(clients, std::max(1u, std::thread::hardware_concurrency()));
  const std::string cmd = "PGSSLMODE=disable pgbench -n -M simple -f " + script + " -T " + std::to_string(seconds) +
                          " -c " + std::to_string(clients) + " -j " + std::to_string(jobs) +
                          " -h 127.0.0.1 -p " + std::to_string(port) + " -U " + user + " " + user + " 2>&1";
  const auto out = capture(cmd);
  if (!out) return 0;
  const size_t at = out->find("tps = ");
  return at == std::string::npos ? 0 : std::atof(out->c_str() + at + 6);
}

Run measure(pid_t server, bool children, int port, const std::string& user, const std::string& script, int clients,
            int seconds) {
  const double before = cpu_seconds(server, children);
  Run r;
  r.tps = pgbench_tps(port, user, script, clients, seconds);
  // PostgreSQL's backends are counted once the postmaster has reaped them.
  if (children) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (r.tps > 0) r.cpu_us = (cpu_seconds(server, children) - before) * 1e6 / (r.tps * seconds);
  return r;
}

}  // namespace

int main() {
  const int seconds = run_seconds();
  char script_path[] = "/tmp/brivak-pg-select1.XXXXXX";
  const int fd = ::mkstemp(script_path);
  if (fd < 0 || ::write(fd, "SELECT 1;\n", 10) != 10) {
    std::fprintf(stderr, "bench_pg_wire: cannot write the pgbench script\n");
    return 1;
  }
  ::close(fd);
  ::chmod(script_path, 0644);

  const int pg_port = free_loopback_port();
  const int grpc_port = free_loopback_port();
  auto server = Child::spawn({BRIVAK_SERVER_BIN, "--host", "127.0.0.1", "--port", std::to_string(grpc_port),
                              "--metrics-port", "0", "--ws-port", "0", "--pg-port", std::to_string(pg_port)},
                             /*quiet=*/true);
  if (!server || !server->wait_listening(pg_port, 30)) {
    std::fprintf(stderr, "bench_pg_wire: the server did not listen on 127.0.0.1:%d\n", pg_port);
    ::unlink(script_path);
    return 1;
  }

  const int peer_port = free_loopback_port();
  std::optional<std::string> peer_dir =
      capture(std::string("bash ") + BRIVAK_PG_PEER_SCRIPT + " start " + std::to_string(peer_port));
  if (peer_dir) peer_dir->erase(peer_dir->find_last_not_of('\n') + 1);
  if (!peer_dir) std::fprintf(stderr, "bench_pg_wire: PostgreSQL 15 unavailable; its column stays empty\n");

  std::printf("pgbench -n -M simple, script \"SELECT 1;\", %d s per run\n", seconds);
  pid_t postmaster = 0;
  if (peer_dir) {
    std::ifstream pidfile(*peer_dir + "/data/postmaster.pid");
    pidfile >> postmaster;
  }
  std::printf("%8s %14s %14s %8s %16s %16s\n", "clients", "postgres tps", "brivak tps", "ratio",
              "postgres cpu/tx", "brivak cpu/tx");
  std::vector<std::pair<int, double>> ratios;
  for (const int clients : kClientCounts) {
    const Run pg =
        peer_dir ? measure(postmaster, true, peer_port, "postgres", script_path, clients, seconds) : Run{};
    const Run brivak = measure(server->pid(), false, pg_port, "brivak", script_path, clients, seconds);
    const double ratio = pg.tps > 0 ? brivak.tps / pg.tps : 0;
    ratios.emplace_back(clients, ratio);
    std::printf("%8d %14.0f %14.0f %8.2f %13.1f us %13.1f us\n", clients, pg.tps, brivak.tps, ratio, pg.cpu_us,
                brivak.cpu_us);
    std::fflush(stdout);
  }
  for (const auto& [clients, ratio] : ratios) std::printf("result ratio_select1_c%d %.2f\n", clients, ratio);

  if (peer_dir) (void)capture(std::string("bash ") + BRIVAK_PG_PEER_SCRIPT + " stop " + *peer_dir);
  ::unlink(script_path);
  return 0;
}

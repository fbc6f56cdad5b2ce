#pragma once
// Helpers of the benchmark drivers that measure a server over loopback: free ports, a child
// process owned by the driver (killed and reaped when dropped), a wait until it listens,
// and timing summaries. Header-only; the drivers spawn only loopback listeners.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace brivak::bench {

using Clock = std::chrono::steady_clock;

// Context switches (voluntary and not) of all the process's threads so far: each wake-up of
// a waiting thread is one.
inline uint64_t context_switches(pid_t pid) {
  uint64_t total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        total += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
      }
    }
  }
  return total;
}

inline int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

inline bool port_listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A child process owned by the driver: terminated and reaped when dropped.
class Child {
 public:
  static std::optional<Child> spawn(const std::vector<std::string>& argv, bool quiet) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::nullopt;
    return Child(pid);
  }

  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, 0)) {}
  Child& operator=(Child&&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  pid_t pid() const { return pid_; }
  bool running() const {
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }

  // Waits until the child listens on `port`; false when it exits or `seconds` pass.
  bool wait_listening(int port, double seconds) const {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < deadline) {
      if (!running()) return false;
      if (port_listening(port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

// The built server on a free loopback port, side listeners off, `extra` arguments
// appended, and its address; nullopt when it does not come up within 30 s. `server_bin`
// may be overridden with BRIVAK_BENCH_SERVER.
inline std::optional<std::pair<Child, std::string>> start_server(const char* server_bin,
                                                                 const std::vector<std::string>& extra = {}) {
  if (const char* other = std::getenv("BRIVAK_BENCH_SERVER"); other != nullptr && *other != '\0') {
    server_bin = other;
  }
  const int port = free_loopback_port();
  std::vector<std::string> argv = {server_bin,     "--host", "127.0.0.1", "--port", std::to_string(port),
                                   "--metrics-port", "0",    "--ws-port",  "0",      "--pg-port",
                                   "0"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto child = Child::spawn(argv, /*quiet=*/true);
  if (!child || !child->wait_listening(port, 30)) return std::nullopt;
  return std::make_pair(std::move(*child), "127.0.0.1:" + std::to_string(port));
}

inline uint64_t env_size(const char* name, uint64_t fallback) {
  if (const char* s = std::getenv(name)) {
    const long long v = std::atoll(s);
    if (v > 0) return static_cast<uint64_t>(v);
  }
  return fallback;
}

inline double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Latencies in microseconds summarised.
struct Latency {
  double p50_us = 0;
  double p99_us = 0;
};

inline Latency summarise(std::vector<double> us) {
  Latency l;
  if (us.empty()) return l;
  std::sort(us.begin(), us.end());
  l.p50_us = us[us.size() / 2];
  l.p99_us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  return l;
}

}  // namespace brivak::bench

// bench_kv: KvService Put and Get over loopback gRPC against two references measured in
// the same run: the standard health Check on the same server (the transport's own limit)
// and Redis (Debian's redis-server, driven by redis-benchmark with the same number of
// concurrent callers, key space and value size).
//
// Every phase is bounded in time: BRIVAK_BENCH_SECONDS per phase (default 1.5) and a
// proportional request count for redis-benchmark. BRIVAK_BENCH_ROUNDS (default 1, at most
// 20) repeats the health, Put and Get phases in turn and averages them, so that on a shared
// machine a change in background load weighs on all three alike. BRIVAK_BENCH_SERVER names
// another server binary to measure (for comparing two builds in the same conditions). Both servers listen on free loopback
// ports only and are stopped by the driver.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proto/kv.grpc.pb.h"
#include "proto/kv.pb.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kKeySpace = 10000;
constexpr size_t kValueSize = 100;
constexpr int kCallerCounts[] = {1, 16, 64};

double phase_seconds() {
  if (const char* s = std::getenv("BRIVAK_BENCH_SECONDS")) {
    const double v = std::atof(s);
    if (v > 0 && v <= 600) return v;
  }
  return 1.5;
}

int bench_rounds() {
  if (const char* s = std::getenv("BRIVAK_BENCH_ROUNDS")) {
    const int v = std::atoi(s);
    if (v >= 1 && v <= 20) return v;
  }
  return 1;
}

int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool port_listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A child process owned by the driver: killed and reaped when dropped.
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

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

bool wait_listening(const Child& child, int port, double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline) {
    if (!child.running()) return false;
    if (port_listening(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string key_of(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "key:%012d", i);
  return buf;
}

::grpc::ByteBuffer to_buffer(const std::string& bytes) {
  ::grpc::Slice slice(bytes);
  return ::grpc::ByteBuffer(&slice, 1);
}

struct Stats {
  double ops_per_sec = 0;
  double p50_us = 0;
  double p99_us = 0;
  uint64_t errors = 0;
  uint64_t calls = 0;
  double server_cpu_us = 0;  // server CPU time per call (user + system)
};

// The mean of the rounds' figures; errors are summed.
Stats mean_of(const std::vector<Stats>& rounds) {
  Stats m;
  for (const Stats& r : rounds) {
    m.ops_per_sec += r.ops_per_sec / rounds.size();
    m.p50_us += r.p50_us / rounds.size();
    m.p99_us += r.p99_us / rounds.size();
    m.errors += r.errors;
    m.calls += r.calls;
    m.server_cpu_us += r.server_cpu_us / rounds.size();
  }
  return m;
}

// Runs `callers` threads, each issuing blocking unary calls of `path` with requests taken
// round-robin from `requests`, for `seconds`. Callers spread over a few channels with
// separate connections, as redis-benchmark opens one connection per client.
Stats run_grpc(const std::string& address, const std::string& path,
               const std::vector<std::string>& requests, int callers, double seconds) {
  const int channel_count = std::min(callers, 8);
  std::vector<std::shared_ptr<::grpc::Channel>> channels;
  for (int i = 0; i < channel_count; ++i) {
    ::grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetInt("brivak.bench.channel", i);  // distinct args: a connection of its own
    channels.push_back(
        ::grpc::CreateCustomChannel(address, ::grpc::InsecureChannelCredentials(), args));
  }
  const ::grpc::internal::RpcMethod method(path.c_str(), ::grpc::internal::RpcMethod::NORMAL_RPC);

  // Warm-up: connect every channel.
  for (auto& ch : channels) {
    ch->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5));
  }

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> errors{0};
  std::vector<std::vector<uint32_t>> latencies(callers);
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&, t] {
      auto& ch = channels[t % channel_count];
      auto& lat = latencies[t];
      lat.reserve(1 << 16);
      size_t i = static_cast<size_t>(t) * 7919;
      while (!stop.load(std::memory_order_relaxed)) {
        ::grpc::ClientContext ctx;
        ::grpc::ByteBuffer req = to_buffer(requests[i++ % requests.size()]);
        ::grpc::ByteBuffer resp;
        const auto start = Clock::now();
        const ::grpc::Status s =
            ::grpc::internal::BlockingUnaryCall<::grpc::ByteBuffer, ::grpc::ByteBuffer>(
                ch.get(), method, &ctx, req, &resp);
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
        if (!s.ok()) errors.fetch_add(1, std::memory_order_relaxed);
        lat.push_back(static_cast<uint32_t>(std::min<int64_t>(us.count(), UINT32_MAX)));
      }
    });
  }
  const auto begin = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  for (auto& th : threads) th.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();

  std::vector<uint32_t> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  Stats st;
  st.errors = errors.load();
  if (all.empty()) return st;
  std::sort(all.begin(), all.end());
  st.calls = all.size();
  st.ops_per_sec = static_cast<double>(all.size()) / elapsed;
  st.p50_us = all[all.size() / 2];
  st.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return st;
}

// redis-benchmark --csv lines: "test","rps","avg_latency_ms","min_latency_ms",
// "p50_latency_ms","p95_latency_ms","p99_latency_ms","max_latency_ms".
std::map<std::string, Stats> run_redis_benchmark(int port, int callers, double seconds,
                                                 double expected_rps) {
  // A request count that takes about `seconds` at the rate gRPC Get reached, bounded.
  const long n = std::clamp<long>(static_cast<long>(expected_rps * seconds * 2), 2000, 2'000'000);
  const std::string cmd = "redis-benchmark -h 127.0.0.1 -p " + std::to_string(port) + " -c " +
                          std::to_string(callers) + " -n " + std::to_string(n) + " -d " +
                          std::to_string(kValueSize) + " -r " + std::to_string(kKeySpace) +
                          " -t set,get --csv 2>/dev/null";
  std::map<std::string, Stats> out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::vector<std::string> fields;
    std::stringstream ss(line);
    std::string f;
    while (std::getline(ss, f, ',')) {
      f.erase(std::remove(f.begin(), f.end(), '"'), f.end());
      f.erase(std::remove(f.begin(), f.end(), '\n'), f.end());
      fields.push_back(f);
    }
    if (fields.size() < 7 || (fields[0] != "SET" && fields[0] != "GET")) continue;
    Stats st;
    st.ops_per_sec = std::atof(fields[1].c_str());
    st.p50_us = std::atof(fields[4].c_str()) * 1000;
    st.p99_us = std::atof(fields[6].c_str()) * 1000;
    out[fields[0] == "SET" ? "Put" : "Get"] = st;
  }
  ::pclose(p);
  return out;
}

// CPU seconds (user + system) the process has used so far; 0 when unreadable.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields after the command name start at field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// run_grpc, also measuring the server's CPU time per call: a figure that background load
// on a shared machine disturbs far less than the rate.
Stats run_grpc_measured(pid_t server_pid, const std::string& address, const std::string& path,
                        const std::vector<std::string>& requests, int callers, double seconds) {
  const double before = cpu_seconds(server_pid);
  Stats st = run_grpc(address, path, requests, callers, seconds);
  if (st.calls > 0) st.server_cpu_us = (cpu_seconds(server_pid) - before) * 1e6 / st.calls;
  return st;
}

long rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Server RSS while a client reads a 100,000-key Scan slowly: the stream must be paced by
// the client, not buffered whole in the server.
void scan_slow_client(const std::string& address, pid_t server_pid) {
  auto channel = ::grpc::CreateChannel(address, ::grpc::InsecureChannelCredentials());
  auto stub = brivak::v1::KvService::NewStub(channel);
  constexpr int kKeys = 100'000;
  const std::string value(kValueSize, 's');
  for (int start = 0; start < kKeys; start += 10'000) {
    brivak::v1::KvBatchPutRequest req;
    req.set_namespace_("default");
    for (int i = start; i < start + 10'000; ++i) {
      auto* e = req.add_entries();
      e->set_key("scan:" + key_of(i));
      e->set_value(value);
    }
    ::grpc::ClientContext ctx;
    brivak::v1::KvBatchPutResponse resp;
    (void)stub->BatchPut(&ctx, req, &resp);
  }
  const long before = rss_kib(server_pid);

  brivak::v1::KvScanRequest scan;
  scan.set_namespace_("default");
  scan.set_prefix("scan:");
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  auto reader = stub->Scan(&ctx, scan);
  brivak::v1::KvScanResponse item;
  long items = 0;
  long peak = before;
  const auto start = Clock::now();
  while (reader->Read(&item)) {
    ++items;
    if (items <= 200) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (items % 5000 == 0 || items == 200) peak = std::max(peak, rss_kib(server_pid));
  }
  const ::grpc::Status s = reader->Finish();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf(
      "\nscan of %d keys (%zu-byte values) to a slow client: %ld items, status %d, %.2f s; "
      "server RSS %ld KiB before, peak %ld KiB (+%ld KiB; gathered copy ~%ld KiB)\n",
      kKeys, kValueSize, items, static_cast<int>(s.error_code()), secs, before, peak,
      peak - before, static_cast<long>(kKeys) * (kValueSize + 30) / 1024);
}

}  // namespace

int main() {
  const double seconds = phase_seconds();
  const int grpc_port = free_loopback_port();
  const std::string address = "127.0.0.1:" + std::to_string(grpc_port);
  const char* server_bin = std::getenv("BRIVAK_BENCH_SERVER");
  if (server_bin == nullptr || *server_bin == '\0') server_bin = BRIVAK_SERVER_BIN;
  auto server = Child::spawn({server_bin, "--host", "127.0.0.1", "--port",
                              std::to_string(grpc_port), "--metrics-port", "0", "--ws-port", "0",
                              "--pg-port", "0"},
                             /*quiet=*/true);
  if (!server || !wait_listening(*server, grpc_port, 30)) {
    std::fprintf(stderr, "bench_kv: the server did not start on %s\n", address.c_str());
    return 1;
  }

  const int redis_port = free_loopback_port();
  std::optional<Child> redis = Child::spawn(
      {"redis-server", "--port", std::to_string(redis_port), "--bind", "127.0.0.1", "--save", "",
       "--appendonly", "no", "--daemonize", "no"},
      /*quiet=*/true);
  const bool have_redis = redis && wait_listening(*redis, redis_port, 10);
  if (!have_redis) std::fprintf(stderr, "bench_kv: redis-server unavailable; its columns stay empty\n");

  // Requests: Put and Get of keys spread over the key space, 100-byte values.
  std::vector<std::string> puts;
  std::vector<std::string> gets;
  const std::string value(kValueSize, 'x');
  for (int i = 0; i < kKeySpace; ++i) {
    const int k = static_cast<int>((static_cast<uint64_t>(i) * 2654435761u) % kKeySpace);
    brivak::v1::KvPutRequest put;
    put.set_namespace_("default");
    put.set_key(key_of(k));
    put.set_value(value);
    puts.push_back(put.SerializeAsString());
    brivak::v1::KvGetRequest get;
    get.set_namespace_("default");
    get.set_key(key_of(k));
    gets.push_back(get.SerializeAsString());
  }
  const std::vector<std::string> health = {std::string()};

  const int rounds = bench_rounds();
  std::printf("bench_kv: %.1f s per phase, %d round(s), %d keys, %zu-byte values, loopback\n",
              seconds, rounds, kKeySpace, kValueSize);
  std::printf("%-4s %7s | %11s %8s %8s | %11s %7s | %11s %8s %8s %7s\n", "op", "callers",
              "brivak op/s", "p50 us", "p99 us", "health op/s", "ratio", "redis op/s", "p50 us",
              "p99 us", "ratio");
  for (int callers : kCallerCounts) {
    std::vector<Stats> hs, puts_s, gets_s;
    for (int round = 0; round < rounds; ++round) {
      const pid_t pid = server->pid();
      hs.push_back(run_grpc_measured(pid, address, "/grpc.health.v1.Health/Check", health,
                                     callers, seconds));
      puts_s.push_back(
          run_grpc_measured(pid, address, "/brivak.v1.KvService/Put", puts, callers, seconds));
      gets_s.push_back(
          run_grpc_measured(pid, address, "/brivak.v1.KvService/Get", gets, callers, seconds));
    }
    const Stats h = mean_of(hs);
    const Stats put = mean_of(puts_s);
    const Stats get = mean_of(gets_s);
    std::map<std::string, Stats> r;
    if (have_redis) r = run_redis_benchmark(redis_port, callers, seconds, get.ops_per_sec);
    for (const auto& [name, st] : {std::pair<const char*, const Stats&>{"Put", put}, {"Get", get}}) {
      const Stats rs = r.count(name) ? r[name] : Stats{};
      std::printf("%-4s %7d | %11.0f %8.0f %8.0f | %11.0f %6.2fx | %11.0f %8.0f %8.0f %6.2fx%s\n",
                  name, callers, st.ops_per_sec, st.p50_us, st.p99_us, h.ops_per_sec,
                  h.ops_per_sec > 0 ? st.ops_per_sec / h.ops_per_sec : 0.0, rs.ops_per_sec,
                  rs.p50_us, rs.p99_us, rs.ops_per_sec > 0 ? st.ops_per_sec / rs.ops_per_sec : 0.0,
                  st.errors ? "  (errors!)" : "");
    }
    std::printf("cpu  %7d | server CPU us/call: health %.1f, Put %.1f (%.2fx), Get %.1f (%.2fx)\n",
                callers, h.server_cpu_us, put.server_cpu_us,
                h.server_cpu_us > 0 ? put.server_cpu_us / h.server_cpu_us : 0.0, get.server_cpu_us,
                h.server_cpu_us > 0 ? get.server_cpu_us / h.server_cpu_us : 0.0);
    std::fflush(stdout);
  }
  std::printf("ratio: brivak op/s divided by the reference's op/s (goal: >= 0.90x health)\n");
  std::printf("cpu: server CPU time per call; ratio to the health Check's (lower is better)\n");

  scan_slow_client(address, server->pid());
  return 0;
}

#pragma once
// Shared pieces of the loopback gRPC benchmark drivers (free ports and the owned server
// process come from service_process.h): a closed-loop unary load generator over raw bytes,
// and /proc readings of the server (CPU time, context switches, resident size, threads).

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/support/service_process.h"

namespace brivak::bench {

inline double phase_seconds() {
  if (const char* s = std::getenv("BRIVAK_BENCH_SECONDS")) {
    const double v = std::atof(s);
    if (v > 0 && v <= 600) return v;
  }
  return 1.5;
}

inline int bench_rounds() {
  if (const char* s = std::getenv("BRIVAK_BENCH_ROUNDS")) {
    const int v = std::atoi(s);
    if (v >= 1 && v <= 20) return v;
  }
  return 1;
}

inline ::grpc::ByteBuffer to_buffer(const std::string& bytes) {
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
inline Stats mean_of(const std::vector<Stats>& rounds) {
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

// How run_grpc's channels connect: plaintext unless credentials are given.
struct ChannelSecurity {
  std::shared_ptr<::grpc::ChannelCredentials> credentials;
  std::string target_name_override;  // the name the server's certificate holds, when set
};

// Runs `callers` threads, each issuing blocking unary calls of `path` with requests taken
// round-robin from `requests`, for `seconds`. Callers spread over a few channels with
// separate connections, as redis-benchmark opens one connection per client.
// Each call sends one entry of `metadata`, taken round-robin per caller (none when empty):
// with one bearer token per entry, no subject runs into its rate limit.
inline Stats run_grpc(const std::string& address, const std::string& path,
               const std::vector<std::string>& requests, int callers, double seconds,
               const std::vector<std::pair<std::string, std::string>>& metadata = {},
               const ChannelSecurity& security = {}) {
  const int channel_count = std::min(callers, 8);
  std::vector<std::shared_ptr<::grpc::Channel>> channels;
  for (int i = 0; i < channel_count; ++i) {
    ::grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetInt("brivak.bench.channel", i);  // distinct args: a connection of its own
    if (!security.target_name_override.empty()) {
      args.SetSslTargetNameOverride(security.target_name_override);
    }
    channels.push_back(::grpc::CreateCustomChannel(
        address, security.credentials ? security.credentials : ::grpc::InsecureChannelCredentials(), args));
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
        if (!metadata.empty()) {
          const auto& [k, v] = metadata[i % metadata.size()];
          ctx.AddMetadata(k, v);
        }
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

// CPU seconds (user + system) the process has used so far; 0 when unreadable.
inline double cpu_seconds(pid_t pid) {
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
inline Stats run_grpc_measured(pid_t server_pid, const std::string& address, const std::string& path,
                        const std::vector<std::string>& requests, int callers, double seconds,
                        const std::vector<std::pair<std::string, std::string>>& metadata = {},
                        const ChannelSecurity& security = {}) {
  const double before = cpu_seconds(server_pid);
  Stats st = run_grpc(address, path, requests, callers, seconds, metadata, security);
  if (st.calls > 0) st.server_cpu_us = (cpu_seconds(server_pid) - before) * 1e6 / st.calls;
  return st;
}

// A numeric field of /proc/<pid>/status ("VmRSS", "VmHWM" in KiB, "Threads"); -1 if absent.
inline long proc_status_field(pid_t pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(f, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return -1;
}

// A started server and its loopback address.
struct RunningServer {
  Child child;
  std::string address;
  pid_t pid() const { return child.pid(); }
};

// start_server; prints "<driver>: the server did not start" and answers null when it failed.
inline std::optional<RunningServer> launch_server(const char* driver, const char* default_bin,
                                                  const std::vector<std::string>& extra = {}) {
  auto started = start_server(default_bin, extra);
  if (!started) {
    std::fprintf(stderr, "%s: the server did not start\n", driver);
    return std::nullopt;
  }
  return RunningServer{std::move(started->first), std::move(started->second)};
}

inline long rss_kib(pid_t pid) { return proc_status_field(pid, "VmRSS"); }

}  // namespace brivak::bench

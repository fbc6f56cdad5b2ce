// bench_kv: KvService Put and Get over loopback gRPC against three references measured in
// the same run: two empty unary calls on the same server (the standard health Check, the
// transport's own limit, and an empty PolicyService ListPolicies through the same router)
// and Redis (Debian's redis-server, driven by redis-benchmark with the same number of
// concurrent callers, key space and value size).
//
// Every phase is bounded in time: BRIVAK_BENCH_SECONDS per phase (default 1.5) and a
// proportional request count for redis-benchmark. BRIVAK_BENCH_ROUNDS (default 1, at most
// 20) repeats the health, ListPolicies, Put and Get phases in turn and averages them, so
// that on a shared machine a change in background load weighs on all four alike. BRIVAK_BENCH_SERVER names
// another server binary to measure (for comparing two builds in the same conditions). The
// gRPC table is printed twice: without authentication and with --auth, each caller sending
// a bearer token of its own subject (the health Check needs none). Servers listen on free loopback ports only
// and are stopped by the driver.

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>

#include "bench/common/grpc_bench.h"
#include "proto/kv.grpc.pb.h"
#include "proto/kv.pb.h"

namespace {

using namespace brivak::bench;  // NOLINT: the driver's shared helpers

constexpr int kKeySpace = 10000;
constexpr size_t kValueSize = 100;
constexpr int kCallerCounts[] = {1, 16, 64};

std::string key_of(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "key:%012d", i);
  return buf;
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

std::string base64url(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// An HS256 bearer token for subject `sub` with the read and write capabilities, valid for
// an hour. One subject per caller: each has a rate-limit bucket of its own, so the table
// measures the authenticating path, not the limiter's refusals.
std::string bearer_token(const std::string& secret, const std::string& sub) {
  const std::string head = base64url(R"({"alg":"HS256","typ":"JWT"})");
  const std::string body = base64url(R"({"sub":")" + sub + R"(","exp":)" +
                                     std::to_string(std::time(nullptr) + 3600) +
                                     R"(,"capabilities":["read","write"]})");
  const std::string signing_input = head + "." + body;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac,
       &mac_len);
  return "Bearer " + signing_input + "." +
         base64url(std::string(reinterpret_cast<const char*>(mac), mac_len));
}

// One table of Put and Get beside two empty unary calls of the same server (the health
// Check and an empty PolicyService ListPolicies, which runs through the same router and
// handler plumbing as Put and Get) and Redis, at 1, 16 and 64 callers. Prints
// `result kv_<tag>_<put|get>_<callers>_vs_<health|list> <x>` lines: calls per second of
// Put or Get divided by those of the empty call.
void run_table(const char* title, const char* tag, const std::string& address, pid_t server_pid,
               const std::vector<std::pair<std::string, std::string>>& metadata,
               std::optional<int> redis_port, double seconds, int rounds,
               const std::vector<std::string>& puts, const std::vector<std::string>& gets) {
  const std::vector<std::string> empty = {std::string()};
  auto ratio = [](const Stats& a, const Stats& b) { return b.ops_per_sec > 0 ? a.ops_per_sec / b.ops_per_sec : 0.0; };
  auto cpu_ratio = [](const Stats& a, const Stats& b) { return b.server_cpu_us > 0 ? a.server_cpu_us / b.server_cpu_us : 0.0; };
  std::printf("\n%s\n", title);
  std::printf("%-4s %7s | %11s %8s %8s | %11s %7s | %11s %7s | %11s %8s %8s %7s\n", "op", "callers",
              "brivak op/s", "p50 us", "p99 us", "health op/s", "ratio", "list op/s", "ratio", "redis op/s",
              "p50 us", "p99 us", "ratio");
  for (int callers : kCallerCounts) {
    std::vector<Stats> hs, ls, puts_s, gets_s;
    for (int round = 0; round < rounds; ++round) {
      hs.push_back(run_grpc_measured(server_pid, address, "/grpc.health.v1.Health/Check", empty,
                                     callers, seconds));
      ls.push_back(run_grpc_measured(server_pid, address, "/brivak.v1.PolicyService/ListPolicies", empty,
                                     callers, seconds, metadata));
      puts_s.push_back(run_grpc_measured(server_pid, address, "/brivak.v1.KvService/Put", puts,
                                         callers, seconds, metadata));
      gets_s.push_back(run_grpc_measured(server_pid, address, "/brivak.v1.KvService/Get", gets,
                                         callers, seconds, metadata));
    }
    const Stats h = mean_of(hs);
    const Stats list = mean_of(ls);
    const Stats put = mean_of(puts_s);
    const Stats get = mean_of(gets_s);
    std::map<std::string, Stats> r;
    if (redis_port) r = run_redis_benchmark(*redis_port, callers, seconds, get.ops_per_sec);
    for (const auto& [name, st] : {std::pair<const char*, const Stats&>{"Put", put}, {"Get", get}}) {
      const Stats rs = r.count(name) ? r[name] : Stats{};
      std::printf("%-4s %7d | %11.0f %8.0f %8.0f | %11.0f %6.2fx | %11.0f %6.2fx | %11.0f %8.0f %8.0f %6.2fx%s\n",
                  name, callers, st.ops_per_sec, st.p50_us, st.p99_us, h.ops_per_sec, ratio(st, h),
                  list.ops_per_sec, ratio(st, list), rs.ops_per_sec, rs.p50_us, rs.p99_us, ratio(st, rs),
                  st.errors + list.errors ? "  (errors!)" : "");
    }
    std::printf("cpu  %7d | server CPU us/call: health %.1f, list %.1f, Put %.1f (%.2fx health, %.2fx list), "
                "Get %.1f (%.2fx, %.2fx)\n",
                callers, h.server_cpu_us, list.server_cpu_us, put.server_cpu_us, cpu_ratio(put, h),
                cpu_ratio(put, list), get.server_cpu_us, cpu_ratio(get, h), cpu_ratio(get, list));
    std::printf("result kv_%s_health_vs_list_%d %.3f\n", tag, callers, ratio(h, list));
    for (const auto& [name, st] : {std::pair<const char*, const Stats&>{"put", put}, {"get", get}}) {
      std::printf("result kv_%s_%s_%d_vs_health %.3f\n", tag, name, callers, ratio(st, h));
      std::printf("result kv_%s_%s_%d_vs_list %.3f\n", tag, name, callers, ratio(st, list));
    }
    std::fflush(stdout);
  }
}

}  // namespace

int main() {
  const double seconds = phase_seconds();
  auto server = launch_server("bench_kv", BRIVAK_SERVER_BIN);
  if (!server) return 1;
  const std::string& address = server->address;

  const int redis_port = free_loopback_port();
  std::optional<Child> redis = Child::spawn(
      {"redis-server", "--port", std::to_string(redis_port), "--bind", "127.0.0.1", "--save", "",
       "--appendonly", "no", "--daemonize", "no"},
      /*quiet=*/true);
  const bool have_redis = redis && redis->wait_listening(redis_port, 10);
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

  const int rounds = bench_rounds();
  std::printf("bench_kv: %.1f s per phase, %d round(s), %d keys, %zu-byte values, loopback\n",
              seconds, rounds, kKeySpace, kValueSize);
  run_table("without authentication", "plain", address, server->pid(), {},
            have_redis ? std::optional<int>(redis_port) : std::nullopt, seconds, rounds, puts,
            gets);
  scan_slow_client(address, server->pid());

  // The same calls through the authenticating path: the caller is judged on its metadata
  // before the request body is read.
  server.reset();
  const std::string secret = "bench-jwt-secret";
  ::setenv("BRIVAK_JWT_SECRET", secret.c_str(), 1);
  auto auth_server = launch_server("bench_kv", BRIVAK_SERVER_BIN, {"--auth"});
  if (!auth_server) return 1;
  std::vector<std::pair<std::string, std::string>> tokens;
  for (int t = 0; t < 64; ++t) {
    tokens.emplace_back("authorization", bearer_token(secret, "bench-" + std::to_string(t)));
  }
  run_table("with --auth (an HS256 bearer token per caller)", "auth", auth_server->address,
            auth_server->pid(), tokens, std::nullopt, seconds, rounds, puts, gets);
  std::printf("ratio: brivak op/s divided by the reference's op/s (goal: >= 0.90x of both empty calls)\n");
  std::printf("cpu: server CPU time per call; ratio to the empty calls' (lower is better)\n");
  return 0;
}

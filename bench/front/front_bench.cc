// bench_front: what the gRPC front costs a call. One server process holds one grpc server
// with the production transport caps, the KvService handlers and the standard health
// service, reached four ways at once: straight to grpc's own listener and through the
// front, each plaintext and TLS. The driver runs the health Check, KvService Put and Get
// at 1, 16 and 64 callers against each way in turn and prints calls per second, p50/p99
// latency, the server's CPU time and context switches per call, with the front's ratios to
// straight grpc as `result <name> <x>` lines (rate: front / straight, cpu: front / straight).
// For reference it also measures grpc handed each accepted plaintext connection as it is
// (`adopted_plain_*`): what the same server costs when grpc adopts a connection instead of
// accepting it, with nothing relayed.
//
// Last, the handshake storm (`tls_handshake_storm`): one TLS client calls Check one call
// after another, alone and then while hundreds of new TLS clients handshake, straight and
// through the front, printing that client's p50/p99 in both phases
// (`result storm_<way>_p99_us`): what a reconnect storm costs the calls of connections
// already served.
//
// Every phase lasts BRIVAK_BENCH_SECONDS (default 1.5); BRIVAK_BENCH_ROUNDS (default 1, at
// most 20) repeats the straight and front phases in turn and averages them, so a change
// in background load weighs on both alike. The server listens on free loopback ports
// only; its certificate is made for the run in a temporary folder and removed after.

#include <utility>  // before Asio

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/common/grpc_bench.h"
#include "grpc/src/front/grpc_front.h"
#include "grpc/src/kv_server.h"
#include "grpc/src/main/grpc_serving.h"
#include "grpc/src/namespace_registry.h"
#include "grpc/src/policy_server.h"
#include "grpc/src/router/router.h"
#include "proto/kv.pb.h"

namespace {

using namespace brivak::bench;  // NOLINT: the driver's shared helpers

constexpr int kCallerCounts[] = {1, 16, 64};
constexpr int kKeySpace = 1000;
constexpr size_t kValueSize = 100;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Hands every connection accepted on 127.0.0.1:`port` to grpc as it is, with nothing in
// between: the cost of a connection grpc adopts rather than accepts itself.
bool adopt_directly(const char* port, ::grpc::Server* server) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener, 128) != 0) {
    return false;
  }
  std::thread([listener, server] {
    while (true) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      ::grpc::AddInsecureChannelFromFd(server, fd);
    }
  }).detach();
  return true;
}

// The server side: ports given as straight plain, straight TLS, front plain, front TLS,
// adopted plain, then the folder holding cert.pem and key.pem. Serves until killed.
int serve(char** argv) {
  const std::string dir = argv[7];
  const std::string cert = read_file(dir + "/cert.pem");
  const std::string key = read_file(dir + "/key.pem");
  auto address = [](const char* port) { return std::string("127.0.0.1:") + port; };

  ::grpc::EnableDefaultHealthCheckService(true);
  ::grpc::ServerBuilder builder;
  brivak::grpc::configure_grpc_builder(builder);
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort(address(argv[2]), ::grpc::InsecureServerCredentials());
  ::grpc::SslServerCredentialsOptions tls_options;
  tls_options.pem_key_cert_pairs.push_back({key, cert});
  builder.AddListeningPort(address(argv[3]), ::grpc::SslServerCredentials(tls_options));

  boost::asio::thread_pool blocking(4);
  brivak::grpc::Router router([&blocking](std::function<void()> task) { boost::asio::post(blocking, std::move(task)); });
  auto registry = std::make_shared<brivak::grpc::NamespaceRegistry>();
  auto policies = std::make_shared<brivak::grpc::PolicyServer>();
  auto kv = std::make_shared<brivak::grpc::KvServer>(registry, policies);
  if (brivak::grpc::add_kv_routes(router.routes(), kv).is_err()) return 2;
  router.install(builder);
  std::unique_ptr<::grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr) return 3;

  // BRIVAK_BENCH_FRONT_SHARDS: relay threads per front (default: the server's own choice).
  brivak::grpc::GrpcFrontLimits limits;
  if (const char* shards = std::getenv("BRIVAK_BENCH_FRONT_SHARDS")) {
    limits.shards = static_cast<size_t>(std::clamp(std::atoi(shards), 0, 64));
  }
  auto plain =
      brivak::grpc::GrpcFront::bind(*brivak::grpc::SocketAddress::parse(address(argv[4])), std::nullopt, limits);
  auto tls = brivak::grpc::GrpcFront::bind(*brivak::grpc::SocketAddress::parse(address(argv[5])),
                                           brivak::grpc::FrontTls{cert, key, std::nullopt}, limits);
  if (plain.is_err() || tls.is_err()) return 4;
  auto adopt = [&server](int fd) { ::grpc::AddInsecureChannelFromFd(server.get(), fd); };
  (*plain)->start(adopt);
  (*tls)->start(adopt);
  if (!adopt_directly(argv[6], server.get())) return 5;
  server->Wait();
  return 0;
}

struct Way {
  const char* name;
  std::string address;
  ChannelSecurity security;
};

struct Op {
  const char* name;
  std::string path;
  std::vector<std::string> requests;
};

// run_grpc_measured, also counting the server's context switches per call.
Stats run_counted(pid_t pid, const Way& way, const Op& op, int callers, double seconds, double& switches) {
  const uint64_t before = context_switches(pid);
  Stats st = run_grpc_measured(pid, way.address, op.path, op.requests, callers, seconds, {}, way.security);
  switches = st.calls > 0 ? static_cast<double>(context_switches(pid) - before) / static_cast<double>(st.calls) : 0;
  return st;
}

std::string key_of(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "key:%08d", i);
  return buf;
}


// One TLS handshake with the server on 127.0.0.1:`port` (ALPN "h2", no certificate check),
// then a close: what a reconnecting client costs the server before its first call.
bool tls_handshake_once(SSL_CTX* ctx, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
    SSL* ssl = ::SSL_new(ctx);
    ::SSL_set_fd(ssl, fd);
    ok = ::SSL_connect(ssl) == 1;
    ::SSL_free(ssl);
  }
  ::close(fd);
  return ok;
}

struct StormCount {
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> failed{0};
};

// `total` handshakes with 127.0.0.1:`port`, spread evenly over `window` seconds from 8
// threads, starting after `delay` seconds; bounded by the count and by twice the window.
void handshake_storm(int port, int total, double delay, double window, StormCount& count) {
  SSL_CTX* ctx = ::SSL_CTX_new(::TLS_client_method());
  static constexpr unsigned char kH2[] = {2, 'h', '2'};
  ::SSL_CTX_set_alpn_protos(ctx, kH2, sizeof(kH2));
  constexpr int kThreads = 8;
  const auto begin = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(delay));
  const auto give_up = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(2 * window));
  const double spacing = window * kThreads / std::max(total, 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < total; i += kThreads) {
        const auto slot = begin + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(spacing * (i / kThreads) + spacing * t / kThreads));
        std::this_thread::sleep_until(slot);
        if (Clock::now() > give_up) return;
        (tls_handshake_once(ctx, port) ? count.done : count.failed).fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  ::SSL_CTX_free(ctx);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 8 && std::string(argv[1]) == "--serve") return serve(argv);

  // A certificate for localhost, made for this run.
  char dir_template[] = "/tmp/brivak-bench-front-XXXXXX";
  const char* dir = ::mkdtemp(dir_template);
  if (dir == nullptr) return 1;
  const std::string folder = dir;
  // BRIVAK_BENCH_FRONT_RSA=<bits>: an RSA key of that size (2048 to 8192) instead of P-256,
  // whose handshakes cost the server far more CPU.
  std::string key_kind = "ec -pkeyopt ec_paramgen_curve:prime256v1";
  if (const char* rsa = std::getenv("BRIVAK_BENCH_FRONT_RSA")) {
    key_kind = "rsa:" + std::to_string(std::clamp(std::atoi(rsa), 2048, 8192));
  }
  const std::string make_cert = "openssl req -x509 -newkey " + key_kind + " -nodes -days 1 " +
                                "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " + folder +
                                "/key.pem -out " + folder + "/cert.pem >/dev/null 2>&1";
  if (std::system(make_cert.c_str()) != 0) {
    std::fprintf(stderr, "bench_front: openssl could not make a certificate\n");
    std::filesystem::remove_all(folder);
    return 1;
  }
  const std::string cert = read_file(folder + "/cert.pem");

  std::vector<int> ports;
  for (int i = 0; i < 5; ++i) ports.push_back(free_loopback_port());
  std::vector<std::string> args = {"/proc/self/exe", "--serve"};
  for (int p : ports) args.push_back(std::to_string(p));
  args.push_back(folder);
  auto child = Child::spawn(args, /*quiet=*/false);
  bool up = child.has_value();
  for (int p : ports) up = up && child->wait_listening(p, 30);
  std::filesystem::remove_all(folder);
  if (!up) {
    std::fprintf(stderr, "bench_front: the server did not start\n");
    return 1;
  }
  const pid_t pid = child->pid();
  auto at = [](int port) { return "127.0.0.1:" + std::to_string(port); };
  const ChannelSecurity tls{::grpc::SslCredentials({.pem_root_certs = cert}), "localhost"};
  // Pairs of ways: straight, then through the front.
  // The third pair is for reference: grpc given the accepted connection itself, with no
  // relay (and none of the front's protections).
  const std::vector<std::pair<Way, Way>> pairs = {
      {{"straight", at(ports[0]), {}}, {"front", at(ports[2]), {}}},
      {{"straight", at(ports[1]), tls}, {"front", at(ports[3]), tls}},
      {{"straight", at(ports[0]), {}}, {"adopted", at(ports[4]), {}}},
  };

  Op health{"health", "/grpc.health.v1.Health/Check", {std::string()}};
  Op put{"put", "/brivak.v1.KvService/Put", {}};
  Op get{"get", "/brivak.v1.KvService/Get", {}};
  const std::string value(kValueSize, 'v');
  for (int i = 0; i < kKeySpace; ++i) {
    brivak::v1::KvPutRequest p;
    p.set_key(key_of(i));
    p.set_value(value);
    put.requests.push_back(p.SerializeAsString());
    brivak::v1::KvGetRequest g;
    g.set_key(key_of(i));
    get.requests.push_back(g.SerializeAsString());
  }
  const double seconds = phase_seconds();
  const int rounds = bench_rounds();

  // BRIVAK_BENCH_FRONT_ONLY=<text>: only the cases whose name ("front_plain_health_1") holds it.
  const char* only = std::getenv("BRIVAK_BENCH_FRONT_ONLY");
  // BRIVAK_BENCH_FRONT_CALLERS=<n>: only that caller count.
  const int only_callers = std::getenv("BRIVAK_BENCH_FRONT_CALLERS") ? std::atoi(std::getenv("BRIVAK_BENCH_FRONT_CALLERS")) : 0;
  // Per pair: the table's first column and the prefix of its result lines.
  const char* const transports[] = {"plain", "tls", "adopt"};
  const char* const prefixes[] = {"front_plain", "front_tls", "adopted_plain"};
  std::printf("rows: straight grpc against the front (plain, tls) or against grpc adopting the bare connection (adopt)\n");
  std::printf("%-5s %-6s %7s | %9s %7s %7s %8s %5s | %9s %7s %7s %8s %5s | %6s %6s\n", "way", "op", "callers",
              "grpc op/s", "p50 us", "p99 us", "cpu us", "cs", "front/s", "p50 us", "p99 us", "cpu us", "cs", "rate",
              "cpu");
  for (size_t w = 0; w < pairs.size(); ++w) {
    const char* transport = transports[w];
    for (const Op* op : {&health, &put, &get}) {
      for (int callers : kCallerCounts) {
        const std::string name = std::string(prefixes[w]) + "_" + op->name + "_" + std::to_string(callers);
        if (only != nullptr && name.find(only) == std::string::npos) continue;
        if (only_callers != 0 && callers != only_callers) continue;
        std::vector<Stats> straight, front;
        double s_switches = 0, f_switches = 0;
        for (int r = 0; r < rounds; ++r) {
          double sw = 0;
          straight.push_back(run_counted(pid, pairs[w].first, *op, callers, seconds, sw));
          s_switches += sw / rounds;
          front.push_back(run_counted(pid, pairs[w].second, *op, callers, seconds, sw));
          f_switches += sw / rounds;
        }
        const Stats s = mean_of(straight);
        const Stats f = mean_of(front);
        const double rate = s.ops_per_sec > 0 ? f.ops_per_sec / s.ops_per_sec : 0;
        const double cpu = s.server_cpu_us > 0 ? f.server_cpu_us / s.server_cpu_us : 0;
        std::printf("%-5s %-6s %7d | %9.0f %7.0f %7.0f %8.1f %5.1f | %9.0f %7.0f %7.0f %8.1f %5.1f | %5.2fx %5.2fx%s\n",
                    transport, op->name, callers, s.ops_per_sec, s.p50_us, s.p99_us, s.server_cpu_us, s_switches,
                    f.ops_per_sec, f.p50_us, f.p99_us, f.server_cpu_us, f_switches, rate, cpu,
                    s.errors + f.errors ? "  (errors!)" : "");
        std::printf("result %s_rate %.3f\n", name.c_str(), rate);
        std::printf("result %s_cpu %.3f\n", name.c_str(), cpu);
        std::fflush(stdout);
      }
    }
  }
  // The handshake storm: one established TLS client makes health Checks one after another,
  // first alone, then while BRIVAK_BENCH_STORM_HANDSHAKES (default 400) new TLS clients
  // connect within the phase, straight and through the front.
  if (only == nullptr || std::string("tls_handshake_storm").find(only) != std::string::npos) {
    const int handshakes = std::clamp(std::getenv("BRIVAK_BENCH_STORM_HANDSHAKES") != nullptr
                                          ? std::atoi(std::getenv("BRIVAK_BENCH_STORM_HANDSHAKES"))
                                          : 400,
                                      1, 5000);
    std::printf("\nhandshake storm: %d TLS handshakes within %.1f s while one TLS client calls Check\n", handshakes,
                seconds);
    std::printf("%-8s | %9s %7s %7s | %9s %7s %7s %6s | %7s %7s\n", "way", "quiet/s", "p50 us", "p99 us", "storm/s",
                "p50 us", "p99 us", "hs ok", "p50 x", "p99 x");
    const std::pair<const char*, Way> ways[] = {{"straight", pairs[1].first}, {"front", pairs[1].second}};
    const int storm_ports[] = {ports[1], ports[3]};
    for (int w = 0; w < 2; ++w) {
      const Stats quiet = run_grpc(ways[w].second.address, health.path, health.requests, 1, seconds, {}, tls);
      StormCount count;
      std::thread storm([&] { handshake_storm(storm_ports[w], handshakes, 0.2, seconds - 0.3, count); });
      const Stats loud = run_grpc(ways[w].second.address, health.path, health.requests, 1, seconds, {}, tls);
      storm.join();
      const double p50 = quiet.p50_us > 0 ? loud.p50_us / quiet.p50_us : 0;
      const double p99 = quiet.p99_us > 0 ? loud.p99_us / quiet.p99_us : 0;
      std::printf("%-8s | %9.0f %7.0f %7.0f | %9.0f %7.0f %7.0f %6llu | %6.2fx %6.2fx%s\n", ways[w].first,
                  quiet.ops_per_sec, quiet.p50_us, quiet.p99_us, loud.ops_per_sec, loud.p50_us, loud.p99_us,
                  static_cast<unsigned long long>(count.done.load()), p50, p99,
                  quiet.errors + loud.errors + count.failed.load() ? "  (errors!)" : "");
      std::printf("result storm_%s_p50_us %.0f\nresult storm_%s_p99_us %.0f\nresult storm_%s_p99_x %.3f\n",
                  ways[w].first, loud.p50_us, ways[w].first, loud.p99_us, ways[w].first, p99);
      std::fflush(stdout);
    }
  }
  return 0;
}

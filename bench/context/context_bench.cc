// bench_context: the ContextService over loopback gRPC, with two references measured on the
// same server in the same run:
//
//   Check          the standard health Check: the transport's own limit;
//   ListPolicies   an empty PolicyService ListPolicies: the router's own cost;
//   EstimateTokens a seeded text of 8 to 24 words (inline on grpc's threads);
//   WriteEpisode   the same texts into a namespace of their own (inline on grpc's threads);
//   Query          two sections: a Recent count and a BM25 search ("lanes" "bm25") for two
//                  words over 10,000 seeded episodes, budget 512 tokens (worker pool).
//
// Each phase runs BRIVAK_BENCH_SECONDS (default 1.5) with 1 and then 16 concurrent callers
// spread over up to 8 connections, in interleaved rounds of about 0.1 s (every operation
// once per round, every other round in reverse order) after an untimed warm-up round, so
// that a change in the machine's load falls on all of them alike rather than on whichever
// ran at that moment, and no operation always runs right after the same other one. Rows: calls per second, p50 and p99
// microseconds, the server's processor time per call (the whole process, so work a call
// leaves to a background thread counts too; each WriteEpisode round ends with one search of
// the written namespace, so the indexing its writes left queued falls within it), and the rate divided by the Check's and by
// ListPolicies' (goals: EstimateTokens at 0.90x the Check or better, WriteEpisode at 0.90x
// ListPolicies or better). The ratios are also printed as "result <name> <x>" lines.
// Wall-clock on a possibly shared machine: compare within one run. The server listens on a
// free loopback port and is stopped by the driver.

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench/support/service_process.h"
#include "proto/context.grpc.pb.h"
#include "proto/context.pb.h"

namespace {

using brivak::bench::Clock;
namespace v1 = brivak::v1;

constexpr size_t kCorpusEpisodes = 10000;
constexpr size_t kVocabulary = 2000;
constexpr int kCallerCounts[] = {1, 16};
constexpr const char* kCorpusNamespace = "bench-corpus";
// A forward and a reverse round take about this long per operation; the warm-up round
// this long per operation.
constexpr double kRoundPairSeconds = 0.2;
constexpr double kWarmUpSeconds = 0.05;

struct Run {
  double per_sec = 0;
  brivak::bench::Latency latency;
  uint64_t errors = 0;
  double server_cpu_us = 0;  // the server's processor time per call, all threads
};

// Seeded texts over a vocabulary of kVocabulary words, the low ranks far more frequent.
class Texts {
 public:
  explicit Texts(uint64_t seed) : rng_(seed) {}

  std::string word() {
    // The square of a uniform draw favours low ranks: some words are common, most rare.
    const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    return "w" + std::to_string(static_cast<size_t>(u * u * kVocabulary));
  }

  std::string text(int words) {
    std::string t;
    for (int i = 0; i < words; ++i) {
      if (i) t.push_back(' ');
      t += word();
    }
    return t;
  }

  int length() { return std::uniform_int_distribution<int>(8, 24)(rng_); }

 private:
  std::mt19937_64 rng_;
};

std::vector<std::shared_ptr<::grpc::Channel>> connect(const std::string& address, int count) {
  std::vector<std::shared_ptr<::grpc::Channel>> channels;
  for (int i = 0; i < count; ++i) {
    ::grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetInt("brivak.bench.channel", i);  // distinct arguments: a connection of its own
    channels.push_back(::grpc::CreateCustomChannel(address, ::grpc::InsecureChannelCredentials(), args));
    channels.back()->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5));
  }
  return channels;
}

// The calls of one operation over all its rounds.
struct Phase {
  uint64_t calls = 0;
  double seconds = 0;
  uint64_t errors = 0;
  uint64_t server_cpu_ns = 0;
  std::vector<double> latencies;

  Run run() const {
    Run r;
    r.per_sec = seconds > 0 ? static_cast<double>(calls) / seconds : 0.0;
    r.errors = errors;
    r.latency = brivak::bench::summarise(latencies);
    r.server_cpu_us = calls > 0 ? static_cast<double>(server_cpu_ns) / 1000.0 / static_cast<double>(calls) : 0.0;
    return r;
  }
};

// Processor time used so far by the server process, in nanoseconds: user plus system time
// from /proc/<pid>/stat, which keeps the time of threads that have exited, so work done off
// a call's path, on any thread, is counted too. 0 when it cannot be read.
uint64_t server_cpu_ns(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 1));
  std::string skipped;
  for (int i = 0; i < 11; ++i) fields >> skipped;  // state .. cmajflt
  uint64_t utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return 0;
  const long ticks = sysconf(_SC_CLK_TCK);
  return ticks > 0 ? (utime + stime) * (1'000'000'000ull / static_cast<uint64_t>(ticks)) : 0;
}

// `callers` threads issuing blocking unary calls of `path` for `seconds`, each taking the
// encoded requests round-robin from its own offset; the calls and the server's processor
// time meanwhile are added to `phase`. A non-empty `settle` (an encoded Query) is sent once
// after the calls, inside the phase's time, so that work they left queued on the server is
// done and counted before the phase ends.
void run_calls(const std::vector<std::shared_ptr<::grpc::Channel>>& channels, const std::string& path,
               const std::vector<std::string>& requests, int callers, double seconds, pid_t server,
               const std::string& settle, Phase& phase) {
  const uint64_t cpu_before = server_cpu_ns(server);
  const ::grpc::internal::RpcMethod method(path.c_str(), ::grpc::internal::RpcMethod::NORMAL_RPC);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> errors{0};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(callers));
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      ::grpc::Channel* channel = channels[static_cast<size_t>(c) % channels.size()].get();
      for (size_t i = static_cast<size_t>(c) * 7919; !stop.load(std::memory_order_relaxed); ++i) {
        ::grpc::Slice slice(requests[i % requests.size()]);
        ::grpc::ByteBuffer request(&slice, 1);
        ::grpc::ByteBuffer response;
        ::grpc::ClientContext ctx;
        const auto start = Clock::now();
        const ::grpc::Status s = ::grpc::internal::BlockingUnaryCall<::grpc::ByteBuffer, ::grpc::ByteBuffer>(
            channel, method, &ctx, request, &response);
        latencies[static_cast<size_t>(c)].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!s.ok()) errors.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  const auto begin = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  for (auto& t : threads) t.join();
  if (!settle.empty()) {
    const ::grpc::internal::RpcMethod query("/brivak.v1.ContextService/Query", ::grpc::internal::RpcMethod::NORMAL_RPC);
    ::grpc::Slice slice(settle);
    ::grpc::ByteBuffer request(&slice, 1);
    ::grpc::ByteBuffer response;
    ::grpc::ClientContext ctx;
    if (!::grpc::internal::BlockingUnaryCall<::grpc::ByteBuffer, ::grpc::ByteBuffer>(channels[0].get(), query, &ctx,
                                                                                      request, &response)
             .ok()) {
      errors.fetch_add(1, std::memory_order_relaxed);
    }
  }
  phase.seconds += brivak::bench::seconds_since(begin);
  const uint64_t cpu_after = server_cpu_ns(server);
  phase.server_cpu_ns += cpu_after > cpu_before ? cpu_after - cpu_before : 0;
  phase.errors += errors.load();
  for (auto& l : latencies) {
    phase.calls += l.size();
    phase.latencies.insert(phase.latencies.end(), l.begin(), l.end());
  }
}

// Writes the search corpus with 16 writers; false on the first failed call.
bool seed_corpus(const std::vector<std::shared_ptr<::grpc::Channel>>& channels, const std::vector<std::string>& texts) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> writers;
  for (size_t w = 0; w < 16; ++w) {
    writers.emplace_back([&, w] {
      auto stub = v1::ContextService::NewStub(channels[w % channels.size()]);
      for (size_t i = next++; i < texts.size() && !failed; i = next++) {
        v1::WriteEpisodeRequest req;
        req.set_namespace_(kCorpusNamespace);
        req.set_text(texts[i]);
        v1::WriteEpisodeResponse resp;
        ::grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
        if (!stub->WriteEpisode(&ctx, req, &resp).ok() || !resp.error().empty()) failed = true;
      }
    });
  }
  for (auto& t : writers) t.join();
  return !failed;
}

void print_row(const char* op, int callers, const Run& r, const Run& check, const Run& router, const char* goal) {
  std::printf("%-15s %7d | %11.0f %9.0f %9.0f %9.1f | %7.2fx %7.2fx%s%s\n", op, callers, r.per_sec, r.latency.p50_us,
              r.latency.p99_us, r.server_cpu_us, check.per_sec > 0 ? r.per_sec / check.per_sec : 0.0,
              router.per_sec > 0 ? r.per_sec / router.per_sec : 0.0, goal, r.errors ? "  (errors!)" : "");
  std::fflush(stdout);
}

}  // namespace

int main() {
  double seconds = 1.5;
  if (const char* s = std::getenv("BRIVAK_BENCH_SECONDS"); s != nullptr && std::atof(s) > 0) {
    seconds = std::min(600.0, std::atof(s));
  }
  // BRIVAK_BENCH_ONLY=<text>[,<text>...]: only the operations whose path holds one of the
  // texts (for profiling one of them); the rows of the others read zero.
  const char* only_env = std::getenv("BRIVAK_BENCH_ONLY");
  const std::string only = only_env != nullptr ? only_env : "";
  auto selected = [&only](std::string_view path) {
    if (only.empty()) return true;
    for (size_t from = 0; from <= only.size();) {
      const size_t comma = std::min(only.find(',', from), only.size());
      const std::string_view part = std::string_view(only).substr(from, comma - from);
      if (!part.empty() && path.find(part) != std::string_view::npos) return true;
      from = comma + 1;
    }
    return false;
  };
  auto server = brivak::bench::start_server(BRIVAK_SERVER_BIN);
  if (!server) {
    std::fprintf(stderr, "bench_context: the server did not start\n");
    return 1;
  }
  const std::string& address = server->second;

  Texts gen(20261217);
  std::vector<std::string> texts;
  for (size_t i = 0; i < kCorpusEpisodes; ++i) texts.push_back(gen.text(gen.length()));

  const auto seed_start = Clock::now();
  if (!seed_corpus(connect(address, 8), texts)) {
    std::fprintf(stderr, "bench_context: writing the corpus failed\n");
    return 1;
  }
  std::printf("bench_context: %.1f s per phase, %zu episodes in the search corpus (written in %.2f s), loopback\n",
              seconds, kCorpusEpisodes, brivak::bench::seconds_since(seed_start));

  // Encoded requests.
  const std::vector<std::string> empty = {std::string()};
  std::vector<std::string> estimates, writes, queries;
  std::string settle_writes;  // a BM25 search of the written namespace: it indexes every write first
  for (size_t i = 0; i < 1000; ++i) {
    v1::EstimateTokensRequest est;
    est.set_content(texts[i]);
    estimates.push_back(est.SerializeAsString());
    v1::WriteEpisodeRequest wr;
    wr.set_namespace_("bench-writes");
    wr.set_text(texts[i]);
    writes.push_back(wr.SerializeAsString());
    v1::ContextQueryRequest q;
    q.set_session_id(kCorpusNamespace);
    q.set_token_limit(512);
    v1::ContextSection* recent = q.add_sections();
    recent->set_name("recent");
    recent->set_section_type(1);
    v1::ContextSection* search = q.add_sections();
    search->set_name("search");
    search->set_section_type(2);
    search->set_priority(1);
    search->set_query(gen.text(2));
    (*search->mutable_options())["lanes"] = "bm25";
    queries.push_back(q.SerializeAsString());
    if (i == 0) {
      // A word no text holds: the search indexes every write first, then finds nothing, so
      // the settling costs the indexing and little else, however often it runs.
      q.set_session_id("bench-writes");
      q.mutable_sections(1)->set_query("settle");
      settle_writes = q.SerializeAsString();
    }
  }

  struct Result {
    const char* name;
    int callers;
    double ratio;
  };
  std::vector<Result> results;
  std::printf("%-15s %7s | %11s %9s %9s %9s | %8s %8s\n", "op", "callers", "calls/s", "p50 us", "p99 us",
              "srv us", "/Check", "/ListPol");
  for (int callers : kCallerCounts) {
    const auto channels = connect(address, std::min(callers, 8));
    // Many short rounds, every other one in reverse order (A B, B A, ...): a change in the
    // machine's load within a second falls on every operation alike, and no operation always
    // follows the same other one. One untimed round first warms the connections and the
    // server's paths.
    const int rounds = std::max(4, 2 * static_cast<int>(seconds / kRoundPairSeconds));
    Phase phases[5];
    const std::pair<const char*, const std::vector<std::string>*> ops[5] = {
        {"/grpc.health.v1.Health/Check", &empty},
        {"/brivak.v1.PolicyService/ListPolicies", &empty},
        {"/brivak.v1.ContextService/EstimateTokens", &estimates},
        {"/brivak.v1.ContextService/WriteEpisode", &writes},
        {"/brivak.v1.ContextService/Query", &queries}};
    for (size_t k = 0; k < std::size(ops); ++k) {
      Phase warm_up;
      if (selected(ops[k].first)) {
        run_calls(channels, ops[k].first, *ops[k].second, callers, kWarmUpSeconds, server->first.pid(),
                  k == 3 ? settle_writes : std::string(), warm_up);
      }
    }
    for (int round = 0; round < rounds; ++round) {
      for (size_t i = 0; i < std::size(ops); ++i) {
        const size_t k = round % 2 == 0 ? i : std::size(ops) - 1 - i;
        if (!selected(ops[k].first)) continue;
        // The writes' phase ends once the server has indexed them.
        run_calls(channels, ops[k].first, *ops[k].second, callers, seconds / rounds, server->first.pid(),
                  k == 3 ? settle_writes : std::string(), phases[k]);
      }
    }
    const Run check = phases[0].run(), router = phases[1].run(), est = phases[2].run(), wr = phases[3].run(),
              q = phases[4].run();
    print_row("Check", callers, check, check, router, "");
    print_row("ListPolicies", callers, router, check, router, "");
    print_row("EstimateTokens", callers, est, check, router, "  (goal >= 0.90x Check)");
    print_row("WriteEpisode", callers, wr, check, router, "  (goal >= 0.90x ListPolicies)");
    print_row("Query", callers, q, check, router, "");
    results.push_back({"estimate_tokens_vs_check", callers, check.per_sec > 0 ? est.per_sec / check.per_sec : 0.0});
    results.push_back({"write_episode_vs_list_policies", callers, router.per_sec > 0 ? wr.per_sec / router.per_sec : 0.0});
    results.push_back({"write_episode_server_cpu_vs_list_policies", callers,
                       router.server_cpu_us > 0 ? wr.server_cpu_us / router.server_cpu_us : 0.0});
    results.push_back({"query_vs_list_policies", callers, router.per_sec > 0 ? q.per_sec / router.per_sec : 0.0});
  }
  std::printf("ratios: calls per second divided by the health Check's and by ListPolicies' in the same round;\n"
              "srv us: the server's processor time per call (all its threads), the cpu ratio that of\n"
              "WriteEpisode over ListPolicies (lower is better; unlike the rates it does not depend on\n"
              "the machine's other load)\n");
  for (const Result& r : results) std::printf("result context_%s_%d %.3f\n", r.name, r.callers, r.ratio);
  return 0;
}

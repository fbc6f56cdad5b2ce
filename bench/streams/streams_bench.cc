// bench_streams: what idle streams cost the server. Measures KvService Get and Put (16
// callers, loopback) and the health Check, then opens 1,000 Subscribe streams that stay
// idle, reports the server's thread count and CPU use while they idle, measures the same
// calls again and prints the ratio of the rates (goal: 0.9x or better).
//
// BRIVAK_BENCH_SECONDS sets each phase's length (default 1.5 s), BRIVAK_BENCH_STREAMS the
// number of idle streams (default 1000), BRIVAK_BENCH_SERVER another server binary.

#include <grpcpp/generic/generic_stub.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/common/grpc_bench.h"
#include "proto/kv.pb.h"
#include "proto/subscription.pb.h"

namespace {

using namespace brivak::bench;  // NOLINT: the driver's shared helpers

constexpr int kCallers = 16;

int stream_count() {
  if (const char* s = std::getenv("BRIVAK_BENCH_STREAMS")) {
    const int v = std::atoi(s);
    if (v >= 1 && v <= 20000) return v;
  }
  return 1000;
}

struct Rates {
  double health = 0, get = 0, put = 0;
};

Rates measure(const std::string& address, double seconds, const std::vector<std::string>& gets,
              const std::vector<std::string>& puts) {
  Rates r;
  r.health = run_grpc(address, "/grpc.health.v1.Health/Check", {std::string()}, kCallers,
                      seconds).ops_per_sec;
  r.get = run_grpc(address, "/brivak.v1.KvService/Get", gets, kCallers, seconds).ops_per_sec;
  r.put = run_grpc(address, "/brivak.v1.KvService/Put", puts, kCallers, seconds).ops_per_sec;
  return r;
}

// Idle Subscribe calls on their own channels, held open until destroyed.
class IdleStreams {
 public:
  IdleStreams(const std::string& address, int count) {
    for (int c = 0; c < 8; ++c) {
      ::grpc::ChannelArguments args;
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      args.SetInt("brivak.bench.idle", c);
      channels_.push_back(
          ::grpc::CreateCustomChannel(address, ::grpc::InsecureChannelCredentials(), args));
    }
    brivak::v1::SubscribeRequest req;
    req.set_namespace_("idle");
    const ::grpc::ByteBuffer body = to_buffer(req.SerializeAsString());
    // The calls start, then send their request, then wait for headers, in three rounds:
    // a call's request may be written only once its start has completed.
    for (int i = 0; i < count; ++i) {
      ::grpc::GenericStub stub(channels_[i % channels_.size()]);
      contexts_.push_back(std::make_unique<::grpc::ClientContext>());
      calls_.push_back(stub.PrepareCall(contexts_.back().get(),
                                        "/brivak.v1.SubscriptionService/Subscribe", &cq_));
      calls_.back()->StartCall(tag(0));
    }
    await(tag(0), count);
    for (auto& call : calls_) call->WriteLast(body, ::grpc::WriteOptions(), tag(1));
    await(tag(1), count);
    for (auto& call : calls_) call->ReadInitialMetadata(tag(3));
    opened_ = await(tag(3), count);
  }
  ~IdleStreams() {
    for (auto& c : contexts_) c->TryCancel();
    for (auto& call : calls_) call->Finish(&status_, tag(4));
    cq_.Shutdown();
    void* t;
    bool ok;
    while (cq_.Next(&t, &ok)) {
    }
  }
  int opened() const { return opened_; }

 private:
  // Waits for `n` successful events carrying `wanted`; answers how many came in time.
  int await(void* wanted, int n) {
    const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(60);
    int got = 0;
    while (got < n) {
      void* t;
      bool ok;
      if (cq_.AsyncNext(&t, &ok, deadline) != ::grpc::CompletionQueue::GOT_EVENT) break;
      if (t == wanted && ok) ++got;
    }
    return got;
  }

  static void* tag(intptr_t n) { return reinterpret_cast<void*>(n + 1); }

  std::vector<std::shared_ptr<::grpc::Channel>> channels_;
  ::grpc::CompletionQueue cq_;
  std::vector<std::unique_ptr<::grpc::ClientContext>> contexts_;
  std::vector<std::unique_ptr<::grpc::GenericClientAsyncReaderWriter>> calls_;
  ::grpc::Status status_;
  int opened_ = 0;
};

}  // namespace

int main() {
  const double seconds = phase_seconds();
  auto server = launch_server("bench_streams", BRIVAK_SERVER_BIN);
  if (!server) return 1;
  const std::string& address = server->address;
  std::vector<std::string> gets, puts;
  for (int i = 0; i < 1000; ++i) {
    brivak::v1::KvPutRequest put;
    put.set_namespace_("default");
    put.set_key("key:" + std::to_string(i));
    put.set_value(std::string(100, 'x'));
    puts.push_back(put.SerializeAsString());
    brivak::v1::KvGetRequest get;
    get.set_namespace_("default");
    get.set_key("key:" + std::to_string(i));
    gets.push_back(get.SerializeAsString());
  }
  const pid_t pid = server->pid();
  const int streams = stream_count();
  std::printf("bench_streams: %.1f s per phase, %d callers, %d idle Subscribe streams, loopback\n",
              seconds, kCallers, streams);
  const Rates before = measure(address, seconds, gets, puts);
  const long threads_before = proc_status_field(pid, "Threads");
  const long rss_before = rss_kib(pid);

  IdleStreams idle(address, streams);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double cpu0 = cpu_seconds(pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double idle_cpu =
      (cpu_seconds(pid) - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count();
  const long threads_idle = proc_status_field(pid, "Threads");
  const long rss_idle = rss_kib(pid);
  const Rates during = measure(address, seconds, gets, puts);

  std::printf("idle streams open: %d; server threads %ld -> %ld (+%ld); RSS %ld -> %ld KiB "
              "(+%ld); CPU while idle %.1f%% of one core\n",
              idle.opened(), threads_before, threads_idle, threads_idle - threads_before,
              rss_before, rss_idle, rss_idle - rss_before, idle_cpu * 100);
  std::printf("%-8s | %14s | %14s | %7s\n", "call", "0 streams op/s", "with op/s", "ratio");
  for (const auto& [name, a, b] :
       {std::tuple<const char*, double, double>{"health", before.health, during.health},
        {"Get", before.get, during.get},
        {"Put", before.put, during.put}}) {
    std::printf("%-8s | %14.0f | %14.0f | %6.2fx\n", name, a, b, a > 0 ? b / a : 0.0);
  }
  std::printf("ratio: rate with the idle streams open divided by the rate without (goal >= "
              "0.90x)\n");
  return 0;
}

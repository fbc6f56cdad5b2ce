#include "grpc/src/main/grpc_serving.h"

#include <dirent.h>
#include <sys/resource.h>

#include <grpc/compression.h>
#include <grpcpp/resource_quota.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <string_view>
#include <thread>
#include <vector>

#include "core/src/mutex.h"
#include "grpc/src/logging.h"

namespace brivak::grpc {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTarget = "brivak_grpc_server";
// How long calls of a server being replaced may run on before they are cancelled.
constexpr auto kRetireGrace = std::chrono::seconds(2);
// A rebuilt listener needs a few descriptors of its own (socket, poller, wake-ups) and
// should not die again at once.
constexpr uint64_t kFreeDescriptorsToRebuild = 64;
constexpr auto kMinRebuildInterval = std::chrono::seconds(1);
constexpr auto kPollInterval = std::chrono::milliseconds(100);
// The old listener's port frees once its pending handshakes end; try often enough to take
// it soon after.
constexpr auto kMaxRebindInterval = std::chrono::milliseconds(500);

spdlog::logger& log() { return logger(kTarget); }

// Set from grpc's log routing: the text 1.51 writes when its listener stops for good.
struct ListenerFailure {
  Mutex mu;
  std::condition_variable cv;
  bool failed BRIVAK_GUARDED_BY(mu) = false;
};

ListenerFailure& listener_failure() {
  static ListenerFailure* f = new ListenerFailure();  // never destroyed: grpc threads may log at exit
  return *f;
}

void observe_grpc_error(std::string_view message) {
  if (!message.starts_with("Failed accept4")) return;
  ListenerFailure& f = listener_failure();
  {
    MutexLock lock(f.mu);
    f.failed = true;
  }
  f.cv.notify_all();
}

// Blocks until grpc has reported a dead listener, then clears the report.
void wait_for_listener_failure() {
  ListenerFailure& f = listener_failure();
  std::unique_lock lock(f.mu.native());
  f.cv.wait(lock, [&]() BRIVAK_NO_THREAD_SAFETY_ANALYSIS { return f.failed; });
  f.failed = false;
}

// How many more descriptors the process may open now; 0 when it cannot even look.
uint64_t free_descriptors() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  uint64_t open = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++open;
  }
  ::closedir(dir);
  return open >= rl.rlim_cur ? 0 : rl.rlim_cur - open;
}

// Takes every call of a rebuilt server into the router. grpc ties a registered service
// object to the first server that served it, so each rebuild gets a forwarder of its own.
class GenericForwarder final : public ::grpc::CallbackGenericService {
 public:
  explicit GenericForwarder(Router& router) : router_(router) {}
  ::grpc::ServerGenericBidiReactor* CreateReactor(
      ::grpc::GenericCallbackServerContext* ctx) override {
    return router_.CreateReactor(ctx);
  }

 private:
  Router& router_;
};

std::string listen_text(const SocketAddress& address, int bound_port) {
  if (address.port() != 0) return address.to_string();
  const std::string ip = address.ip_text();
  return (address.is_ipv6() ? "[" + ip + "]" : ip) + ":" + std::to_string(bound_port);
}

// A rebuilt server: every call through the forwarder (the router's unary methods stay
// with the first server), with the receive limit and compression the router sets.
std::unique_ptr<::grpc::Server> build_again(const std::string& address,
                                            const std::shared_ptr<::grpc::ServerCredentials>& credentials,
                                            GenericForwarder& forwarder) {
  ::grpc::ServerBuilder builder;
  int port = 0;
  configure_grpc_builder(builder, address, credentials, &port);
  builder.SetMaxReceiveMessageSize(Router::kCoreMaxReceiveMessageSize);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  builder.RegisterCallbackGenericService(&forwarder);
  std::unique_ptr<::grpc::Server> server = builder.BuildAndStart();
  if (server != nullptr && port == 0) server.reset();
  return server;
}

}  // namespace

uint64_t raise_open_file_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
  }
  return rl.rlim_cur;
}

void configure_grpc_builder(::grpc::ServerBuilder& builder, const std::string& address,
                            std::shared_ptr<::grpc::ServerCredentials> credentials,
                            int* bound_port) {
  using L = TransportLimits;
  // One quota for every build: grpc's read buffers and call arenas wait for memory once it
  // is spent, which holds back a flood of streams or resets instead of growing with it.
  static ::grpc::ResourceQuota* quota = [] {
    auto* q = new ::grpc::ResourceQuota("brivak-grpc");
    q->Resize(L::kMemoryQuotaBytes);
    q->SetMaxThreads(L::kMaxThreads);
    return q;
  }();
  builder.SetResourceQuota(*quota);
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, L::kMaxConcurrentStreams);
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, L::kHandshakeTimeoutMs);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, L::kMaxConnectionIdleMs);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, L::kKeepaliveTimeMs);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, L::kKeepaliveTimeoutMs);
  builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, L::kMaxMetadataBytes);
  builder.AddListeningPort(address, std::move(credentials), bound_port);
}

void serve_grpc(std::unique_ptr<::grpc::Server> server, Router& router,
                const SocketAddress& address, int bound_port,
                std::shared_ptr<::grpc::ServerCredentials> credentials) {
  set_grpc_error_observer(observe_grpc_error);
  const std::string listen_address = listen_text(address, bound_port);
  // Replaced servers shut down on threads of their own: their calls may take the grace to
  // end, and the new listener must not wait for that.
  std::vector<std::thread> retiring;
  std::vector<std::unique_ptr<GenericForwarder>> forwarders;  // outlive their servers
  Clock::time_point last_rebuild = Clock::now() - kMinRebuildInterval;

  while (true) {
    wait_for_listener_failure();
    log().warn("gRPC listener on {} stopped accepting connections; rebuilding the gRPC server "
               "once file descriptors are free",
               listen_address);
    // A listener rebuilt while descriptors are still spent would die at once.
    while (free_descriptors() < kFreeDescriptorsToRebuild ||
           Clock::now() - last_rebuild < kMinRebuildInterval) {
      std::this_thread::sleep_for(kPollInterval);
    }
    // Shutting the old server down closes its listening socket first, which frees the port
    // (and resets the connections left waiting in its backlog).
    retiring.emplace_back([old = std::move(server)]() mutable {
      try {
        old->Shutdown(std::chrono::system_clock::now() + kRetireGrace);
        old.reset();
      } catch (const std::exception& e) {
        log().error("Retiring the old gRPC server failed: {}", e.what());
      } catch (...) {
        log().error("Retiring the old gRPC server failed");
      }
    });
    auto delay = kPollInterval;
    while (true) {
      std::this_thread::sleep_for(delay);
      // A fresh forwarder for every attempt: a build that failed to bind has still claimed
      // the forwarder it registered, and grpc aborts on a second registration.
      forwarders.push_back(std::make_unique<GenericForwarder>(router));
      server = build_again(listen_address, credentials, *forwarders.back());
      if (server != nullptr) break;
      delay = std::min<std::chrono::milliseconds>(delay * 2, kMaxRebindInterval);
    }
    last_rebuild = Clock::now();
    log().info("gRPC server on {} is accepting connections again", listen_address);
  }
}

}  // namespace brivak::grpc

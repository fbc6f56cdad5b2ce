#include "grpc/src/main/grpc_serving.h"

#include <sys/resource.h>

#include <grpcpp/resource_quota.h>
#include <grpcpp/server_posix.h>

namespace brivak::grpc {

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

void configure_grpc_builder(::grpc::ServerBuilder& builder) {
  using L = TransportLimits;
  // grpc's read buffers and call arenas wait for memory once the quota is spent, which
  // holds back a flood of streams instead of growing with it.
  static ::grpc::ResourceQuota* quota = [] {
    auto* q = new ::grpc::ResourceQuota("brivak-grpc");
    q->Resize(L::kMemoryQuotaBytes);
    q->SetMaxThreads(L::kMaxThreads);
    return q;
  }();
  builder.SetResourceQuota(*quota);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, L::kMaxConcurrentStreams);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, L::kMaxConnectionIdleMs);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, L::kKeepaliveTimeMs);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, L::kKeepaliveTimeoutMs);
  builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, L::kMaxMetadataBytes);
}

void serve_grpc(GrpcFront& front, ::grpc::Server& server) {
  front.start([&server](int fd) { ::grpc::AddInsecureChannelFromFd(&server, fd); });
  server.Wait();
}

}  // namespace brivak::grpc

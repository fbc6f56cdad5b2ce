#pragma once
// Serving gRPC so that no client can take the server down or deaf:
//  - the soft open-file limit is raised to the hard limit at start-up;
//  - the gRPC server carries the transport caps (streams per connection, a memory quota,
//    idle and keepalive limits, a metadata cap);
//  - grpc listens on no port of its own: GrpcFront accepts the connections, ends TLS and
//    hands each connection to grpc, which keeps accepting through descriptor exhaustion
//    and closes clients that reset streams faster than they could be served.
//
// Thread safety: plain functions, called by start-up.

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <cstdint>

#include "grpc/src/front/grpc_front.h"

namespace brivak::grpc {

// The transport caps, one value each (the README's running section lists them).
struct TransportLimits {
  static constexpr int kMaxConcurrentStreams = 256;              // per connection
  // grpc's buffers and call arenas: room for a few messages of the largest size a service
  // accepts (64 MiB, VectorIndexService), each held while it is read and decoded.
  static constexpr int64_t kMemoryQuotaBytes = 256LL << 20;
  static constexpr int kMaxThreads = 256;                        // grpc's own thread quota
  static constexpr int kMaxConnectionIdleMs = 300'000;           // no call for 5 min -> GOAWAY
  static constexpr int kKeepaliveTimeMs = 60'000;                // server pings an idle transport
  static constexpr int kKeepaliveTimeoutMs = 20'000;             // ... and drops it without an answer
  static constexpr int kMaxMetadataBytes = 16 * 1024;            // request header list
};

// Raises the soft RLIMIT_NOFILE to the hard limit. Returns the soft limit now in force.
uint64_t raise_open_file_limit();

// Sets the transport caps on a builder that listens on no port: connections come from
// serve_grpc.
void configure_grpc_builder(::grpc::ServerBuilder& builder);

// Hands every connection `front` accepts to `server` and serves until the server stops,
// which grpc does not do by itself. `front` must be bound and not started.
void serve_grpc(GrpcFront& front, ::grpc::Server& server);

}  // namespace brivak::grpc

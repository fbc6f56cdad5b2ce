#pragma once
// Serving gRPC so that no client can take the server down or deaf:
//  - the soft open-file limit is raised to the hard limit at start-up;
//  - every build of the gRPC server carries the same transport caps (streams per
//    connection, a memory quota, handshake, idle and keepalive limits, a metadata cap);
//  - grpc 1.51's listener stops for good after one failed accept (EMFILE, ENFILE): the
//    process would live on, deaf. The serving loop notices grpc's "Failed accept4" line,
//    waits until descriptors are free again and rebuilds the server on the same address
//    with the same credentials (plain, TLS or mutual TLS), so accepting resumes. Calls of
//    the old server are cancelled after a short grace; its clients reconnect.
//
// Why a rebuild and not an own acceptor: grpc 1.51 can adopt an accepted socket only
// without TLS (grpc_server_add_channel_from_fd refuses other credentials), and it gives no
// notice when an adopted connection closes, so an own acceptor could neither serve TLS
// nor count open connections.
//
// Thread safety: `serve_grpc` runs on one thread (start-up's); the rest are plain
// functions.

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <cstdint>
#include <memory>
#include <string>

#include "grpc/src/router/router.h"
#include "grpc/src/server_address.h"

namespace brivak::grpc {

// The transport caps, one value each (the README's running section lists them).
struct TransportLimits {
  static constexpr int kMaxConcurrentStreams = 256;              // per connection
  // grpc's buffers and call arenas: room for a few messages of the largest size a service
  // accepts (64 MiB, VectorIndexService), each held while it is read and decoded.
  static constexpr int64_t kMemoryQuotaBytes = 256LL << 20;
  static constexpr int kMaxThreads = 256;                        // grpc's own thread quota
  static constexpr int kHandshakeTimeoutMs = 10'000;             // TCP accepted -> HTTP/2 (and TLS) ready
  static constexpr int kMaxConnectionIdleMs = 300'000;           // no call for 5 min -> GOAWAY
  static constexpr int kKeepaliveTimeMs = 60'000;                // server pings an idle transport
  static constexpr int kKeepaliveTimeoutMs = 20'000;             // ... and drops it without an answer
  static constexpr int kMaxMetadataBytes = 16 * 1024;            // request header list
};

// Raises the soft RLIMIT_NOFILE to the hard limit. Returns the soft limit now in force.
uint64_t raise_open_file_limit();

// Sets what every build of the gRPC server shares: SO_REUSEPORT off (the server must own
// its port), the transport caps, and the listening address with its credentials.
// `bound_port` receives the port once the server is built (0 when the bind failed).
void configure_grpc_builder(::grpc::ServerBuilder& builder, const std::string& address,
                            std::shared_ptr<::grpc::ServerCredentials> credentials,
                            int* bound_port);

// Serves `server`, built by the caller with `router` installed and bound at `address`
// (port `bound_port`), until it stops; rebuilds it whenever its listener dies (see above).
// `router` must outlive this call. Returns only when a server stops by itself, which grpc
// does not do in practice.
void serve_grpc(std::unique_ptr<::grpc::Server> server, Router& router,
                const SocketAddress& address, int bound_port,
                std::shared_ptr<::grpc::ServerCredentials> credentials);

}  // namespace brivak::grpc

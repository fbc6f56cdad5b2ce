#pragma once
// GrpcFront: the gRPC port's own listener. It accepts TCP connections, ends TLS itself when TLS is configured, and relays each connection's HTTP/2
// bytes to grpc over a socket pair whose other end grpc adopts as a plaintext transport.
//
// Why a relay: grpc 1.51 can neither survive a failed accept (its listener stops for good
// after one EMFILE) nor defend against a client that opens and resets streams faster
// than it can serve them, and it adopts an accepted socket only without TLS. In front of
// grpc the server can:
//  - back off on accept errors (EMFILE, ENFILE) and resume, logging one line per period;
//  - cap open connections (`max_connections`, at most a third of the open-file limit,
//    since a relayed connection holds three descriptors) and close new ones beyond it;
//  - give a client `handshake_timeout` to finish TLS and send the HTTP/2 preface, and
//    hand grpc nothing before that (an idle or non-HTTP/2 client costs one descriptor);
//  - cap the connections of one peer address (`max_connections_per_peer`), so one client
//    cannot fill the port, and while the port is crowded (from `crowded_share` of the cap
//    open down to half of it) close connections that have carried no call for
//    `idle_when_crowded`;
//  - close a connection whose client resets streams prematurely or sends PING and
//    SETTINGS frames faster than H2ClientWatch allows, or whose peer address resets
//    prematurely too fast over all its connections together.
// Bytes pass through unchanged otherwise; each direction holds at most one buffer of
// `buffer_bytes` and reads again only once it has been written, so a slow reader holds
// back its writer instead of growing memory.
//
// TLS handshakes run on threads of their own (handshakers), so a storm of new TLS clients
// costs the calls of established connections no wait; a connection moves to a shard once
// its handshake is done.
//
// The relay runs on shards of its own: single-threaded io_contexts, each connection on
// one of them, so a call's bytes cross no thread inside the relay (an io_context shared by
// many threads wakes a different thread for each step and cost a call more than twice
// the CPU time at low concurrency). Shards are few (one per eight processors): each message
// relayed wakes the shard's thread unless it is already awake, and with more connections
// per thread one wake-up carries the messages of several, which costs busy servers less
// CPU per call than spreading connections thinly. The relay itself is cheap next to what
// grpc does with the bytes, so a shard keeps up with many connections.
//
// Lifetime: stop() closes the listener and leaves open connections to end by themselves;
// destroying the front stops its threads. `adopt` must stay callable until then.
// Thread safety: all members may be called from any thread.

#include <utility>  // before Asio: its awaitable support needs std::exchange

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/src/result.h"
#include "grpc/src/front/h2_watch.h"
#include "grpc/src/server_address.h"

namespace brivak::grpc {

// The TLS identity of the gRPC port, as PEM text.
struct FrontTls {
  std::string cert_chain_pem;
  std::string private_key_pem;  // wiped by bind() once loaded
  // When set, every client must present a certificate this CA bundle verifies.
  std::optional<std::string> client_ca_pem;
};

struct GrpcFrontLimits {
  static constexpr size_t kDefaultMaxConnections = 10'000;
  // Open connections; the effective cap is also at most a third of the open-file limit.
  size_t max_connections = kDefaultMaxConnections;
  // TCP accepted -> TLS done and the whole HTTP/2 preface read.
  std::chrono::milliseconds handshake_timeout{10'000};
  // Connections of one peer address; 0: a tenth of the cap, at least 16 (and at most the cap).
  size_t max_connections_per_peer = 0;
  // Once this share of the cap is open, and until fewer than half the cap are, a
  // connection with no open stream for `idle_when_crowded` is closed (grpc itself closes
  // one only after 5 minutes).
  double crowded_share = 0.75;
  std::chrono::milliseconds idle_when_crowded{2'000};
  H2ClientWatch::Limits watch;  // per connection
  // Premature resets of all connections from one peer address together, so reconnecting
  // does not buy a fresh allowance.
  double peer_reset_burst = 10'000;
  double peer_resets_per_second = 1'000;
  size_t buffer_bytes = 32 * 1024;  // per direction and connection
  size_t shards = 0;                // relay threads; 0: an eighth of the processors, 1 to 8
  // Threads for TLS handshakes (with TLS only); 0: a quarter of the processors, 1 to 4.
  size_t handshake_threads = 0;
};

class GrpcFront {
 public:
  // Hands grpc its end of a relayed connection (a connected, non-blocking socket it owns
  // from then on).
  using Adopt = std::function<void(int fd)>;

  ~GrpcFront();
  GrpcFront(const GrpcFront&) = delete;
  GrpcFront& operator=(const GrpcFront&) = delete;

  // Loads the TLS identity (when given) and binds `address` with SO_REUSEADDR. The error
  // text is the reason alone: an OS error ("Address already in use (os error 98)") or
  // the TLS library's complaint about the material (it never holds key bytes).
  static Result<std::unique_ptr<GrpcFront>, std::string> bind(const SocketAddress& address,
                                                              std::optional<FrontTls> tls,
                                                              GrpcFrontLimits limits = {});

  uint16_t port() const;

  // Starts the relay threads and accepting; each connection that sends the HTTP/2
  // preface is given to `adopt`. Once only.
  void start(Adopt adopt);

  // Closes the listener.
  void stop();

  size_t open_connections() const;
  // Connections closed because their client reset streams too fast, because it sent PING
  // and SETTINGS frames too fast, and because they were idle while the port was crowded.
  uint64_t closed_for_resets() const;
  uint64_t closed_for_control_frames() const;
  uint64_t closed_idle() const;

  static size_t default_shard_count();
  static size_t default_handshaker_count();

  struct State;

 private:
  explicit GrpcFront(std::vector<std::unique_ptr<boost::asio::io_context>> shards);

  std::vector<std::unique_ptr<boost::asio::io_context>> shards_;  // relay shards, then handshakers
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::shared_ptr<State> state_;  // shared with the connections, which may outlive a stop()
};

}  // namespace brivak::grpc

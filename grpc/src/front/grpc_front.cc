#include "grpc/src/front/grpc_front.h"
#include "grpc/src/front/tls_socket.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <thread>
#include <cerrno>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/src/mutex.h"
#include "core/src/text_format.h"
#include "grpc/src/listener_limits.h"
#include "grpc/src/logging.h"
#include "grpc/src/security/crypto.h"

namespace brivak::grpc {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTarget = "brivak_grpc_server";
constexpr std::chrono::milliseconds kFirstAcceptPause{10};
constexpr std::chrono::milliseconds kLastAcceptPause{1000};
// The preface phase reads into a small buffer: a connection that never gets past it
// should cost little.
constexpr size_t kPrefaceBufferBytes = 512;
// Descriptors kept for everything else the process opens (files, other listeners).
constexpr uint64_t kReservedDescriptors = 64;
// The per-address cap is never below this, so a small descriptor limit still leaves a
// client a few channels.
constexpr size_t kMinPeerConnections = 16;
// How often a connection that grpc serves looks whether the port is crowded and it idle.
constexpr std::chrono::milliseconds kLongestIdleCheck{1000};
// The niceness of the TLS handshake threads (0 is the process's own).
constexpr int kHandshakerNice = 10;
// The scheduling slice a relay thread asks for. Each wake-up of a relay thread does a few
// microseconds of work; with the shortest slice the scheduler lets it run as soon as it
// wakes on a busy machine instead of after the running task's longer slice, a wait every
// relayed message would add to its call's latency. Kernels without custom slices ignore it.
constexpr uint64_t kRelaySliceNanos = 100'000;

void ask_for_short_slice() {
  // The kernel's struct sched_attr (first version); glibc 2.36 has no wrapper for it.
  struct {
    uint32_t size;
    uint32_t sched_policy;
    uint64_t sched_flags;
    int32_t sched_nice;
    uint32_t sched_priority;
    uint64_t sched_runtime;
    uint64_t sched_deadline;
    uint64_t sched_period;
  } attr{};
  attr.size = sizeof(attr);
  attr.sched_policy = SCHED_OTHER;
  attr.sched_runtime = kRelaySliceNanos;
  (void)::syscall(SYS_sched_setattr, 0, &attr, 0);
}

spdlog::logger& log() { return logger(kTarget); }

std::string openssl_reason() {
  const unsigned long code = ::ERR_get_error();
  ::ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  char text[256];
  ::ERR_error_string_n(code, text, sizeof(text));
  return text;
}

int select_h2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
              unsigned int inlen, void*) {
  static constexpr unsigned char kH2[] = {2, 'h', '2'};
  unsigned char* chosen = nullptr;
  if (::SSL_select_next_proto(&chosen, outlen, kH2, sizeof(kH2), in, inlen) == OPENSSL_NPN_NEGOTIATED) {
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// A server context with the identity, TLS 1.2 or newer, ALPN "h2" and, with a client CA,
// required client certificates.
Result<std::unique_ptr<ssl::context>, std::string> make_tls_context(FrontTls& tls) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                   ec);
  SSL_CTX* native = ctx->native_handle();
  ::SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  ::SSL_CTX_set_alpn_select_cb(native, select_h2, nullptr);
  ::ERR_clear_error();
  ctx->use_certificate_chain(asio::buffer(tls.cert_chain_pem), ec);
  if (ec) return make_err("the certificate chain could not be loaded: " + openssl_reason());
  ctx->use_private_key(asio::buffer(tls.private_key_pem), ssl::context::pem, ec);
  wipe(tls.private_key_pem);
  if (ec) return make_err("the private key could not be loaded: " + openssl_reason());
  if (::SSL_CTX_check_private_key(native) != 1) {
    return make_err("the private key does not match the certificate: " + openssl_reason());
  }
  if (tls.client_ca_pem) {
    ctx->add_certificate_authority(asio::buffer(*tls.client_ca_pem), ec);
    if (ec) return make_err("the client CA could not be loaded: " + openssl_reason());
    ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert, ec);
  } else {
    ctx->set_verify_mode(ssl::verify_none, ec);
  }
  return ctx;
}

// A peer address as a map key: IPv4 addresses in their IPv6-mapped form, so a client
// reaching a dual-stack listener both ways is one peer.
using PeerKey = asio::ip::address_v6::bytes_type;

PeerKey peer_key(const asio::ip::address& peer) {
  return peer.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, peer.to_v4()).to_bytes()
                      : peer.to_v6().to_bytes();
}

struct PeerKeyHash {
  size_t operator()(const PeerKey& k) const {
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
  }
};

// Reset allowances per peer address. Bounded: past kMaxPeers addresses the full buckets
// (which hold nothing a fresh one would not) are dropped, and when all are in use a new
// address goes untracked.
class PeerResetBudgets {
 public:
  PeerResetBudgets(double burst, double per_second) : burst_(burst), per_second_(per_second) {}

  bool take(const asio::ip::address& peer, uint64_t resets, Clock::time_point now) {
    const PeerKey key = peer_key(peer);
    MutexLock lock(mu_);
    auto it = budgets_.find(key);
    if (it == budgets_.end()) {
      if (budgets_.size() >= kMaxPeers) {
        std::erase_if(budgets_, [now](const auto& entry) { return entry.second.full_at(now); });
        if (budgets_.size() >= kMaxPeers) return true;
      }
      it = budgets_.try_emplace(key, burst_, per_second_, now).first;
    }
    return it->second.take(static_cast<double>(resets), now);
  }

 private:
  static constexpr size_t kMaxPeers = 65'536;

  const double burst_;
  const double per_second_;
  Mutex mu_;
  std::unordered_map<PeerKey, TokenBucket, PeerKeyHash> budgets_ BRIVAK_GUARDED_BY(mu_);
};

size_t peer_connection_cap(size_t configured, size_t cap) {
  if (configured != 0) return std::min(configured, cap);
  return std::min(cap, std::max<size_t>(cap / 10, kMinPeerConnections));
}

}  // namespace

struct GrpcFront::State {
  State(std::vector<asio::io_context*> shards, std::vector<asio::io_context*> handshakers, GrpcFrontLimits limits)
      : shards(std::move(shards)),
        handshakers(std::move(handshakers)),
        limits(limits),
        acceptor(std::make_unique<tcp::acceptor>(*this->shards.front())),
        peer_resets(limits.peer_reset_burst, limits.peer_resets_per_second) {}

  // Each shard and each handshaker is run by one thread; the listener lives on the first
  // shard. Owned by GrpcFront. Handshakers exist only with TLS.
  const std::vector<asio::io_context*> shards;
  const std::vector<asio::io_context*> handshakers;
  std::atomic<size_t> next_shard{0};
  size_t next_handshaker = 0;  // only the accept loop touches it
  const GrpcFrontLimits limits;
  std::unique_ptr<ssl::context> tls;  // set once in bind()
  // Destroyed by GrpcFront before the io_context it lives on.
  std::unique_ptr<tcp::acceptor> acceptor;
  uint16_t port = 0;
  std::string address_text;
  Adopt adopt;  // set once in start(), before the accept loop runs
  // The port counts as crowded from `crowded_at` open connections until they are fewer
  // than `relieved_at` again, so idle connections make room down to well below the cap.
  size_t crowded_at = 0;
  size_t relieved_at = 0;
  std::atomic<bool> crowded_now{false};
  std::atomic<uint64_t> reset_closures{0};
  std::atomic<uint64_t> control_closures{0};
  std::atomic<uint64_t> idle_closures{0};
  PeerResetBudgets peer_resets;
  // Open connections in total and per peer address; set once in bind(). The port holds
  // three descriptors per relayed connection.
  std::optional<ConnectionCounts> connections;
  // Repeated complaints (accept errors, the connection caps, closed flooders) are logged at
  // most once per 10 s each, so an attacker cannot fill the log.
  LogGate accept_errors;
  LogGate cap_reached;
  LogGate peer_cap_reached;
  LogGate flooders;
  LogGate pingers;
  LogGate relay_errors;

  bool crowded() const { return crowded_now.load(std::memory_order_relaxed); }

  // Connections are spread over the shards in turn; all of a connection's relaying then
  // runs on its shard's one thread.
  asio::io_context& pick_shard() {
    return *shards[next_shard.fetch_add(1, std::memory_order_relaxed) % shards.size()];
  }
};

namespace {

using State = GrpcFront::State;
using ErrorCode = boost::system::error_code;

// A counted connection: gives its place in the connection counts back when destroyed.
class ConnectionSlot {
 public:
  ConnectionSlot(std::shared_ptr<State> state, asio::ip::address peer)
      : state_(std::move(state)), peer_(std::move(peer)) {}
  ConnectionSlot(ConnectionSlot&&) noexcept = default;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;

  ~ConnectionSlot() {
    if (!state_) return;
    state_->connections->remove(peer_);
    if (state_->connections->open() < state_->relieved_at) {
      state_->crowded_now.store(false, std::memory_order_relaxed);
    }
  }

 private:
  std::shared_ptr<State> state_;
  asio::ip::address peer_;
};

// Reads and writes on either kind of connection: a plain one through Asio's own operations
// (no frame between), a TLS one through TlsSocket.
asio::awaitable<size_t> read_some(tcp::socket& socket, std::span<uint8_t> into, ErrorCode& ec) {
  return socket.async_read_some(asio::buffer(into.data(), into.size()), asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<size_t> write_all(tcp::socket& socket, std::span<const uint8_t> from, ErrorCode& ec) {
  return asio::async_write(socket, asio::buffer(from.data(), from.size()), asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<size_t> read_some(TlsSocket& socket, std::span<uint8_t> into, ErrorCode& ec) {
  return socket.read_some(into, ec);
}

asio::awaitable<void> write_all(TlsSocket& socket, std::span<const uint8_t> from, ErrorCode& ec) {
  return socket.write_all(from, ec);
}

std::string endpoint_text(const tcp::endpoint& peer) {
  boost::system::error_code ec;
  const auto ip = peer.address().to_string(ec);
  return (peer.address().is_v6() ? "[" + ip + "]" : ip) + ":" + std::to_string(peer.port());
}

// One relayed connection. Every handler runs on its shard's one thread.
template <class Stream>
class Relay : public std::enable_shared_from_this<Relay<Stream>> {
 public:
  // `handshake_deadline`: when the client must have sent the whole preface.
  Relay(std::shared_ptr<State> state, ConnectionSlot slot, Stream stream, tcp::endpoint peer,
        Clock::time_point handshake_deadline)
      : state_(std::move(state)),
        slot_(std::move(slot)),
        client_(std::move(stream)),
        peer_(std::move(peer)),
        inner_(client_.get_executor()),
        deadline_(client_.get_executor()),
        handshake_deadline_(handshake_deadline),
        watch_(state_->limits.watch) {}

  void start() {
    auto self = this->shared_from_this();
    deadline_.expires_at(handshake_deadline_);
    deadline_.async_wait([self](boost::system::error_code ec) {
      if (!ec && !self->handed_over_) self->close();
    });
    asio::co_spawn(client_.get_executor(), self->run(), asio::detached);
  }

 private:
  void close() {
    closed_ = true;
    boost::system::error_code ignored;
    client_.lowest_layer().close(ignored);
    inner_.close(ignored);
    deadline_.cancel();
  }

  // The preface, hand-over to grpc, then the relay in both directions.
  asio::awaitable<void> run() {
    auto self = this->shared_from_this();
    boost::system::error_code ec;
    // Everything read until the preface is complete goes to grpc right after the hand-over
    // (less than two small reads).
    up_.resize(kPrefaceBufferBytes);
    while (!watch_.preface_complete()) {
      const size_t n = co_await read_some(client_, up_, ec);
      if (ec || !forward_allowed(n)) {
        close();
        co_return;
      }
      pending_.insert(pending_.end(), up_.begin(), up_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    if (!hand_over()) {
      close();
      co_return;
    }
    co_await asio::async_write(inner_, asio::buffer(pending_), asio::redirect_error(asio::use_awaitable, ec));
    pending_ = {};
    if (ec) {
      close();
      co_return;
    }
    asio::co_spawn(client_.get_executor(), self->pump_down(), asio::detached);
    watch_idle();
    co_await pump_up();
  }

  // While the port is crowded, a connection that has carried no call for a while gives its
  // place up (its client reconnects when it has a call to make).
  void watch_idle() {
    const auto period = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       state_->limits.idle_when_crowded / 2),
                                   std::chrono::milliseconds{1}, kLongestIdleCheck);
    deadline_.expires_after(period);
    deadline_.async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
      if (ec || self->closed_) return;
      if (self->state_->crowded() && self->watch_.open_streams() == 0 &&
          Clock::now() - self->watch_.last_stream_change() >= self->state_->limits.idle_when_crowded) {
        self->state_->idle_closures.fetch_add(1, std::memory_order_relaxed);
        self->close();
        return;
      }
      self->watch_idle();
    });
  }

  // False (and a log line for a flooder) when the bytes just read must not pass.
  bool forward_allowed(size_t n) {
    const auto now = Clock::now();
    const uint64_t resets_before = watch_.premature_resets();
    auto verdict = watch_.feed(std::span<const uint8_t>(up_.data(), n), now);
    const uint64_t resets = watch_.premature_resets() - resets_before;
    if (verdict == H2ClientWatch::Verdict::kForward && resets > 0 &&
        !state_->peer_resets.take(peer_.address(), resets, now)) {
      verdict = H2ClientWatch::Verdict::kTooManyResets;
    }
    switch (verdict) {
      case H2ClientWatch::Verdict::kForward:
        return true;
      case H2ClientWatch::Verdict::kBadPreface:
        log().debug("gRPC connection from {} did not start with the HTTP/2 preface", peer_text());
        return false;
      case H2ClientWatch::Verdict::kTooManyResets:
        state_->reset_closures.fetch_add(1, std::memory_order_relaxed);
        if (state_->flooders.open()) {
          log().warn("Closed gRPC connection from {}: it reset {} streams before they were answered, faster "
                     "than its connection or its address may",
                     peer_text(), watch_.premature_resets());
        }
        return false;
      case H2ClientWatch::Verdict::kTooManyControlFrames:
        state_->control_closures.fetch_add(1, std::memory_order_relaxed);
        if (state_->pingers.open()) {
          log().warn("Closed gRPC connection from {}: it sent PING and SETTINGS frames faster than it may",
                     peer_text());
        }
        return false;
    }
    return false;
  }

  // Gives grpc one end of a fresh socket pair and keeps the other.
  bool hand_over() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      if (state_->relay_errors.open()) {
        log().error("gRPC connection from {} dropped: {}", peer_text(), format_os_error(errno));
      }
      return false;
    }
    boost::system::error_code ec;
    inner_.assign(asio::local::stream_protocol(), fds[0], ec);
    if (ec) {
      ::close(fds[0]);
      ::close(fds[1]);
      return false;
    }
    const int flags = ::fcntl(fds[1], F_GETFL, 0);
    ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
    handed_over_ = true;
    deadline_.cancel();
    state_->adopt(fds[1]);
    return true;
  }

  // Client to grpc, each read checked by the watch.
  asio::awaitable<void> pump_up() {
    up_.resize(state_->limits.buffer_bytes);
    boost::system::error_code ec;
    while (true) {
      const size_t n = co_await read_some(client_, up_, ec);
      if (ec || !forward_allowed(n)) break;
      co_await asio::async_write(inner_, asio::buffer(up_.data(), n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    close();
  }

  // grpc to client.
  asio::awaitable<void> pump_down() {
    auto self = this->shared_from_this();
    std::vector<uint8_t> down(state_->limits.buffer_bytes);
    boost::system::error_code ec;
    while (true) {
      const size_t n =
          co_await inner_.async_read_some(asio::buffer(down), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      watch_.feed_server(std::span<const uint8_t>(down.data(), n), Clock::now());
      co_await write_all(client_, std::span<const uint8_t>(down.data(), n), ec);
      if (ec) break;
    }
    close();
  }

  std::string peer_text() const { return endpoint_text(peer_); }

  std::shared_ptr<State> state_;
  ConnectionSlot slot_;
  Stream client_;
  tcp::endpoint peer_;
  asio::local::stream_protocol::socket inner_;
  asio::steady_timer deadline_;
  const Clock::time_point handshake_deadline_;
  H2ClientWatch watch_;
  std::vector<uint8_t> up_;
  std::vector<uint8_t> pending_;
  bool handed_over_ = false;
  bool closed_ = false;
};

// The TLS handshake of a new connection, on a handshaker thread: a handshake costs far more
// CPU than relaying a call, and a storm of them must not hold up the calls of connections
// already relayed. Once it is done the connection moves to a shard.
class TlsHandshake : public std::enable_shared_from_this<TlsHandshake> {
 public:
  TlsHandshake(std::shared_ptr<State> state, ConnectionSlot slot, TlsSocket stream, tcp::endpoint peer)
      : state_(std::move(state)),
        slot_(std::move(slot)),
        client_(std::move(stream)),
        peer_(std::move(peer)),
        deadline_(client_.get_executor()),
        handshake_deadline_(Clock::now() + state_->limits.handshake_timeout) {}

  void start() {
    auto self = shared_from_this();
    deadline_.expires_at(handshake_deadline_);
    deadline_.async_wait([self](boost::system::error_code ec) {
      if (!ec) self->client_.lowest_layer().close(ec);
    });
    asio::co_spawn(client_.get_executor(), run(), asio::detached);
  }

 private:
  asio::awaitable<void> run() {
    auto self = shared_from_this();
    ErrorCode ec;
    co_await client_.handshake(ec);
    // Only the deadline closes the socket here; the aborted wait it leaves is a timeout.
    if (!client_.lowest_layer().is_open()) ec = asio::error::timed_out;
    deadline_.cancel();
    if (ec) {
      log().debug("gRPC TLS handshake with {} failed: {}", endpoint_text(peer_), ec.message());
      client_.lowest_layer().close(ec);
      co_return;
    }
    asio::io_context& shard = state_->pick_shard();
    tcp::socket moved(shard);
    SSL* ssl = client_.move_to(moved, peer_.protocol(), ec);
    if (ssl == nullptr) {
      if (state_->relay_errors.open()) {
        log().error("gRPC connection from {} dropped: {}", endpoint_text(peer_), format_os_error(ec.value()));
      }
      co_return;
    }
    auto relay = std::make_shared<Relay<TlsSocket>>(state_, std::move(slot_), TlsSocket(std::move(moved), ssl),
                                                    peer_, handshake_deadline_);
    asio::post(shard, [relay] { relay->start(); });
  }

  std::shared_ptr<State> state_;
  ConnectionSlot slot_;
  TlsSocket client_;
  tcp::endpoint peer_;
  asio::steady_timer deadline_;
  const Clock::time_point handshake_deadline_;
};

asio::awaitable<void> accept_loop(std::shared_ptr<State> state) {
  asio::steady_timer pause(state->acceptor->get_executor());
  AcceptBackoff backoff(kFirstAcceptPause, kLastAcceptPause);
  boost::system::error_code ec;
  while (state->acceptor->is_open()) {
    // A TLS connection starts on a handshaker (in turn), a plain one on its shard.
    asio::io_context* home = nullptr;
    if (state->tls) {
      home = state->handshakers[state->next_handshaker];
      state->next_handshaker = (state->next_handshaker + 1) % state->handshakers.size();
    } else {
      home = &state->pick_shard();
    }
    tcp::endpoint peer;
    tcp::socket socket =
        co_await state->acceptor->async_accept(*home, peer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !state->acceptor->is_open()) break;
    if (ec) {
      // Out of descriptors or memory the failure repeats until something is released:
      // wait before trying again instead of spinning, and keep the log short.
      if (state->accept_errors.open()) log().error("gRPC accept error: {}", format_os_error(ec.value()));
      pause.expires_after(backoff.failed());
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (backoff.succeeded()) log().info("gRPC listener on {} is accepting connections again", state->address_text);
    switch (state->connections->try_add(peer.address())) {
      case ConnectionCounts::Admit::kAdmitted:
        break;
      case ConnectionCounts::Admit::kTotalCapReached:
        if (state->cap_reached.open()) {
          log().warn("gRPC connection limit reached ({} open): closing new connections",
                     state->connections->total_cap());
        }
        socket.close(ec);
        continue;
      case ConnectionCounts::Admit::kPeerCapReached:
        if (state->peer_cap_reached.open()) {
          log().warn("gRPC connection limit per address reached ({} open from {}): closing its new connections",
                     state->connections->peer_cap(), peer.address().to_string(ec));
        }
        socket.close(ec);
        continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    if (state->connections->open() >= state->crowded_at) {
      state->crowded_now.store(true, std::memory_order_relaxed);
    }
    ConnectionSlot slot(state, peer.address());
    if (state->tls) {
      SSL* ssl = ::SSL_new(state->tls->native_handle());
      if (ssl != nullptr) socket.native_non_blocking(true, ec);
      if (ssl == nullptr || ec || ::SSL_set_fd(ssl, socket.native_handle()) != 1) {
        if (ssl != nullptr) ::SSL_free(ssl);
        ::ERR_clear_error();
        socket.close(ec);
        continue;
      }
      ::SSL_set_accept_state(ssl);
      // Whole records are read in one system call rather than a header and then a body.
      ::SSL_set_read_ahead(ssl, 1);
      ::SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
      std::make_shared<TlsHandshake>(state, std::move(slot), TlsSocket(std::move(socket), ssl), peer)->start();
    } else {
      std::make_shared<Relay<tcp::socket>>(state, std::move(slot), std::move(socket), peer,
                                           Clock::now() + state->limits.handshake_timeout)
          ->start();
    }
  }
}

}  // namespace

GrpcFront::GrpcFront(std::vector<std::unique_ptr<asio::io_context>> shards)
    : shards_(std::move(shards)) {
  // Handshakers hold no shard's objects and shards none of theirs, so the order in which
  // the io_contexts are destroyed does not matter.
  for (auto& shard : shards_) guards_.emplace_back(shard->get_executor());
}

GrpcFront::~GrpcFront() {
  guards_.clear();
  for (auto& shard : shards_) shard->stop();
  for (auto& thread : threads_) thread.join();
  // No thread runs now. The listener goes before its io_context; destroying the shards
  // then destroys what the connections still had pending, and with it the connections.
  if (state_) state_->acceptor.reset();
  state_.reset();
  shards_.clear();
}

size_t GrpcFront::default_shard_count() {
  return std::clamp<size_t>(std::thread::hardware_concurrency() / 8, 1, 8);
}

size_t GrpcFront::default_handshaker_count() {
  return std::clamp<size_t>(std::thread::hardware_concurrency() / 4, 1, 4);
}

Result<std::unique_ptr<GrpcFront>, std::string> GrpcFront::bind(const SocketAddress& address,
                                                                std::optional<FrontTls> tls,
                                                                GrpcFrontLimits limits) {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  auto add_contexts = [&contexts](size_t count) {
    std::vector<asio::io_context*> added;
    for (size_t i = 0; i < count; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      added.push_back(contexts.back().get());
    }
    return added;
  };
  auto shard_ptrs = add_contexts(limits.shards == 0 ? default_shard_count() : limits.shards);
  auto handshaker_ptrs =
      add_contexts(!tls ? 0 : limits.handshake_threads == 0 ? default_handshaker_count() : limits.handshake_threads);
  std::unique_ptr<GrpcFront> front(new GrpcFront(std::move(contexts)));
  auto state = std::make_shared<State>(std::move(shard_ptrs), std::move(handshaker_ptrs), limits);
  front->state_ = state;
  if (tls) {
    auto ctx = make_tls_context(*tls);
    if (ctx.is_err()) return make_err(std::move(ctx).error());
    state->tls = std::move(*ctx);
  }
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(address.ip_text(), ec);
  if (ec) return make_err(format_os_error(ec.value()));
  const tcp::endpoint endpoint(ip, address.port());
  state->acceptor->open(endpoint.protocol(), ec);
  if (!ec) state->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) state->acceptor->bind(endpoint, ec);
  if (!ec) state->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return make_err(format_os_error(ec.value()));
  state->port = state->acceptor->local_endpoint(ec).port();
  const size_t cap = descriptor_cap(limits.max_connections, 3, kReservedDescriptors);
  state->connections.emplace(cap, peer_connection_cap(limits.max_connections_per_peer, cap));
  state->crowded_at = std::max<size_t>(1, static_cast<size_t>(static_cast<double>(cap) * limits.crowded_share));
  state->relieved_at = std::min(state->crowded_at, cap / 2);
  const std::string ip_text = address.is_ipv6() ? "[" + address.ip_text() + "]" : address.ip_text();
  state->address_text = ip_text + ":" + std::to_string(state->port);
  return front;
}

uint16_t GrpcFront::port() const { return state_->port; }

void GrpcFront::start(Adopt adopt) {
  state_->adopt = std::move(adopt);
  for (size_t i = 0; i < shards_.size(); ++i) {
    const bool handshaker = i >= state_->shards.size();
    threads_.emplace_back([io = shards_[i].get(), handshaker] {
      // Handshakes are bulk work: under a storm of them the scheduler serves the relay and
      // grpc's threads first, and the handshakes wait (at most `handshake_timeout`).
      if (handshaker) {
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kHandshakerNice);
      } else {
        ask_for_short_slice();
      }
      // OpenSSL writes to TLS sockets with write(2): a peer gone away must cost an EPIPE on
      // these threads, not the process.
      sigset_t pipe_signal;
      ::sigemptyset(&pipe_signal);
      ::sigaddset(&pipe_signal, SIGPIPE);
      ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      // A handler's escaped exception must not end the process; log it and keep serving.
      while (true) {
        try {
          io->run();
          return;
        } catch (const std::exception& e) {
          log().error("Unhandled exception in the gRPC relay: {}", e.what());
        } catch (...) {
          log().error("Unhandled exception in the gRPC relay");
        }
      }
    });
  }
  asio::co_spawn(state_->acceptor->get_executor(), accept_loop(state_), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      log().error("gRPC accept loop ended: {}", x.what());
    } catch (...) {
      log().error("gRPC accept loop ended");
    }
  });
}

void GrpcFront::stop() {
  asio::post(state_->acceptor->get_executor(), [state = state_] {
    boost::system::error_code ignored;
    state->acceptor->close(ignored);
  });
}

size_t GrpcFront::open_connections() const { return state_->connections ? state_->connections->open() : 0; }

uint64_t GrpcFront::closed_for_resets() const { return state_->reset_closures.load(std::memory_order_relaxed); }

uint64_t GrpcFront::closed_for_control_frames() const {
  return state_->control_closures.load(std::memory_order_relaxed);
}

uint64_t GrpcFront::closed_idle() const { return state_->idle_closures.load(std::memory_order_relaxed); }

}  // namespace brivak::grpc

#include "grpc/src/ws/ws_server.h"

#include <utility>  // before Asio: its awaitable support needs std::exchange

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>

#include "core/src/text_format.h"
#include "core/src/unicode.h"
#include "grpc/src/logging.h"
#include "grpc/src/runtime.h"
#include "grpc/src/ws/ws_protocol.h"

namespace brivak::grpc {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// The open connection runs on the plain socket: its time limits are the keep-alive's and
// the closing handshake's, so no per-operation deadline is needed.
using WsStream = websocket::stream<tcp::socket>;

constexpr const char* kTarget = "brivak_grpc::ws_server";
constexpr std::string_view kUnauthorized = "HTTP/1.1 401 Unauthorized\r\n\r\nUnauthorized";

// The upgrade request's head; a body is never part of an opening handshake.
constexpr uint32_t kUpgradeHeaderLimit = 8 * 1024;

// Message reads ask for a chunk that grows with the message, so an idle connection holds a
// small buffer and a large message is read in few steps.
constexpr size_t kMinReadChunk = 2 * 1024;
constexpr size_t kMaxReadChunk = 1 << 20;

// Change push.
constexpr size_t kPushBatch = 32;
constexpr std::chrono::milliseconds kPushWait{200};

// Accept failures: the retry pause doubles from the first to the last value; the error
// line is repeated at most once per interval while the failures last.
constexpr std::chrono::milliseconds kFirstAcceptPause{10};
constexpr std::chrono::milliseconds kLastAcceptPause{1000};
constexpr std::chrono::seconds kAcceptLogInterval{10};

spdlog::logger& log() { return logger(kTarget); }

std::string endpoint_text(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  const std::string port = std::to_string(ep.port());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + port;
  return addr.to_string() + ":" + port;
}

std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// What every connection of one gateway shares. Immutable after start but the counter.
struct Gateway {
  std::optional<std::string> token;
  std::shared_ptr<WsKvStore> kv;
  std::shared_ptr<storage::CdcLog> change_log;
  asio::thread_pool* blocking = nullptr;  // set whenever change_log is
  WsLimits limits;
  std::atomic<size_t> open_connections{0};
};

// The open-connection cap: the configured one, and at most half of the descriptors the
// process may hold, so the gateway alone cannot starve the other listeners.
size_t connection_cap(const WsLimits& limits) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return limits.max_connections;
  return std::min<size_t>(limits.max_connections, std::max<rlim_t>(1, rl.rlim_cur / 2));
}

// A wake-up for the coroutines of one strand: notify() wakes every waiter, and waiters
// re-check their condition, so a notification is never lost between check and wait.
class StrandSignal {
 public:
  explicit StrandSignal(const asio::any_io_executor& ex) : timer_(ex) {
    // Set once: changing the expiry would cancel the other waiters.
    timer_.expires_at(asio::steady_timer::time_point::max());
  }
  asio::awaitable<void> wait() {
    beast::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// The part of a connection that its push tasks share: the response channel and the writer
// state. Touched only on the connection's strand, so it needs no lock.
struct ConnectionState {
  ConnectionState(const asio::any_io_executor& ex, size_t capacity) : wake(ex), capacity(capacity) {}

  StrandSignal wake;
  std::deque<WsResponse> pushed;  // the response channel, oldest first
  const size_t capacity;
  bool ended = false;          // the loop has ended: every send fails
  bool writing = false;        // a frame is being written
  bool reply_waiting = false;  // a reply waits to be written: it goes before pushed answers
  size_t subscriptions = 0;
};

// Appends one answer to the channel, waiting while it is full; false once the connection
// has ended.
asio::awaitable<bool> channel_send(ConnectionState& st, WsResponse r) {
  while (!st.ended && st.pushed.size() >= st.capacity) co_await st.wake.wait();
  if (st.ended) co_return false;
  st.pushed.push_back(std::move(r));
  st.wake.notify();
  co_return true;
}

// One subscription's push task, on its connection's strand, reading after `cursor`. The
// log is read on the blocking pool, since next_batch blocks while it waits; the task ends
// at the first send after its connection has ended, or at the first read after that.
asio::awaitable<void> push_task(std::shared_ptr<ConnectionState> st, asio::thread_pool& blocking,
                                std::shared_ptr<storage::CdcLog> log, WsSubscription sub, uint64_t cursor) {
  std::optional<std::vector<std::string>> tables;
  if (!sub.tables.empty()) tables = std::move(sub.tables);
  storage::CdcSubscriber subscriber(std::move(log), std::move(tables), cursor);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  using Batch = Result<std::vector<storage::CdcEvent>, storage::CdcReadError>;

  while (!st->ended) {
    const auto started = Clock::now();
    std::optional<Batch> batch = co_await asio::co_spawn(
        blocking,
        [&subscriber]() -> asio::awaitable<std::optional<Batch>> {
          co_return subscriber.next_batch(kPushBatch, kPushWait);
        },
        asio::use_awaitable);
    if (st->ended) break;
    if (batch->is_err()) {
      if (batch->error().kind == storage::CdcReadErrorKind::kEvicted) {
        // Behind the log: resume at the oldest retained event instead of asking again
        // for the one that is gone.
        const uint64_t before = subscriber.cursor();
        subscriber.skip_evicted();
        if (subscriber.cursor() != before) continue;
      }
      // A report that came back before the wait was over (a closed log, a cursor with
      // nothing after it) is not asked again at once: pause for the rest of the wait.
      const auto elapsed = Clock::now() - started;
      if (elapsed < kPushWait) {
        pause.expires_after(kPushWait - elapsed);
        beast::error_code ec;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      continue;
    }
    for (const storage::CdcEvent& e : **batch) {
      if (!co_await channel_send(*st, cdc_event_response(sub.request_id, e))) co_return;
    }
  }
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(WsStream ws, std::shared_ptr<Gateway> gw)
      : ws(std::move(ws)),
        gw(std::move(gw)),
        state(std::make_shared<ConnectionState>(this->ws.get_executor(), this->gw->limits.response_channel_capacity)) {}

  WsStream ws;
  const std::shared_ptr<Gateway> gw;
  const std::shared_ptr<ConnectionState> state;
  beast::flat_buffer message;
  bool pusher_running = false;
  std::optional<std::string> push_write_error;  // the failed write that ended the connection

  // Keep-alive: `activity` counts reads that brought bytes and control frames received.
  uint64_t activity = 0;
  bool ping_in_flight = false;
  bool timed_out = false;  // closed by the keep-alive after a silence
  std::optional<asio::steady_timer> keep_alive_timer;
};

// Pings a connection silent for half the idle time and closes it when the silence lasts
// the whole idle time. One timer tick per half idle time, instead of a timer re-armed at
// every read: activity is only counted, and looked at when the timer fires.
asio::awaitable<void> keep_alive(std::shared_ptr<Connection> c) {
  const auto half = c->gw->limits.idle_timeout / 2;
  uint64_t seen = c->activity;
  bool pinged = false;
  while (true) {
    c->keep_alive_timer->expires_after(half);
    beast::error_code ec;
    co_await c->keep_alive_timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (c->state->ended) co_return;
    if (c->activity != seen) {
      seen = c->activity;
      pinged = false;
      continue;
    }
    if (!pinged) {
      pinged = true;
      // Not awaited: behind a write that a stalled peer holds up, the Ping waits too, and
      // the next tick must still be able to close the connection.
      if (!c->ping_in_flight) {
        c->ping_in_flight = true;
        c->ws.async_ping({}, [c](beast::error_code) { c->ping_in_flight = false; });
      }
      continue;
    }
    c->timed_out = true;
    beast::get_lowest_layer(c->ws).close(ec);  // ends the pending read and write
    co_return;
  }
}

// Writes one answer as one Text frame.
asio::awaitable<beast::error_code> write_answer(Connection& c, const WsResponse& r) {
  const std::string text = write_ws_response(r);
  c.state->writing = true;
  beast::error_code ec;
  c.ws.text(true);
  co_await c.ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  c.state->writing = false;
  c.state->wake.notify();
  co_return ec;
}

// Writes pushed answers in channel order, never while a reply waits: runs while the
// connection has subscriptions, on its strand.
asio::awaitable<void> write_pushed_loop(Connection& c) {
  ConnectionState& st = *c.state;
  while (true) {
    while (!st.ended && (st.writing || st.reply_waiting || st.pushed.empty())) co_await st.wake.wait();
    if (st.ended) co_return;
    WsResponse r = std::move(st.pushed.front());
    st.pushed.pop_front();
    st.wake.notify();  // a place in the channel is free
    const beast::error_code ec = co_await write_answer(c, r);
    if (ec) {
      c.push_write_error = "write failed: " + ec.message();
      // The reader is waiting for a frame; closing the socket ends its read.
      beast::error_code ignored;
      beast::get_lowest_layer(c.ws).close(ignored);
      co_return;
    }
  }
}

asio::awaitable<void> write_pushed(std::shared_ptr<Connection> c) {
  try {
    co_await write_pushed_loop(*c);
  } catch (const std::exception& e) {
    c->push_write_error = std::string("internal error: ") + e.what();
    beast::error_code ignored;
    beast::get_lowest_layer(c->ws).close(ignored);
  }
  // The connection's end waits for this.
  c->pusher_running = false;
  c->state->wake.notify();
}

class PushStarter final : public WsPushStarter {
 public:
  explicit PushStarter(Connection& c) : c_(c) {}

  std::optional<std::string> start(WsSubscription sub) override {
    ConnectionState& st = *c_.state;
    const size_t cap = c_.gw->limits.max_subscriptions_per_connection;
    if (st.subscriptions >= cap) return fmt::format("Subscription limit reached: {} per connection", cap);
    ++st.subscriptions;
    const auto ex = c_.ws.get_executor();
    if (!c_.pusher_running) {
      c_.pusher_running = true;
      asio::co_spawn(ex, write_pushed(c_.shared_from_this()), [](std::exception_ptr e) {
        if (e) log().debug("WebSocket connection error: {}", exception_text(e));
      });
    }
    // The cursor is taken now, before the answer goes out: an event appended after the
    // client has seen "subscribed" is always pushed.
    const uint64_t cursor = sub.start_sequence != 0 ? sub.start_sequence : c_.gw->change_log->current_sequence();
    asio::co_spawn(ex, push_task(c_.state, *c_.gw->blocking, c_.gw->change_log, std::move(sub), cursor),
                   [](std::exception_ptr e) {
                     if (e) log().debug("WebSocket connection error: {}", exception_text(e));
                   });
    return std::nullopt;
  }

 private:
  Connection& c_;
};

// Reads the next whole message. Text payload is appended to c.message; Binary payload is
// counted and dropped. Before every read the stream's message limit is set to what this
// message may still grow by, frame limit included: Beast compares each frame header's
// announced length with it before reading the payload, so an oversized frame fails at its
// header.
asio::awaitable<beast::error_code> read_message(Connection& c) {
  const WsLimits& lim = c.gw->limits;
  size_t received = 0;
  do {
    c.ws.read_message_max(std::min(lim.max_message_bytes, received + lim.max_frame_bytes));
    const size_t chunk = std::clamp(received, kMinReadChunk, kMaxReadChunk);
    beast::error_code ec;
    const size_t n = co_await c.ws.async_read_some(c.message.prepare(chunk),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    ++c.activity;
    received += n;
    if (c.ws.got_text()) c.message.commit(n);
  } while (!c.ws.is_message_done());
  co_return beast::error_code{};
}

// Empties the message buffer; one that grew large is freed, so a connection that once
// sent a big message holds nothing after it. (The process maps large blocks on their own,
// set at start-up, so freeing one returns its memory to the system.)
void reset_message(Connection& c) {
  if (c.message.capacity() <= c.gw->limits.release_buffer_above) {
    c.message.clear();
  } else {
    c.message = beast::flat_buffer();
  }
}

// The loop after the upgrade. An empty result is a normal end (Close, end of stream or a
// read failure, which is logged here); a text is the error that ended it.
asio::awaitable<std::optional<std::string>> serve(Connection& c) {
  ConnectionState& st = *c.state;
  std::optional<PushStarter> starter;
  if (c.gw->change_log) starter.emplace(c);
  while (true) {
    beast::error_code ec = co_await read_message(c);
    if (ec) {
      if (c.push_write_error) co_return c.push_write_error;
      if (c.timed_out) ec = beast::error::timeout;
      if (ec != websocket::error::closed) log().debug("WebSocket read error: {}", ec.message());
      co_return std::nullopt;
    }
    if (!c.ws.got_text()) continue;  // Binary messages are ignored
    const auto data = c.message.data();
    const std::string_view text(static_cast<const char*>(data.data()), data.size());
    const WsResponse reply = handle_message(text, *c.gw->kv, starter ? &*starter : nullptr);
    reset_message(c);
    // Set before the next suspension, so a pushed answer that entered the channel while
    // the request was handled waits for the reply.
    st.reply_waiting = true;
    while (st.writing) co_await st.wake.wait();
    st.reply_waiting = false;
    ec = co_await write_answer(c, reply);
    if (ec) co_return "write failed: " + ec.message();
  }
}

// RFC 6455 opening handshake: GET, HTTP/1.1, the upgrade fields, version 13 and a key of
// 16 bytes in Base64. Anything else is closed without an answer.
bool valid_opening_handshake(const http::request<http::string_body>& req) {
  if (!websocket::is_upgrade(req)) return false;
  const auto key = req.find(http::field::sec_websocket_key);
  if (key == req.end() || key->value().size() != 24) return false;
  const auto version = req.find(http::field::sec_websocket_version);
  return version != req.end() && version->value() == "13";
}

// Serves one accepted connection from the upgrade to the end.
asio::awaitable<std::optional<std::string>> handle_connection(tcp::socket socket, std::optional<std::string> token,
                                                              std::shared_ptr<Gateway> gw) {
  const WsLimits& lim = gw->limits;
  const auto deadline = Clock::now() + lim.upgrade_timeout;
  // One deadline for the whole upgrade: the stream's for reading the request and writing a
  // refusal, then the WebSocket layer's for the rest of it while it writes the answer.
  beast::tcp_stream stream(std::move(socket));
  stream.expires_at(deadline);
  beast::error_code ec;
  http::request_parser<http::string_body> parser;
  parser.header_limit(kUpgradeHeaderLimit);
  parser.body_limit(0);
  {
    beast::flat_buffer buffer;
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return "upgrade failed: " + ec.message();
    // Bytes after the request head would be lost by the upgrade: refuse the handshake.
    if (!valid_opening_handshake(parser.get()) || buffer.size() != 0) {
      co_return std::string("upgrade failed: not a valid WebSocket opening handshake");
    }
  }
  http::request<http::string_body> req = parser.release();
  if (token) {
    std::optional<std::string_view> auth;
    if (auto it = req.find(http::field::authorization); it != req.end()) {
      auth = std::string_view(it->value().data(), it->value().size());
    }
    const bool admitted = ws_token_matches(auth, *token);
    token.reset();  // used by the upgrade only
    if (!admitted) {
      co_await asio::async_write(stream, asio::buffer(kUnauthorized.data(), kUnauthorized.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
      co_return std::string("HTTP error: 401 Unauthorized");
    }
  }

  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) {
    co_return std::string("upgrade failed: ") + beast::error_code(beast::error::timeout).message();
  }
  auto c = std::make_shared<Connection>(WsStream(stream.release_socket()), gw);
  c->ws.auto_fragment(false);
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = left;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  c->ws.set_option(timeouts);
  co_await c->ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return "upgrade failed: " + ec.message();
  // From here the keep-alive keeps time for the open connection; the WebSocket layer only
  // bounds closing handshakes, by the upgrade's time.
  timeouts.handshake_timeout = lim.upgrade_timeout;
  c->ws.set_option(timeouts);
  c->ws.control_callback([raw = c.get()](websocket::frame_type, beast::string_view) { ++raw->activity; });
  c->keep_alive_timer.emplace(c->ws.get_executor());
  if (lim.idle_timeout.count() > 0) {
    asio::co_spawn(c->ws.get_executor(), keep_alive(c), [](std::exception_ptr e) {
      if (e) log().debug("WebSocket connection error: {}", exception_text(e));
    });
  }

  std::optional<std::string> result;
  try {
    result = co_await serve(*c);
  } catch (const std::exception& e) {
    result = std::string("internal error: ") + e.what();
  } catch (...) {
    result = std::string("internal error: unknown exception");
  }

  // The end: queued answers are dropped and every later send fails; a pushed answer still
  // being written is cut short, so a peer that stopped reading cannot hold the end.
  ConnectionState& st = *c->state;
  st.ended = true;
  st.pushed.clear();
  st.wake.notify();
  c->keep_alive_timer->cancel();
  beast::error_code ignored;
  beast::get_lowest_layer(c->ws).close(ignored);
  while (c->pusher_running) co_await st.wake.wait();
  co_return result;
}

asio::awaitable<void> accept_loop(asio::io_context& io, std::shared_ptr<Gateway> gw, SocketAddress addr,
                                  std::function<void(std::optional<uint16_t>)> on_listening) {
  auto executor = co_await asio::this_coro::executor;
  const std::string addr_text = addr.to_string();
  beast::error_code ec;
  const auto ip = asio::ip::make_address(addr.ip_text(), ec);
  tcp::acceptor acceptor(executor);
  const tcp::endpoint endpoint(ip, addr.port());
  if (!ec) acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    log().error("Failed to bind WebSocket server to {}: {}", addr_text, format_os_error(ec.value()));
    if (on_listening) on_listening(std::nullopt);
    co_return;
  }
  const uint16_t bound_port = acceptor.local_endpoint(ec).port();
  // Port 0 (tests) names the port the system chose.
  log().info("WebSocket server listening on ws://{}",
             addr.port() == 0 ? endpoint_text(acceptor.local_endpoint(ec)) : addr_text);
  if (on_listening) on_listening(bound_port);

  asio::steady_timer pause(executor);
  std::chrono::milliseconds backoff{0};
  std::optional<Clock::time_point> last_error_line;
  std::optional<Clock::time_point> last_cap_line;
  while (true) {
    // Each connection runs on a strand of its own: its reads, writes, timers and push
    // tasks never run at the same time.
    tcp::socket socket(asio::make_strand(io));
    tcp::endpoint peer;
    co_await acceptor.async_accept(socket, peer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Out of descriptors or memory, the failure repeats until something is released:
      // wait before trying again instead of spinning, and keep the log short.
      const auto now = Clock::now();
      if (!last_error_line || now - *last_error_line >= kAcceptLogInterval) {
        log().error("WebSocket accept error: {}", format_os_error(ec.value()));
        last_error_line = now;
      }
      backoff = std::clamp(backoff * 2, kFirstAcceptPause, kLastAcceptPause);
      pause.expires_after(backoff);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    backoff = std::chrono::milliseconds{0};
    last_error_line.reset();

    const size_t cap = connection_cap(gw->limits);
    if (gw->open_connections.load(std::memory_order_relaxed) >= cap) {
      const auto now = Clock::now();
      if (!last_cap_line || now - *last_cap_line >= kAcceptLogInterval) {
        log().warn("WebSocket connection limit reached ({} open): closing new connections", cap);
        last_cap_line = now;
      }
      socket.close(ec);
      continue;
    }
    gw->open_connections.fetch_add(1, std::memory_order_relaxed);
    log().debug("WebSocket connection from {}", endpoint_text(peer));
    const auto conn_executor = socket.get_executor();
    asio::co_spawn(conn_executor, handle_connection(std::move(socket), gw->token, gw),
                   [gw](std::exception_ptr e, std::optional<std::string> result) {
                     gw->open_connections.fetch_sub(1, std::memory_order_relaxed);
                     if (e) {
                       log().debug("WebSocket connection error: {}", exception_text(e));
                     } else if (result) {
                       log().debug("WebSocket connection error: {}", *result);
                     }
                   });
  }
}

void spawn_gateway(asio::io_context& io, std::shared_ptr<Gateway> gw, SocketAddress addr,
                   std::function<void(std::optional<uint16_t>)> on_listening) {
  asio::co_spawn(io, accept_loop(io, std::move(gw), std::move(addr), std::move(on_listening)),
                 [](std::exception_ptr e) {
                   if (e) log().error("WebSocket accept error: {}", exception_text(e));
                 });
}

}  // namespace

std::optional<std::string> ws_token_from_env_value(const char* value) {
  if (value == nullptr) return std::nullopt;
  std::string token(value);
  if (token.empty() || !is_valid_utf8(token)) return std::nullopt;
  return token;
}

bool ws_token_matches(std::optional<std::string_view> authorization, std::string_view token) {
  if (!authorization) return false;
  std::string_view value = *authorization;
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != 0x09 && (b < 0x20 || b > 0x7E)) return false;
  }
  constexpr std::string_view kBearer = "Bearer ";
  if (value.substr(0, kBearer.size()) == kBearer) value.remove_prefix(kBearer.size());
  if (value.size() != token.size()) return false;
  // Constant time over the whole length: no early exit on the first differing byte.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(value[i]) ^ static_cast<unsigned char>(token[i])));
  }
  return diff == 0;
}

void start_ws_gateway(Runtime& runtime, WsGatewayConfig config,
                      std::function<void(std::optional<uint16_t>)> on_listening) {
  auto gw = std::make_shared<Gateway>();
  gw->token = std::move(config.token);
  gw->kv = std::move(config.kv);
  gw->change_log = std::move(config.change_log);
  if (gw->change_log) gw->blocking = &runtime.blocking();
  gw->limits = config.limits;
  spawn_gateway(runtime.io(), std::move(gw), std::move(config.addr), std::move(on_listening));
}

void start_ws_server(asio::io_context& io, std::optional<std::string> token, const SocketAddress& addr,
                     std::shared_ptr<WsKvStore> kv) {
  auto gw = std::make_shared<Gateway>();
  gw->token = std::move(token);
  gw->kv = std::move(kv);
  spawn_gateway(io, std::move(gw), addr, {});
}

}  // namespace brivak::grpc

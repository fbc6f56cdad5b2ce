/*
 * Runs a WebSocket key-value service as Asio coroutines. start_ws_server spawns accept_loop, which
 * binds the address and spawns one handle_connection per accepted socket. That coroutine reads the
 * HTTP request itself, so it can check the handshake and the token before any upgrade, and then
 * alternates between reading a message and writing its answer. Network errors are collected in
 * error codes and logged; an exception from a connection ends that connection alone. The
 * connections share one WsKvStore, while each has its own copy of the token.
 */
#include "grpc/src/ws_server.h"

#include <utility>  // before Asio: its awaitable support needs std::exchange

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <exception>

#include "core/src/text_format.h"
#include "core/src/unicode.h"
#include "grpc/src/logging.h"
#include "grpc/src/ws_protocol.h"

namespace brivak::grpc {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr const char* kTarget = "brivak_grpc::ws_server";
constexpr size_t kMaxMessageBytes = size_t{64} << 20;
constexpr std::string_view kUnauthorized = "HTTP/1.1 401 Unauthorized\r\n\r\nUnauthorized";

spdlog::logger& log() { return logger(kTarget); }

std::string endpoint_text(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  const std::string port = std::to_string(ep.port());
  // IPv6 addresses contain colons, so brackets set the port apart, as in [::1]:8080.
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + port;
  return addr.to_string() + ":" + port;
}

// RFC 6455 opening handshake: GET, HTTP/1.1, the upgrade fields, version 13 and a key of
// 16 bytes in Base64. Anything else is closed without an answer.
bool valid_opening_handshake(const http::request<http::string_body>& req) {
  if (!websocket::is_upgrade(req)) return false;
  const auto key = req.find(http::field::sec_websocket_key);
  // 16 bytes take 24 characters in Base64. Only this length is checked, not the characters
  // themselves.
  if (key == req.end() || key->value().size() != 24) return false;
  const auto version = req.find(http::field::sec_websocket_version);
  return version != req.end() && version->value() == "13";
}

// Serves one connection. An empty result is a normal end (Close, end of stream or a read
// failure, which is logged here); a text is the error that ended it.
asio::awaitable<std::optional<std::string>> handle_connection(tcp::socket socket, std::optional<std::string> token,
                                                              std::shared_ptr<WsKvStore> kv) {
  beast::error_code ec;
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  // The read may take in bytes beyond the request; they remain in `buffer`, which is how the check
  // below can see them.
  co_await http::async_read(socket, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return "upgrade failed: " + ec.message();
  // Bytes after the request head would be lost by the upgrade: refuse the handshake.
  if (!valid_opening_handshake(req) || buffer.size() != 0) {
    co_return std::string("upgrade failed: not a valid WebSocket opening handshake");
  }
  // Runs while the socket still speaks plain HTTP, so a refusal can be sent as a 401 answer
  // instead of a WebSocket close. Without a configured token this step is skipped.
  if (token) {
    std::optional<std::string_view> auth;
    if (auto it = req.find(http::field::authorization); it != req.end()) {
      // A view into `req`, which lives in the coroutine frame for the whole connection.
      auth = std::string_view(it->value().data(), it->value().size());
    }
    const bool admitted = ws_token_matches(auth, *token);
    token.reset();  // used by the upgrade only
    if (!admitted) {
      co_await asio::async_write(socket, asio::buffer(kUnauthorized.data(), kUnauthorized.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
      co_return std::string("HTTP error: 401 Unauthorized");
    }
  }

  // Takes over the socket; from here on all traffic must go through `ws`.
  websocket::stream<tcp::socket> ws(std::move(socket));
  // A longer message makes async_read fail, which ends the connection through the error branch in
  // the loop.
  ws.read_message_max(kMaxMessageBytes);
  // Keeps each answer in one frame whatever its size; Beast would otherwise split large messages.
  ws.auto_fragment(false);
  // Passes the request already parsed above, since its bytes are no longer on the socket for Beast
  // to read.
  co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return "upgrade failed: " + ec.message();

  // Beast answers Pings with Pongs itself, before the next message is read, and refuses
  // unmasked client frames and invalid UTF-8 in Text messages.
  beast::flat_buffer message;
  while (true) {
    // async_read appends to the buffer, so without this the next request would follow the previous
    // one's bytes.
    message.clear();
    co_await ws.async_read(message, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // A completed close handshake is the normal end and is not logged.
      if (ec != websocket::error::closed) log().debug("WebSocket read error: {}", ec.message());
      co_return std::nullopt;
    }
    if (!ws.got_text()) continue;  // Binary messages are ignored
    const auto data = message.data();
    // flat_buffer keeps its content in one contiguous block, so a single view covers the whole
    // message. It is valid until the buffer is cleared in the next round.
    const std::string_view text(static_cast<const char*>(data.data()), data.size());
    // Kept in a local variable because async_write refers to these bytes until it completes.
    const std::string answer = write_ws_response(handle_message(text, *kv));
    ws.text(true);
    co_await ws.async_write(asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return "write failed: " + ec.message();
  }
}

// The parameters are taken by value because the coroutine outlives the call that creates it; a
// reference to the caller's address could dangle.
asio::awaitable<void> accept_loop(std::optional<std::string> token, SocketAddress addr, std::shared_ptr<WsKvStore> kv) {
  auto executor = co_await asio::this_coro::executor;
  const std::string addr_text = addr.to_string();
  beast::error_code ec;
  const auto ip = asio::ip::make_address(addr.ip_text(), ec);
  tcp::acceptor acceptor(executor);
  const tcp::endpoint endpoint(ip, addr.port());
  // Each step runs only if `ec` is still clear, so the first failure, including an address that
  // does not parse, skips the rest and is the one reported.
  if (!ec) acceptor.open(endpoint.protocol(), ec);
  // Must come before bind to have an effect. It lets a restarted server bind while old connections
  // on the port linger in TIME_WAIT.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    log().error("Failed to bind WebSocket server to {}: {}", addr_text, format_os_error(ec.value()));
    co_return;
  }
  log().info("WebSocket server listening on ws://{}", addr_text);
  while (true) {
    tcp::endpoint peer;
    tcp::socket socket = co_await acceptor.async_accept(peer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      log().error("WebSocket accept error: {}", format_os_error(ec.value()));
      continue;
    }
    log().debug("WebSocket connection from {}", endpoint_text(peer));
    asio::co_spawn(
        executor,
        [socket = std::move(socket), token, kv]() mutable -> asio::awaitable<void> {
          auto result = co_await handle_connection(std::move(socket), std::move(token), std::move(kv));
          if (result) log().debug("WebSocket connection error: {}", *result);
        },
        [](std::exception_ptr e) {
          // A null pointer means that the coroutine ended without an exception.
          if (!e) return;
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            log().debug("WebSocket connection error: {}", ex.what());
          } catch (...) {
            log().debug("WebSocket connection error: unknown exception");
          }
        });
  }
}

}  // namespace

std::optional<std::string> ws_token_from_env_value(const char* value) {
  // Must come first, because building a std::string from a null pointer is undefined behaviour.
  if (value == nullptr) return std::nullopt;
  std::string token(value);
  if (token.empty() || !is_valid_utf8(token)) return std::nullopt;
  return token;
}

bool ws_token_matches(std::optional<std::string_view> authorization, std::string_view token) {
  if (!authorization) return false;
  std::string_view value = *authorization;
  // Checks the whole field before the prefix is removed, so a forbidden byte anywhere refuses it,
  // even if the token contains the same byte.
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != 0x09 && (b < 0x20 || b > 0x7E)) return false;
  }
  constexpr std::string_view kBearer = "Bearer ";
  // The prefix is 7 bytes including the space. The 6-byte value "Bearer" therefore does not match
  // it and is compared whole. Only one prefix is removed.
  if (value.substr(0, kBearer.size()) == kBearer) value.remove_prefix(kBearer.size());
  // Equal lengths also keep `token[i]` within range in the loop below.
  if (value.size() != token.size()) return false;
  // Constant time over the whole length: no early exit on the first differing byte.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    // Collects every differing bit, so `diff` stays 0 only if all bytes agree. `volatile` keeps
    // the compiler from dropping accesses and leaving the loop early.
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(value[i]) ^ static_cast<unsigned char>(token[i])));
  }
  return diff == 0;
}

void start_ws_server(asio::io_context& io, std::optional<std::string> token, const SocketAddress& addr,
                     std::shared_ptr<WsKvStore> kv) {
  // `addr` is copied into the coroutine's frame by this call, so the caller's object may go away
  // afterwards. An exception that leaves the accept loop ends the listener and is logged at ERROR.
  asio::co_spawn(io, accept_loop(std::move(token), addr, std::move(kv)), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log().error("WebSocket accept error: {}", ex.what());
    } catch (...) {
      log().error("WebSocket accept error: unknown exception");
    }
  });
}

}  // namespace brivak::grpc

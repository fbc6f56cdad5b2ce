#pragma once
// Test helpers of the PostgreSQL front end: frontend message builders, a splitter of
// backend bytes into messages, and `exchange`, which runs a server-side coroutine on one
// end of a loopback TCP connection while the other end sends fixed bytes and collects
// every byte the server side writes. Used by the unit tests and the fuzz test only.

#include <utility>  // before Asio: its awaitable support needs std::exchange

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brivak::grpc::pg_wire::pgtest {

inline std::string be32(int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  return std::string{static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
                     static_cast<char>(u)};
}

inline std::string be16(int16_t v) {
  const auto u = static_cast<uint16_t>(v);
  return std::string{static_cast<char>(u >> 8), static_cast<char>(u)};
}

// A first packet: the length, `code` and `body` as given.
inline std::string first_packet(int32_t code, std::string_view body = {}) {
  return be32(static_cast<int32_t>(8 + body.size())) + be32(code) + std::string(body);
}

// A protocol 3.0 startup packet with the parameter pairs and the closing zero byte.
inline std::string startup_packet(const std::vector<std::pair<std::string, std::string>>& params = {
                                      {"user", "tester"}, {"database", "db"}}) {
  std::string body;
  for (const auto& [k, v] : params) body += k + '\0' + v + '\0';
  body += '\0';
  return first_packet(196608, body);
}

// A typed message: type, length (body + 4), body.
inline std::string frontend_message(char type, std::string_view body) {
  return std::string(1, type) + be32(static_cast<int32_t>(body.size() + 4)) + std::string(body);
}

inline std::string query_message(std::string_view sql) { return frontend_message('Q', std::string(sql) + '\0'); }

struct BackendMessage {
  char type = 0;
  std::string body;
};

// Splits backend bytes into messages; `rest` receives bytes that do not form a whole
// message (nullptr: they are dropped).
inline std::vector<BackendMessage> split_messages(std::string_view bytes, std::string* rest = nullptr) {
  std::vector<BackendMessage> out;
  size_t pos = 0;
  while (bytes.size() - pos >= 5) {
    const auto* u = reinterpret_cast<const unsigned char*>(bytes.data() + pos + 1);
    const uint32_t len = (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
    if (len < 4 || bytes.size() - pos - 1 < len) break;
    out.push_back(BackendMessage{bytes[pos], std::string(bytes.substr(pos + 5, len - 4))});
    pos += 1 + len;
  }
  if (rest) *rest = std::string(bytes.substr(pos));
  return out;
}

// The fields of an ErrorResponse body, as "S=ERROR" texts in order.
inline std::vector<std::string> error_fields(std::string_view body) {
  std::vector<std::string> fields;
  size_t pos = 0;
  while (pos < body.size() && body[pos] != '\0') {
    const size_t end = body.find('\0', pos + 1);
    if (end == std::string_view::npos) break;
    fields.push_back(std::string(1, body[pos]) + "=" + std::string(body.substr(pos + 1, end - pos - 1)));
    pos = end + 1;
  }
  return fields;
}

template <typename T>
struct Exchanged {
  std::optional<T> result;  // absent: the server side did not finish in time
  std::string output;       // everything the server side wrote before it closed
};

// Runs `server(socket)` (a coroutine taking the accepted socket by value and closing it
// when it ends) while the peer writes `input`, then shuts down its sending side when
// `close_input`, and reads until the server side closes. Bounded by `limit`.
template <typename T, typename Server>
Exchanged<T> exchange(std::string input, bool close_input, Server server,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept();

  Exchanged<T> ex;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        T r = co_await server(std::move(accepted));
        ex.result.emplace(std::move(r));
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        boost::system::error_code ec;
        co_await asio::async_write(client, asio::buffer(input), asio::redirect_error(asio::use_awaitable, ec));
        if (close_input) client.shutdown(tcp::socket::shutdown_send, ec);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        char buf[64 * 1024];
        while (true) {
          boost::system::error_code ec;
          const size_t n =
              co_await client.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
          ex.output.append(buf, n);
          if (ec) break;
        }
      },
      asio::detached);
  io.run_for(limit);
  return ex;
}

}  // namespace brivak::grpc::pg_wire::pgtest

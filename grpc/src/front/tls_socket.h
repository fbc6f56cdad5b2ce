#pragma once
// TlsSocket: a TLS connection driven by OpenSSL straight on its non-blocking socket, so
// the handshake can run on one thread and the records that follow on another: the socket
// is released from the handshake's io_context and assigned to a shard's, and the SSL
// object goes with it.
//
// Once the socket is closed (by a deadline, or by the other direction of a relay), no
// operation calls OpenSSL again: the SSL object still holds the descriptor's number, which
// may by then belong to another connection. Operations then end with `bad_descriptor`.
// Thread safety: only one thread at a time may use it.

#include <utility>  // before Asio: its awaitable support needs std::exchange

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace brivak::grpc {

class TlsSocket {
 public:
  using ErrorCode = boost::system::error_code;
  using tcp = boost::asio::ip::tcp;

  // Takes `ssl`, already set on `socket`'s descriptor, and frees it.
  TlsSocket(tcp::socket socket, SSL* ssl) : socket_(std::move(socket)), ssl_(ssl) {}
  TlsSocket(TlsSocket&& other) noexcept : socket_(std::move(other.socket_)), ssl_(std::exchange(other.ssl_, nullptr)) {}
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;
  TlsSocket& operator=(TlsSocket&&) = delete;
  ~TlsSocket();

  tcp::socket& lowest_layer() { return socket_; }
  auto get_executor() { return socket_.get_executor(); }

  // Moves the connection, whose protocol is `protocol`, onto `to`, a closed socket of another
  // io_context, and gives up the SSL object for it (called on the thread that runs this
  // socket's io_context).
  // Null, with `ec` set, when the socket could not move; the connection is closed then.
  SSL* move_to(tcp::socket& to, tcp protocol, ErrorCode& ec);

  // Each sets `ec` when the connection is over: closed by the peer (`eof`), a socket or
  // TLS error, or a closed socket (`bad_descriptor`).
  boost::asio::awaitable<void> handshake(ErrorCode& ec);
  boost::asio::awaitable<size_t> read_some(std::span<uint8_t> into, ErrorCode& ec);
  boost::asio::awaitable<void> write_all(std::span<const uint8_t> from, ErrorCode& ec);

 private:
  // True, with `ec` set, once the socket is closed.
  bool closed(ErrorCode& ec) const;
  // Waits until the socket allows what OpenSSL asked for. False, with `ec` set, once the
  // connection is over.
  boost::asio::awaitable<bool> wait_for(int result, ErrorCode& ec);

  tcp::socket socket_;
  SSL* ssl_;
};

}  // namespace brivak::grpc

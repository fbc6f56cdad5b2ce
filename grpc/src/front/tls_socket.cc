/*
 * Runs a TLS session by calling OpenSSL on a non-blocking socket and suspending the coroutine
 * whenever OpenSSL lacks data or buffer space. The handshake, read and write loops share one
 * shape: check that the socket is open, empty OpenSSL's error queue, make the call, and let
 * wait_for choose between a retry and the end.
 */
#include "grpc/src/front/tls_socket.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/err.h>
#include <unistd.h>

#include <cerrno>

namespace brivak::grpc {

namespace asio = boost::asio;

TlsSocket::~TlsSocket() {
  if (ssl_ != nullptr) ::SSL_free(ssl_);
}

SSL* TlsSocket::move_to(tcp::socket& to, tcp protocol, ErrorCode& ec) {
  const int fd = socket_.release(ec);
  if (ec) return nullptr;
  to.assign(protocol, fd, ec);
  // After release() neither socket owns the descriptor, so a failed assign must close it here;
  // ssl_ stays for the destructor to free.
  if (ec) {
    ::close(fd);
    return nullptr;
  }
  return std::exchange(ssl_, nullptr);
}

asio::awaitable<void> TlsSocket::handshake(ErrorCode& ec) {
  while (!closed(ec)) {
    ::ERR_clear_error();
    const int result = ::SSL_do_handshake(ssl_);
    if (result == 1 || !co_await wait_for(result, ec)) co_return;
  }
}

asio::awaitable<size_t> TlsSocket::read_some(std::span<uint8_t> into, ErrorCode& ec) {
  while (!closed(ec)) {
    ::ERR_clear_error();
    size_t n = 0;
    const int result = ::SSL_read_ex(ssl_, into.data(), into.size(), &n);
    if (result == 1) co_return n;
    if (!co_await wait_for(result, ec)) co_return 0;
  }
  co_return 0;
}

asio::awaitable<void> TlsSocket::write_all(std::span<const uint8_t> from, ErrorCode& ec) {
  while (!from.empty() && !closed(ec)) {
    ::ERR_clear_error();
    size_t n = 0;
    const int result = ::SSL_write_ex(ssl_, from.data(), from.size(), &n);
    if (result == 1) {
      // Only a success advances the span, so a retry after a wait repeats the same pointer and
      // length, as OpenSSL requires.
      from = from.subspan(n);
    } else if (!co_await wait_for(result, ec)) {
      co_return;
    }
  }
}

bool TlsSocket::closed(ErrorCode& ec) const {
  if (socket_.is_open()) return false;
  ec = asio::error::bad_descriptor;
  return true;
}

asio::awaitable<bool> TlsSocket::wait_for(int result, ErrorCode& ec) {
  const int error = ::SSL_get_error(ssl_, result);
  // The direction comes from OpenSSL, not from the caller, since a TLS read may need to write
  // first and vice versa.
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    co_await socket_.async_wait(error == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write,
                                asio::redirect_error(asio::use_awaitable, ec));
    // A wait that completed just before a close still resumes without an error.
    co_return !ec && !closed(ec);
  }
  if (error == SSL_ERROR_SSL) {
    ec = ErrorCode(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
  } else if (error == SSL_ERROR_SYSCALL && errno != 0) {
    ec = ErrorCode(errno, boost::system::system_category());
  }
  // What set no error above, such as the peer's close_notify, becomes eof, so false never comes
  // with an empty ec.
  if (!ec) ec = asio::error::eof;
  ::ERR_clear_error();
  co_return false;
}

}  // namespace brivak::grpc

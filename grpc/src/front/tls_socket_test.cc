#include "grpc/src/front/tls_socket.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace brivak::grpc {
namespace {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

// After its socket is closed, a TlsSocket leaves alone another connection that now has the
// descriptor's number: it neither sends there (a client-side SSL object would start with a
// ClientHello) nor reads what that connection's peer sent.
TEST(TlsSocket, LeavesADescriptorNumberReusedAfterTheCloseAlone) {
  using Operation = std::function<asio::awaitable<void>(TlsSocket&, ErrorCode&)>;
  const struct {
    const char* name;
    Operation operation;
  } cases[] = {
      {"handshake", [](TlsSocket& s, ErrorCode& ec) { return s.handshake(ec); }},
      {"read_some",
       [](TlsSocket& s, ErrorCode& ec) -> asio::awaitable<void> {
         std::vector<uint8_t> into(64);
         EXPECT_EQ(co_await s.read_some(into, ec), 0u);
       }},
      {"write_all",
       [](TlsSocket& s, ErrorCode& ec) -> asio::awaitable<void> {
         static constexpr uint8_t kBytes[] = {'a', 'b', 'c'};
         co_await s.write_all(kBytes, ec);
       }},
  };
  SSL_CTX* client = ::SSL_CTX_new(::TLS_client_method());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    TlsSocket::tcp::socket socket(io);
    socket.open(TlsSocket::tcp::v4());
    const int number = socket.native_handle();
    socket.non_blocking(true);
    SSL* ssl = ::SSL_new(client);
    ASSERT_EQ(::SSL_set_fd(ssl, number), 1);
    ::SSL_set_connect_state(ssl);
    TlsSocket tls(std::move(socket), ssl);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    tls.lowest_layer().close();

    // Another connection takes the number; its peer has sent something.
    ASSERT_EQ(::dup2(pair[0], number), number);
    ::close(pair[0]);
    const std::string theirs = "not for the closed connection";
    ASSERT_EQ(::send(pair[1], theirs.data(), theirs.size(), 0), static_cast<ssize_t>(theirs.size()));

    ErrorCode ec;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await c.operation(tls, ec);
          done = true;
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(done);
    EXPECT_EQ(ec, asio::error::bad_descriptor);
    char buf[256];
    EXPECT_EQ(::recv(pair[1], buf, sizeof buf, MSG_DONTWAIT), -1);  // nothing was sent there
    EXPECT_EQ(errno, EAGAIN);
    const ssize_t n = ::recv(number, buf, sizeof buf, MSG_DONTWAIT);  // nor was anything read
    EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), theirs);
    ::close(pair[1]);
    ::close(number);
  }
  ::SSL_CTX_free(client);
}

}  // namespace
}  // namespace brivak::grpc

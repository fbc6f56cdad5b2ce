#include "grpc/src/front/grpc_front.h"
#include "grpc/src/security/test_pki.h"

#include <gtest/gtest.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/server_posix.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brivak::grpc {
namespace {

using namespace std::chrono_literals;

const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string f;
  const uint32_t n = static_cast<uint32_t>(payload.size());
  for (int shift : {16, 8, 0}) f += static_cast<char>(n >> shift);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>(stream >> shift);
  return f + payload;
}

// A request header block in plain HPACK (static-table references and literals).
std::string header_block() {
  auto literal = [](uint8_t name_index, const std::string& value) {
    std::string s;
    if (name_index < 15) {
      s += static_cast<char>(name_index);
    } else {
      s += '\x0f';
      s += static_cast<char>(name_index - 15);
    }
    s += static_cast<char>(value.size());
    return s + value;
  };
  std::string b = "\x83\x86";  // :method POST, :scheme http
  b += literal(4, "/grpc.health.v1.Health/Check");
  b += literal(1, "127.0.0.1");
  b += literal(31, "application/grpc");
  b += std::string("\x00\x02te\x08trailers", 13);
  return b;
}

// A self-signed certificate for "localhost" and its key, as PEM text.
FrontTls make_identity() {
  EVP_PKEY* key = test_support::Pki::new_key();
  X509* cert = test_support::Pki::new_cert(key, "localhost", nullptr, nullptr);
  FrontTls tls;
  tls.cert_chain_pem = test_support::Pki::cert_pem(cert);
  tls.private_key_pem = test_support::Pki::pkcs8_pem(key);
  ::X509_free(cert);
  ::EVP_PKEY_free(key);
  return tls;
}

// A grpc server with the health service and no port, fed by a front on a loopback port
// (with `tls`, a TLS port).
class FrontFixture {
 public:
  explicit FrontFixture(GrpcFrontLimits limits = {}, std::optional<FrontTls> tls = std::nullopt) {
    if (tls) cert_pem_ = tls->cert_chain_pem;
    ::grpc::EnableDefaultHealthCheckService(true);
    ::grpc::ServerBuilder builder;
    builder.RegisterCallbackGenericService(&generic_);  // grpc needs one polled queue
    server_ = builder.BuildAndStart();
    EXPECT_NE(server_, nullptr);
    auto bound = GrpcFront::bind(*SocketAddress::parse("127.0.0.1:0"), std::move(tls), limits);
    EXPECT_TRUE(bound.is_ok()) << (bound.is_err() ? bound.error() : "");
    front_ = std::move(*bound);
    front_->start([this](int fd) {
      adopted_.fetch_add(1);
      ::grpc::AddInsecureChannelFromFd(server_.get(), fd);
    });
  }

  ~FrontFixture() {
    front_->stop();
    server_->Shutdown(std::chrono::system_clock::now() + 2s);
    front_.reset();
  }

  uint16_t port() const { return front_->port(); }
  GrpcFront& front() { return *front_; }
  int adopted() const { return adopted_.load(); }

  // Health of the whole server through a fresh channel: the code, and the answer bytes.
  std::pair<::grpc::StatusCode, std::string> health() const {
    ::grpc::ChannelArguments args;
    args.SetInt("grpc.use_local_subchannel_pool", 1);  // a connection of its own
    auto credentials = ::grpc::InsecureChannelCredentials();
    if (!cert_pem_.empty()) {
      ::grpc::SslCredentialsOptions options;
      options.pem_root_certs = cert_pem_;
      credentials = ::grpc::SslCredentials(options);
      args.SetSslTargetNameOverride("localhost");
    }
    auto channel = ::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port()), credentials, args);
    ::grpc::GenericStub stub(channel);
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    ::grpc::CompletionQueue cq;
    ::grpc::ByteBuffer request;
    ::grpc::Slice empty("", 0);
    request = ::grpc::ByteBuffer(&empty, 1);
    auto call = stub.PrepareUnaryCall(&ctx, "/grpc.health.v1.Health/Check", request, &cq);
    call->StartCall();
    ::grpc::ByteBuffer response;
    ::grpc::Status status;
    call->Finish(&response, &status, reinterpret_cast<void*>(1));
    void* tag;
    bool ok;
    cq.Next(&tag, &ok);
    std::vector<::grpc::Slice> slices;
    std::string bytes;
    if (status.ok() && response.Dump(&slices).ok()) {
      for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    return {status.error_code(), bytes};
  }

 private:
  std::string cert_pem_;  // with TLS
  ::grpc::CallbackGenericService generic_;
  std::unique_ptr<::grpc::Server> server_;
  std::unique_ptr<GrpcFront> front_;
  std::atomic<int> adopted_{0};
};

// A connection to the front from the loopback address 127.0.0.`source`.
int connect_to(uint16_t port, uint8_t source = 1) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + source);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  return fd;
}

void send_all(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;  // the server closed: the caller checks for that
    at += static_cast<size_t>(n);
  }
}

// True when the server closes `fd` within the socket's 5 s read timeout (whatever it sent
// before).
bool closed_by_server(int fd) {
  char buf[4096];
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

// Reads frames from the server until a PING acknowledgement: everything the client sent
// before its PING has then passed the relay.
bool ping_acknowledged(int fd) {
  std::string buf;
  char chunk[4096];
  while (true) {
    while (buf.size() >= 9) {
      const size_t length = (size_t{uint8_t(buf[0])} << 16) | (size_t{uint8_t(buf[1])} << 8) | uint8_t(buf[2]);
      if (buf.size() < 9 + length) break;
      if (buf[3] == 0x6 && (buf[4] & 0x1)) return true;
      buf.erase(0, 9 + length);
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(GrpcFront, RelaysCallsAndCountsOpenConnections) {
  FrontFixture f;
  for (int i = 0; i < 3; ++i) {
    auto [code, bytes] = f.health();
    EXPECT_EQ(code, ::grpc::StatusCode::OK);
    EXPECT_EQ(bytes, std::string("\x08\x01", 2));  // SERVING
  }
  EXPECT_EQ(f.adopted(), 3);
  EXPECT_TRUE(eventually([&] { return f.front().open_connections() == 0; }));
}

TEST(GrpcFront, BindReportsABusyPort) {
  FrontFixture f;
  auto again = GrpcFront::bind(*SocketAddress::from_host_port("127.0.0.1", f.port()), std::nullopt);
  ASSERT_TRUE(again.is_err());
  EXPECT_EQ(again.error(), "Address already in use (os error 98)");
}

TEST(GrpcFront, ClosesClientsThatDoNotSpeakHttp2InTimeWithoutBotheringGrpc) {
  GrpcFrontLimits limits;
  limits.handshake_timeout = 300ms;
  FrontFixture f(limits);
  const int silent = connect_to(f.port());
  send_all(silent, kPreface.substr(0, 10));  // never completes the preface
  const int http1 = connect_to(f.port());
  send_all(http1, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(closed_by_server(silent));
  EXPECT_TRUE(closed_by_server(http1));
  ::close(silent);
  ::close(http1);
  EXPECT_EQ(f.adopted(), 0);
  EXPECT_EQ(f.health().first, ::grpc::StatusCode::OK);
}

TEST(GrpcFront, ClosesAConnectionThatResetsStreamsTooFast) {
  GrpcFrontLimits limits;
  limits.watch = {.reset_burst = 50, .resets_per_second = 1};
  FrontFixture f(limits);
  const int fd = connect_to(f.port());
  std::string flood = kPreface + frame(0x4, 0, 0, "");
  const std::string block = header_block();
  for (uint32_t i = 0; i < 200; ++i) {
    const uint32_t stream = 2 * i + 1;
    flood += frame(0x1, 0x4, stream, block) + frame(0x3, 0, stream, std::string("\0\0\0\x8", 4));
  }
  send_all(fd, flood);
  EXPECT_TRUE(closed_by_server(fd));
  ::close(fd);
  EXPECT_EQ(f.front().closed_for_resets(), 1u);
  // Other clients are served on.
  EXPECT_EQ(f.health().first, ::grpc::StatusCode::OK);
}

TEST(GrpcFront, ChargesResetsOfAllConnectionsFromOneAddressTogether) {
  GrpcFrontLimits limits;
  limits.watch = {.reset_burst = 50, .resets_per_second = 1};
  limits.peer_reset_burst = 60;
  limits.peer_resets_per_second = 1;
  FrontFixture f(limits);
  const std::string block = header_block();
  auto resets = [&](uint32_t count) {
    std::string bytes = kPreface + frame(0x4, 0, 0, "");
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t stream = 2 * i + 1;
      bytes += frame(0x1, 0x4, stream, block) + frame(0x3, 0, stream, std::string("\0\0\0\x8", 4));
    }
    return bytes;
  };
  // Each stays within its connection's 50; together they pass the address's 60.
  const int first = connect_to(f.port());
  send_all(first, resets(40) + frame(0x6, 0, 0, std::string(8, 'p')));
  ASSERT_TRUE(ping_acknowledged(first));
  const int second = connect_to(f.port());
  send_all(second, resets(40));
  EXPECT_TRUE(closed_by_server(second));
  EXPECT_EQ(f.front().closed_for_resets(), 1u);
  ::close(first);
  ::close(second);
}

TEST(GrpcFront, ClosesConnectionsBeyondTheCap) {
  GrpcFrontLimits limits;
  limits.max_connections = 2;
  FrontFixture f(limits);
  const int a = connect_to(f.port());
  const int b = connect_to(f.port());
  ASSERT_TRUE(eventually([&] { return f.front().open_connections() == 2; }));
  const int c = connect_to(f.port());
  EXPECT_TRUE(closed_by_server(c));
  ::close(c);
  ::close(a);
  ::close(b);
  EXPECT_TRUE(eventually([&] { return f.front().open_connections() == 0; }));
  EXPECT_EQ(f.health().first, ::grpc::StatusCode::OK);
}

TEST(GrpcFront, CapsTheConnectionsOfOneAddress) {
  GrpcFrontLimits limits;
  limits.max_connections_per_peer = 2;
  FrontFixture f(limits);
  const int a = connect_to(f.port(), 2);
  const int b = connect_to(f.port(), 2);
  ASSERT_TRUE(eventually([&] { return f.front().open_connections() == 2; }));
  const int c = connect_to(f.port(), 2);
  EXPECT_TRUE(closed_by_server(c));
  ::close(c);
  // Another address is served; a closed connection frees its address's place.
  EXPECT_EQ(f.health().first, ::grpc::StatusCode::OK);
  ::close(a);
  ASSERT_TRUE(eventually([&] { return f.front().open_connections() == 1; }));
  const int d = connect_to(f.port(), 2);
  send_all(d, kPreface + frame(0x4, 0, 0, "") + frame(0x6, 0, 0, std::string(8, 'p')));
  EXPECT_TRUE(ping_acknowledged(d));
  ::close(b);
  ::close(d);
}

TEST(GrpcFront, ClosesIdleConnectionsWhileCrowdedAndKeepsThoseWithACall) {
  GrpcFrontLimits limits;
  limits.max_connections = 4;
  limits.crowded_share = 0.5;
  limits.idle_when_crowded = 200ms;
  FrontFixture f(limits);
  const std::string hello = kPreface + frame(0x4, 0, 0, "");
  const std::string ping = frame(0x6, 0, 0, std::string(8, 'p'));
  // Alone, an idle connection is not crowding anyone.
  const int idle = connect_to(f.port());
  send_all(idle, hello);
  std::this_thread::sleep_for(600ms);
  send_all(idle, ping);
  ASSERT_TRUE(ping_acknowledged(idle));
  // A second connection with a call waiting for its request makes the port crowded.
  const int busy = connect_to(f.port());
  send_all(busy, hello + frame(0x1, 0x4, 1, header_block()));
  EXPECT_TRUE(closed_by_server(idle));
  EXPECT_EQ(f.front().closed_idle(), 1u);
  send_all(busy, ping);
  EXPECT_TRUE(ping_acknowledged(busy));
  ::close(idle);
  ::close(busy);
}

TEST(GrpcFront, ClosesAConnectionThatFloodsPings) {
  GrpcFrontLimits limits;
  limits.watch = {.control_burst = 20, .control_per_second = 1};
  FrontFixture f(limits);
  const int fd = connect_to(f.port());
  std::string flood = kPreface + frame(0x4, 0, 0, "");
  for (int i = 0; i < 100; ++i) flood += frame(0x6, 0, 0, std::string(8, 'p'));
  send_all(fd, flood);
  EXPECT_TRUE(closed_by_server(fd));
  ::close(fd);
  EXPECT_EQ(f.front().closed_for_control_frames(), 1u);
  EXPECT_EQ(f.health().first, ::grpc::StatusCode::OK);
}

// TLS handshakes run on other threads than the relay, and the connection moves between
// them: clients that vanish at every point of the handshake (before the server's answer,
// right after their Finished, before the preface) cost nothing but their own connection,
// not even in a process that leaves SIGPIPE at its default.
TEST(GrpcFront, TlsClientsThatVanishMidHandshakeLeaveOthersServed) {
  GrpcFrontLimits limits;
  limits.handshake_threads = 2;
  FrontFixture f(limits, make_identity());
  SSL_CTX* client = ::SSL_CTX_new(::TLS_client_method());
  static constexpr unsigned char kH2[] = {2, 'h', '2'};
  ::SSL_CTX_set_alpn_protos(client, kH2, sizeof(kH2));
  for (int i = 0; i < 60; ++i) {
    SCOPED_TRACE(i);
    const int fd = connect_to(f.port());
    SSL* ssl = ::SSL_new(client);
    ::SSL_set_fd(ssl, fd);
    if (i % 3 == 0) {
      // The ClientHello alone, then a reset.
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      ::SSL_connect(ssl);  // sends the ClientHello; the answer may or may not be in yet
      const linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    } else {
      EXPECT_EQ(::SSL_connect(ssl), 1);
      if (i % 3 == 2) {
        const std::string hello = kPreface + frame(0x4, 0, 0, "");
        EXPECT_EQ(::SSL_write(ssl, hello.data(), static_cast<int>(hello.size())), static_cast<int>(hello.size()));
      }
    }
    ::SSL_free(ssl);
    ::close(fd);
  }
  ::SSL_CTX_free(client);
  auto [code, bytes] = f.health();
  EXPECT_EQ(code, ::grpc::StatusCode::OK);
  EXPECT_EQ(bytes, std::string("\x08\x01", 2));  // SERVING
  EXPECT_TRUE(eventually([&] { return f.front().open_connections() == 0; }));
}

// The handshake deadline covers both threads: a client silent before its ClientHello is
// closed by the handshaker, one silent after the handshake by the relay, each within
// `handshake_timeout` of the accept. The relay keeps the accept's deadline: a client that
// finishes its handshake late is closed well before a fresh `handshake_timeout` would end.
TEST(GrpcFront, TlsClientsThatStallAreClosedAtTheHandshakeDeadline) {
  GrpcFrontLimits limits;
  limits.handshake_timeout = 1s;
  FrontFixture f(limits, make_identity());
  const int silent = connect_to(f.port());
  SSL_CTX* client = ::SSL_CTX_new(::TLS_client_method());
  const int no_preface = connect_to(f.port());
  SSL* ssl = ::SSL_new(client);
  ::SSL_set_fd(ssl, no_preface);
  std::this_thread::sleep_for(600ms);
  ASSERT_EQ(::SSL_connect(ssl), 1);
  const auto handshake_done = std::chrono::steady_clock::now();
  char byte;
  EXPECT_LE(::SSL_read(ssl, &byte, 1), 0);  // the server's tickets, then the close
  // About 400 ms with the accept's deadline; a restarted one would need 1 s at least.
  EXPECT_LT(std::chrono::steady_clock::now() - handshake_done, 900ms);
  EXPECT_TRUE(closed_by_server(silent));
  EXPECT_EQ(f.adopted(), 0);
  EXPECT_TRUE(eventually([&] { return f.front().open_connections() == 0; }));
  ::SSL_free(ssl);
  ::SSL_CTX_free(client);
  ::close(silent);
  ::close(no_preface);
  EXPECT_EQ(f.health().first, ::grpc::StatusCode::OK);
}

}  // namespace
}  // namespace brivak::grpc

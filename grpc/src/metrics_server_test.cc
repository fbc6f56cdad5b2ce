#include "grpc/src/metrics_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace brivak::grpc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An io_context run by several threads, as the server's runtime runs it.
class ThreadedIo {
 public:
  explicit ThreadedIo(size_t threads) : guard_(io_.get_executor()) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ThreadedIo() {
    guard_.reset();
    io_.stop();
    for (std::thread& t : threads_) t.join();
  }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

int connect_loopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` and reads until the peer closes or `timeout` passes.
std::string exchange(uint16_t port, const std::string& request, std::chrono::milliseconds timeout) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  if (!request.empty()) (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  const auto deadline = Clock::now() + timeout;
  char buf[4096];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

class MetricsServerTest : public ::testing::Test {
 protected:
  void start(const MetricsLimits& limits) {
    auto addr = SocketAddress::parse("127.0.0.1:0");
    ASSERT_TRUE(addr.is_ok());
    auto started = start_metrics_server(*addr, io_.io(), limits);
    ASSERT_TRUE(started.is_ok());
    handle_ = std::move(*started);
    const auto deadline = Clock::now() + 5s;
    while (!handle_->is_listening() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(handle_->is_listening());
  }

  bool drained(std::chrono::milliseconds within) {
    const auto deadline = Clock::now() + within;
    while (handle_->open_connections() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return handle_->open_connections() == 0;
  }

  ThreadedIo io_{8};
  std::unique_ptr<MetricsServerHandle> handle_;
};

constexpr const char* kHealth = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

TEST_F(MetricsServerTest, HealthAnswersAndConnectionsAreCounted) {
  start(MetricsLimits{});
  const std::string got = exchange(handle_->port(), kHealth, 2000ms);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("\r\n\r\nOK\n"), std::string::npos) << got;
  EXPECT_TRUE(drained(2000ms));
}

// Timeouts close sockets while reads complete, clients vanish and answers are written, on
// eight runtime threads at once. Each connection's handlers share one strand, so none of
// these races a close against a resumed read (run under AddressSanitizer to see it).
TEST_F(MetricsServerTest, TimeoutsRacingReadsAndClosesLeaveTheEndpointServing) {
  MetricsLimits limits;
  limits.read_timeout = 30ms;
  limits.linger = 20ms;
  start(limits);
  const uint16_t port = handle_->port();
  const std::vector<std::string> kinds = {
      "",                                                // idle until the timeout
      "GET /hea",                                        // half a request line
      "GET /health HTTP/1.1\r\nHost: x\r\n",             // a header that never ends
      "GET /health HTTP/1.1\r\nHost: x\r\n\r\n",         // kept alive, then idle
      kHealth,                                           // a whole exchange
      "BAD\x01 / HTTP/1.1\r\n\r\n",                      // refused, then lingering
  };
  std::atomic<size_t> healthy{0};
  std::vector<std::thread> clients;
  const auto stop = Clock::now() + 1500ms;
  for (size_t t = 0; t < 16; ++t) {
    clients.emplace_back([&, t] {
      for (size_t i = t; Clock::now() < stop; ++i) {
        const std::string& req = kinds[i % kinds.size()];
        // Wait about as long as the timeout, sometimes less, sometimes more: the client's
        // close lands on either side of the server's.
        const auto wait = std::chrono::milliseconds(10 + (i * 7) % 50);
        const std::string got = exchange(port, req, wait);
        if (&req == &kinds[4] && got.rfind("HTTP/1.1 200 OK", 0) == 0) healthy.fetch_add(1);
      }
    });
  }
  // Idle connections held open across many timeouts of the others.
  std::vector<int> idle;
  for (int i = 0; i < 64; ++i) idle.push_back(connect_loopback(port));
  for (std::thread& c : clients) c.join();
  for (int fd : idle) {
    if (fd >= 0) ::close(fd);
  }
  EXPECT_GT(healthy.load(), 0u);
  EXPECT_TRUE(drained(3000ms)) << handle_->open_connections() << " still open";
  const std::string got = exchange(port, kHealth, 2000ms);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
}

TEST_F(MetricsServerTest, ConnectionsBeyondTheCapAreClosedAndTheRestServed) {
  MetricsLimits limits;
  limits.max_connections = 8;
  start(limits);
  const uint16_t port = handle_->port();
  std::vector<int> held;
  for (int i = 0; i < 8; ++i) held.push_back(connect_loopback(port));
  const auto deadline = Clock::now() + 2s;
  while (handle_->open_connections() < 8 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(handle_->open_connections(), 8u);
  // The ninth is closed at once, without an answer.
  EXPECT_EQ(exchange(port, kHealth, 1000ms), "");
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(drained(2000ms));
  EXPECT_EQ(exchange(port, kHealth, 2000ms).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

}  // namespace
}  // namespace brivak::grpc

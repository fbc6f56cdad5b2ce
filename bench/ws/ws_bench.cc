// bench_ws: the WebSocket gateway's "ping" and "kv_get" requests over loopback, beside a
// plain Beast echo server measured in the same run with the same frames, connection counts
// and client. The echo server runs in a child process of its own (this binary started with
// --echo PORT), with one I/O thread per processor like the gateway, so both servers share
// the machine with the clients alike. Goal: the gateway at 0.9x the echo server's rate.
//
// Each phase lasts BRIVAK_BENCH_SECONDS (default 1.5). BRIVAK_BENCH_SERVER names another
// server binary to measure. Both servers listen on free loopback ports only and are
// stopped by the driver.

#include <utility>  // before Asio: its awaitable support needs std::exchange

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/service_process.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using brivak::bench::Child;
using brivak::bench::free_loopback_port;

// run_clients starts one thread for each connection, so the 64 case also puts 64 client threads on
// the processors the servers use.
constexpr int kConnectionCounts[] = {1, 64};
constexpr int kKeySpace = 10000;
constexpr size_t kValueSize = 100;

// atof returns 0 for text that is not a number, so "abc" gives the default, as do 0, negative
// values and anything above 600. A value of 601 therefore means 1.5 seconds, not a cap at 600.
double phase_seconds() {
  if (const char* s = std::getenv("BRIVAK_BENCH_SECONDS")) {
    const double v = std::atof(s);
    if (v > 0 && v <= 600) return v;
  }
  return 1.5;
}

// User plus system time the process has used since it started, read from its Linux /proc stat
// line. Callers subtract two readings. If the process is gone, the line stays empty and the result
// is 0.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The command name sits in parentheses and may itself hold spaces or ')', so fields are counted
  // from the last ')'. Adding 2 skips the parenthesis and the blank after it and lands on field 3.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // i is the field number counted from 1, as proc documents it: 14 is user time and 15 system
  // time, both in clock ticks.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  // At 100 ticks per second, 250 user and 50 system ticks give 3.0 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// ----- the peer: a plain Beast echo server -----

asio::awaitable<void> echo_session(tcp::socket socket) {
  // The coroutine frame owns the stream, so each co_return below also destroys it and closes the
  // connection.
  websocket::stream<tcp::socket> ws(std::move(socket));
  beast::error_code ec;
  // redirect_error stores a failure in ec instead of throwing, so a client that goes away ends its
  // own session and nothing else.
  co_await ws.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  beast::flat_buffer buffer;
  while (true) {
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Answers with the frame type just received, text or binary. It has to be set before the write
    // starts.
    ws.text(ws.got_text());
    co_await ws.async_write(buffer.data(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // async_read appends to the buffer, so without this each echo would also repeat the earlier
    // messages.
    buffer.clear();
  }
}

asio::awaitable<void> echo_listener(asio::io_context& io, int port) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)));
  while (true) {
    // Several threads run the same io_context. A strand for each connection keeps the handlers of
    // one session from running at the same time.
    tcp::socket socket(asio::make_strand(io));
    beast::error_code ec;
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) continue;
    // The session starts on its socket's strand and is not awaited, so the loop goes straight back
    // to accepting.
    asio::co_spawn(socket.get_executor(), echo_session(std::move(socket)), asio::detached);
  }
}

int run_echo_server(int port) {
  asio::io_context io;
  asio::co_spawn(io, echo_listener(io, port), asio::detached);
  std::vector<std::thread> threads;
  // hardware_concurrency may return 0 when the count is unknown, hence the lower bound of 1. The
  // loop starts at 1 because this thread runs io too: with 8 processors, 7 threads are added.
  const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 1; i < n; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  return 0;
}

// ----- clients -----

struct Stats {
  double ops_per_sec = 0;
  double p50_us = 0;
  double p99_us = 0;
  // Processor time of the whole server process per answered request, in microseconds.
  double server_cpu_us = 0;
  uint64_t errors = 0;
};

using Client = websocket::stream<tcp::socket>;

// Connects and shakes hands with blocking calls and returns null if either step fails. The stream
// refers to io, which must outlive it.
std::unique_ptr<Client> connect_client(asio::io_context& io, int port) {
  auto ws = std::make_unique<Client>(io);
  beast::error_code ec;
  ws->next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)), ec);
  if (!ec) ws->handshake("127.0.0.1", "/", ec);
  if (ec) return nullptr;
  ws->text(true);
  // A message longer than 1 MiB makes the read fail instead of growing the buffer further.
  ws->read_message_max(1 << 20);
  return ws;
}

// `connections` threads, each with a connection of its own, sending one request and
// reading its answer in turn for `seconds`; requests are taken round-robin.
Stats run_clients(int port, pid_t server, const std::vector<std::string>& requests, int connections,
                  double seconds) {
  asio::io_context io;  // blocking calls only: never run
  std::vector<std::unique_ptr<Client>> clients;
  // All connections are open before the first thread starts, so handshakes do not count in the
  // latencies or the CPU time.
  for (int i = 0; i < connections; ++i) {
    auto c = connect_client(io, port);
    if (!c) {
      std::fprintf(stderr, "bench_ws: cannot connect to port %d\n", port);
      return {};
    }
    clients.push_back(std::move(c));
  }
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> errors{0};
  // Sized before the threads start: each thread appends to its own element, so no lock is needed
  // and the outer vector never moves under them.
  std::vector<std::vector<uint32_t>> latencies(static_cast<size_t>(connections));
  std::vector<std::thread> threads;
  const double cpu_before = cpu_seconds(server);
  for (int t = 0; t < connections; ++t) {
    threads.emplace_back([&, t] {
      Client& ws = *clients[t];
      auto& lat = latencies[t];
      lat.reserve(1 << 16);
      beast::flat_buffer buffer;
      // Spreads the threads over the request list: thread 0 starts at 0, thread 1 at 7919 and
      // thread 2 at 15838, which is index 5838 in a list of 10000.
      size_t i = static_cast<size_t>(t) * 7919;
      while (!stop.load(std::memory_order_relaxed)) {
        const std::string& req = requests[i++ % requests.size()];
        const auto start = Clock::now();
        beast::error_code ec;
        ws.write(asio::buffer(req), ec);
        if (!ec) ws.read(buffer, ec);
        buffer.clear();
        // A failed write skips the read, so a broken exchange counts as one error, leaves no
        // latency sample and ends this thread.
        if (ec) {
          errors.fetch_add(1, std::memory_order_relaxed);
          return;
        }
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
        lat.push_back(static_cast<uint32_t>(std::min<int64_t>(us.count(), UINT32_MAX)));
      }
    });
  }
  const auto begin = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  // Each thread finishes the exchange it is in before it sees the flag, so the elapsed time is
  // taken after the join to cover those last answers.
  for (auto& th : threads) th.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  const double cpu = cpu_seconds(server) - cpu_before;
  // Closing comes after the second CPU reading, so the closing handshakes are not charged to the
  // server. Errors are ignored because a failed connection may already be gone.
  for (auto& c : clients) {
    beast::error_code ec;
    c->close(websocket::close_code::normal, ec);
  }

  std::vector<uint32_t> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  Stats st;
  st.errors = errors.load();
  // Without samples there is nothing to index or divide by; the error count is still returned.
  if (all.empty()) return st;
  std::sort(all.begin(), all.end());
  st.ops_per_sec = static_cast<double>(all.size()) / elapsed;
  // The samples are sorted, so with 200 of them p50 is all[100] and p99 is all[198].
  st.p50_us = all[all.size() / 2];
  st.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  st.server_cpu_us = cpu * 1e6 / static_cast<double>(all.size());
  return st;
}

// Zero padding makes all keys 16 bytes long: 42 gives "key:000000000042". Loading and reading both
// build their keys here, so they match.
std::string key_of(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "key:%012d", i);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  // The child started further down enters here. The test has to come first, or the child would
  // start servers of its own.
  if (argc == 3 && std::string(argv[1]) == "--echo") return run_echo_server(std::atoi(argv[2]));

  const double seconds = phase_seconds();
  const char* server_bin = std::getenv("BRIVAK_BENCH_SERVER");
  if (server_bin == nullptr || *server_bin == '\0') server_bin = BRIVAK_SERVER_BIN;
  const int grpc_port = free_loopback_port();
  const int ws_port = free_loopback_port();
  auto server = Child::spawn({server_bin, "--host", "127.0.0.1", "--port", std::to_string(grpc_port),
                              "--metrics-port", "0", "--ws-port", std::to_string(ws_port), "--pg-port", "0"},
                             /*quiet=*/true);
  if (!server || !server->wait_listening(ws_port, 30)) {
    std::fprintf(stderr, "bench_ws: the server did not start its gateway on port %d\n", ws_port);
    return 1;
  }
  const int echo_port = free_loopback_port();
  char self[4096];
  // readlink does not end the string with a zero byte, so one byte of the array is kept free for
  // it.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  auto echo = Child::spawn({self, "--echo", std::to_string(echo_port)}, /*quiet=*/true);
  if (!echo || !echo->wait_listening(echo_port, 10)) {
    std::fprintf(stderr, "bench_ws: the echo server did not start\n");
    return 1;
  }

  // The gateway's map: kKeySpace keys with 100-byte values.
  {
    asio::io_context io;
    auto ws = connect_client(io, ws_port);
    if (!ws) return 1;
    const std::string value(kValueSize, 'v');
    beast::flat_buffer buffer;
    // Each put waits for its answer before the next is sent, so loading is over before the first
    // phase.
    for (int i = 0; i < kKeySpace; ++i) {
      ws->write(asio::buffer(R"({"id":"p","type":"kv_put","payload":{"key":")" + key_of(i) + R"(","value":")" +
                             value + "\"}}"));
      ws->read(buffer);
      buffer.clear();
    }
  }

  std::vector<std::pair<std::string, std::vector<std::string>>> workloads;
  workloads.push_back({"ping", {R"({"id":"1","type":"ping"})"}});
  std::vector<std::string> gets;
  for (int i = 0; i < kKeySpace; ++i) {
    // Scatters the reads over the key space: i = 1 gives key 5761 and i = 2 gives 1522. The
    // multiplier shares no factor with 10000, so each key comes up exactly once. The product needs
    // 64 bits.
    const int k = static_cast<int>((static_cast<uint64_t>(i) * 2654435761u) % kKeySpace);
    gets.push_back(R"({"id":"1","type":"kv_get","payload":{"key":")" + key_of(k) + "\"}}");
  }
  workloads.push_back({"kv_get", std::move(gets)});

  std::printf("bench_ws: %.1f s per phase, %d keys, %zu-byte values, loopback; peer: Beast echo of the same frames\n",
              seconds, kKeySpace, kValueSize);
  std::printf("%-7s %5s | %11s %7s %7s %8s | %11s %7s %7s %8s | %6s %5s\n", "request", "conns", "brivak op/s",
              "p50 us", "p99 us", "cpu us/op", "echo op/s", "p50 us", "p99 us", "cpu us/op", "ratio", "goal");
  for (const auto& [name, requests] : workloads) {
    for (int conns : kConnectionCounts) {
      // The two servers are measured one after the other, so the clients never load both at once.
      const Stats g = run_clients(ws_port, server->pid(), requests, conns, seconds);
      const Stats e = run_clients(echo_port, echo->pid(), requests, conns, seconds);
      // A rate of 95000 against 100000 gives 0.95 and prints "met"; below 0.9 the last column
      // shows the goal instead. If the echo server answered nothing, the ratio is 0.
      const double ratio = e.ops_per_sec > 0 ? g.ops_per_sec / e.ops_per_sec : 0;
      std::printf("%-7s %5d | %11.0f %7.0f %7.0f %8.1f | %11.0f %7.0f %7.0f %8.1f | %5.2fx %5s\n", name.c_str(),
                  conns, g.ops_per_sec, g.p50_us, g.p99_us, g.server_cpu_us, e.ops_per_sec, e.p50_us, e.p99_us,
                  e.server_cpu_us, ratio, ratio >= 0.9 ? "met" : "0.9x");
      if (g.errors + e.errors > 0) {
        std::printf("        errors: brivak %llu, echo %llu\n", static_cast<unsigned long long>(g.errors),
                    static_cast<unsigned long long>(e.errors));
      }
    }
  }
  // A missed goal or failed requests show in the printed table but do not change the exit status.
  return 0;
}

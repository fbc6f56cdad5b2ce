/*
 * Tests a WebSocket gateway end to end over loopback TCP, plus the two token functions on their
 * own. RawClient builds and parses frames by hand, so a test controls exact sizes, fragmentation
 * and timing. The fixture's start() must run first, because it stores the port that client() and
 * upgraded() connect to. Tests then send requests and judge the server by its answers or by the
 * end of the stream. Subscription tests also append to a CdcLog shared with the gateway, and wait
 * for the subscribe answer before relying on live events.
 */
#include "grpc/src/ws/ws_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "grpc/src/runtime.h"

namespace brivak::grpc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WsToken, HeaderHook) {
  const std::string token = "s3cret-token";
  // `value` is optional so that a request without the field (nullopt) stays distinct from one
  // whose field is empty; both must be refused.
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool admitted;
  };
  // The last three rows are 12 bytes long, like the token, so a length comparison alone cannot
  // refuse them. The two-space row leaves 13 bytes once "Bearer " is removed, because the second
  // space counts as part of the candidate.
  const Case cases[] = {
      {"bearer prefix", "Bearer s3cret-token", true},
      {"token alone", "s3cret-token", true},
      {"no field", std::nullopt, false},
      {"empty value", "", false},
      {"lower-case prefix", "bearer s3cret-token", false},
      {"two spaces", "Bearer  s3cret-token", false},
      {"wrong last byte", "Bearer s3cret-tokeN", false},
      {"longer", "Bearer s3cret-token2", false},
      {"prefix without space", "Bearer", false},
      {"control byte", std::string("s3cret-toke\x01", 12), false},
      {"tab is allowed but differs", "s3cret-toke\t", false},
      {"high byte", "s3cret-toke\xc3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> v;
    // The view points into `c.value`, which belongs to the table and so outlives the call.
    if (c.value) v = *c.value;
    EXPECT_EQ(ws_token_matches(v, token), c.admitted);
  }
  // The 6-byte "Bearer" is not a prefix: it is the whole candidate.
  EXPECT_TRUE(ws_token_matches("Bearer", "Bearer"));
  // A token outside visible ASCII can never match.
  EXPECT_FALSE(ws_token_matches("t\x7f", "t\x7f"));
}

// Covers the values that must yield no token at all: unset, empty, and bytes that are not valid
// UTF-8. An empty string must not turn into a token that an empty header could match.
TEST(WsToken, FromEnvironmentValue) {
  EXPECT_EQ(ws_token_from_env_value(nullptr), std::nullopt);
  EXPECT_EQ(ws_token_from_env_value(""), std::nullopt);
  EXPECT_EQ(ws_token_from_env_value("\xff\xfe"), std::nullopt);
  EXPECT_EQ(ws_token_from_env_value("abc"), "abc");
}

constexpr uint8_t kText = 0x1;
constexpr uint8_t kContinuation = 0x0;
constexpr uint8_t kClose = 0x8;
constexpr uint8_t kPing = 0x9;
constexpr uint8_t kPong = 0xA;

// A WebSocket client over a plain socket that can also send what a well-behaved client
// never would (oversized headers, partial requests). Every read waits at most `timeout`.
class RawClient {
 public:
  struct Frame {
    uint8_t opcode = 0;
    std::string payload;
  };

  // A failed connect is only recorded, not thrown; the fixture's client() turns it into a test
  // failure. The socket stays owned by this object and is closed by the destructor, which is why
  // copying is deleted.
  explicit RawClient(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  // Loops because send() may accept only part of the bytes. MSG_NOSIGNAL makes a write to a closed
  // connection return an error instead of raising SIGPIPE, which would end the test process.
  // Errors are dropped here on purpose of the callers: tests that provoke a close detect it by
  // reading.
  void send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  static std::string handshake() {
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  }

  // Sends the opening handshake; true when the answer is 101.
  bool upgrade(std::chrono::milliseconds timeout = 5s) {
    // Only the status line is checked, not the accept key. Everything up to the blank line is
    // removed from `buffer_`, while bytes behind it stay there, since the server's first frame may
    // arrive in the same read as the 101 answer.
    send_raw(handshake());
    const auto deadline = Clock::now() + timeout;
    while (buffer_.find("\r\n\r\n") == std::string::npos) {
      if (!fill(deadline)) return false;
    }
    const size_t end = buffer_.find("\r\n\r\n") + 4;
    const bool ok = buffer_.rfind("HTTP/1.1 101", 0) == 0;
    buffer_.erase(0, end);
    return ok;
  }

  // The header of a masked client frame announcing `length` payload bytes.
  static std::string header(uint8_t opcode, uint64_t length, bool fin = true) {
    // Example: a final Text frame of 1024 bytes gives 0x81, 0xFE (mask bit plus 126), 0x04, 0x00
    // and the four mask bytes. Lengths up to 125 fit in the second byte, up to 65535 take two more
    // bytes, and larger ones take eight, high byte first.
    std::string h;
    h.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    if (length < 126) {
      h.push_back(static_cast<char>(0x80 | length));
    } else if (length <= 0xFFFF) {
      h.push_back(static_cast<char>(0x80 | 126));
      for (int s = 8; s >= 0; s -= 8) h.push_back(static_cast<char>(length >> s));
    } else {
      h.push_back(static_cast<char>(0x80 | 127));
      for (int s = 56; s >= 0; s -= 8) h.push_back(static_cast<char>(length >> s));
    }
    h.append(kMask, 4);
    return h;
  }

  // Masks the payload by XOR with the key that header() has just written, repeating every four
  // bytes. Pass `fin` as false for each fragment but the last, and kContinuation as the opcode for
  // each fragment but the first.
  void send_frame(uint8_t opcode, std::string_view payload, bool fin = true) {
    std::string f = header(opcode, payload.size(), fin);
    for (size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ kMask[i % 4]));
    send_raw(f);
  }

  // The next frame from the server; nullopt at the end of the stream or after `timeout`.
  std::optional<Frame> read_frame(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    // Parses from `buffer_` before waiting, so a frame that has already arrived is returned even
    // when the time is used up. An incomplete frame stays in the buffer and is parsed again from
    // its start after the next fill().
    while (true) {
      if (buffer_.size() >= 2) {
        // The cast to an unsigned byte keeps values from 0x80 up from being sign-extended when
        // they are shifted into the length.
        const auto b = [&](size_t i) { return static_cast<uint8_t>(buffer_[i]); };
        uint64_t len = b(1) & 0x7F;
        size_t pos = 2;
        // Example: second byte 126 followed by 0x04, 0x00 gives a length of 1024 and a payload
        // starting at offset 4. If the extended length has not fully arrived, `pos` stays 2.
        if (len == 126 && buffer_.size() >= 4) {
          len = (uint64_t{b(2)} << 8) | b(3);
          pos = 4;
        } else if (len == 127 && buffer_.size() >= 10) {
          len = 0;
          for (size_t i = 2; i < 10; ++i) len = (len << 8) | b(i);
          pos = 10;
        }
        // With an extended length, `pos` above 2 shows that the length bytes were there to decode.
        // Without this test the markers 126 and 127 would be taken for real lengths.
        if ((b(1) & 0x7F) < 126 || pos > 2) {
          if (buffer_.size() >= pos + len) {
            // The FIN bit is dropped and no mask is expected, so a fragmented message would come
            // back as separate frames.
            Frame f{static_cast<uint8_t>(b(0) & 0x0F), buffer_.substr(pos, len)};
            buffer_.erase(0, pos + len);
            return f;
          }
        }
      }
      if (!fill(deadline)) return std::nullopt;
    }
  }

  // The next Text frame's JSON, answering Pings on the way.
  std::optional<nlohmann::json> read_answer(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
      // One deadline covers the whole wait, so a stream of Pings cannot prolong it. Frames that
      // are neither Ping nor Text are skipped. Malformed JSON makes parse() throw, which fails the
      // test.
      auto f = read_frame(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!f) return std::nullopt;
      if (f->opcode == kPing) {
        send_frame(kPong, f->payload);
        continue;
      }
      if (f->opcode == kText) return nlohmann::json::parse(f->payload);
    }
  }

  // True when the server ends the stream within `timeout`; frames on the way are skipped.
  bool closed_within(std::chrono::milliseconds timeout) {
    // Pings met here are discarded unanswered, so the client counts as silent while it waits. The
    // result is `eof_` rather than the failed fill(), because fill() also returns false at the
    // deadline, when the connection may still be open.
    const auto deadline = Clock::now() + timeout;
    buffer_.clear();
    while (fill(deadline)) buffer_.clear();
    return eof_;
  }

 private:
  // A fixed key keeps the bytes sent the same on every run; header() and send_frame() must use the
  // same one.
  static constexpr char kMask[4] = {0x12, 0x34, 0x56, 0x78};

  // Reads what is there; false at the end of the stream, on an error or at the deadline.
  bool fill(Clock::time_point deadline) {
    // Whole milliseconds are kept, so a remainder below one millisecond counts as expired. This
    // also prevents a negative value from reaching poll(), which would then wait without limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // Zero is an orderly end and a negative value an error such as a reset. Both set `eof_`, since
    // a server that closes with unread input may cause a reset instead of an orderly end.
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
  bool eof_ = false;
  // Bytes received but not yet consumed. upgrade() and read_frame() remove what they use from the
  // front and leave the rest for the next call.
  std::string buffer_;
};

// A gateway on a runtime of its own, on a free loopback port.
class WsGatewayTest : public ::testing::Test {
 protected:
  // Brings the gateway up and blocks until it reports its port. Port 0 lets the system pick a free
  // one, so tests do not collide. The callback delivers the port, or nullopt when there is none,
  // through the promise. A failed ASSERT returns from this function but not from the calling test.
  void start(WsLimits limits, std::shared_ptr<storage::CdcLog> log = nullptr) {
    runtime_ = std::make_unique<Runtime>(2);
    auto addr = SocketAddress::parse("127.0.0.1:0");
    ASSERT_TRUE(addr.is_ok());
    std::promise<std::optional<uint16_t>> bound;
    auto done = bound.get_future();
    start_ws_gateway(*runtime_,
                     WsGatewayConfig{std::nullopt, *addr, std::make_shared<WsKvStore>(), std::move(log), limits},
                     [&bound](std::optional<uint16_t> port) { bound.set_value(port); });
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    auto port = done.get();
    ASSERT_TRUE(port.has_value());
    port_ = *port;
  }

  std::unique_ptr<RawClient> client() {
    auto c = std::make_unique<RawClient>(port_);
    EXPECT_TRUE(c->connected());
    return c;
  }

  // Returns only after the handshake answer, so the server has accepted this client before the
  // test goes on.
  std::unique_ptr<RawClient> upgraded() {
    auto c = client();
    EXPECT_TRUE(c->upgrade());
    return c;
  }

  // Builds a ping request of exactly `size` bytes by padding its payload with 'x'. The fixed parts
  // take 35 and 2 bytes, so size 1024 gets 987 fill bytes. `size` must be at least 37, or the
  // unsigned subtraction wraps around.
  static std::string ping_of_size(size_t size) {
    std::string text = R"({"id":"p","type":"ping","payload":")";
    const std::string tail = "\"}";
    text.append(size - text.size() - tail.size(), 'x');
    return text + tail;
  }

  std::unique_ptr<Runtime> runtime_;
  uint16_t port_ = 0;
};

TEST_F(WsGatewayTest, FrameAndMessageLimits) {
  WsLimits limits;
  limits.max_frame_bytes = 1024;
  limits.max_message_bytes = 4096;
  start(limits);
  struct Case {
    const char* name;
    std::vector<size_t> fragments;  // frame payload sizes of one Text message
    bool answered;
  };
  // Each refused row breaks one limit alone. Five fragments total 4097 bytes while each one fits
  // in a frame; 10 + 1025 is only 1035 bytes in total, but its second frame is one byte too long.
  const Case cases[] = {
      {"one frame at the frame limit", {1024}, true},
      {"one frame past the frame limit", {1025}, false},
      {"fragments up to the message limit", {1024, 1024, 1024, 1024}, true},
      {"fragments past the message limit", {1024, 1024, 1024, 1024, 1}, false},
      {"a later fragment past the frame limit", {10, 1025}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t total = 0;
    for (size_t f : c.fragments) total += f;
    const std::string text = ping_of_size(total);
    auto ws = upgraded();
    size_t at = 0;
    for (size_t i = 0; i < c.fragments.size(); ++i) {
      // The first fragment carries the Text opcode, later ones are continuations, and FIN is set
      // on the last. The pieces join to one valid JSON text, so an accepted case can be answered
      // with a pong.
      ws->send_frame(i == 0 ? kText : kContinuation, std::string_view(text).substr(at, c.fragments[i]),
                     i + 1 == c.fragments.size());
      at += c.fragments[i];
    }
    if (c.answered) {
      auto answer = ws->read_answer();
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ((*answer)["type"], "pong");
    } else {
      EXPECT_TRUE(ws->closed_within(5s));
    }
  }
}

TEST_F(WsGatewayTest, OversizedFrameFailsAtItsHeader) {
  start(WsLimits{});
  // Only the header of a frame announcing 16 MiB + 1: the server must not wait for the
  // payload to refuse it.
  auto ws = upgraded();
  // The announced length is 16777217. No payload byte follows, so a server that waited for the
  // payload would leave the connection open and fail the check below.
  ws->send_raw(RawClient::header(kText, (size_t{16} << 20) + 1));
  EXPECT_TRUE(ws->closed_within(5s));
  // A frame of exactly 16 MiB is answered.
  auto ok = upgraded();
  ok->send_frame(kText, ping_of_size(size_t{16} << 20));
  // The longer wait leaves room to send, unmask and parse 16 MiB.
  auto answer = ok->read_answer(30s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["type"], "pong");
}

TEST_F(WsGatewayTest, UpgradeMustCompleteInTime) {
  WsLimits limits;
  limits.upgrade_timeout = 300ms;
  start(limits);
  // Three ways to miss the deadline: sending nothing, stopping in the middle of the head, and
  // sending too slowly.
  auto silent = client();
  auto partial = client();
  partial->send_raw("GET / HTTP/1.1\r\nHost: x\r\n");
  auto dribbling = client();
  const auto started = Clock::now();
  // A byte every 100 ms does not extend the deadline.
  const std::string head = RawClient::handshake();
  // Eight bytes spread over 800 ms run well past the 300 ms limit. If each byte restarted the
  // timer, the connection would still be open after the loop.
  for (size_t i = 0; i < 8; ++i) {
    dribbling->send_raw(head.substr(i, 1));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(dribbling->closed_within(3s));
  EXPECT_TRUE(silent->closed_within(3s));
  EXPECT_TRUE(partial->closed_within(3s));
  // The three waits run one after another and could add up to 9 s. This bound on the total shows
  // that the connections expired side by side.
  EXPECT_LT(Clock::now() - started, 4s);
  // A prompt client is still served.
  auto ws = upgraded();
  ws->send_frame(kText, R"({"id":"1","type":"ping"})");
  EXPECT_TRUE(ws->read_answer().has_value());
}

TEST_F(WsGatewayTest, SilentConnectionIsPingedThenClosed) {
  WsLimits limits;
  limits.idle_timeout = 600ms;
  start(limits);
  auto silent = upgraded();
  // The Ping must arrive before the close. It is left unanswered, which is what should lead to the
  // close.
  auto frame = silent->read_frame(3s);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->opcode, kPing);
  EXPECT_TRUE(silent->closed_within(3s));

  // A peer that answers the Pings stays, and is served afterwards.
  auto alive = upgraded();
  // Two seconds span more than three idle timeouts of 600 ms, so a connection whose Pongs were not
  // counted as activity would be closed within the loop.
  const auto until = Clock::now() + 2s;
  int pings = 0;
  while (Clock::now() < until) {
    auto f = alive->read_frame(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
    if (!f) break;
    if (f->opcode == kPing) {
      ++pings;
      alive->send_frame(kPong, f->payload);
    }
  }
  EXPECT_GE(pings, 2);
  alive->send_frame(kText, R"({"id":"1","type":"ping"})");
  auto answer = alive->read_answer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["type"], "pong");
}

TEST_F(WsGatewayTest, OpenConnectionsAreCapped) {
  WsLimits limits;
  limits.max_connections = 2;
  start(limits);
  // Both handshakes finish before the third connect, so the two slots are taken by then.
  auto a = upgraded();
  auto b = upgraded();
  auto refused = client();
  EXPECT_TRUE(refused->closed_within(5s)) << "a connection over the cap is closed at once";
  a.reset();
  // The slot frees once the server has seen the end of `a`.
  bool served = false;
  // Retries because the server notices the closed socket at some later moment. Each refused
  // attempt is destroyed at the end of its round, so it does not compete with the next one for the
  // slot.
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    auto c = client();
    served = c->upgrade(1s);
    if (!served) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(served);
}

// The change log of these tests: events of table "t" with Insert payloads [n].
void append_events(storage::CdcLog& log, const std::string& table, int count) {
  for (int i = 0; i < count; ++i) {
    // The payload is a single byte holding the loop index, so each call starts again at 0 and
    // counts above 256 wrap around. Sequence numbers come from the log and go on across calls.
    log.append(1000 + i, 7, table, "k", storage::CdcInsert{std::string(1, static_cast<char>(i))});
  }
}

// Reads the next answer and checks that it is the event `sequence` of `table`.
void expect_event(RawClient& ws, uint64_t sequence, const std::string& table = "t") {
  // Expects the subscription to have been made with id "s". A failed ASSERT leaves this helper
  // only; the trace names the sequence at which the caller's loop went wrong.
  SCOPED_TRACE(sequence);
  auto e = ws.read_answer();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ((*e)["id"], "s");
  EXPECT_EQ((*e)["type"], "event");
  EXPECT_EQ((*e)["payload"]["sequence"], sequence);
  EXPECT_EQ((*e)["payload"]["table"], table);
}

TEST_F(WsGatewayTest, SubscriptionAnswerPrecedesItsEventsInOrder) {
  auto log = std::make_shared<storage::CdcLog>();
  start(WsLimits{}, log);
  append_events(*log, "other", 2);
  append_events(*log, "t", 40);  // sequences 3..42
  auto ws = upgraded();
  // Starts at 1, yet the first event expected is 3, because sequences 1 and 2 belong to table
  // "other" and the filter drops them.
  ws->send_frame(kText, R"({"id":"s","type":"subscribe","payload":{"tables":["t"],"start_sequence":1}})");
  auto first = ws->read_answer();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, nlohmann::json::parse(R"({"id":"s","type":"result","payload":{"subscribed":true}})"));
  for (uint64_t seq = 3; seq <= 42; ++seq) expect_event(*ws, seq);
  // Requests are still answered while the subscription runs, and new events follow.
  ws->send_frame(kText, R"({"id":"p","type":"ping"})");
  auto pong = ws->read_answer();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ((*pong)["type"], "pong");
  append_events(*log, "t", 1);
  auto live = ws->read_answer();
  ASSERT_TRUE(live.has_value());
  // 2 + 40 events came before, so the live one is number 43. Its payload byte is 0, because
  // append_events() starts each call at index 0, hence "[0]" in the text.
  EXPECT_EQ((*live)["payload"]["sequence"], 43);
  EXPECT_EQ((*live)["payload"]["operation"], "Insert { after: [0] }");
}

TEST_F(WsGatewayTest, SubscriptionWithoutStartSeesOnlyNewEvents) {
  auto log = std::make_shared<storage::CdcLog>();
  start(WsLimits{}, log);
  append_events(*log, "t", 5);
  auto ws = upgraded();
  ws->send_frame(kText, R"({"id":"s","type":"subscribe","payload":{}})");
  // The event is appended only after this answer; earlier, it could fall before the point where
  // the subscription starts.
  ASSERT_EQ((*ws->read_answer())["type"], "result");
  append_events(*log, "u", 1);
  // Sequence 6 as the very next frame shows that events 1 to 5 were not replayed. Table "u" shows
  // that an absent table list does not filter.
  expect_event(*ws, 6, "u");
}

TEST_F(WsGatewayTest, SubscriptionBehindTheLogResumesAtTheOldestEvent) {
  // With room for 4 events, appending 10 drops 1 to 6. The subscription asks for 1 and must
  // continue at 7 without an error.
  auto log = std::make_shared<storage::CdcLog>(4);
  start(WsLimits{}, log);
  append_events(*log, "t", 10);  // retained: 7..10
  auto ws = upgraded();
  ws->send_frame(kText, R"({"id":"s","type":"subscribe","payload":{"start_sequence":1}})");
  ASSERT_EQ((*ws->read_answer())["type"], "result");
  for (uint64_t seq = 7; seq <= 10; ++seq) expect_event(*ws, seq);
}

TEST_F(WsGatewayTest, SubscriptionsPerConnectionAreCapped) {
  auto log = std::make_shared<storage::CdcLog>();
  WsLimits limits;
  limits.max_subscriptions_per_connection = 2;
  start(limits, log);
  auto ws = upgraded();
  for (const char* id : {"a", "b", "c"}) {
    ws->send_frame(kText, std::string(R"({"type":"subscribe","payload":{},"id":")") + id + "\"}");
  }
  // The answers come in request order, so the first two belong to "a" and "b" and the refusal to
  // "c". The connection stays usable after the refusal.
  EXPECT_EQ((*ws->read_answer())["type"], "result");
  EXPECT_EQ((*ws->read_answer())["type"], "result");
  EXPECT_EQ(*ws->read_answer(),
            nlohmann::json::parse(
                R"({"id":"c","type":"error","payload":{"message":"Subscription limit reached: 2 per connection"}})"));
  // Both subscriptions push the same event, each under its own id.
  append_events(*log, "t", 1);
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) ids.push_back((*ws->read_answer())["id"]);
  // The order in which two subscriptions deliver the same event is not fixed, so the ids are
  // sorted before comparing.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
}

TEST_F(WsGatewayTest, PushTasksEndWithTheirConnection) {
  // A peer that stops reading holds its push task at the full channel; when it goes away
  // the task ends (it releases its handle on the log) and the gateway serves on.
  auto log = std::make_shared<storage::CdcLog>();
  WsLimits limits;
  limits.response_channel_capacity = 4;
  start(limits, log);
  const long idle_handles = log.use_count();  // this test's and the gateway's
  {
    auto ws = upgraded();
    ws->send_frame(kText, R"({"id":"s","type":"subscribe","payload":{}})");
    // Its table never gets an event, so this task has nothing to write when the peer leaves. It
    // must end as well, not just the one held up by a full channel.
    ws->send_frame(kText, R"({"id":"s2","type":"subscribe","payload":{"tables":["none"]}})");
    ASSERT_EQ((*ws->read_answer())["type"], "result");
    ASSERT_EQ((*ws->read_answer())["type"], "result");
    // Each running subscription holds one reference to the log, which makes the reference count a
    // measure of live push tasks.
    EXPECT_EQ(log.use_count(), idle_handles + 2);
    // Far more events than the channel's 4 places, and the client reads none of them. The pause
    // gives the push task time to run into the full channel before the client is destroyed at the
    // end of this block.
    append_events(*log, "t", 2000);
    std::this_thread::sleep_for(300ms);
  }
  // The tasks end on the gateway's threads some time after the socket closes, so the count is
  // polled instead of checked once.
  const auto deadline = Clock::now() + 5s;
  while (log.use_count() > idle_handles && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(log.use_count(), idle_handles) << "a push task outlived its connection";

  auto other = upgraded();
  other->send_frame(kText, R"({"id":"1","type":"ping"})");
  auto answer = other->read_answer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["type"], "pong");
}

}  // namespace
}  // namespace brivak::grpc

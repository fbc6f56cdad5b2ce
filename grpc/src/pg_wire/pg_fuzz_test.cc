// Random, truncated and oversized input for the readers and the connection handler. The
// test passes when every connection ends on its own (no hang), nothing crashes, and the
// server side writes only well-formed messages. It is also built with AddressSanitizer and
// UndefinedBehaviorSanitizer (brivak_pg_wire_sanitized_tests), where it carries its weight.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <random>

#include "grpc/src/pg_wire/pg_server.h"
#include "grpc/src/pg_wire/pg_test_support.h"

namespace brivak::grpc::pg_wire {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace pgtest;

class Fuzzer {
 public:
  explicit Fuzzer(uint32_t seed) : rng_(seed) {}

  size_t below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }

  std::string bytes(size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(below(256));
    return s;
  }

  // A length near the interesting edges: tiny, negative, at and beyond the limits.
  int32_t length() {
    static constexpr int32_t kEdges[] = {-1, 0, 3, 4, 5, 7, 8, 9, 10'240, 10'241, kMaxMessageLength,
                                         kMaxMessageLength + 1, INT32_MAX};
    if (chance(40)) return kEdges[below(std::size(kEdges))];
    return static_cast<int32_t>(below(200));
  }

  std::string first_packet() {
    switch (below(6)) {
      case 0: return pgtest::first_packet(kSslRequestCode);
      case 1: return pgtest::first_packet(kGssEncRequestCode);
      case 2: return pgtest::first_packet(kCancelRequestCode, bytes(below(12)));
      case 3: return be32(length()) + be32(kProtocolV3) + bytes(below(64));
      default: {
        std::vector<std::pair<std::string, std::string>> params;
        for (size_t i = below(4); i > 0; --i) params.emplace_back(bytes(below(8)), bytes(below(8)));
        return startup_packet(params);
      }
    }
  }

  std::string message() {
    static constexpr char kTypes[] = {'Q', 'Q', 'Q', 'X', 'p', 'P', 'B', 'D', 'E', 'S', 'H', 'C', 'F', '\xff'};
    const char type = kTypes[below(std::size(kTypes))];
    if (type == 'Q' && chance(70)) {
      static const char* kSql[] = {"select 1", "SHOW x ;", "set a = b", "reset all", "begin", "commit",
                                   "rollback", "  ", "\xC5\xBF" "et", "show", "SHOW \xff;;"};
      std::string sql = kSql[below(std::size(kSql))];
      if (chance(30)) sql += bytes(below(40));
      return query_message(sql);
    }
    if (chance(70)) return frontend_message(type, bytes(below(64)));
    // A body shorter or longer than its announced length.
    return std::string(1, type) + be32(length()) + bytes(below(64));
  }

  // A whole conversation: a first packet (sometimes twice), a password message now and
  // then, messages, and maybe a cut at a random point.
  std::string conversation() {
    std::string s = first_packet();
    if (chance(20)) s += first_packet();
    if (chance(50)) s += startup_packet();
    if (chance(30)) s += frontend_message('p', chance(50) ? std::string("pw") : bytes(below(8)));
    for (size_t i = below(12); i > 0; --i) s += message();
    if (chance(20)) s = s.substr(0, below(s.size() + 1));
    if (chance(10)) s = bytes(below(256));
    return s;
  }

 private:
  std::mt19937 rng_;
};

// Every byte the handler writes must be a sequence of well-formed messages, the 'N' answers
// to encryption requests aside.
void expect_well_formed(std::string_view output) {
  while (!output.empty() && output.front() == 'N') output.remove_prefix(1);
  std::string rest;
  const auto messages = split_messages(output, &rest);
  EXPECT_EQ(rest, "") << "a message was cut off";
  for (const BackendMessage& m : messages) {
    EXPECT_NE(std::string_view("RSKZTDCIE").find(m.type), std::string_view::npos) << "type " << int(m.type);
  }
}

TEST(PgWireFuzz, HandlerSurvivesRandomConversations) {
  asio::thread_pool pool(2);
  for (const bool password : {false, true}) {
    for (uint32_t seed = 1; seed <= 150; ++seed) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << (password ? " with password" : ""));
      Fuzzer f(seed);
      PgWireConfig config{"Brivak 2.0.12", password ? std::optional<std::string>("pw") : std::nullopt,
                          *SocketAddress::parse("127.0.0.1:0")};
      auto shared = make_connection_shared(config, std::make_shared<EchoPgExecutor>(), pool.get_executor());
      auto ex = exchange<PgStatus>(f.conversation(), true, [&](tcp::socket s) {
        return handle_pg_connection(std::move(s), shared, seed);
      });
      ASSERT_TRUE(ex.result.has_value()) << "the connection did not end";
      expect_well_formed(ex.output);
    }
  }
}

TEST(PgWireFuzz, ReadersSurviveRandomBytes) {
  for (uint32_t seed = 1; seed <= 150; ++seed) {
    SCOPED_TRACE(seed);
    Fuzzer f(seed);
    const std::string input = f.chance(50) ? f.conversation() : f.bytes(f.below(64));
    auto ex = exchange<bool>(input, true, [](tcp::socket s) -> asio::awaitable<bool> {
      PgReader in(s);
      auto params = co_await read_startup(in);
      auto password = co_await read_password_message(in);
      co_return params.is_ok() && password.is_ok();
    });
    ASSERT_TRUE(ex.result.has_value());
    for (char c : ex.output) EXPECT_EQ(c, 'N');
  }
}

}  // namespace
}  // namespace brivak::grpc::pg_wire

/*
 * Feeds raw PostgreSQL frontend bytes to the start-up and password readers through a socket, and
 * compares the backend messages built by the writers byte for byte. Reader tests hand `exchange`
 * an input and a coroutine that builds a `PgReader` on the socket; they then check both the
 * coroutine's result and the bytes sent back. Writer tests need no socket: they append to a
 * `PgOutput` and look at its contents. Most tests are tables of cases, with `SCOPED_TRACE` naming
 * the failing row.
 */
#include "grpc/src/pg_wire/pg_messages.h"

#include <gtest/gtest.h>

#include <functional>

#include "grpc/src/pg_wire/pg_test_support.h"

namespace brivak::grpc::pg_wire {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace pgtest;
using StartupResult = Result<StartupParameters, PgWireFailure>;
using PasswordResult = Result<std::string, PgWireFailure>;

// The coroutine takes the socket by value, so it stays alive in the coroutine's frame as long as
// the reader built on it. With `close_input` true, a truncated packet ends in an end-of-file
// error; false is for cases where the reader must finish on the bytes already sent.
Exchanged<StartupResult> run_read_startup(std::string input, bool close_input = true) {
  return exchange<StartupResult>(std::move(input), close_input, [](tcp::socket s) -> asio::awaitable<StartupResult> {
    PgReader in(s);
    co_return co_await read_startup(in);
  });
}

Exchanged<PasswordResult> run_read_password(std::string input, bool close_input = true) {
  return exchange<PasswordResult>(std::move(input), close_input,
                                  [](tcp::socket s) -> asio::awaitable<PasswordResult> {
                                    PgReader in(s);
                                    co_return co_await read_password_message(in);
                                  });
}

// Gives "ok" for a success, so a comparison with an expected error fails with readable text
// instead of calling `error()` on a result that holds none.
std::string error_text(const StartupResult& r) { return r.is_err() ? r.error().text() : "ok"; }

// Names and values alternate, each ended by a zero byte, and a pair counts only when both are
// ended: "a", "1", then an unterminated "b" gives just a=1. A repeated name keeps its last value.
TEST(PgStartupPacket, ParametersArePairsUpToTheFirstEmptyName) {
  struct Case {
    const char* name;
    std::string body;
    StartupParameters want;
  };
  // A one-byte string, because concatenating the literal "\0" would append nothing: it reads as an
  // empty C string.
  const std::string z(1, '\0');
  const Case cases[] = {
      {"empty body", "", {}},
      {"no zero byte", "user", {}},
      {"two pairs", "user" + z + "alice" + z + "database" + z + "db" + z + z, {{"user", "alice"}, {"database", "db"}}},
      {"repeated name", "a" + z + "x" + z + "a" + z + "y" + z + z, {{"a", "y"}}},
      {"pair after the empty name", "a" + z + "1" + z + z + "b" + z + "2" + z, {{"a", "1"}}},
      {"last name without value", "a" + z + "1" + z + "b", {{"a", "1"}}},
      {"invalid UTF-8 replaced", "u\xff" + z + "v" + z + z, {{"u\xEF\xBF\xBD", "v"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_startup_parameters(c.body), c.want);
  }
}

// The length field counts its own four bytes and the four of the protocol code, so 8 means an
// empty body and is the smallest valid value.
TEST(PgStartupPacket, LengthLimitsAreEightToTenKiB) {
  struct Case {
    int32_t length;
    bool accepted;
  };
  for (const Case c : {Case{7, false}, Case{8, true}, Case{10'240, true}, Case{10'241, false}, Case{-1, false},
                       Case{0, false}}) {
    SCOPED_TRACE(c.length);
    // The body, when the length is accepted: filler parameters up to the length.
    std::string packet = be32(c.length) + be32(kProtocolV3);
    // At the upper limit this adds 10,240 - 8 = 10,232 bytes. The filler has no zero byte, so it
    // forms no parameter, yet the packet is still accepted. The cast is reached only for accepted
    // lengths, so -1 is never converted to a huge size.
    if (c.accepted) packet += std::string(static_cast<size_t>(c.length) - 8, 'x');
    // Only the length is sent for refused packets: the reader must not wait for more.
    auto ex = run_read_startup(c.accepted ? packet : packet.substr(0, 4), /*close_input=*/false);
    ASSERT_TRUE(ex.result.has_value());
    if (c.accepted) {
      EXPECT_TRUE(ex.result->is_ok()) << error_text(*ex.result);
    } else {
      EXPECT_EQ(error_text(*ex.result), "Invalid startup message length");
    }
    EXPECT_EQ(ex.output, "");
  }
}

TEST(PgStartupPacket, EncryptionRequestsAreDeclinedAndTheNextPacketRead) {
  const std::string input = first_packet(kSslRequestCode) + first_packet(kSslRequestCode) +
                            first_packet(kGssEncRequestCode) + startup_packet({{"user", "bob"}});
  auto ex = run_read_startup(input);
  ASSERT_TRUE(ex.result.has_value());
  ASSERT_TRUE(ex.result->is_ok()) << error_text(*ex.result);
  EXPECT_EQ(**ex.result, (StartupParameters{{"user", "bob"}}));
  // One "N" for each of the three declined requests, and no byte for the start-up packet itself:
  // authentication messages are sent by the caller of `read_startup`.
  EXPECT_EQ(ex.output, "NNN");
}

TEST(PgStartupPacket, OtherFirstPacketsFailWithoutAnswer) {
  struct Case {
    const char* name;
    std::string input;
    std::string error;
  };
  // The version code holds the major number in its high 16 bits and the minor in the low ones: 3 *
  // 65536 + 2 = 196610. The error text of a truncated packet depends on where it breaks off: two
  // of the four length bytes give "End of file", while a body with 2 of its 12 announced bytes
  // gives "early eof".
  const Case cases[] = {
      {"cancel request", first_packet(kCancelRequestCode, be32(7) + be32(0)), "Cancel request not supported"},
      {"protocol 3.2", first_packet(196610), "Unsupported protocol version: 196610"},
      {"negative code", first_packet(-5), "Unsupported protocol version: -5"},
      {"length cut off", std::string("\0\0", 2), "End of file"},
      {"body cut off", be32(20) + be32(kProtocolV3) + "ab", "early eof"},
      {"cancel cut off", first_packet(kCancelRequestCode, "abc"), "End of file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ex = run_read_startup(c.input);
    ASSERT_TRUE(ex.result.has_value());
    EXPECT_EQ(error_text(*ex.result), c.error);
    EXPECT_EQ(ex.output, "");
  }
}

// Clients normally end the password with a zero byte, which is not part of it. Just one is
// removed, so a second stays in the password, and a message without any is accepted as it is.
TEST(PgPasswordMessage, OneTrailingZeroIsDropped) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;  // the password, or the error text
    bool ok;
  };
  const std::string z(1, '\0');
  // The length counts itself, so 3 is impossible. Both invalid lengths are sent without a body and
  // must be refused from the header alone; otherwise the error would be an end of file.
  const Case cases[] = {
      {"with zero", frontend_message('p', "pass" + z), "pass", true},
      {"without zero", frontend_message('p', "pass"), "pass", true},
      {"two zeros keep one", frontend_message('p', "ab" + z + z), "ab" + z, true},
      {"empty", frontend_message('p', ""), "", true},
      {"invalid UTF-8", frontend_message('p', "a\xff"), "a\xEF\xBF\xBD", true},
      {"wrong type", frontend_message('Q', "pass"), "expected PasswordMessage", false},
      {"length 3", "p" + be32(3), "invalid PasswordMessage length", false},
      {"length above 16 MiB", "p" + be32(kMaxMessageLength + 1), "invalid PasswordMessage length", false},
      {"body cut off", "p" + be32(100) + "abc", "early eof", false},
      {"length cut off", "p" + be32(100).substr(0, 2), "End of file", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ex = run_read_password(c.input);
    ASSERT_TRUE(ex.result.has_value());
    if (c.ok) {
      ASSERT_TRUE(ex.result->is_ok()) << ex.result->error().text();
      EXPECT_EQ(**ex.result, c.want);
    } else {
      ASSERT_TRUE(ex.result->is_err());
      EXPECT_EQ(ex.result->error().text(), c.want);
    }
  }
}

TEST(PgReader, BufferGrowsWithArrivingBytesNotWithTheAnnouncedLength) {
  // A peer announces a 16 MiB password and sends 100 bytes: the reader must not have
  // allocated for the announcement.
  auto ex = exchange<size_t>("p" + be32(kMaxMessageLength) + std::string(100, 'x'), true,
                             [](tcp::socket s) -> asio::awaitable<size_t> {
                               PgReader in(s);
                               auto r = co_await read_password_message(in);
                               // EXPECT rather than ASSERT: a failed ASSERT leaves with a plain
                               // `return`, which a coroutine cannot contain.
                               EXPECT_TRUE(r.is_err());
                               // Read here because the reader is destroyed with the coroutine.
                               co_return in.capacity();
                             });
  ASSERT_TRUE(ex.result.has_value());
  EXPECT_EQ(*ex.result, PgReader::kInitialCapacity);
}

TEST(PgReader, DiscardDropsLargeBodiesInChunks) {
  const size_t body = 3 * 1024 * 1024;
  auto ex = exchange<size_t>(std::string(body, 'x') + "tail", true, [&](tcp::socket s) -> asio::awaitable<size_t> {
    PgReader in(s);
    auto dropped = co_await in.discard(body);
    EXPECT_TRUE(dropped.is_ok());
    auto rest = co_await in.fill(4, false);
    EXPECT_TRUE(rest.is_ok());
    // Finding "tail" at the front shows that `discard` removed exactly `body` bytes, leaving no
    // filler and taking nothing of what follows.
    EXPECT_EQ(in.view().substr(0, 4), "tail");
    co_return in.capacity();
  });
  ASSERT_TRUE(ex.result.has_value());
  EXPECT_EQ(*ex.result, PgReader::kInitialCapacity);
}

// Every message is a type byte and a big-endian length that counts itself but not the type. The
// DataRow case has 4 (length) + 2 (count) + 5 ("1") + 4 (null) + 4 (empty) = 19 = 0x13; null is
// length -1, distinct from the empty text's 0. Literals are split where a hex escape would
// otherwise swallow the next character, as in "\x09" "a".
TEST(PgWriters, BytesMatchTheWireFormat) {
  using std::string_literals::operator""s;
  struct Case {
    const char* name;
    // Returns void so that ASSERT_TRUE can be used in it. A failure there leaves only the lambda,
    // and the bytes are still compared afterwards.
    std::function<void(PgOutput&)> write;
    std::string want;
  };
  const Case cases[] = {
      {"AuthenticationOk", [](PgOutput& o) { send_auth_ok(o); }, "R\0\0\0\x08\0\0\0\0"s},
      {"AuthenticationCleartextPassword", [](PgOutput& o) { send_auth_cleartext_password(o); },
       "R\0\0\0\x08\0\0\0\x03"s},
      {"ParameterStatus", [](PgOutput& o) { send_parameter_status(o, "a", "bc"); }, "S\0\0\0\x09" "a\0bc\0"s},
      {"BackendKeyData", [](PgOutput& o) { send_backend_key_data(o, -2, 0); },
       "K\0\0\0\x0c\xff\xff\xff\xfe\0\0\0\0"s},
      {"ReadyForQuery", [](PgOutput& o) { send_ready_for_query(o, 'T'); }, "Z\0\0\0\x05T"s},
      {"DataRow", [](PgOutput& o) { ASSERT_TRUE(send_data_row(o, {PgValue("1"), std::nullopt, PgValue("")})); },
       "D\0\0\0\x13\0\x03\0\0\0\x01" "1\xff\xff\xff\xff\0\0\0\0"s},
      {"RowDescription", [](PgOutput& o) { ASSERT_TRUE(send_row_description(o, {PgColumn::text("id")})); },
       "T\0\0\0\x1b\0\x01id\0\0\0\0\0\0\0\0\0\0\x19\xff\xff\xff\xff\xff\xff\0\0"s},
      {"CommandComplete", [](PgOutput& o) { ASSERT_TRUE(send_command_complete(o, "SELECT 1")); },
       "C\0\0\0\x0dSELECT 1\0"s},
      {"EmptyQueryResponse", [](PgOutput& o) { send_empty_query_response(o); }, "I\0\0\0\x04"s},
      {"error form", [](PgOutput& o) { send_error(o, "ERROR", "42000", "boom"); },
       "E\0\0\0\x20SERROR\0VERROR\0C42000\0Mboom\0\0"s},
      {"fatal form", [](PgOutput& o) { send_error_response(o, "28P01", "no"); },
       "E\0\0\0\x17SFATAL\0C28P01\0Mno\0\0"s},
      {"zero byte inside a text", [](PgOutput& o) { write_cstring(o, "a\0b"s); }, "a\0b\0"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PgOutput out;
    c.write(out);
    EXPECT_EQ(out.bytes(), c.want);
  }
}

// The column count is a signed 16-bit field, so 32,767 is the largest that fits and 32,768 the
// first refused.
TEST(PgWriters, CountsBeyondSixteenBitsAreRefusedWithoutWriting) {
  PgOutput out;
  std::vector<PgColumn> columns(32'768, PgColumn::text("c"));
  EXPECT_EQ(send_row_description(out, columns).error().kind, PgWireError::kMessageTooLarge);
  PgRow row(32'768, PgValue("v"));
  EXPECT_EQ(send_data_row(out, row).error().kind, PgWireError::kMessageTooLarge);
  // Checked after both refusals: a partly written message would break the framing of everything
  // sent after it.
  EXPECT_EQ(out.size(), 0u);
  columns.resize(32'767);
  EXPECT_TRUE(send_row_description(out, columns).is_ok());
}

}  // namespace
}  // namespace brivak::grpc::pg_wire

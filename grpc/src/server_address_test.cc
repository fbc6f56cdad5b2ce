/*
 * Checks which texts parse as a socket address, how an accepted one prints back, and that a
 * refused one is reported together with its input. Two tables feed parse() directly; the last test
 * reaches it through from_host_port(), which first joins host and port into one text.
 */
#include "grpc/src/server_address.h"

#include <gtest/gtest.h>


namespace brivak::grpc {
namespace {

TEST(SocketAddress, ParsesIpLiteralsIntoCanonicalText) {
  struct Case {
    const char* text;
    const char* canonical;
    bool ipv6;
  };
  // Printing normalises: zero groups are compressed, so [0:0:0:0:0:0:0:1]:9090 comes back as
  // [::1]:9090, and hex digits become lower case. The IPv4-mapped row still counts as IPv6.
  const Case cases[] = {
      {"127.0.0.1:50051", "127.0.0.1:50051", false},
      {"0.0.0.0:0", "0.0.0.0:0", false},
      {"255.255.255.255:65535", "255.255.255.255:65535", false},
      {"[::1]:50051", "[::1]:50051", true},
      {"[::]:80", "[::]:80", true},
      {"[0:0:0:0:0:0:0:1]:9090", "[::1]:9090", true},
      {"[2001:DB8::1]:1", "[2001:db8::1]:1", true},
      {"[::ffff:127.0.0.1]:5", "[::ffff:127.0.0.1]:5", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = SocketAddress::parse(c.text);
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(r->to_string(), c.canonical);
    EXPECT_EQ(r->is_ipv6(), c.ipv6);
  }
}

TEST(SocketAddress, RefusesHostNamesBareIpv6AndMalformedText) {
  // 65536 is one past the largest 16-bit port, and 080 fails for its leading zero.
  const char* cases[] = {
      "localhost:50051", "::1:50051",        "[::1]",          "127.0.0.1",       "127.0.0.1:",
      "127.0.0.1:65536", "127.0.0.1:-1",     "127.0.0.1:+80",  "127.0.0.1:080",   "127.0.0.1:8o",
      "256.0.0.1:1",     "1.2.3:1",          "1.2.3.4.5:1",    "01.2.3.4:1",      "1..3.4:1",
      "[::1:80",         "[]:80",            "[fe80::1%1]:80", "[127.0.0.1]:80",  " 127.0.0.1:80",
      ":80",             "example.com:443",  "[::1]:",         "127.0.0.1:80 ",   "",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto r = SocketAddress::parse(text);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().kind, AddressError::kInvalidSyntax);
    EXPECT_EQ(r.error().input, text);
  }
}

TEST(SocketAddress, JoinsHostAndPortUnchanged) {
  EXPECT_EQ(SocketAddress::from_host_port("[::1]", 8080)->to_string(), "[::1]:8080");
  EXPECT_EQ(SocketAddress::from_host_port("10.0.0.2", 0)->port(), 0);
  auto bad = SocketAddress::from_host_port("localhost", 50051);
  ASSERT_TRUE(bad.is_err());
  EXPECT_EQ(bad.error().debug_text(), "invalid socket address syntax: \"localhost:50051\"");
  // No brackets are added for the caller: ::1 and 1 join to ::1:1, which is refused like the bare
  // IPv6 row above.
  EXPECT_TRUE(SocketAddress::from_host_port("::1", 1).is_err());
}

}  // namespace
}  // namespace brivak::grpc

/*
 * Pins the rendered banner row by row, with default options and then with changed ones. Both tests
 * render to a string, drop the leading newline, split the rest into lines and compare by index, so
 * adding or removing a service row shifts the later indexes.
 */
#include "grpc/src/banner.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace brivak::grpc {
namespace {

// A final newline adds no extra element, so the two newlines at the end of the banner give the
// last frame row and one empty string.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Display width in code points: every character of the banner is one column wide.
size_t width(const std::string& s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a three-byte box character
  // counts once.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The fill constructor of std::string repeats a single char, which cannot hold a box character.
std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Banner, DefaultOptionsByteForByte) {
  Args args;
  auto addr = SocketAddress::from_host_port(args.host, args.port);
  ASSERT_TRUE(addr.is_ok());
  std::string b = render_banner(*addr, args);

  ASSERT_EQ(b.substr(0, 1), "\n");
  ASSERT_EQ(b.substr(b.size() - 2), "\n\n");
  std::vector<std::string> lines = lines_of(b.substr(1));
  ASSERT_EQ(lines.size(), 26u);  // 25 frame lines and the trailing empty line
  EXPECT_EQ(lines[25], "");

  const std::string bar = repeat("═", 62);
  EXPECT_EQ(lines[0], "╔" + bar + "╗");
  EXPECT_EQ(lines[1], "║            Brivak gRPC Server (Thick Server)" + std::string(17, ' ') + "║");
  EXPECT_EQ(lines[2], "╠" + bar + "╣");
  EXPECT_EQ(lines[3], "║  Server:     127.0.0.1:50051" + std::string(35, ' '));
  // This row holds the server version, so it has to change together with kServerVersion.
  EXPECT_EQ(lines[4], "║  Version:    2.0.12" + std::string(44, ' '));
  EXPECT_EQ(lines[5], "║  Auth:       disabled" + std::string(44, ' '));
  EXPECT_EQ(lines[6], "║" + std::string(62, ' ') + "║");
  EXPECT_EQ(lines[7], "║  Services:" + std::string(51, ' ') + "║");
  // The twelve service rows take indexes 8 to 19, which makes this the last of them.
  EXPECT_EQ(lines[19], "║    - SubscriptionService   Real-time change notifications    ║");
  EXPECT_EQ(lines[21], "║  Metrics:  http://127.0.0.1:9090/metrics" + std::string(24, ' ') + "║");
  EXPECT_EQ(lines[22], "║  WebSocket: ws://127.0.0.1:8080/" + std::string(37, ' ') + "║");
  EXPECT_EQ(lines[23], "║  PG Wire:   postgresql://127.0.0.1:5433/brivak" + std::string(24, ' ') + "║");
  EXPECT_EQ(lines[24], "╚" + bar + "╝");

  // The fixed lines of the frame are all 64 columns wide.
  for (size_t i : {0, 1, 2, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 24}) {
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(width(lines[i]), 64u);
  }
}

TEST(Banner, ValuesAndFixedFillers) {
  Args args;
  args.auth = true;
  args.pg_port = 0;
  // The brackets belong to the host value itself: the URL rows insert it unchanged before the
  // colon and port.
  args.host = "[::1]";
  args.port = 7;
  auto addr = SocketAddress::from_host_port(args.host, args.port);
  ASSERT_TRUE(addr.is_ok());
  std::vector<std::string> lines = lines_of(render_banner(*addr, args).substr(1));
  EXPECT_EQ(lines[3], "║  Server:     [::1]:7" + std::string(35, ' '));
  EXPECT_EQ(lines[5], "║  Auth:       ENABLED" + std::string(44, ' '));
  // Fillers do not depend on the inserted values: the border moves with the host text.
  EXPECT_EQ(lines[21], "║  Metrics:  http://[::1]:9090/metrics" + std::string(24, ' ') + "║");
  EXPECT_EQ(lines[23], "║  PG Wire:   postgresql://[::1]:0/brivak" + std::string(24, ' ') + "║");
}

}  // namespace
}  // namespace brivak::grpc

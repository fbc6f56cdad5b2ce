#include "grpc/src/server_address.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "core/src/text_format.h"

namespace brivak::grpc {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal without sign or leading zeros ("0" itself is fine), at most `max`.
bool parse_decimal(std::string_view s, uint32_t max, uint32_t* out) {
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > max) return false;
  *out = v;
  return true;
}

bool parse_ipv4(std::string_view s, in_addr* out) {
  uint8_t octets[4];
  for (int i = 0; i < 4; ++i) {
    size_t dot = s.find('.');
    std::string_view part = i < 3 ? s.substr(0, dot) : s;
    if (i < 3 && dot == std::string_view::npos) return false;
    uint32_t v = 0;
    if (part.size() > 3 || !parse_decimal(part, 255, &v)) return false;
    octets[i] = static_cast<uint8_t>(v);
    if (i < 3) s.remove_prefix(dot + 1);
  }
  std::memcpy(&out->s_addr, octets, 4);
  return true;
}

}  // namespace

std::string_view address_error_text(AddressError e) {
  switch (e) {
    case AddressError::kInvalidSyntax:
      return "invalid socket address syntax";
  }
  return "unknown address error";
}

std::string AddressParseError::debug_text() const {
  return std::string(address_error_text(kind)) + ": " + format_string_debug(input);
}

Result<SocketAddress, AddressParseError> SocketAddress::parse(std::string_view text) {
  auto fail = [&] { return make_err(AddressParseError{AddressError::kInvalidSyntax, std::string(text)}); };
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail();
  uint32_t port = 0;
  if (!parse_decimal(text.substr(colon + 1), 65535, &port)) return fail();
  std::string_view host = text.substr(0, colon);

  SocketAddress addr;
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return fail();
    std::string inner(host.substr(1, host.size() - 2));
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&addr.storage_);
    // inet_pton takes no zone id and no brackets; everything else of RFC 4291 text forms.
    if (inner.find('%') != std::string::npos || inet_pton(AF_INET6, inner.c_str(), &sin6->sin6_addr) != 1) {
      return fail();
    }
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<uint16_t>(port));
    return addr;
  }
  auto* sin = reinterpret_cast<sockaddr_in*>(&addr.storage_);
  if (!parse_ipv4(host, &sin->sin_addr)) return fail();
  sin->sin_family = AF_INET;
  sin->sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

Result<SocketAddress, AddressParseError> SocketAddress::from_host_port(std::string_view host, uint16_t port) {
  std::string text(host);
  text += ':';
  text += std::to_string(port);
  return parse(text);
}

uint16_t SocketAddress::port() const {
  if (is_ipv6()) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
}

std::string SocketAddress::ip_text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (is_ipv6()) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, buf, sizeof buf);
  }
  return buf;
}

std::string SocketAddress::to_string() const {
  std::string port_text = std::to_string(port());
  if (is_ipv6()) return "[" + ip_text() + "]:" + port_text;
  return ip_text() + ":" + port_text;
}

socklen_t SocketAddress::sockaddr_len() const {
  return is_ipv6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

}  // namespace brivak::grpc

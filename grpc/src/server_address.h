#pragma once
// Socket addresses of the listeners: parsing "host:port" texts and the canonical text form.
// Every listener binds to `--host`, which must be an IP address literal: dotted IPv4, or
// IPv6 inside square brackets. Host names ("localhost") and bare IPv6 ("::1") are refused,
// so an address is never resolved through DNS.
// Thread safety: plain values and pure functions.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/src/result.h"

namespace brivak::grpc {

// Why a "host:port" text is not a socket address. Never renumber.
enum class AddressError {
  kInvalidSyntax,
};

std::string_view address_error_text(AddressError e);

// The parse error together with the text that failed, for the start-up error report.
struct AddressParseError {
  AddressError kind;
  std::string input;

  // e.g. `invalid socket address syntax: "localhost:50051"`.
  std::string debug_text() const;
};

class SocketAddress {
 public:
  // Parses "a.b.c.d:port" (four decimal octets 0-255 without leading zeros) or
  // "[ipv6]:port"; the port is decimal 0-65535 without sign or leading zeros.
  static Result<SocketAddress, AddressParseError> parse(std::string_view text);

  // Joins the host text unchanged, a colon and the port, then parses the result.
  static Result<SocketAddress, AddressParseError> from_host_port(std::string_view host, uint16_t port);

  bool is_ipv6() const { return storage_.ss_family == AF_INET6; }
  uint16_t port() const;

  // The address without port and brackets: "127.0.0.1", "::1".
  std::string ip_text() const;
  // Canonical form: "127.0.0.1:50051", "[::1]:50051" (IPv6 compressed as inet_ntop writes it).
  std::string to_string() const;

  const sockaddr* sockaddr_ptr() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t sockaddr_len() const;

 private:
  SocketAddress() = default;
  sockaddr_storage storage_{};
};

}  // namespace brivak::grpc

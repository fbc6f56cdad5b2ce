#pragma once
// The start-up banner: a framed summary of the server's addresses and services, printed
// once to standard output after the health status is set.
// Thread safety: pure function; printing goes through the logger's output lock.

#include <string>

#include "grpc/src/cli_args.h"
#include "grpc/src/server_address.h"

namespace brivak::grpc {

// The banner's bytes: an empty line, the 25 lines of the frame, an empty line. The filler
// widths are fixed, so long host texts push the closing borders of the address lines out.
std::string render_banner(const SocketAddress& grpc_addr, const Args& args);

// Writes the banner in one piece; no log line can come between its lines.
void print_banner(const SocketAddress& grpc_addr, const Args& args);

}  // namespace brivak::grpc

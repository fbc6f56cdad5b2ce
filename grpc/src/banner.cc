/*
 * Builds the start-up banner as one string and hands it to the logger's block writer in a single
 * call. Each row is text plus a fixed number of spaces, optionally closed by a border, and nothing
 * is measured at run time. Changing a fixed text therefore means recounting its filler by hand.
 */
#include "grpc/src/banner.h"

#include <fmt/format.h>

#include "grpc/src/logging.h"

namespace brivak::grpc {
namespace {

// The filler is a count of spaces to add, not a target width, because the size of the text in
// bytes differs from its columns once it holds a box character.
void add_line(std::string& out, std::string_view text, size_t filler, bool border) {
  out.append(text);
  out.append(filler, ' ');
  if (border) out.append("║");
  out.push_back('\n');
}

// The 62 bars and two corners make 64 columns. The bar takes several bytes in UTF-8, so it is
// appended as a string, not a char.
std::string rule(std::string_view left, std::string_view right) {
  std::string s(left);
  for (int i = 0; i < 62; ++i) s.append("═");
  s.append(right);
  return s;
}

}  // namespace

std::string render_banner(const SocketAddress& grpc_addr, const Args& args) {
  struct Service {
    const char* text;
    size_t filler;
  };
  // Text columns plus filler must come to 63, leaving one for the border: the SubscriptionService
  // row has 59 columns and 4 spaces.
  static constexpr Service kServices[] = {
      {"║    - VectorIndexService    Vector index operations", 11},
      {"║    - GraphService          Graph overlay", 21},
      {"║    - PolicyService         Policy evaluation", 17},
      {"║    - ContextService        LLM context assembly", 14},
      {"║    - CollectionService     Collection management", 13},
      {"║    - NamespaceService      Multi-tenant namespaces", 11},
      {"║    - SemanticCacheService  Semantic caching", 18},
      {"║    - TraceService          Distributed tracing", 15},
      {"║    - CheckpointService     State snapshots", 19},
      {"║    - McpService            MCP tool routing", 18},
      {"║    - KvService             Key-value operations", 14},
      {"║    - SubscriptionService   Real-time change notifications", 4},
  };

  std::string out = "\n";
  add_line(out, rule("╔", "╗"), 0, false);
  add_line(out, "║            Brivak gRPC Server (Thick Server)", 17, true);
  add_line(out, rule("╠", "╣"), 0, false);
  add_line(out, fmt::format("║  Server:     {}", grpc_addr.to_string()), 35, false);
  add_line(out, fmt::format("║  Version:    {}", kServerVersion), 44, false);
  add_line(out, fmt::format("║  Auth:       {}", args.auth ? "ENABLED" : "disabled"), 44, false);
  add_line(out, "║", 62, true);
  add_line(out, "║  Services:", 51, true);
  for (const Service& s : kServices) add_line(out, s.text, s.filler, true);
  add_line(out, "║", 62, true);
  add_line(out, fmt::format("║  Metrics:  http://{}:{}/metrics", args.host, args.metrics_port), 24, true);
  add_line(out, fmt::format("║  WebSocket: ws://{}:{}/", args.host, args.ws_port), 37, true);
  add_line(out, fmt::format("║  PG Wire:   postgresql://{}:{}/brivak", args.host, args.pg_port), 24, true);
  add_line(out, rule("╚", "╝"), 0, false);
  // The bottom rule already ended its own line, so this newline produces the empty line after the
  // frame.
  out.push_back('\n');
  return out;
}

void print_banner(const SocketAddress& grpc_addr, const Args& args) {
  write_stdout_block(render_banner(grpc_addr, args));
}

}  // namespace brivak::grpc

#pragma once
// The WebSocket gateway: one listener on the runtime's io_context and one task per
// connection. Each connection is upgraded (behind the bearer token when one is set) and
// then answers every Text message with exactly one JSON answer (ws_protocol.h), written
// as one Text frame before the next frame is read; Pings get Pongs, Binary and Pong
// messages are ignored. Messages are limited to 64 MiB; client frames must be masked;
// there is no idle timeout. All connections share one WsKvStore.
//
// A refused token gets exactly "HTTP/1.1 401 Unauthorized\r\n\r\nUnauthorized" and the
// connection is closed; a request that is not a valid WebSocket opening handshake gets no
// answer at all.
// Thread safety: start_ws_server may be called from any thread, once per gateway.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "grpc/src/server_address.h"
#include "grpc/src/ws_kv_store.h"

namespace boost::asio {
class io_context;
}

namespace brivak::grpc {

// The gateway's token from the value of BRIVAK_WS_TOKEN (nullptr when unset): absent when
// unset, empty or not valid UTF-8, so a present token is never empty.
std::optional<std::string> ws_token_from_env_value(const char* value);

// The upgrade's token check on the first "authorization" field value (nullopt when the
// request has none). Refuses a value with a byte outside 0x20-0x7E and tab; strips one
// leading "Bearer " (exact case); then compares lengths and, for equal lengths, every byte
// in constant time.
bool ws_token_matches(std::optional<std::string_view> authorization, std::string_view token);

// Spawns the gateway's accept task on `io` and returns at once. The task binds `addr`; on
// failure it logs "Failed to bind WebSocket server to {}: {}" at ERROR and ends (the rest
// of the server runs on); otherwise it logs "WebSocket server listening on ws://{}" and
// accepts for the life of the process.
void start_ws_server(boost::asio::io_context& io, std::optional<std::string> token, const SocketAddress& addr,
                     std::shared_ptr<WsKvStore> kv);

}  // namespace brivak::grpc

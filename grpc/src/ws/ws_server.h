#pragma once
// The WebSocket gateway: one listener on the runtime's io_context and one task per
// connection, each on a strand of its own. Each connection is upgraded (behind the bearer
// token when one is set) and then answers every Text message with exactly one JSON answer
// (ws_protocol.h), written as one Text frame before the next frame is read; Pings get
// Pongs, Binary and Pong messages are ignored. Client frames must be masked. All
// connections share one WsKvStore.
//
// A refused token gets exactly "HTTP/1.1 401 Unauthorized\r\n\r\nUnauthorized" and the
// connection is closed; a request that is not a valid WebSocket opening handshake gets no
// answer at all.
//
// Limits (WsLimits): a frame announcing more than 16 MiB of payload, or a message growing
// past 64 MiB, is a read failure seen at the frame's header, before its payload is read.
// The upgrade must complete within 10 s of the accept. The keep-alive looks at every
// connection each 30 s (half the idle time): one that received nothing in that time gets a
// Ping, and one that stays silent through the next 30 s as well is closed. A message
// buffer that grew past 1 MiB is released once its message has been answered. At most
// 10,000 connections (and never more than half the process's file-descriptor limit) are
// open at once; further ones are closed as soon as accepted.
// A failing accept is retried after a pause that doubles up to 1 s, and its error is
// logged once per 10 s at most.
//
// Change push: given a change log, a "subscribe" request starts a push task that reads the
// log on the blocking pool (32 events per batch, waits of at most 200 ms) and hands each
// event to the connection through its response channel of 256 answers; senders wait while
// it is full and fail once the connection has ended, which ends the task. A subscription's
// answer is written before any of its events. Up to 16 subscriptions per connection.
// Thread safety: the start functions may be called from any thread, once per gateway.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "grpc/src/server_address.h"
#include "grpc/src/ws/ws_kv_store.h"
#include "storage/src/cdc_log.h"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace brivak::grpc {

class Runtime;

struct WsLimits {
  size_t max_message_bytes = size_t{64} << 20;
  size_t max_frame_bytes = size_t{16} << 20;
  // From the accept until the 101 answer (or the refusal) has been written.
  std::chrono::milliseconds upgrade_timeout{10'000};
  // Checked each half of it: a half without a byte from the peer gets a Ping, two in a row
  // close the connection. Zero: no keep-alive.
  std::chrono::milliseconds idle_timeout{60'000};
  // Open connections, upgrading ones included; also capped at half of RLIMIT_NOFILE.
  size_t max_connections = 10'000;
  size_t max_subscriptions_per_connection = 16;
  // A message buffer whose capacity passed this is freed after its message.
  size_t release_buffer_above = size_t{1} << 20;
  size_t response_channel_capacity = 256;
};

struct WsGatewayConfig {
  std::optional<std::string> token;  // never empty when present
  SocketAddress addr;                // port 0: any free port (tests)
  std::shared_ptr<WsKvStore> kv;
  // Absent: every "subscribe" is answered "CDC not enabled".
  std::shared_ptr<storage::CdcLog> change_log;
  WsLimits limits;
};

// The gateway's token from the value of BRIVAK_WS_TOKEN (nullptr when unset): absent when
// unset, empty or not valid UTF-8, so a present token is never empty.
std::optional<std::string> ws_token_from_env_value(const char* value);

// The upgrade's token check on the first "authorization" field value (nullopt when the
// request has none). Refuses a value with a byte outside 0x20-0x7E and tab; strips one
// leading "Bearer " (exact case); then compares lengths and, for equal lengths, every byte
// in constant time.
bool ws_token_matches(std::optional<std::string_view> authorization, std::string_view token);

// Spawns the gateway's accept task on the runtime's io_context and returns at once. The
// task binds `config.addr`; on failure it logs "Failed to bind WebSocket server to {}: {}"
// at ERROR and ends (the rest of the server runs on); otherwise it logs "WebSocket server
// listening on ws://{}" and accepts for the life of the process. Push tasks wait on the
// runtime's blocking pool. `on_listening`, when given, is called once from the accept
// task with the bound port, or nullopt when binding failed.
void start_ws_gateway(Runtime& runtime, WsGatewayConfig config,
                      std::function<void(std::optional<uint16_t>)> on_listening = {});

// The server's gateway: default limits and no change log.
void start_ws_server(boost::asio::io_context& io, std::optional<std::string> token, const SocketAddress& addr,
                     std::shared_ptr<WsKvStore> kv);

}  // namespace brivak::grpc

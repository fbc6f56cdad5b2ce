#pragma once
// The PostgreSQL front end's listener and connection handler: one listener task on the
// runtime's io_context and one coroutine per connection. Each connection goes through the
// start-up (startup packet, an optional cleartext password, the server parameters and the
// key data) and then a loop that hands every simple Query to the shared executor
// (pg_executor.h) and answers with RowDescription/DataRow/CommandComplete or
// ErrorResponse, then ReadyForQuery. Everything a message is answered with is written to
// the socket in one piece before the next client message is awaited.
//
// Log lines (target brivak_grpc::pg_wire): INFO "PG wire server listening on {}", ERROR
// "Failed to bind PG wire server to {}: {}" and "PG wire accept error: {}", WARN "PG wire:
// password authentication failed (conn={})", DEBUG per connection and per query. No
// password is ever logged.
//
// Thread safety: start_pg_wire may be called from any thread; the executor is shared by
// all connections and called concurrently (see pg_executor.h).

#include <utility>  // before Asio: its awaitable support needs std::exchange

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "grpc/src/pg_wire/pg_executor.h"
#include "grpc/src/pg_wire/pg_messages.h"
#include "grpc/src/security/crypto.h"
#include "grpc/src/server_address.h"

namespace brivak::grpc::pg_wire {

// The settings of the front end, built by the start-up.
struct PgWireConfig {
  std::string server_version;
  // When present (never empty), every client must send exactly this cleartext password.
  std::optional<std::string> password;
  SocketAddress listen_addr;
};

// What every connection of one listener shares, read-only.
struct PgConnectionShared {
  std::shared_ptr<PgSqlExecutor> executor;
  // Where `executor` runs when it may block; never an I/O thread.
  boost::asio::any_io_executor blocking;
  std::string server_version;
  // The SHA-256 digest of the configured password: the cleartext is not kept, and digests
  // of equal length are compared in constant time, so neither the content nor the length
  // of the password shows in the timing.
  std::optional<Digest256> password_digest;
};

// Builds the shared part of a listener from its configuration, wiping the configured
// password once its digest is taken.
std::shared_ptr<const PgConnectionShared> make_connection_shared(PgWireConfig& config,
                                                                 std::shared_ptr<PgSqlExecutor> executor,
                                                                 boost::asio::any_io_executor blocking);

// The protocol of one connection, until it ends. Returns success for an orderly end
// (Terminate, end of stream where a message begins, a refused password, a message length
// out of range) and the failure that ended it otherwise. The executor's session for this
// connection is destroyed before this returns, on the blocking pool when the executor may
// block.
boost::asio::awaitable<PgStatus> handle_pg_connection(boost::asio::ip::tcp::socket socket,
                                                      std::shared_ptr<const PgConnectionShared> shared,
                                                      uint32_t conn_id);

// Spawns the listener task on `io` and returns at once. The task binds `config.listen_addr`;
// a failed bind is logged at ERROR and ends the task (the rest of the server runs on).
// Connections are numbered from 1 (a 32-bit counter that wraps).
void start_pg_wire(boost::asio::io_context& io, boost::asio::any_io_executor blocking, PgWireConfig config,
                   std::shared_ptr<PgSqlExecutor> executor);

}  // namespace brivak::grpc::pg_wire

#pragma once
// The PostgreSQL front end's listener and connection handler: one listener task on the
// runtime's io_context and one coroutine per connection. Each connection goes through the
// start-up (startup packet, an optional cleartext password, the server parameters and the
// key data) and then a loop that hands every simple Query to the shared executor
// (pg_executor.h) and answers with RowDescription/DataRow/CommandComplete or
// ErrorResponse, then ReadyForQuery. Everything a message is answered with is written to
// the socket in one piece before the next client message is awaited.
//
// Under hostile load (PgWireLimits): accept failures (out of descriptors) back off from
// 10 ms to 1 s; open connections are capped in total and per peer address, and one past a
// cap is closed at once; a client has a deadline to complete the start-up; answers built
// and not yet sent count against one budget, and a statement whose answer would pass it
// is refused (the connection stays usable); the bytes connections hold before they have
// authenticated count against a budget of their own, past which such a connection is
// closed.
//
// Log lines (target brivak_grpc::pg_wire): INFO "PG wire server listening on {}", ERROR
// "Failed to bind PG wire server to {}: {}", ERROR "PG wire accept error: {}" and WARN
// "PG wire connection limit reached ({} open): closing new connections" and "PG wire
// connection limit per peer address reached ({} from {}): closing new connections from
// it" (each at most once per 10 s), WARN "PG wire: password authentication failed
// (conn={})", DEBUG per connection and per query. No password is ever logged.
//
// Thread safety: start_pg_wire may be called from any thread; the executor is shared by
// all connections and called concurrently (see pg_executor.h).

#include <utility>  // before Asio: its awaitable support needs std::exchange

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "grpc/src/pg_wire/pg_executor.h"
#include "grpc/src/pg_wire/pg_messages.h"
#include "grpc/src/router/answer_budget.h"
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

// The limits of one listener; none is configurable in the server, tests lower them.
struct PgWireLimits {
  // Open connections; the effective cap is also at most half of the open-file limit
  // (less kReservedDescriptors), since every connection holds one descriptor.
  size_t max_connections = 10'000;
  // Open connections from one peer address: this share of the effective total cap.
  size_t peer_share = 10;
  // TCP accepted -> startup packet (after any SSLRequest) and, with a password, the
  // PasswordMessage read.
  std::chrono::milliseconds startup_timeout{10'000};
  // Answers built for clients and not yet written to their sockets, all connections.
  uint64_t answer_bytes = 256ull * 1024 * 1024;
  // What connections that have not yet authenticated hold beyond their first input
  // buffer (a PasswordMessage may announce up to 16 MiB), all connections together.
  uint64_t unauthenticated_bytes = 64ull * 1024 * 1024;

  static constexpr uint64_t kReservedDescriptors = 64;
};

// What every connection of one listener shares, read-only but the budgets.
struct PgConnectionShared {
  std::shared_ptr<PgSqlExecutor> executor;
  // Where `executor` runs when it may block and the connection's own thread is not a
  // statement thread (StatementThreads::on_this_thread()); never an I/O thread.
  boost::asio::any_io_executor blocking;
  std::string server_version;
  // The SHA-256 digest of the configured password: the cleartext is not kept, and digests
  // of equal length are compared in constant time, so neither the content nor the length
  // of the password shows in the timing.
  std::optional<Digest256> password_digest;
  std::chrono::milliseconds startup_timeout{10'000};
  // Bytes of answers not yet sent, and bytes held by connections not yet authenticated.
  std::shared_ptr<AnswersInFlight> answers;
  std::shared_ptr<AnswersInFlight> unauthenticated;
};

// Builds the shared part of a listener from its configuration, wiping the configured
// password once its digest is taken.
std::shared_ptr<const PgConnectionShared> make_connection_shared(PgWireConfig& config,
                                                                 std::shared_ptr<PgSqlExecutor> executor,
                                                                 boost::asio::any_io_executor blocking,
                                                                 const PgWireLimits& limits = {});

// The protocol of one connection, until it ends. Returns success for an orderly end
// (Terminate, end of stream where a message begins, a refused password, a message length
// out of range) and the failure that ended it otherwise: also a start-up not completed
// within `startup_timeout` and a PasswordMessage that would pass the budget of
// unauthenticated bytes. The executor's session for this connection is destroyed before
// this returns, on the blocking pool when the executor may block and this is not a
// statement thread. The executor is called on the connection's own thread when it never
// blocks or that thread is a statement thread, else on `blocking`. The socket's executor
// must run one handler at a time (a strand or a one-thread io_context): the start-up
// deadline cancels the socket from it.
boost::asio::awaitable<PgStatus> handle_pg_connection(boost::asio::ip::tcp::socket socket,
                                                      std::shared_ptr<const PgConnectionShared> shared,
                                                      uint32_t conn_id);

// Spawns the listener task on `io` and returns at once. The task binds `config.listen_addr`;
// a failed bind is logged at ERROR and ends the task (the rest of the server runs on).
// Once bound it starts the listener's statement threads (statement_threads.h): every
// connection lives on one of them, in turn, and a statement runs on the thread that read
// it. Connections are numbered from 1 (a 32-bit counter that wraps). `on_listening`,
// when given, is called with the bound port once listening. When the task ends (its
// io_context destroyed), the statement threads are joined and the connections still open
// end with them.
void start_pg_wire(boost::asio::io_context& io, PgWireConfig config, std::shared_ptr<PgSqlExecutor> executor,
                   PgWireLimits limits = {}, std::function<void(uint16_t)> on_listening = nullptr);

}  // namespace brivak::grpc::pg_wire

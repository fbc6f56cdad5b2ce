#include "grpc/src/pg_wire/pg_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <exception>
#include <type_traits>

#include "core/src/text_format.h"
#include "core/src/unicode.h"
#include "grpc/src/listener_limits.h"
#include "grpc/src/logging.h"
#include "grpc/src/pg_wire/statement_threads.h"
#include "query/src/sql/bridge/sql_bridge.h"

namespace brivak::grpc::pg_wire {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr const char* kTarget = "brivak_grpc::pg_wire";
// Answers to pipelined messages are gathered up to this size before they are written.
constexpr size_t kFlushAt = 64 * 1024;
constexpr std::chrono::milliseconds kFirstAcceptPause{10};
constexpr std::chrono::milliseconds kLastAcceptPause{1000};
// Threads that serve the listener's connections and run their statements. Statements run
// one at a time, so more threads add only parallel reading, lexing and writing.
constexpr size_t kStatementThreads = 2;
// insufficient_resources: an answer refused because too many answers wait to be sent.
constexpr const char* kInsufficientResources = "53000";

// Loggers live as long as the process: looked up once, not under the registry's lock for
// every statement.
spdlog::logger& log() {
  static spdlog::logger& target = logger(kTarget);
  return target;
}

std::string endpoint_text(const tcp::endpoint& ep) {
  const std::string port = std::to_string(ep.port());
  return ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + port : ep.address().to_string() + ":" + port;
}

// A byte shown as the character of the same code point (0x80..0xFF become U+0080..U+00FF).
std::string byte_as_char(char b) {
  std::string s;
  append_utf8(s, static_cast<unsigned char>(b));
  return s;
}

std::string_view digest_view(const Digest256& d) {
  return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
}

bool is_extended_query_message(char type) {
  switch (type) {
    case 'P': case 'B': case 'D': case 'E': case 'C': case 'H': return true;
    default: return false;
  }
}

// Runs `f` on `ex` and resumes the caller on its own executor with the result. The result
// travels in an optional because the spawn machinery needs a default-constructible value.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> run_on(asio::any_io_executor ex, F f) {
  using R = std::invoke_result_t<F&>;
  std::optional<R> r = co_await asio::co_spawn(
      ex, [&f]() -> asio::awaitable<std::optional<R>> { co_return f(); }, asio::use_awaitable);
  co_return std::move(*r);
}

// True when the executor may be called on this thread: it never blocks, or this thread is
// one where statements run.
bool may_run_here(const PgSqlExecutor& executor) {
  return !executor.may_block() || StatementThreads::on_this_thread();
}

// The turns a call of the executor on this thread should take first: on a statement
// thread, those of an executor that has them, unless `sql` needs none. Null: none.
// With a null session, for ending a session.
StatementTurns* turns_needed(PgSqlExecutor& executor, PgSession* session, std::string_view sql) {
  if (!StatementThreads::on_this_thread()) return nullptr;
  StatementTurns* turns = executor.turns();
  if (turns == nullptr || (session != nullptr && executor.runs_without_turn(session, sql))) return nullptr;
  return turns;
}

// Bytes reserved against a budget by one connection, given back together: after the write
// that sent them, or when the connection ends however it ends.
class BudgetCharge {
 public:
  explicit BudgetCharge(AnswersInFlight* budget) : budget_(budget) {}
  BudgetCharge(const BudgetCharge&) = delete;
  BudgetCharge& operator=(const BudgetCharge&) = delete;
  ~BudgetCharge() { release(); }

  // Reserves `bytes` more; false, reserving nothing, when the budget would pass its limit.
  bool add(uint64_t bytes) {
    if (budget_ == nullptr || bytes == 0) return true;
    if (!budget_->try_reserve(bytes)) return false;
    held_ += bytes;
    return true;
  }
  void release() {
    if (budget_ != nullptr && held_ != 0) budget_->release(held_);
    held_ = 0;
  }

 private:
  AnswersInFlight* const budget_;
  uint64_t held_ = 0;
};

// Closes the socket when the start-up has not completed in time, so the operation under way
// and any later one fail at once. The timer's handler runs on the socket's executor, as the
// connection's coroutine does, so it never races the coroutine; the shared state outlives
// a handler already queued when end() runs.
class StartupDeadline {
 public:
  StartupDeadline(tcp::socket& socket, std::chrono::milliseconds limit)
      : timer_(socket.get_executor()), state_(std::make_shared<State>()) {
    state_->socket = &socket;
    timer_.expires_after(limit);
    timer_.async_wait([state = state_](boost::system::error_code ec) {
      if (ec || state->socket == nullptr) return;
      state->expired = true;
      state->socket->close(ec);
    });
  }
  StartupDeadline(const StartupDeadline&) = delete;
  StartupDeadline& operator=(const StartupDeadline&) = delete;
  ~StartupDeadline() { end(); }

  void end() {
    state_->socket = nullptr;
    timer_.cancel();
  }
  bool expired() const { return state_->expired; }

 private:
  struct State {
    tcp::socket* socket = nullptr;
    bool expired = false;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

// The encoded size of a rows answer: RowDescription, the DataRows, CommandComplete.
uint64_t rows_answer_bytes(const PgQueryResult::Rows& rows) {
  uint64_t n = 7 + 32;  // RowDescription's header; CommandComplete "SELECT <count>"
  for (const PgColumn& c : rows.columns) n += c.name.size() + 19;
  for (const PgRow& row : rows.rows) {
    n += 7;
    for (const PgValue& v : row) n += 4 + (v ? v->size() : 0);
  }
  return n;
}

// A connection's executor session; destroyed where the executor allows it to block.
class SessionLease {
 public:
  explicit SessionLease(const PgConnectionShared& shared) : shared_(shared) {}
  SessionLease(const SessionLease&) = delete;
  SessionLease& operator=(const SessionLease&) = delete;
  // A coroutine torn down mid-way (an escaped exception unwinding it, or its context
  // destroyed) cannot await the turn, and blocking here could wait for a turn already
  // granted to a coroutine queued on this very thread. The session's end is handed to the
  // executor's turns instead, so it still never overlaps a statement: it runs here when the
  // turn is free, else on the thread that ends the turn. The orderly path calls release().
  ~SessionLease() {
    if (session_ == nullptr) return;
    StatementTurns* turns = shared_.executor->turns();
    if (turns == nullptr) return;  // the member's destructor ends it
    std::shared_ptr<PgSession> ending(std::move(session_));
    turns->run_detached([ending]() mutable { ending.reset(); });
  }

  PgSession* get() const { return session_.get(); }

  asio::awaitable<void> start(uint32_t conn_id) {
    PgSqlExecutor& executor = *shared_.executor;
    if (!may_run_here(executor)) {
      session_ = co_await run_on(shared_.blocking, [&] { return executor.start_session(conn_id); });
    } else {
      session_ = executor.start_session(conn_id);
    }
  }

  asio::awaitable<void> release() {
    if (session_ == nullptr) co_return;
    if (!may_run_here(*shared_.executor)) {
      co_await run_on(shared_.blocking, [this] {
        session_.reset();
        return true;
      });
    }
    StatementTurns* turns = turns_needed(*shared_.executor, nullptr, {});
    if (turns != nullptr) co_await turns->acquire();
    session_.reset();
    if (turns != nullptr) turns->unlock();
  }

 private:
  const PgConnectionShared& shared_;
  std::unique_ptr<PgSession> session_;
};

// Writes the gathered answers. The socket is in non-blocking mode: an answer that fits the
// socket's buffer (the usual case) is written here and now, without the round trip through
// the scheduler (and the wake-up of another I/O thread) that an asynchronous write costs;
// only the rest waits for the socket to become writable.
// Bytes of `charge` are given back once the write has ended.
asio::awaitable<PgStatus> flush(tcp::socket& socket, PgOutput& out, BudgetCharge* charge = nullptr) {
  const std::string& bytes = out.bytes();
  size_t written = 0;
  boost::system::error_code ec;
  while (written < bytes.size()) {
    written += socket.write_some(asio::buffer(bytes.data() + written, bytes.size() - written), ec);
    if (ec) break;
  }
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec.clear();
    co_await asio::async_write(socket, asio::buffer(bytes.data() + written, bytes.size() - written),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  out.clear();
  if (charge != nullptr) charge->release();
  if (ec) co_return make_err(PgWireFailure{PgWireError::kIo, ec.message()});
  co_return ok_status<PgWireFailure>();
}

// True when the next message, header and body, is already buffered: answering it needs no
// wait on the client, so earlier answers may wait to leave with it.
bool next_message_buffered(const PgReader& in) {
  if (in.buffered() < 5) return false;
  const int32_t length = read_i32(in.view().data() + 1);
  return length >= 4 && in.buffered() - 1 >= static_cast<size_t>(length);
}

// One connection after its start-up.
class QueryLoop {
 public:
  QueryLoop(tcp::socket& socket, PgReader& in, PgOutput& out, const PgConnectionShared& shared,
            SessionLease& session, uint32_t conn_id)
      : socket_(socket),
        in_(in),
        out_(out),
        shared_(shared),
        session_(session),
        conn_id_(conn_id),
        answer_charge_(shared.answers.get()) {}

  // Answers every message until the connection ends; whatever was answered before the end
  // still reaches the client.
  asio::awaitable<PgStatus> run() {
    PgStatus ended = co_await loop();
    PgStatus sent = co_await flush(socket_, out_, &answer_charge_);
    co_return ended.is_err() ? std::move(ended) : std::move(sent);
  }

 private:
  asio::awaitable<PgStatus> loop() {
    send_ready_for_query(out_, status());
    while (true) {
      if (!next_message_buffered(in_) || out_.size() >= kFlushAt) {
        if (auto sent = co_await flush(socket_, out_, &answer_charge_); sent.is_err()) co_return sent;
      }
      // The stream ending (or failing) where a message begins is an orderly end.
      if (auto got = co_await in_.fill(1, false); got.is_err()) co_return ok_status<PgWireFailure>();
      if (auto got = co_await in_.fill(5, false); got.is_err()) co_return got;
      const char type = in_.view()[0];
      const int32_t length = read_i32(in_.view().data() + 1);
      if (length < 4 || length > kMaxMessageLength) co_return ok_status<PgWireFailure>();
      const size_t body = static_cast<size_t>(length) - 4;

      if (skipping_to_sync_) {
        in_.consume(5);
        if (auto dropped = co_await in_.discard(body); dropped.is_err()) co_return dropped;
        if (type == 'S') {
          skipping_to_sync_ = false;
          send_ready_for_query(out_, status());
        } else {
          log().debug("PG wire: ignoring unknown message type {} from conn {}", byte_as_char(type), conn_id_);
        }
        continue;
      }
      if (type == 'Q') {
        if (auto got = co_await in_.fill(5 + body, true); got.is_err()) co_return got;
        std::string_view text = in_.view().substr(5, body);
        if (!text.empty() && text.back() == '\0') text.remove_suffix(1);
        std::string sql = utf8_lossy(text);
        in_.consume(5 + body);
        in_.release_if_large();
        co_await answer_query(sql);
        continue;
      }
      if (type == 'X') {
        log().debug("PG wire client {} sent Terminate", conn_id_);
        co_return ok_status<PgWireFailure>();
      }
      in_.consume(5);
      if (auto dropped = co_await in_.discard(body); dropped.is_err()) co_return dropped;
      log().debug("PG wire: ignoring unknown message type {} from conn {}", byte_as_char(type), conn_id_);
      send_error(out_, "ERROR", "0A000", "Unsupported message type: " + byte_as_char(type));
      // An extended-query client sends a run of messages ended by Sync and expects one
      // error and one ReadyForQuery for the whole run.
      if (is_extended_query_message(type)) {
        skipping_to_sync_ = true;
      } else {
        send_ready_for_query(out_, status());
      }
    }
  }

  // The session's own status when the executor tracks transactions, else the status
  // derived from this connection's statement texts.
  char status() const {
    if (const PgSession* s = session_.get()) {
      if (auto st = s->transaction_status()) return static_cast<char>(*st);
    }
    return txn_status_;
  }

  void track_transaction_text(std::string_view trimmed) {
    const std::string head = upper_prefix(trimmed, 8);  // "ROLLBACK" is the longest keyword
    const std::string_view h(head);
    if (h.starts_with("BEGIN")) {
      txn_status_ = 'T';
    } else if (h.starts_with("COMMIT") || h.starts_with("END") || h.starts_with("ROLLBACK")) {
      txn_status_ = 'I';
    }
  }

  // Calls the executor through `call`; an exception escaping it is logged and gives what
  // `fallback` returns instead.
  template <typename F, typename G>
  std::invoke_result_t<F&> guarded(F call, G fallback) {
    try {
      return call();
    } catch (const std::exception& e) {
      log().error("PG wire executor failed (conn={}): {}", conn_id_, e.what());
    } catch (...) {
      log().error("PG wire executor failed (conn={}): unknown exception", conn_id_);
    }
    return fallback();
  }

  static PgExecuteResult internal_error() { return PgExecuteResult::failure("internal error"); }

  PgExecuteResult execute_guarded(std::string_view sql) {
    return guarded([&] { return shared_.executor->execute(session_.get(), sql); }, internal_error);
  }

  // The Query split around the executor's turn, when this is a statement thread and the
  // executor splits its Queries; null otherwise, and when preparing failed (the Query then
  // goes to `execute` whole).
  std::unique_ptr<PgPreparedQuery> prepare_guarded(std::string_view sql) {
    if (!StatementThreads::on_this_thread()) return nullptr;
    return guarded([&] { return shared_.executor->prepare(session_.get(), sql); },
                   [] { return std::unique_ptr<PgPreparedQuery>(); });
  }

  void run_guarded(PgPreparedQuery& prepared) {
    guarded([&] { prepared.run(); }, [] {});
  }

  PgExecuteResult answer_guarded(PgPreparedQuery& prepared) {
    return guarded([&] { return prepared.answer(); }, internal_error);
  }

  // Why an answer was not appended: the SQLSTATE and message the client receives.
  struct Refusal {
    const char* code;
    std::string message;
  };

  // Appends the answer's messages; refuses, appending nothing, when the wire format cannot
  // carry them or they would pass the budget of answers not yet sent.
  std::optional<Refusal> append_result(const PgQueryResult& result) {
    const Refusal too_large{"54000", "result too large for the PostgreSQL wire format"};
    if (const auto* command = std::get_if<PgQueryResult::Command>(&result.value)) {
      if (send_command_complete(out_, command->tag).is_ok()) return std::nullopt;
      return too_large;
    }
    const auto& rows = std::get<PgQueryResult::Rows>(result.value);
    if (!answer_charge_.add(rows_answer_bytes(rows))) {
      return Refusal{kInsufficientResources, shared_.answers->refusal().message};
    }
    const size_t mark = out_.size();
    PgStatus st = send_row_description(out_, rows.columns);
    for (size_t i = 0; st.is_ok() && i < rows.rows.size(); ++i) st = send_data_row(out_, rows.rows[i]);
    if (st.is_ok()) st = send_command_complete(out_, "SELECT " + std::to_string(rows.rows.size()));
    if (st.is_ok()) return std::nullopt;
    out_.truncate(mark);
    return too_large;
  }

  asio::awaitable<void> answer_query(const std::string& sql) {
    log().debug("PG query (conn={}): {}", conn_id_, sql);
    const std::string_view trimmed = trim_white_space(sql);
    if (trimmed.empty()) {
      send_empty_query_response(out_);
      send_ready_for_query(out_, status());
      co_return;
    }
    // Decided by the text before the statement runs, whatever its outcome.
    track_transaction_text(trimmed);
    // On a statement thread the statement runs right here: the thread that read the
    // Query runs it and writes its answer, with no hand-off on the way. (An if, not a
    // conditional expression: g++ 12 destroys the temporary of a conditional holding a
    // co_await too early.)
    std::optional<PgExecuteResult> result;
    std::unique_ptr<PgPreparedQuery> prepared = prepare_guarded(sql);
    if (prepared != nullptr) {
      // Read and parsed here; only the statements run in the turn (with the wire texts of a
      // Query whose later statements or commit must not outlive a failure to build them).
      StatementTurns* turns = shared_.executor->turns();
      if (turns != nullptr && prepared->needs_turn()) {
        co_await turns->run([&] { run_guarded(*prepared); });
      } else {
        run_guarded(*prepared);
      }
      result.emplace(answer_guarded(*prepared));
      prepared.reset();  // its raw rows and parse trees are not kept while the answer is written
    } else if (may_run_here(*shared_.executor)) {
      // The statement's turn is awaited here, so while it waits this thread serves the
      // other connections it holds.
      StatementTurns* turns = turns_needed(*shared_.executor, session_.get(), sql);
      if (turns != nullptr) {
        // Run in the turn: here, or by the statement thread that holds it as it ends its
        // own, back to back with it.
        co_await turns->run([&] { result.emplace(execute_guarded(sql)); });
      } else {
        result.emplace(execute_guarded(sql));
      }
    } else {
      result.emplace(co_await run_on(shared_.blocking, [&] { return execute_guarded(sql); }));
    }
    // One answer per statement that ran, in order; the error of the one that ended the
    // Query last; EmptyQueryResponse for a Query of separators alone.
    std::optional<PgError> error = std::move(result->error);
    for (const PgQueryResult& answer : result->results) {
      if (auto refused = append_result(answer)) {
        error = PgError{std::move(refused->message), refused->code};
        break;
      }
    }
    if (error) {
      send_error(out_, "ERROR", error->sqlstate, error->message);
    } else if (result->results.empty()) {
      send_empty_query_response(out_);
    }
    if (error && txn_status_ == 'T') txn_status_ = 'E';
    send_ready_for_query(out_, status());
  }

  tcp::socket& socket_;
  PgReader& in_;
  PgOutput& out_;
  const PgConnectionShared& shared_;
  SessionLease& session_;
  const uint32_t conn_id_;
  char txn_status_ = 'I';
  bool skipping_to_sync_ = false;
  // The answers gathered in out_ and not yet written.
  BudgetCharge answer_charge_;
};

// Reads a whole PasswordMessage into `in` without consuming it, reserving in `held` every
// byte the input buffer grows by beyond its first size: the buffer grows only while bytes
// arrive, at most doubling, so the reservation comes before the memory. Fails when the
// reservation would pass the budget; anything that is not a well-framed PasswordMessage
// is left for read_password_message to refuse.
asio::awaitable<PgStatus> gather_password_message(PgReader& in, BudgetCharge& held) {
  if (auto got = co_await in.fill(1, false); got.is_err()) co_return got;
  if (in.view()[0] != 'p') co_return ok_status<PgWireFailure>();
  if (auto got = co_await in.fill(5, false); got.is_err()) co_return got;
  const int32_t length = read_i32(in.view().data() + 1);
  if (length < 4 || length > kMaxMessageLength) co_return ok_status<PgWireFailure>();
  const size_t total = 1 + static_cast<size_t>(length);
  while (in.buffered() < total) {
    // A full buffer doubles on the next read; one with room does not grow.
    const size_t step = std::min(total, in.buffered() < in.capacity() ? in.capacity() : 2 * in.capacity());
    if (step > in.capacity() && !held.add(step - in.capacity())) {
      co_return make_err(PgWireFailure{PgWireError::kIo, "unauthenticated connections hold too many bytes"});
    }
    if (auto got = co_await in.fill(step, true); got.is_err()) co_return got;
  }
  co_return ok_status<PgWireFailure>();
}

// What the listener task and its connections share: the caps and the complaints gated
// to one line per period.
struct ListenerState {
  ListenerState(size_t total_cap, size_t peer_cap) : counts(total_cap, peer_cap) {}
  ConnectionCounts counts;
  LogGate accept_errors;
  LogGate total_cap_reached;
  LogGate peer_cap_reached;
};

void log_connection_error(uint32_t conn_id, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log().debug("PG wire connection {} error: {}", conn_id, ex.what());
  } catch (...) {
    log().debug("PG wire connection {} error: unknown exception", conn_id);
  }
}

// The listener task: binds, then accepts for the life of the process.
asio::awaitable<void> listen(PgWireConfig config, std::shared_ptr<PgSqlExecutor> pg_executor, PgWireLimits limits,
                             std::function<void(uint16_t)> on_listening) {
  auto executor = co_await asio::this_coro::executor;
  const std::string addr_text = config.listen_addr.to_string();
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(config.listen_addr.ip_text(), ec);
  const tcp::endpoint endpoint(ip, config.listen_addr.port());
  tcp::acceptor acceptor(executor);
  if (!ec) acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    log().error("Failed to bind PG wire server to {}: {}", addr_text, format_os_error(ec.value()));
    co_return;
  }
  log().info("PG wire server listening on {}", addr_text);
  if (on_listening) on_listening(acceptor.local_endpoint(ec).port());
  // Connections live on the statement threads; this task owns them: they are joined when
  // the task ends (at the runtime's end), connections still open left as they are.
  auto statements = std::make_unique<StatementThreads>(kStatementThreads, query::sql::kStatementStackBytes);
  const auto shared = make_connection_shared(config, std::move(pg_executor), statements->next_executor(), limits);
  const size_t total_cap = descriptor_cap(limits.max_connections, 2, PgWireLimits::kReservedDescriptors);
  auto state = std::make_shared<ListenerState>(total_cap, total_cap / std::max<size_t>(1, limits.peer_share));
  AcceptBackoff backoff(kFirstAcceptPause, kLastAcceptPause);
  asio::steady_timer pause(executor);
  uint32_t counter = 0;
  while (true) {
    // Each connection runs on one statement thread, which runs one handler at a time, so
    // its start-up deadline never races its coroutine.
    tcp::socket socket(statements->next_executor());
    tcp::endpoint peer;
    co_await acceptor.async_accept(socket, peer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Out of descriptors or memory the failure repeats until something is released:
      // wait before trying again instead of spinning, and keep the log short.
      if (state->accept_errors.open()) log().error("PG wire accept error: {}", format_os_error(ec.value()));
      pause.expires_after(backoff.failed());
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (backoff.succeeded()) log().info("PG wire listener on {} is accepting connections again", addr_text);
    const auto admitted = state->counts.try_add(peer.address());
    if (admitted != ConnectionCounts::Admit::kAdmitted) {
      if (admitted == ConnectionCounts::Admit::kTotalCapReached) {
        if (state->total_cap_reached.open()) {
          log().warn("PG wire connection limit reached ({} open): closing new connections", total_cap);
        }
      } else if (state->peer_cap_reached.open()) {
        log().warn("PG wire connection limit per peer address reached ({} from {}): closing new connections from it",
                   state->counts.peer_cap(), peer.address().to_string(ec));
      }
      socket.close(ec);
      continue;
    }
    const uint32_t conn_id = ++counter;  // unsigned: wraps to 0 after 4,294,967,295
    log().debug("PG wire connection from {} (id={})", endpoint_text(peer), conn_id);
    const auto conn_executor = socket.get_executor();
    asio::co_spawn(
        conn_executor,
        [socket = std::move(socket), shared, conn_id]() mutable -> asio::awaitable<void> {
          PgStatus ended = co_await handle_pg_connection(std::move(socket), std::move(shared), conn_id);
          if (ended.is_err()) log().debug("PG wire connection {} error: {}", conn_id, ended.error().text());
        },
        [state, address = peer.address(), conn_id](std::exception_ptr e) {
          state->counts.remove(address);
          if (e) log_connection_error(conn_id, e);
        });
  }
}

}  // namespace

std::shared_ptr<const PgConnectionShared> make_connection_shared(PgWireConfig& config,
                                                                 std::shared_ptr<PgSqlExecutor> executor,
                                                                 asio::any_io_executor blocking,
                                                                 const PgWireLimits& limits) {
  auto shared = std::make_shared<PgConnectionShared>();
  shared->executor = std::move(executor);
  shared->blocking = std::move(blocking);
  shared->server_version = config.server_version;
  shared->startup_timeout = limits.startup_timeout;
  shared->answers = std::make_shared<AnswersInFlight>(limits.answer_bytes);
  shared->unauthenticated = std::make_shared<AnswersInFlight>(limits.unauthenticated_bytes);
  if (config.password) {
    shared->password_digest = sha256(*config.password);
    wipe(*config.password);
    config.password.reset();
  }
  return shared;
}

asio::awaitable<PgStatus> handle_pg_connection(tcp::socket socket, std::shared_ptr<const PgConnectionShared> shared,
                                               uint32_t conn_id) {
  PgReader in(socket);
  PgOutput out;
  boost::system::error_code ec;
  socket.non_blocking(true, ec);  // for the direct writes of flush(); failure leaves async writes
  StartupDeadline deadline(socket, shared->startup_timeout);
  const auto timed_out = [&]() -> PgStatus {
    return make_err(PgWireFailure{PgWireError::kIo, fmt::format("start-up not completed within {} ms",
                                                                shared->startup_timeout.count())});
  };
  auto params = co_await read_startup(in);
  if (deadline.expired()) co_return timed_out();
  if (params.is_err()) co_return make_err(std::move(params).error());

  if (shared->password_digest) {
    send_auth_cleartext_password(out);
    if (auto sent = co_await flush(socket, out); sent.is_err()) {
      co_return deadline.expired() ? timed_out() : std::move(sent);
    }
    BudgetCharge held(shared->unauthenticated.get());
    if (auto gathered = co_await gather_password_message(in, held); gathered.is_err()) {
      co_return deadline.expired() ? timed_out() : std::move(gathered);
    }
    auto password = co_await read_password_message(in);
    held.release();
    if (deadline.expired()) co_return timed_out();
    if (password.is_err()) co_return make_err(std::move(password).error());
    const Digest256 received = sha256(*password);
    wipe(*password);
    if (!constant_time_equal(digest_view(received), digest_view(*shared->password_digest))) {
      log().warn("PG wire: password authentication failed (conn={})", conn_id);
      send_error_response(out, "28P01", "password authentication failed");
      (void)co_await flush(socket, out);  // the connection ends either way
      co_return ok_status<PgWireFailure>();
    }
  }

  deadline.end();
  send_auth_ok(out);
  send_parameter_status(out, "server_version", shared->server_version);
  send_parameter_status(out, "server_encoding", "UTF8");
  send_parameter_status(out, "client_encoding", "UTF8");
  send_parameter_status(out, "DateStyle", "ISO, MDY");
  send_parameter_status(out, "integer_datetimes", "on");
  send_parameter_status(out, "standard_conforming_strings", "on");
  send_parameter_status(out, "application_name", "");  // whatever the client sent
  send_backend_key_data(out, static_cast<int32_t>(conn_id), 0);

  SessionLease session(*shared);
  co_await session.start(conn_id);
  QueryLoop loop(socket, in, out, *shared, session, conn_id);
  PgStatus ended = co_await loop.run();
  co_await session.release();
  co_return ended;
}

void start_pg_wire(asio::io_context& io, PgWireConfig config, std::shared_ptr<PgSqlExecutor> executor,
                   PgWireLimits limits, std::function<void(uint16_t)> on_listening) {
  auto task = listen(std::move(config), std::move(executor), limits, std::move(on_listening));
  asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log().error("PG wire accept error: {}", ex.what());
    } catch (...) {
      log().error("PG wire accept error: unknown exception");
    }
  });
}

}  // namespace brivak::grpc::pg_wire

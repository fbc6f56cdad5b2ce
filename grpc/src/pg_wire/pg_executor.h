#pragma once
// The executor interface of the PostgreSQL front end and the echo executor.
//
// The connection handler (pg_server.h) executes no SQL itself: it hands the text of every
// simple Query to one executor shared by all connections and turns the answer into
// protocol messages. Per connection, the handler asks the executor for a session once the
// start-up has succeeded, passes it to every `execute` of that connection and destroys it
// when the connection ends, however it ends (Terminate, end of stream, a protocol error, a
// failed write). An executor that keeps per-connection state (an open transaction, session
// settings) keeps it in its session; one that keeps none returns a null session.
//
// Thread safety: `execute` and `start_session` are called concurrently from many
// connections; an executor guards its shared state itself. One session is used by one
// connection at a time, its calls strictly one after another (never concurrently), though
// not always on the same thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/result.h"

namespace brivak::grpc::pg_wire {

class StatementTurns;  // statement_threads.h

// One field of a RowDescription. The table OID, attribute number and format code are not
// part of it: the writer sends 0 for each (every column in text format).
struct PgColumn {
  std::string name;
  int32_t type_oid = 25;
  int16_t type_size = -1;
  int32_t type_modifier = -1;

  // A text column (OID 25, size -1, modifier -1), as both executors describe every column.
  static PgColumn text(std::string name) { return PgColumn{std::move(name), 25, -1, -1}; }
};

// One value of a DataRow: absent is SQL NULL.
using PgValue = std::optional<std::string>;
using PgRow = std::vector<PgValue>;

// A successful answer to one Query.
struct PgQueryResult {
  // RowDescription, one DataRow per row and CommandComplete "SELECT <rows>" (the tag is
  // made by the handler). Each row has one entry per column, in column order.
  struct Rows {
    std::vector<PgColumn> columns;
    std::vector<PgRow> rows;
  };
  // CommandComplete with `tag`.
  struct Command {
    std::string tag;
  };
  std::variant<Rows, Command> value;
};

// A statement's failure as the client receives it in an ErrorResponse.
struct PgError {
  std::string message;
  std::string sqlstate = "42000";  // every SQL failure but those given their own code
};

// The SQLSTATE of a statement refused because its transaction block has failed.
inline constexpr char kInFailedTransaction[] = "25P02";

// The answer of `execute` to one Query: the results of the statements that completed, in
// order, then the error of the statement that ended the Query, if one failed (the
// statements after it did not run). No result and no error: the Query held no statement.
struct PgExecuteResult {
  std::vector<PgQueryResult> results;
  std::optional<PgError> error;

  static PgExecuteResult of(PgQueryResult result) {
    PgExecuteResult out;
    out.results.push_back(std::move(result));
    return out;
  }
  static PgExecuteResult failure(std::string message, std::string sqlstate = "42000") {
    PgExecuteResult out;
    out.error = PgError{std::move(message), std::move(sqlstate)};
    return out;
  }
};

// The transaction status byte of ReadyForQuery.
enum class PgTxnStatus : char { kIdle = 'I', kInTransaction = 'T', kFailed = 'E' };

// Per-connection state of an executor. Destroying it ends the connection's state (the
// database executor rolls back what the connection left open).
class PgSession {
 public:
  virtual ~PgSession() = default;
  // The status ReadyForQuery reports while this session is in use, or nullopt when the
  // executor does not track transactions (the handler then derives the status from the
  // statement texts).
  virtual std::optional<PgTxnStatus> transaction_status() const { return std::nullopt; }
};

// A Query of an executor with turns, split around its turn (PgSqlExecutor::prepare): read
// and parsed before it, run in it, and (where the executor allows it) converted to wire texts
// after it, so the turn is held little longer than statements run. Used by one connection,
// its calls in order: run() once, then answer() once.
class PgPreparedQuery {
 public:
  virtual ~PgPreparedQuery() = default;
  // False when the Query is answered by its text alone (a lone SET, RESET or SHOW, a text
  // the lexer refuses, separators alone): run() then touches no shared state.
  virtual bool needs_turn() const = 0;
  // Runs the Query's statements; in the executor's turn when needs_turn(), on any thread
  // with the statement stack. Never throws: a failure becomes the answer.
  virtual void run() = 0;
  // The answer, as `execute` would have given it.
  virtual PgExecuteResult answer() = 0;
};

class PgSqlExecutor {
 public:
  virtual ~PgSqlExecutor() = default;

  // True when `execute`, `start_session` or a session's destructor may block (take a lock
  // held by another statement, read or sync a file): the handler then calls them on the
  // blocking pool, never on an I/O thread. Constant for the executor's life.
  virtual bool may_block() const = 0;

  // The state of a new connection `conn_id`, asked for once after its start-up; may be
  // null when the executor keeps no per-connection state.
  virtual std::unique_ptr<PgSession> start_session(uint32_t conn_id) = 0;

  // When not null: the executor runs its statements (every `execute` but those
  // `runs_without_turn` names) and the end of its sessions one at a time under these
  // turns. A caller on a statement thread (statement_threads.h) should take the turn itself
  // before the call (waiting without holding its thread) and end it after; the executor
  // then runs the call without waiting. Otherwise the executor waits for the turn itself.
  virtual StatementTurns* turns() { return nullptr; }
  // True when `execute(session, sql)` takes no turn (a lone SET, RESET or SHOW).
  virtual bool runs_without_turn(PgSession* /*session*/, std::string_view /*sql*/) const { return false; }

  // For a caller on a statement thread (statement_threads.h) that holds no turn: does the
  // part of `execute(session, sql)` that needs none (reading and parsing the text) here,
  // and returns the rest to be run in the turn when it needs one; null when the executor
  // does not split its Queries (the caller then uses `execute`). `sql` must outlive the
  // result.
  virtual std::unique_ptr<PgPreparedQuery> prepare(PgSession* /*session*/, std::string_view /*sql*/) {
    return nullptr;
  }

  // Executes `sql`, the whole text of one Query message as received (not trimmed, never
  // blank: the handler answers blank queries itself). `session` is what `start_session`
  // returned for this connection. An executor that reads several statements in one text
  // answers each in order and stops at the first failure. Must not throw.
  virtual PgExecuteResult execute(PgSession* session, std::string_view sql) = 0;
};

// The SET, RESET and SHOW rules every executor applies before it looks at a statement:
// the text is trimmed of White_Space; blank gives the tag "EMPTY"; a text whose full
// upper-casing begins with "SET " or "RESET " gives the tag "SET"; one beginning with
// "SHOW " gives one text column, named by the rest of the trimmed text after its first five
// characters (trimmed, trailing ';' removed), and the single row "on". Anything else:
// nullopt.
std::optional<PgQueryResult> answer_set_reset_show(std::string_view sql);

// The first `max_chars` characters of `text`, fully upper-cased. Upper-casing maps each
// character on its own, so this equals the beginning of the whole text's upper-casing:
// enough to test keyword prefixes without upper-casing a long statement.
std::string upper_prefix(std::string_view text, size_t max_chars);

// Answers SET, RESET and SHOW by `answer_set_reset_show`, and every other statement with
// one text column "result" and the row "Executed: <trimmed text>". Never fails, never
// blocks, keeps no state.
class EchoPgExecutor final : public PgSqlExecutor {
 public:
  bool may_block() const override { return false; }
  std::unique_ptr<PgSession> start_session(uint32_t) override { return nullptr; }
  PgExecuteResult execute(PgSession* session, std::string_view sql) override;
};

}  // namespace brivak::grpc::pg_wire

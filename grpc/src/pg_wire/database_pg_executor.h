#pragma once
// DatabasePgExecutor: the executor that runs SQL on the persistent store.
//
// A Query is lexed whole (standard-conforming strings on, as the start-up advertises) and
// cut into statements at its ";" tokens; empty statements are dropped. Every statement is
// parsed before the first runs, so a syntax error anywhere runs nothing. Then, in order:
// SET, RESET and SHOW are answered as every executor answers them (a lone one without a
// lock); every other statement is checked for placeholders (the simple query protocol
// supplies no parameters) and for expression trees deeper than the evaluator may recurse,
// executed by the SQL bridge of the connection's session and converted to text rows or a
// command tag. As in PostgreSQL's simple query, several statements outside BEGIN are one
// implicit transaction, committed before the last answer; the first failure ends the Query
// and rolls that transaction back. In a failed transaction block every statement but
// COMMIT and ROLLBACK is refused with SQLSTATE 25P02, and COMMIT rolls back (tag ROLLBACK).
//
// Sessions: each PostgreSQL connection has its own SQL connection and so its own
// transaction; closing the connection rolls back what it left open. Table definitions and
// row-id counters are shared. Statements of all connections run one at a time under one
// mutex, so they behave as if run one by one.
//
// Threads: `execute` may block (the mutex, the store's syncs), so the handler calls it on
// a statement thread (statement_threads.h), never on an I/O thread nor on the blocking pool
// the services share. The one mutex is `turns()`, served in arrival order; the handler
// takes the turn before the call, waiting without holding its thread. Statements need
// kStatementStackBytes of stack, enough for the deepest tree the depth check lets through:
// on a statement thread one runs where it is called (taking the turn, blocking, when the
// caller holds none); called from any other thread it runs on a thread of the executor's
// own with that stack while the caller waits.
//
// Thread safety: `execute`, `start_session` and session destruction may be called
// concurrently from any threads.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/briv_value.h"
#include "grpc/src/pg_wire/pg_executor.h"
#include "query/src/sql/bridge/sql_connection.h"

namespace brivak::storage {
class Database;
}

namespace brivak::grpc::pg_wire {

// The CommandComplete tag of a statement text: "INSERT 0 n", "UPDATE n", "DELETE n",
// "SELECT n"; for CREATE, DROP and ALTER the first two words upper-cased ("CREATE TABLE");
// otherwise the first word upper-cased ("BEGIN"); "EMPTY" for a text without words. Words
// end at White_Space and at ';'.
std::string pg_command_tag(std::string_view sql, uint64_t count);

// The text a client receives for a value: NULL is absent; Bool "t"/"f"; numbers in decimal
// (floats in their shortest positional form, "-0", "NaN", "inf"); Text as is; the other
// kinds in their display form.
PgValue pg_value_text(const BrivValue& v);

class DatabasePgExecutor final : public PgSqlExecutor {
 public:
  using ConnectionFactory = std::function<std::unique_ptr<query::sql::SqlConnection>()>;

  // Over the opened store.
  static std::shared_ptr<DatabasePgExecutor> create(std::shared_ptr<storage::Database> db);
  // Over any connection source (tests).
  explicit DatabasePgExecutor(ConnectionFactory factory);
  ~DatabasePgExecutor() override;

  bool may_block() const override { return true; }
  std::unique_ptr<PgSession> start_session(uint32_t conn_id) override;
  PgExecuteResult execute(PgSession* session, std::string_view sql) override;
  // Lexes and parses here (parsing only on a statement thread); the statements run in the
  // turn. The rows of a Query of one statement outside a transaction block become texts
  // after it; any other Query's rows become texts in the turn, each before the next
  // statement and the commit, so a failure to build them rolls the Query back. Null for a
  // session of another executor.
  std::unique_ptr<PgPreparedQuery> prepare(PgSession* session, std::string_view sql) override;
  StatementTurns* turns() override;
  bool runs_without_turn(PgSession* session, std::string_view sql) const override;

  // The statement thread and its queue, shared with the sessions.
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace brivak::grpc::pg_wire

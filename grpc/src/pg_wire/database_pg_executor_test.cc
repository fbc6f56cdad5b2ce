// The database executor over a real store: command tags, value texts, parse-error places,
// per-connection sessions with their ReadyForQuery status, and rollback on close.

#include "grpc/src/pg_wire/database_pg_executor.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "grpc/src/pg_wire/statement_threads.h"
#include "query/src/sql/bridge/sql_bridge.h"
#include "storage/src/database.h"
#include "storage/src/internal/temp_dir.h"

// Allocation failure on demand: while `failing_size` is not 0, every allocation of exactly
// that many bytes, on any thread, throws; while `largest_allocation` points somewhere, the
// calling thread's largest allocation is kept there.
namespace {
std::atomic<size_t> failing_size{0};
thread_local size_t* largest_allocation = nullptr;
}  // namespace

void* operator new(size_t size) {
  if (largest_allocation != nullptr && size > *largest_allocation) *largest_allocation = size;
  if (size != 0 && size == failing_size.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// GCC sees through the replacement above and takes free() here for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace brivak::grpc::pg_wire {
namespace {

TEST(PgCommandTag, FollowsTheText) {
  struct Case {
    const char* text;
    uint64_t count;
    const char* tag;
  };
  const Case cases[] = {
      {"insert into t values (1)", 2, "INSERT 0 2"},  {"delete from t", 0, "DELETE 0"},
      {"INSERT INTO t VALUES (1)", 0, "INSERT 0 0"},  {"update t set a = 1", 7, "UPDATE 7"},
      {"create table t (a int)", 0, "CREATE TABLE"}, {"  begin", 0, "BEGIN"},
      {"BEGIN;", 0, "BEGIN"},                         {"CREATE UNIQUE INDEX i ON t (a)", 0, "CREATE UNIQUE"},
      {"drop", 0, "DROP"},                            {"-- note\nselect 1", 0, "--"},
      {"end", 0, "END"},                              {"", 0, "EMPTY"},
      {"\u3000commit\u3000", 0, "COMMIT"},
  };
  for (const Case& c : cases) EXPECT_EQ(pg_command_tag(c.text, c.count), c.tag) << c.text;
}

TEST(PgValueText, TextsOfEveryKind) {
  EXPECT_EQ(pg_value_text(BrivValue()), std::nullopt);
  const std::vector<std::pair<BrivValue, std::string>> cases = {
      {BrivValue::boolean(true), "t"},
      {BrivValue::boolean(false), "f"},
      {BrivValue::integer(-42), "-42"},
      {BrivValue::uinteger(18446744073709551615ull), "18446744073709551615"},
      {BrivValue::floating(3.0), "3"},
      {BrivValue::floating(-0.0), "-0"},
      {BrivValue::floating(0.1), "0.1"},
      {BrivValue::floating(1e21), "1000000000000000000000"},
      {BrivValue::floating(1e-7), "0.0000001"},
      {BrivValue::floating(std::nan("")), "NaN"},
      {BrivValue::floating(-std::numeric_limits<double>::infinity()), "-inf"},
      {BrivValue::text("héllo"), "héllo"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(pg_value_text(v), text) << v.debug();
}

class DatabaseExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::Database::open_with_config_and_encryption(dir_.path(), {}, storage::StorageEncryption::disabled());
    ASSERT_TRUE(db.is_ok()) << db.error().to_string();
    executor_ = DatabasePgExecutor::create(*db);
  }

  // One entry per answer, joined by " / ": "tag", "rows: a|b;c|d", then "error: text"
  // (SQLSTATE 42000) or "error <sqlstate>: text".
  std::string run(PgSession* session, std::string_view sql) { return text_of(executor_->execute(session, sql)); }

  static std::string text_of(const PgExecuteResult& r) {
    std::string out;
    for (const PgQueryResult& result : r.results) {
      if (!out.empty()) out += " / ";
      out += answer_text(result);
    }
    if (r.error) {
      if (!out.empty()) out += " / ";
      out += r.error->sqlstate == "42000" ? "error: " : "error " + r.error->sqlstate + ": ";
      out += r.error->message;
    }
    return out;
  }

  static std::string answer_text(const PgQueryResult& result) {
    if (const auto* cmd = std::get_if<PgQueryResult::Command>(&result.value)) return cmd->tag;
    const auto& rows = std::get<PgQueryResult::Rows>(result.value);
    std::string out = "rows:";
    for (const PgColumn& c : rows.columns) {
      EXPECT_EQ(c.type_oid, 25);
      out += " " + c.name;
    }
    for (const PgRow& row : rows.rows) {
      out += ";";
      for (size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + row[i].value_or("NULL");
    }
    return out;
  }

  static std::string status(const std::unique_ptr<PgSession>& s) {
    return std::string(1, static_cast<char>(*s->transaction_status()));
  }

  storage::TempDir dir_;
  std::shared_ptr<DatabasePgExecutor> executor_;
};

TEST_F(DatabaseExecutorTest, AnswersStatementsAndErrors) {
  auto s = executor_->start_session(1);
  EXPECT_EQ(run(s.get(), "CREATE TABLE t (id INT, name TEXT)"), "CREATE TABLE");
  EXPECT_EQ(run(s.get(), "INSERT INTO t VALUES (1, 'a'), (2, NULL)"), "INSERT 0 2");
  EXPECT_EQ(run(s.get(), "SELECT id, name FROM t"), "rows: id name;1|a;2|NULL");
  EXPECT_EQ(run(s.get(), "SELECT 'a\\b' AS v FROM t WHERE id = 1"), "rows: v;a\\b");  // standard strings
  EXPECT_EQ(run(s.get(), "SELECT 1"), "error: Invalid argument: SELECT requires FROM clause");
  EXPECT_EQ(run(s.get(), "SELECT ?"), "error: Invalid argument: Query contains 1 placeholders but only 0 parameters provided");
  EXPECT_EQ(run(s.get(), "\n\nSELECT 'abc"), "error: Parse error at line 1, column 8: Unterminated string literal");
  EXPECT_EQ(run(s.get(), "SHOW search_path;"), "rows: search_path;on");
  EXPECT_EQ(run(s.get(), "SHOW x ;"), "rows: x ;on");
  EXPECT_EQ(run(s.get(), "SET x = 1"), "SET");
  EXPECT_EQ(run(nullptr, "SELECT id FROM t WHERE id = 2"), "rows: id;2");
}

// Statements called on statement threads by callers that took the executor's turn first
// run at once (the executor does not wait for the turn its caller holds), one at a time,
// in the order they asked; a lone SET or SHOW needs no turn unless its block has failed.
TEST_F(DatabaseExecutorTest, CallersOnStatementThreadsTakeTheTurnFirst) {
  auto setup = executor_->start_session(0);
  ASSERT_EQ(run(setup.get(), "CREATE TABLE t (id INT)"), "CREATE TABLE");
  StatementTurns* turns = executor_->turns();
  ASSERT_NE(turns, nullptr);
  EXPECT_TRUE(executor_->runs_without_turn(setup.get(), "SHOW x"));
  EXPECT_TRUE(executor_->runs_without_turn(setup.get(), " set x = 1"));
  EXPECT_FALSE(executor_->runs_without_turn(setup.get(), "SELECT id FROM t"));
  EXPECT_TRUE(executor_->runs_without_turn(setup.get(), "SET x = 1 ; ;"));
  // Several statements run under the turn, even when the first is a SET or SHOW.
  EXPECT_FALSE(executor_->runs_without_turn(setup.get(), "SET x = 1; INSERT INTO t VALUES (1)"));
  EXPECT_FALSE(executor_->runs_without_turn(setup.get(), "SHOW x; SELECT 1"));
  ASSERT_EQ(run(setup.get(), "BEGIN"), "BEGIN");
  ASSERT_EQ(run(setup.get(), "SELECT ?").rfind("error", 0), 0u);
  EXPECT_FALSE(executor_->runs_without_turn(setup.get(), "SHOW x"));  // answered 25P02 under the turn
  ASSERT_EQ(run(setup.get(), "ROLLBACK"), "ROLLBACK");

  namespace asio = boost::asio;
  StatementThreads threads(2, query::sql::kStatementStackBytes);
  std::vector<std::unique_ptr<PgSession>> sessions;
  for (uint32_t i = 1; i <= 4; ++i) sessions.push_back(executor_->start_session(i));
  std::promise<void> all_done;
  std::atomic<int> finished{0};
  std::vector<std::string> answers(4);
  turns->lock();  // the four queue behind this
  for (int i = 0; i < 4; ++i) {
    asio::co_spawn(
        threads.next_executor(),
        [&, i]() -> asio::awaitable<void> {
          co_await turns->acquire();
          answers[i] = run(sessions[i].get(), "INSERT INTO t VALUES (" + std::to_string(i) + ")");
          turns->unlock();
          if (++finished == 4) all_done.set_value();
        },
        asio::detached);
    while (turns->waiting() < static_cast<size_t>(i + 1)) std::this_thread::yield();
  }
  turns->unlock();
  auto done = all_done.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(answers, (std::vector<std::string>(4, "INSERT 0 1")));
  // Row ids follow the order the statements ran in.
  EXPECT_EQ(run(setup.get(), "SELECT id FROM t"), "rows: id;0;1;2;3");
}

// On a statement thread a Query is read and parsed before its turn: one answered by its
// text alone is answered while another caller holds the turn; statements (and a parse
// error, which fails an open block) wait for it, and every answer is the one `execute`
// gives.
TEST_F(DatabaseExecutorTest, PreparedQueriesTakeTheTurnOnlyToRunStatements) {
  auto setup = executor_->start_session(0);
  ASSERT_EQ(run(setup.get(), "CREATE TABLE t (id INT, name TEXT)"), "CREATE TABLE");
  ASSERT_EQ(run(setup.get(), "INSERT INTO t VALUES (1, 'a')"), "INSERT 0 1");
  StatementThreads threads(1, query::sql::kStatementStackBytes);
  // Runs `f` on the statement thread; false when it does not end within 30 s.
  auto on_statement_thread = [&](std::function<void()> f) {
    std::packaged_task<void()> task(std::move(f));
    auto done = task.get_future();
    boost::asio::post(threads.next_executor(), [&task] { task(); });
    return done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  };
  struct Case {
    const char* block;  // run before, in the session: "" or "failed" (BEGIN, then a failure)
    const char* sql;
    bool needs_turn;
    const char* answer;
  };
  const Case cases[] = {
      {"", "SHOW search_path;", false, "rows: search_path;on"},
      {"", " set x = 1 ; ;", false, "SET"},
      {"", " ;; -- nothing", false, ""},
      {"", "\n\nSELECT 'abc", false, "error: Parse error at line 1, column 8: Unterminated string literal"},
      {"", "SELECT id, name FROM t", true, "rows: id name;1|a"},
      {"", "SET x = 1; SELECT id FROM t WHERE id = 1", true, "SET / rows: id;1"},
      {"", "SELECT ?", true, "error: Invalid argument: Query contains 1 placeholders but only 0 parameters provided"},
      {"", "SELECT id FROM t; SELECT FROM", true, ""},
      {"failed", "SHOW x", true, "error 25P02: current transaction is aborted, commands ignored until end of transaction block"},
      {"failed", "COMMIT", true, "ROLLBACK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto session = executor_->start_session(1);
    if (std::string_view(c.block) == "failed") {
      ASSERT_EQ(run(session.get(), "BEGIN"), "BEGIN");
      ASSERT_EQ(run(session.get(), "SELECT ?").rfind("error", 0), 0u);
    }
    // The same text through `execute`, in a session in the same state, gives the answer.
    auto twin = executor_->start_session(2);
    if (std::string_view(c.block) == "failed") {
      ASSERT_EQ(run(twin.get(), "BEGIN"), "BEGIN");
      ASSERT_EQ(run(twin.get(), "SELECT ?").rfind("error", 0), 0u);
    }
    const std::string expected = run(twin.get(), c.sql);
    if (*c.answer != '\0') EXPECT_EQ(expected, c.answer);
    StatementTurns* turns = executor_->turns();
    std::unique_ptr<PgPreparedQuery> query;
    std::string answer;
    turns->lock();  // held by this thread while the statement thread reads the Query
    const bool read = on_statement_thread([&] {
      query = executor_->prepare(session.get(), c.sql);
      if (query == nullptr || query->needs_turn()) return;
      query->run();
      answer = text_of(query->answer());
    });
    turns->unlock();
    ASSERT_TRUE(read);
    ASSERT_NE(query, nullptr);
    EXPECT_EQ(query->needs_turn(), c.needs_turn);
    if (c.needs_turn) {
      ASSERT_TRUE(on_statement_thread([&] {
        turns->lock();
        query->run();
        turns->unlock();
        answer = text_of(query->answer());
      }));
    }
    EXPECT_EQ(answer, expected);
  }
}

// Rows become wire texts before anything the Query does after them: a failure to build
// them rolls back what the Query wrote, and in a block the statements after them never run.
// Only a lone statement outside a block builds them after its turn, where nothing waits on
// them. (The text of 1e250 is long and made only by the conversion: failing allocations of
// its size fails just that.)
TEST_F(DatabaseExecutorTest, FailureToBuildWireTextsCommitsNothing) {
  auto s = executor_->start_session(1);
  auto other = executor_->start_session(2);
  ASSERT_EQ(run(s.get(), "CREATE TABLE t (id INT); CREATE TABLE big (f FLOAT); INSERT INTO big VALUES (1e250)"),
            "CREATE TABLE / CREATE TABLE / INSERT 0 1");
  size_t text_bytes = 0;
  largest_allocation = &text_bytes;
  const PgValue text = pg_value_text(BrivValue::floating(1e250));
  largest_allocation = nullptr;
  ASSERT_EQ(text, "1" + std::string(250, '0'));
  ASSERT_GT(text_bytes, size_t{250});
  ASSERT_EQ(run(s.get(), "SELECT f FROM big"), "rows: f;" + *text);
  struct Case {
    bool in_block;  // BEGIN before, COMMIT after
    const char* sql;
  };
  const Case cases[] = {
      {false, "SELECT f FROM big"},
      {false, "INSERT INTO t VALUES (1); SELECT f FROM big"},
      {false, "SELECT f FROM big; INSERT INTO t VALUES (2)"},
      {true, "SELECT f FROM big"},
      {true, "SELECT f FROM big; INSERT INTO t VALUES (3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    if (c.in_block) ASSERT_EQ(run(s.get(), "BEGIN"), "BEGIN");
    failing_size = text_bytes;
    const std::string answer = run(s.get(), c.sql);
    failing_size = 0;
    EXPECT_NE(answer.find("internal failure"), std::string::npos) << answer;
    if (c.in_block) EXPECT_EQ(run(s.get(), "COMMIT"), "COMMIT");
    EXPECT_EQ(status(s), "I");
    EXPECT_EQ(run(other.get(), "SELECT id FROM t"), "rows: id");
  }
}

TEST_F(DatabaseExecutorTest, SessionsKeepTheirOwnTransactions) {
  auto a = executor_->start_session(1);
  auto b = executor_->start_session(2);
  ASSERT_EQ(run(a.get(), "CREATE TABLE t (id INT)"), "CREATE TABLE");
  std::vector<std::string> statuses;
  for (const char* sql : {"BEGIN", "BEGIN", "COMMIT", "COMMIT"}) {
    run(a.get(), sql);
    statuses.push_back(std::string(1, static_cast<char>(*a->transaction_status())));
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"T", "E", "I", "I"}));
  EXPECT_EQ(run(a.get(), "BEGIN"), "BEGIN");
  EXPECT_EQ(run(a.get(), "BEGIN"), "error: Transaction error: Transaction already active");
  EXPECT_EQ(run(a.get(), "COMMIT"), "ROLLBACK");  // the failed block commits nothing
  EXPECT_EQ(run(a.get(), "BEGIN"), "BEGIN");
  EXPECT_EQ(run(a.get(), "INSERT INTO t VALUES (1)"), "INSERT 0 1");
  EXPECT_EQ(run(b.get(), "SELECT id FROM t"), "rows: id");
  a.reset();  // the connection closes: its transaction is rolled back
  EXPECT_EQ(run(b.get(), "SELECT id FROM t"), "rows: id");
  EXPECT_EQ(run(b.get(), "INSERT INTO t VALUES (2)"), "INSERT 0 1");
  EXPECT_EQ(run(b.get(), "SELECT id FROM t"), "rows: id;2");
}

// A Query of several statements answers each in order; outside BEGIN they are one
// transaction, and the first failure rolls it back and ends the Query.
TEST_F(DatabaseExecutorTest, QueryOfSeveralStatementsRunsEachAsOneTransaction) {
  auto s = executor_->start_session(1);
  auto other = executor_->start_session(2);
  struct Case {
    const char* sql;
    const char* answer;
    const char* ids_after;  // SELECT id FROM t, from another session
  };
  const Case cases[] = {
      {"CREATE TABLE t (id INT, note TEXT); INSERT INTO t VALUES (1, 'a;b'); INSERT INTO t VALUES (2, 'c'); "
       "SELECT id, note FROM t",
       "CREATE TABLE / INSERT 0 1 / INSERT 0 1 / rows: id note;1|a;b;2|c", "rows: id;1;2"},
      {"INSERT INTO t VALUES (3, 'x'); SELECT id FROM t WHERE id = 3; DELETE FROM t WHERE id = 1",
       "INSERT 0 1 / rows: id;3 / DELETE 1", "rows: id;2;3"},
      {"INSERT INTO t VALUES (4, 'x'); SELECT 1; INSERT INTO t VALUES (5, 'x')",
       "INSERT 0 1 / error: Invalid argument: SELECT requires FROM clause", "rows: id;2;3"},
      {"INSERT INTO t VALUES (6, 'x'); SELEC id FROM t", "error: Parse error at line 1, column 32: Unexpected token: "
       "Identifier(\"SELEC\")", "rows: id;2;3"},
      {";; INSERT INTO t VALUES (7, 'x') ;; ; INSERT INTO t VALUES (8, 'x');", "INSERT 0 1 / INSERT 0 1",
       "rows: id;2;3;7;8"},
      {"SET a = 1; SHOW b; SELECT id FROM t WHERE id = 2", "SET / rows: b;on / rows: id;2", "rows: id;2;3;7;8"},
      {"INSERT INTO t VALUES (9, 'x'); COMMIT; INSERT INTO t VALUES (10, 'x'); SELECT 1",
       "INSERT 0 1 / COMMIT / INSERT 0 1 / error: Invalid argument: SELECT requires FROM clause",
       "rows: id;2;3;7;8;9"},
      {" ; ", "", "rows: id;2;3;7;8;9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(run(s.get(), c.sql), c.answer);
    EXPECT_EQ(status(s), "I");
    EXPECT_EQ(run(other.get(), "SELECT id FROM t"), c.ids_after);
  }
  // BEGIN inside a Query makes what ran before it part of the client's transaction.
  EXPECT_EQ(run(s.get(), "INSERT INTO t VALUES (11, 'x'); BEGIN; INSERT INTO t VALUES (12, 'x')"),
            "INSERT 0 1 / BEGIN / INSERT 0 1");
  EXPECT_EQ(status(s), "T");
  EXPECT_EQ(run(other.get(), "SELECT id FROM t WHERE id > 10"), "rows: id");
  // Rows 11 and 12 have row ids 9 and 10, whose keys t/10 < t/9 give their order.
  EXPECT_EQ(run(s.get(), "SELECT id FROM t WHERE id > 10; ROLLBACK"), "rows: id;12;11 / ROLLBACK");
  EXPECT_EQ(run(other.get(), "SELECT id FROM t WHERE id > 10"), "rows: id");
}

// Once a statement fails inside BEGIN, the block is failed: every statement but COMMIT and
// ROLLBACK is refused (25P02), and COMMIT rolls back, answering ROLLBACK.
TEST_F(DatabaseExecutorTest, FailedBlockRefusesStatementsAndCommitRollsBack) {
  auto s = executor_->start_session(1);
  auto other = executor_->start_session(2);
  const std::string refused = std::string("error 25P02: ") + query::sql::kFailedBlockText;
  ASSERT_EQ(run(s.get(), "CREATE TABLE t (id INT)"), "CREATE TABLE");
  for (const char* end : {"COMMIT", "END", "ROLLBACK"}) {
    SCOPED_TRACE(end);
    EXPECT_EQ(run(s.get(), "BEGIN"), "BEGIN");
    EXPECT_EQ(run(s.get(), "INSERT INTO t VALUES (1)"), "INSERT 0 1");
    EXPECT_EQ(run(s.get(), "SELECT 1"), "error: Invalid argument: SELECT requires FROM clause");
    EXPECT_EQ(status(s), "E");
    for (const char* sql : {"INSERT INTO t VALUES (2)", "SELECT id FROM t", "SHOW x", "SET x = 1", "BEGIN"}) {
      EXPECT_EQ(run(s.get(), sql), refused) << sql;
    }
    EXPECT_EQ(run(s.get(), "SELEC"), "error: Parse error at line 1, column 1: Unexpected token: Identifier(\"SELEC\")");
    EXPECT_EQ(status(s), "E");
    EXPECT_EQ(run(s.get(), end), "ROLLBACK");
    EXPECT_EQ(status(s), "I");
    EXPECT_EQ(run(other.get(), "SELECT id FROM t"), "rows: id");
  }
  // In one Query: the refusal ends it, and a COMMIT after it never runs.
  EXPECT_EQ(run(s.get(), "BEGIN; INSERT INTO t VALUES (3); SELECT 1; INSERT INTO t VALUES (4); COMMIT"),
            "BEGIN / INSERT 0 1 / error: Invalid argument: SELECT requires FROM clause");
  EXPECT_EQ(status(s), "E");
  EXPECT_EQ(run(s.get(), "INSERT INTO t VALUES (5); COMMIT"), refused);
  EXPECT_EQ(run(s.get(), "COMMIT; INSERT INTO t VALUES (6)"), "ROLLBACK / INSERT 0 1");
  EXPECT_EQ(run(other.get(), "SELECT id FROM t"), "rows: id;6");
}

// A write-write conflict inside BEGIN fails the block: what the block wrote before it is
// gone, nothing written after it lands, and COMMIT rolls back.
TEST_F(DatabaseExecutorTest, ConflictInsideABlockCommitsNothing) {
  auto a = executor_->start_session(1);
  auto b = executor_->start_session(2);
  ASSERT_EQ(run(a.get(), "CREATE TABLE c (k INT, v INT); INSERT INTO c VALUES (1, 0)"), "CREATE TABLE / INSERT 0 1");
  EXPECT_EQ(run(a.get(), "BEGIN; UPDATE c SET v = 1 WHERE k = 1"), "BEGIN / UPDATE 1");
  EXPECT_EQ(run(b.get(), "BEGIN; INSERT INTO c VALUES (100, 100)"), "BEGIN / INSERT 0 1");
  const std::string conflict = run(b.get(), "UPDATE c SET v = 2 WHERE k = 1");
  EXPECT_NE(conflict.find("(the transaction was rolled back)"), std::string::npos) << conflict;
  EXPECT_EQ(status(b), "E");
  EXPECT_EQ(run(b.get(), "INSERT INTO c VALUES (200, 200)"),
            std::string("error 25P02: ") + query::sql::kFailedBlockText);
  EXPECT_EQ(run(b.get(), "COMMIT"), "ROLLBACK");
  EXPECT_EQ(run(a.get(), "COMMIT"), "COMMIT");
  EXPECT_EQ(run(b.get(), "SELECT k, v FROM c"), "rows: k v;1|1");
}

}  // namespace
}  // namespace brivak::grpc::pg_wire

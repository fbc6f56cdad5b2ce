/*
 * Drives the connection protocol with scripted client bytes and checks the exact messages that
 * come back. The fixture passes a whole input to one handle_pg_connection over a socket, splits
 * the output into messages and turns them into short strings that tables of cases compare. The
 * executors here take the database's place: certain statement texts trigger failures, exceptions
 * or oversized answers, and counters and thread ids record how sessions are used. Limits and
 * executors are fixture members, so a test must change them before it calls run or queries. The
 * last test starts a real listener instead and connects to it from several loopback addresses.
 */
#include "grpc/src/pg_wire/pg_server.h"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "grpc/src/pg_wire/pg_test_support.h"
#include "grpc/src/pg_wire/statement_threads.h"

namespace brivak::grpc::pg_wire {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace pgtest;

// Answers like the echo executor, fails "fail", throws on "throw", answers "wide" with a
// row too wide for the wire format, "two then fail" with two results and an error of its
// own SQLSTATE, and "none" with nothing (a Query of separators alone). With `blocking` it runs on the blocking pool
// and keeps one counted session per connection, whose status is `session_status`.
class TestExecutor final : public PgSqlExecutor {
 public:
  // `session_status` has an effect only together with `blocking`, because start_session hands out
  // no session otherwise.
  explicit TestExecutor(bool blocking = false, std::optional<PgTxnStatus> session_status = std::nullopt)
      : blocking_(blocking), session_status_(session_status) {}

  // Holds a plain reference to its executor, so the executor must outlive every session it has
  // started.
  class Session final : public PgSession {
   public:
    Session(TestExecutor& owner, std::optional<PgTxnStatus> status) : owner_(owner), status_(status) {
      owner_.sessions_started_++;
    }
    // Records the thread here too, so a session destroyed on the I/O thread is caught by the check
    // on threads().
    ~Session() override {
      owner_.note_thread();
      owner_.sessions_ended_++;
    }
    std::optional<PgTxnStatus> transaction_status() const override { return status_; }

   private:
    TestExecutor& owner_;
    std::optional<PgTxnStatus> status_;
  };

  bool may_block() const override { return blocking_; }
  std::unique_ptr<PgSession> start_session(uint32_t) override {
    note_thread();
    if (!blocking_) return nullptr;
    return std::make_unique<Session>(*this, session_status_);
  }
  PgExecuteResult execute(PgSession* session, std::string_view sql) override {
    note_thread();
    // A blocking executor gives each connection a session, so a null one arriving here becomes a
    // statement error instead of going unnoticed.
    if (blocking_ && session == nullptr) return PgExecuteResult::failure("no session");
    if (sql == "fail") return PgExecuteResult::failure("boom");
    if (sql == "throw") throw std::runtime_error("thrown");
    // Half a mebibyte of values (512 x 1024 = 524,288 bytes), sized for the send budget test: it
    // fits a limit of 1,048,576 bytes alone, but not beside 600,000 bytes already held.
    if (sql == "kibibytes") {  // 512 rows of 1 KiB
      PgQueryResult::Rows rows;
      rows.columns.push_back(PgColumn::text("k"));
      rows.rows.assign(512, PgRow{PgValue(std::string(1024, 'k'))});
      return PgExecuteResult::of(PgQueryResult{std::move(rows)});
    }
    // Neither a result nor an error: the connection has to answer this with EmptyQueryResponse.
    if (sql == "none") return PgExecuteResult{};
    // A result list and an error can come in one answer. The results belong to the statements that
    // ran before the failure and are expected on the wire ahead of the error.
    if (sql == "two then fail") {
      PgExecuteResult out = echo_.execute(session, "one");
      out.results.push_back(PgQueryResult{PgQueryResult::Command{"INSERT 0 1"}});
      out.error = PgError{"stopped", kInFailedTransaction};
      return out;
    }
    // The wire format counts columns in a signed 16-bit field, at most 32,767, so 40,000 cannot be
    // encoded. The row has the same width as the column list, so width is the only thing wrong
    // with it.
    if (sql == "wide") {
      PgQueryResult::Rows rows;
      rows.columns.assign(40'000, PgColumn::text("c"));
      rows.rows.push_back(PgRow(40'000, PgValue("v")));
      return PgExecuteResult::of(PgQueryResult{std::move(rows)});
    }
    return echo_.execute(session, sql);
  }

  // Called from start_session, execute and the session's destructor, so the set holds every thread
  // on which one of these ran. The lock is needed because those may be pool threads while the test
  // reads the set from its own.
  void note_thread() {
    std::lock_guard<std::mutex> lock(mu_);
    threads_.insert(std::this_thread::get_id());
  }
  std::set<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_;
  }

  // Atomic because they are incremented on whichever thread runs the executor and read by the
  // test's thread.
  std::atomic<int> sessions_started_{0};
  std::atomic<int> sessions_ended_{0};

 private:
  const bool blocking_;
  const std::optional<PgTxnStatus> session_status_;
  EchoPgExecutor echo_;
  std::mutex mu_;
  std::set<std::thread::id> threads_;
};

// What one run produced. `result` stays empty when the exchange ended before the connection's
// coroutine returned, which is why tests check has_value() before they look at the status.
struct Connection {
  std::optional<PgStatus> result;
  std::vector<BackendMessage> messages;
  std::string rest;  // bytes after the last whole message
};

class PgConnectionTest : public ::testing::Test {
 protected:
  // Plays `input` as everything the client sends. With `close_input` the client's stream then
  // ends, which ends a connection that is waiting for its next message; without it only the server
  // can end the exchange, as the deadline tests need. The shared part is built anew on each call,
  // so the budgets start empty, while the executor and its counters carry over from run to run.
  Connection run(std::string input, std::optional<std::string> password = std::nullopt, uint32_t conn_id = 7,
                 bool close_input = true) {
    PgWireConfig config{"Brivak 2.0.12", std::move(password), *SocketAddress::parse("127.0.0.1:0")};
    auto shared = make_connection_shared(config, executor_, pool_.get_executor(), limits_);
    shared_ = shared;
    // Another connection's answers, still unsent.
    if (answers_held_before_ > 0) {
      // Reserved before the connection starts and not released by this function, so after the run
      // held() should be exactly this amount again if the connection gave back its own share.
      EXPECT_TRUE(shared->answers->try_reserve(answers_held_before_));
    }
    auto ex = exchange<PgStatus>(std::move(input), close_input, [&](tcp::socket s) {
      return handle_pg_connection(std::move(s), shared, conn_id);
    });
    Connection c;
    c.result = std::move(ex.result);
    c.messages = split_messages(ex.output, &c.rest);
    return c;
  }

  // The messages after the start-up answer (which ends with the first ReadyForQuery).
  static std::vector<BackendMessage> after_startup(const Connection& c) {
    for (size_t i = 0; i < c.messages.size(); ++i) {
      if (c.messages[i].type == 'Z') return {c.messages.begin() + i + 1, c.messages.end()};
    }
    return {};
  }

  // A compact form of messages: "Z:I", "E:S=ERROR,V=ERROR,...", "T:name", "D:value", "C:tag".
  static std::vector<std::string> describe(const std::vector<BackendMessage>& ms) {
    std::vector<std::string> out;
    for (const BackendMessage& m : ms) {
      std::string d(1, m.type);
      d += ':';
      // Each field is added with a comma after it, and the last comma is then dropped.
      if (m.type == 'E') {
        for (const std::string& f : error_fields(m.body)) d += f + ",";
        if (!d.empty() && d.back() == ',') d.pop_back();
      } else if (m.type == 'T' && m.body.size() > 2) {
        // The body starts with a 2-byte column count, followed by the first column's
        // zero-terminated name. For a column "x " the zero is found at offset 4, so 4 - 2 = 2
        // characters are taken. Further columns are not shown.
        d += m.body.substr(2, m.body.find('\0', 2) - 2);
      } else if (m.type == 'D' && m.body.size() >= 6) {
        // Skips the 2-byte column count and the 4-byte length of the first value. What remains is
        // exactly the value when the row has one column; a wider row would show the later lengths
        // and values as raw bytes.
        d += m.body.substr(6);
      } else if (m.type == 'C') {
        // Leaves out the zero byte that ends the command tag.
        d += m.body.substr(0, m.body.size() - 1);
      } else {
        d += m.body;
      }
      out.push_back(d);
    }
    return out;
  }

  // For connections without a password that are expected to end in an orderly way: a failure
  // status fails the test even when the answers match.
  std::vector<std::string> queries(const std::string& input) {
    Connection c = run(startup_packet() + input);
    EXPECT_TRUE(c.result.has_value() && c.result->is_ok());
    return describe(after_startup(c));
  }

  // The executor given to connections as `blocking`. It is declared first and therefore destroyed
  // last, after the members that refer to the executors.
  asio::thread_pool pool_{2};
  PgWireLimits limits_;
  uint64_t answers_held_before_ = 0;
  std::shared_ptr<const PgConnectionShared> shared_;  // of the last run
  // The same object under two types: connections use `executor_`, while tests read counters and
  // threads through `test_executor_`. A test that installs another TestExecutor has to assign
  // both, or it would read the counters of one that is not in use.
  std::shared_ptr<TestExecutor> test_executor_ = std::make_shared<TestExecutor>();
  std::shared_ptr<PgSqlExecutor> executor_ = test_executor_;
};

TEST_F(PgConnectionTest, StartupAnswerIsAuthOkParametersKeyDataAndReady) {
  // The connection id has four different bytes with the top bit set, so a wrong byte order or a
  // sign error would show in the key data. The client sends an application_name to show that the
  // parameter is still answered with an empty value.
  Connection c = run(startup_packet({{"user", "u"}, {"application_name", "psql"}}), std::nullopt, 0x89abcdef);
  ASSERT_TRUE(c.result.has_value());
  EXPECT_TRUE(c.result->is_ok());
  // A string holding one zero byte. Written inside a literal, the zero would cut the text short
  // when it is converted to std::string.
  const std::string z(1, '\0');
  std::vector<std::string> want = {
      "R:" + std::string(4, '\0'),
      "S:server_version" + z + "Brivak 2.0.12" + z,
      "S:server_encoding" + z + "UTF8" + z,
      "S:client_encoding" + z + "UTF8" + z,
      "S:DateStyle" + z + "ISO, MDY" + z,
      "S:integer_datetimes" + z + "on" + z,
      "S:standard_conforming_strings" + z + "on" + z,
      "S:application_name" + z + z,
      "K:\x89\xab\xcd\xef" + std::string(4, '\0'),
      "Z:I",
  };
  EXPECT_EQ(describe(c.messages), want);
  EXPECT_EQ(c.rest, "");
}

// One zero byte at the end of the password is optional; apart from that the bytes must match
// exactly, with no folding of case and no match on a prefix.
TEST_F(PgConnectionTest, PasswordIsCheckedExactly) {
  const std::string z(1, '\0');
  struct Case {
    const char* name;
    std::string sent;
    bool accepted;
  };
  const Case cases[] = {
      {"exact with zero", "pw" + z, true},
      {"exact without zero", "pw", true},
      {"other case", "PW" + z, false},
      {"longer", "pw2" + z, false},
      {"prefix", "p", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The query is already in the input behind the password. It must be answered after an accepted
    // password, and must leave no trace after a refused one, where the FATAL error is the last
    // message.
    Connection conn = run(startup_packet() + frontend_message('p', c.sent) + query_message("select 1"), "pw");
    ASSERT_TRUE(conn.result.has_value());
    // A refused password also counts as an orderly end, so the status is success in every case and
    // only the messages tell the outcomes apart.
    EXPECT_TRUE(conn.result->is_ok());
    ASSERT_FALSE(conn.messages.empty());
    // The first answer is the request for a cleartext password: authentication code 3 as a 4-byte
    // big-endian number.
    EXPECT_EQ(describe({conn.messages[0]}), std::vector<std::string>{"R:" + std::string(3, '\0') + "\x03"});
    if (c.accepted) {
      EXPECT_EQ(describe(after_startup(conn)),
                (std::vector<std::string>{"T:result", "D:Executed: select 1", "C:SELECT 1", "Z:I"}));
    } else {
      EXPECT_EQ(describe({conn.messages.begin() + 1, conn.messages.end()}),
                std::vector<std::string>{"E:S=FATAL,C=28P01,M=password authentication failed"});
    }
  }
}

// A Query sent where the password is due ends the connection with a failure status, unlike a wrong
// password.
TEST_F(PgConnectionTest, MissingPasswordMessageEndsTheConnectionWithAnError) {
  Connection c = run(startup_packet() + query_message("select 1"), "pw");
  ASSERT_TRUE(c.result.has_value());
  ASSERT_TRUE(c.result->is_err());
  EXPECT_EQ(c.result->error().text(), "expected PasswordMessage");
}

TEST_F(PgConnectionTest, QueryLoopAnswers) {
  // The column name keeps the space of "SHOW x ;": only the semicolon is taken off.
  const std::vector<std::string> show = {"T:x ", "D:on", "C:SELECT 1", "Z:I"};
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want;
  };
  const std::string unsupported_f = "E:S=ERROR,V=ERROR,C=0A000,M=Unsupported message type: F";
  const std::string unsupported_p = "E:S=ERROR,V=ERROR,C=0A000,M=Unsupported message type: P";
  const Case cases[] = {
      {"show", query_message("SHOW x ;"), show},
      {"echo", query_message("  select 1  "), {"T:result", "D:Executed: select 1", "C:SELECT 1", "Z:I"}},
      {"reset all", query_message("reset all"), {"C:SET", "Z:I"}},
      {"blank query", query_message(" \n\t "), {"I:", "Z:I"}},
      {"query without zero byte", frontend_message('Q', "SET a = 1"), {"C:SET", "Z:I"}},
      {"unsupported type then a query", frontend_message('F', "xyz") + query_message("SHOW x ;"),
       {unsupported_f, "Z:I", "T:x ", "D:on", "C:SELECT 1", "Z:I"}},
      {"extended run gets one error and one ready",
       frontend_message('P', "stmt") + frontend_message('B', "b") + frontend_message('D', "d") +
           frontend_message('E', "e") + frontend_message('S', "") + query_message("SHOW x ;"),
       {unsupported_p, "Z:I", "T:x ", "D:on", "C:SELECT 1", "Z:I"}},
      {"sync alone is unsupported", frontend_message('S', ""),
       {"E:S=ERROR,V=ERROR,C=0A000,M=Unsupported message type: S", "Z:I"}},
      {"high type byte shown as its character", frontend_message('\xe9', ""),
       {"E:S=ERROR,V=ERROR,C=0A000,M=Unsupported message type: \xC3\xA9", "Z:I"}},
      {"transaction status", query_message("begin") + query_message("fail") + query_message("rollback"),
       {"T:result", "D:Executed: begin", "C:SELECT 1", "Z:T", "E:S=ERROR,V=ERROR,C=42000,M=boom", "Z:E", "T:result",
        "D:Executed: rollback", "C:SELECT 1", "Z:I"}},
      {"BEGINX and lower-case commit", query_message("BEGINX") + query_message("commit"),
       {"T:result", "D:Executed: BEGINX", "C:SELECT 1", "Z:T", "T:result", "D:Executed: commit", "C:SELECT 1",
        "Z:I"}},
      {"failure outside a transaction", query_message("fail"), {"E:S=ERROR,V=ERROR,C=42000,M=boom", "Z:I"}},
      {"end in a failed transaction", query_message("begin") + query_message("fail") + query_message("end"),
       {"T:result", "D:Executed: begin", "C:SELECT 1", "Z:T", "E:S=ERROR,V=ERROR,C=42000,M=boom", "Z:E", "T:result",
        "D:Executed: end", "C:SELECT 1", "Z:I"}},
      {"one answer per statement, then the error", query_message("two then fail"),
       {"T:result", "D:Executed: one", "C:SELECT 1", "C:INSERT 0 1", "E:S=ERROR,V=ERROR,C=25P02,M=stopped", "Z:I"}},
      {"no statement is an empty query", query_message("none"), {"I:", "Z:I"}},
      {"executor exception", query_message("throw") + query_message("SHOW x ;"),
       {"E:S=ERROR,V=ERROR,C=42000,M=internal error", "Z:I", "T:x ", "D:on", "C:SELECT 1", "Z:I"}},
      {"result too wide for the wire",
       query_message("wide") + query_message("SHOW x ;"),
       {"E:S=ERROR,V=ERROR,C=54000,M=result too large for the PostgreSQL wire format", "Z:I", "T:x ", "D:on",
        "C:SELECT 1", "Z:I"}},
      {"terminate ends without answer", frontend_message('X', ""), {}},
      {"answers before terminate are sent", query_message("SHOW x ;") + frontend_message('X', ""), show},
      {"answers before a bad length are sent", query_message("SHOW x ;") + "Q" + be32(3), show},
      {"length 3 ends without answer", std::string("Q") + be32(3) + "SHOW x", {}},
      {"length above 16 MiB ends without answer", std::string("Q") + be32(kMaxMessageLength + 1) + "SHOW x", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(queries(c.input), c.want);
  }
}

TEST_F(PgConnectionTest, SixteenMiBMessageIsAccepted) {
  // The largest message: a body of 16 MiB - 4 bytes, discarded as it arrives.
  std::string big = "F" + be32(kMaxMessageLength) + std::string(kMaxMessageLength - 4, 'x');
  // The SHOW answer proves that exactly the announced number of bytes was discarded: one byte more
  // or less and the next message would be misread.
  EXPECT_EQ(queries(big + query_message("SHOW x ;")),
            (std::vector<std::string>{"E:S=ERROR,V=ERROR,C=0A000,M=Unsupported message type: F", "Z:I", "T:x ",
                                      "D:on", "C:SELECT 1", "Z:I"}));
}

// Compares the whole 2 MiB value, so bytes lost or repeated while a long body is gathered or its
// answer written would show.
TEST_F(PgConnectionTest, LargeQueryIsEchoedWhole) {
  const std::string sql = "select '" + std::string(2 * 1024 * 1024, 'q') + "'";
  EXPECT_EQ(queries(query_message(sql)),
            (std::vector<std::string>{"T:result", "D:Executed: " + sql, "C:SELECT 1", "Z:I"}));
}

TEST_F(PgConnectionTest, StreamEndingInsideABodyIsAnEarlyEof) {
  // The length 100 includes its own four bytes, so 96 body bytes are announced and only 6 arrive.
  // The incomplete statement must not reach the executor, hence no answers after the start-up.
  Connection c = run(startup_packet() + "Q" + be32(100) + "select");
  ASSERT_TRUE(c.result.has_value());
  ASSERT_TRUE(c.result->is_err());
  EXPECT_EQ(c.result->error().text(), "early eof");
  EXPECT_EQ(describe(after_startup(c)), std::vector<std::string>{});
}

TEST_F(PgConnectionTest, StreamEndingInsideALengthIsAnError) {
  // Only two of the four length bytes arrive. The type byte has been read, so this is no longer an
  // end between messages, and the failure carries Asio's own end-of-file text rather than "early
  // eof".
  Connection c = run(startup_packet() + "Q" + be32(100).substr(0, 2));
  ASSERT_TRUE(c.result.has_value());
  ASSERT_TRUE(c.result->is_err());
  EXPECT_EQ(c.result->error().text(), "End of file");
}

TEST_F(PgConnectionTest, BlockingExecutorRunsOffTheIoThreadAndSessionsAlwaysEnd) {
  test_executor_ = std::make_shared<TestExecutor>(/*blocking=*/true);
  executor_ = test_executor_;
  struct Case {
    const char* name;
    std::string input;
    int sessions;
  };
  const Case cases[] = {
      {"terminate", startup_packet() + query_message("select 1") + frontend_message('X', ""), 1},
      {"end of stream", startup_packet() + query_message("select 1"), 1},
      {"bad length", startup_packet() + "Q" + be32(3), 1},
      {"early eof", startup_packet() + "Q" + be32(100) + "sel", 1},
      {"refused startup", first_packet(196610), 0},
  };
  // One executor serves all the cases, so its counters add up and the expected count is a running
  // total.
  int expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn = run(c.input);
    ASSERT_TRUE(conn.result.has_value());
    expected += c.sessions;
    EXPECT_EQ(test_executor_->sessions_started_.load(), expected);
    // Can be checked right after the run because the handler destroys the session before it
    // returns, whichever way the connection ended.
    EXPECT_EQ(test_executor_->sessions_ended_.load(), expected);
  }
  // Sessions were started, used and ended on the pool, never on the test's I/O thread.
  EXPECT_EQ(test_executor_->threads().count(std::this_thread::get_id()), 0u);
  // Without this the check above would also pass if the executor had never been called.
  EXPECT_FALSE(test_executor_->threads().empty());
}

// The session always reports an open transaction. Going by the text, "commit" would lead to I, so
// the T after it, and after the blank query, can only come from the session.
TEST_F(PgConnectionTest, SessionStatusWinsOverTheStatementText) {
  test_executor_ = std::make_shared<TestExecutor>(/*blocking=*/true, PgTxnStatus::kInTransaction);
  executor_ = test_executor_;
  EXPECT_EQ(queries(query_message("commit") + query_message(" ")),
            (std::vector<std::string>{"T:result", "D:Executed: commit", "C:SELECT 1", "Z:T", "I:", "Z:T"}));
}

// An executor with turns whose sessions note how they end: in the turn or not, and on
// which thread.
class TurnsExecutor final : public PgSqlExecutor {
 public:
  class Session final : public PgSession {
   public:
    explicit Session(TurnsExecutor& owner) : owner_(owner) {}
    // Notes whether the destroying thread holds the turn at this moment. The lock is needed
    // because that thread may be a different one from the test's.
    ~Session() override {
      std::lock_guard l(owner_.mu_);
      owner_.ended_in_turn_ = owner_.turns_.held_here();
      owner_.ended_on_ = std::this_thread::get_id();
      owner_.ended_ = true;
    }
    std::optional<PgTxnStatus> transaction_status() const override { return std::nullopt; }

   private:
    TurnsExecutor& owner_;
  };

  bool may_block() const override { return true; }
  std::unique_ptr<PgSession> start_session(uint32_t) override { return std::make_unique<Session>(*this); }
  PgExecuteResult execute(PgSession* session, std::string_view sql) override { return echo_.execute(session, sql); }
  StatementTurns* turns() override { return &turns_; }

  // Takes the lock because the test asks while another thread could still be ending the session.
  bool ended() {
    std::lock_guard l(mu_);
    return ended_;
  }

  StatementTurns turns_;
  std::mutex mu_;
  bool ended_ = false;
  // This and `ended_on_` are read by the test without the lock, which is sound only after the
  // thread that ended the session has been joined.
  bool ended_in_turn_ = false;
  std::thread::id ended_on_;

 private:
  EchoPgExecutor echo_;
};

// A connection torn down mid-way (here its context is destroyed while it waits for the
// client) ends its session inside the turn: while another thread holds the turn the
// session lives on, and that thread ends it as it ends its turn.
TEST_F(PgConnectionTest, SessionOfATornDownConnectionEndsInsideTheTurn) {
  auto turns_executor = std::make_shared<TurnsExecutor>();
  executor_ = turns_executor;
  // `holding` tells the test that the turn is taken, and `release` lets the holder give it up. The
  // holder both takes and releases the turn, so the same thread does both.
  std::promise<void> holding;
  std::promise<void> release;
  std::thread::id holder_id;
  std::thread holder([&] {
    turns_executor->turns_.lock();
    holder_id = std::this_thread::get_id();
    holding.set_value();
    release.get_future().wait();
    turns_executor->turns_.unlock();
  });
  // The connection must not start before the turn is held; otherwise its session could end in a
  // turn of its own and the test would prove nothing.
  holding.get_future().wait();
  PgWireConfig config{"Brivak 2.0.12", std::nullopt, *SocketAddress::parse("127.0.0.1:0")};
  auto shared = make_connection_shared(config, executor_, pool_.get_executor(), limits_);
  // The client's side stays open, so the connection waits for a message until the exchange gives
  // up after 300 ms and tears it down.
  auto ex = exchange<PgStatus>(
      startup_packet(), /*close_input=*/false,
      [&](tcp::socket sock) { return handle_pg_connection(std::move(sock), shared, 7); },
      std::chrono::milliseconds(300));
  EXPECT_FALSE(ex.result.has_value());  // still waiting for the client when torn down
  EXPECT_FALSE(turns_executor->ended());
  // Giving up the turn is what ends the session, on the holder's thread. The join then makes that
  // thread's writes, `holder_id` among them, visible to the checks below.
  release.set_value();
  holder.join();
  ASSERT_TRUE(turns_executor->ended());
  EXPECT_TRUE(turns_executor->ended_in_turn_);
  EXPECT_EQ(turns_executor->ended_on_, holder_id);
}

// All 2000 queries are in the input from the start. Each statement has its own text, so a lost,
// repeated or reordered answer among the 8000 expected messages shows up.
TEST_F(PgConnectionTest, PipelinedQueriesAreAnsweredInOrder) {
  std::string input;
  std::vector<std::string> want;
  for (int i = 0; i < 2000; ++i) {
    input += query_message("q" + std::to_string(i));
    want.insert(want.end(), {"T:result", "D:Executed: q" + std::to_string(i), "C:SELECT 1", "Z:I"});
  }
  EXPECT_EQ(queries(input), want);
}

TEST_F(PgConnectionTest, StartUpNotCompletedInTimeEndsTheConnection) {
  limits_.startup_timeout = std::chrono::milliseconds(200);
  const std::string startup = startup_packet();
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> password;
    std::vector<std::string> answered;
  };
  // Each input stops at a different point of the start-up. The whole password message is 1 + 4 + 2
  // = 7 bytes, so its first 6 leave one body byte missing. Only whole messages are compared: a
  // single byte sent in reply to the SSLRequest would be left in `rest`.
  const Case cases[] = {
      {"nothing sent", "", std::nullopt, {}},
      {"half a startup packet", startup.substr(0, startup.size() / 2), std::nullopt, {}},
      {"an SSLRequest alone", first_packet(kSslRequestCode), std::nullopt, {}},
      {"no password", startup, "pw", {"R:" + std::string(3, '\0') + "\x03"}},
      {"half a password", startup + frontend_message('p', "pw").substr(0, 6), "pw",
       {"R:" + std::string(3, '\0') + "\x03"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    // The client's stream is kept open, so nothing but the server's deadline can end the
    // connection.
    Connection conn = run(c.input, c.password, 7, /*close_input=*/false);
    ASSERT_TRUE(conn.result.has_value());
    ASSERT_TRUE(conn.result->is_err());
    EXPECT_EQ(conn.result->error().text(), "start-up not completed within 200 ms");
    EXPECT_EQ(describe(conn.messages), c.answered);
    // A loose bound against the 200 ms deadline, leaving room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  // A start-up completed in time is not cut short later.
  Connection idle = run(startup + query_message("SHOW x ;"), std::nullopt, 7, /*close_input=*/true);
  ASSERT_TRUE(idle.result.has_value());
  EXPECT_TRUE(idle.result->is_ok());
}

TEST_F(PgConnectionTest, PasswordBytesCountAgainstTheUnauthenticatedBudget) {
  limits_.unauthenticated_bytes = 64 * 1024;
  struct Case {
    const char* name;
    size_t password_bytes;
    bool within_budget;
  };
  // None of these passwords is right. Within the 65,536 bytes, as with 40,960, the client gets the
  // usual refusal; 204,800 bytes pass the budget and the connection fails before any comparison.
  const Case cases[] = {
      {"small", 10, true},
      {"grows the buffer within the budget", 40 * 1024, true},
      {"past the budget", 200 * 1024, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn = run(startup_packet() + frontend_message('p', std::string(c.password_bytes, 'p')), "pw");
    ASSERT_TRUE(conn.result.has_value());
    if (c.within_budget) {
      EXPECT_TRUE(conn.result->is_ok());
      EXPECT_EQ(describe({conn.messages.back()}),
                std::vector<std::string>{"E:S=FATAL,C=28P01,M=password authentication failed"});
    } else {
      ASSERT_TRUE(conn.result->is_err());
      EXPECT_EQ(conn.result->error().text(), "unauthenticated connections hold too many bytes");
    }
    // The bytes must be given back on both ways out, or a few refused clients would use up the
    // budget for those that follow.
    EXPECT_EQ(shared_->unauthenticated->held(), 0u);
  }
}

TEST_F(PgConnectionTest, AnswerPastTheSendBudgetIsRefusedAndTheConnectionServesOn) {
  limits_.answer_bytes = 1024 * 1024;
  // The figure in the message is what others hold, 600,000 bytes, without the refused answer
  // itself.
  const std::string refused =
      "E:S=ERROR,V=ERROR,C=53000,M=Too many answers waiting for their readers: 600000 bytes held, the limit is: "
      "1048576 bytes";
  // Alone, the 0.5 MiB answer fits; with 600,000 bytes of other answers unsent it does not.
  Connection alone = run(startup_packet() + query_message("kibibytes"));
  ASSERT_TRUE(alone.result.has_value());
  EXPECT_EQ(after_startup(alone).size(), 515u);  // RowDescription, 512 rows, CommandComplete, ready
  EXPECT_EQ(shared_->answers->held(), 0u);

  answers_held_before_ = 600'000;
  // The small SHOW answer still fits beside the 600,000 bytes, which shows that the refusal
  // applies to one statement and not to the connection.
  EXPECT_EQ(queries(query_message("kibibytes") + query_message("SHOW x ;")),
            (std::vector<std::string>{refused, "Z:I", "T:x ", "D:on", "C:SELECT 1", "Z:I"}));
  EXPECT_EQ(shared_->answers->held(), answers_held_before_);  // this connection's share is back
}

// Two clients from each of several loopback addresses against a listener whose caps are 4
// in all and 2 per address.
TEST(PgListener, ConnectionsPastTheTotalOrPeerCapAreClosedAtOnce) {
  asio::io_context io;
  std::promise<uint16_t> bound;
  PgWireLimits limits;
  limits.max_connections = 4;
  // The cap per address is the total divided by this share: 4 / 2 = 2.
  limits.peer_share = 2;
  // Port 0 lets the system choose a free port, which the callback reports.
  start_pg_wire(io, PgWireConfig{"v", std::nullopt, *SocketAddress::parse("127.0.0.1:0")},
                std::make_shared<EchoPgExecutor>(), limits, [&](uint16_t port) { bound.set_value(port); });
  std::vector<std::thread> threads;
  // The listener binds only while the io_context runs, so these threads must be started before the
  // wait for the port; the other way round the wait would never end.
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  const uint16_t port = bound.get_future().get();

  // Never run: the client sockets use blocking calls only.
  asio::io_context client_io;
  // True when the server answers a startup packet; false when it closed the connection.
  auto served = [&](tcp::socket& s) {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(startup_packet()), ec);
    char b = 0;
    asio::read(s, asio::buffer(&b, 1), ec);
    return !ec && b == 'R';
  };
  auto connect_from = [&](const char* source) {
    tcp::socket s(client_io);
    s.open(tcp::v4());
    // Binding to a chosen loopback address before connecting is what makes the listener see
    // different peers.
    s.bind(tcp::endpoint(asio::ip::make_address(source), 0));
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    return s;
  };
  struct Step {
    const char* source;
    bool served;
  };
  const Step steps[] = {
      {"127.0.0.1", true},  {"127.0.0.1", true},  {"127.0.0.1", false},  // per-address cap
      {"127.0.0.2", true},  {"127.0.0.3", true},  {"127.0.0.4", false},  // total cap
  };
  // Keeps the served sockets open so that their places stay taken; a refused one is dropped at the
  // end of its step.
  std::vector<tcp::socket> open;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.source);
    tcp::socket s = connect_from(step.source);
    EXPECT_EQ(served(s), step.served);
    if (step.served) open.push_back(std::move(s));
  }
  // A closed connection frees its places: its address is served again.
  open.front().close();
  bool again = false;
  // The server notices the closed socket only some time later, so the client tries again for about
  // 2 seconds (100 x 20 ms) before the test fails.
  for (int attempt = 0; attempt < 100 && !again; ++attempt) {
    tcp::socket s = connect_from("127.0.0.1");
    again = served(s);
    if (again) {
      open.push_back(std::move(s));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  EXPECT_TRUE(again);
  open.clear();
  // Makes run() return in both threads, which must be joined before the io_context they use is
  // destroyed.
  io.stop();
  for (std::thread& t : threads) t.join();
}

}  // namespace
}  // namespace brivak::grpc::pg_wire

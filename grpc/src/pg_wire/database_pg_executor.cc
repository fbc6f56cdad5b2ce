#include "grpc/src/pg_wire/database_pg_executor.h"

#include <pthread.h>

#include <cctype>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <utility>

#include "core/src/text_format.h"
#include "core/src/unicode.h"
#include "grpc/src/pg_wire/statement_threads.h"
#include "query/src/sql/bridge/sql_bridge.h"
#include "query/src/sql/lexer.h"
#include "query/src/sql/parser.h"
#include "query/src/storage_bridge/database_sql_connection.h"
#include "storage/src/database.h"

namespace brivak::grpc::pg_wire {
namespace {

using query::sql::ExecutionResult;
using query::sql::SqlError;

// The next word of `text` from `pos`: a run of characters that are neither White_Space nor
// ';' (so "BEGIN;" is tagged BEGIN, as PostgreSQL tags it); `pos` moves past it.
std::string_view next_word(std::string_view text, size_t& pos) {
  while (pos < text.size()) {
    Utf8Decoded d = decode_utf8(text, pos);
    if (!is_white_space(d.code_point) || !d.valid) break;
    pos += d.length;
  }
  const size_t start = pos;
  while (pos < text.size()) {
    Utf8Decoded d = decode_utf8(text, pos);
    if (d.valid && (is_white_space(d.code_point) || d.code_point == ';')) break;
    pos += d.length;
  }
  return text.substr(start, pos - start);
}

}  // namespace

std::string pg_command_tag(std::string_view sql, uint64_t count) {
  size_t pos = 0;
  std::string first = to_upper(next_word(sql, pos));
  if (first.empty()) return "EMPTY";
  if (first == "INSERT") return "INSERT 0 " + std::to_string(count);
  if (first == "UPDATE" || first == "DELETE" || first == "SELECT") return first + " " + std::to_string(count);
  if (first == "CREATE" || first == "DROP" || first == "ALTER") {
    std::string second = to_upper(next_word(sql, pos));
    return second.empty() ? first : first + " " + second;
  }
  return first;
}

PgValue pg_value_text(const BrivValue& v) {
  switch (v.tag()) {
    case BrivValue::Tag::kNull:
      return std::nullopt;
    case BrivValue::Tag::kBool:
      return std::string(v.as_bool() ? "t" : "f");
    case BrivValue::Tag::kInt:
      return std::to_string(v.as_int());
    case BrivValue::Tag::kUInt:
      return std::to_string(v.as_uint());
    case BrivValue::Tag::kFloat:
      return format_float_display(v.as_float());
    case BrivValue::Tag::kText:
      return v.as_text();
    default:
      return v.display();
  }
}

// The one mutex that serialises the statements of all sessions, and a thread with a large
// stack of the executor's own for callers that are not statement threads (tests, and a
// session ended on another thread): it runs their statements, one at a time, in the order
// they were handed in, under the same mutex.
struct DatabasePgExecutor::Shared {
  ConnectionFactory factory;
  // The one mutex: held while a statement (or a session's end) runs, whichever thread
  // runs it; waiters are served in arrival order.
  StatementTurns bridge;
  std::mutex mu;  // guards jobs and stopping
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  pthread_t thread{};
  bool started = false;

  // Runs `job` under the bridge mutex: at once when this thread holds it; here on a
  // statement thread (or when the executor's thread could not be started); else on the
  // executor's thread, waiting for it.
  template <typename F>
  auto run(F&& job) -> decltype(job()) {
    using R = decltype(job());
    if (bridge.held_here()) return job();
    if (StatementThreads::on_this_thread() || !started) {
      std::lock_guard lock(bridge);
      return job();
    }
    std::promise<R> done;
    auto result = done.get_future();
    {
      std::lock_guard lock(mu);
      jobs.push_back([&]() {
        try {
          std::lock_guard held(bridge);
          done.set_value(job());
        } catch (...) {
          done.set_exception(std::current_exception());
        }
      });
    }
    cv.notify_one();
    return result.get();
  }

  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stopping || !jobs.empty(); });
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      try {
        job();
      } catch (...) {
        // The job reports its own failure through its promise.
      }
    }
  }
};

namespace {

class DatabaseSession final : public PgSession {
 public:
  DatabaseSession(std::shared_ptr<void> owner, std::unique_ptr<query::sql::SqlConnection> connection)
      : owner_(std::move(owner)), connection_(std::move(connection)), bridge_(*connection_) {}

  std::optional<PgTxnStatus> transaction_status() const override {
    switch (connection_->status()) {
      case query::sql::SqlTxnStatus::kIdle:
        return PgTxnStatus::kIdle;
      case query::sql::SqlTxnStatus::kInTransaction:
        return PgTxnStatus::kInTransaction;
      case query::sql::SqlTxnStatus::kFailed:
        return PgTxnStatus::kFailed;
    }
    return PgTxnStatus::kIdle;
  }

  query::sql::SqlConnection& connection() { return *connection_; }
  query::sql::SqlBridge& bridge() { return bridge_; }
  ~DatabaseSession() override;

 private:
  std::shared_ptr<void> owner_;  // the executor's shared state
  std::unique_ptr<query::sql::SqlConnection> connection_;
  query::sql::SqlBridge bridge_;
};

Result<ExecutionResult, SqlError> run_statement(DatabaseSession& session, const query::sql::Statement& stmt) {
  query::sql::StatementChecks checks = query::sql::check_statement(stmt);
  if (checks.highest_placeholder > 0) {
    return make_err(SqlError::invalid_argument("Query contains " + std::to_string(checks.highest_placeholder) +
                                               " placeholders but only 0 parameters provided"));
  }
  BRIVAK_TRY(std::move(checks.depth));
  return session.bridge().execute_statement(stmt);
}

// The wire answer of a statement that ran. Consumes `result`: each row's values are freed
// once they are texts, and the rest as this returns, so the raw rows and their texts are
// never both held whole.
PgQueryResult to_answer(ExecutionResult result, std::string_view text) {
  if (auto* rows = std::get_if<ExecutionResult::Rows>(&result.value)) {
    PgQueryResult::Rows out;
    out.columns.reserve(rows->columns.size());
    for (std::string& c : rows->columns) out.columns.push_back(PgColumn::text(std::move(c)));
    out.rows.reserve(rows->rows.size());
    for (auto& values : rows->rows) {
      PgRow row;
      row.reserve(values.size());
      for (const BrivValue& v : values) row.push_back(pg_value_text(v));
      out.rows.push_back(std::move(row));
      std::vector<BrivValue>().swap(values);
    }
    return PgQueryResult{std::move(out)};
  }
  uint64_t count = 0;
  if (const auto* affected = std::get_if<ExecutionResult::RowsAffected>(&result.value)) count = affected->count;
  return PgQueryResult{PgQueryResult::Command{pg_command_tag(text, count)}};
}

// One statement of a Query: its text, and what answers it: SET, RESET and SHOW by their
// text alone, everything else by its parsed tree.
struct QueryStatement {
  std::string_view text;
  std::optional<PgQueryResult> by_text;
  std::optional<query::sql::Statement> parsed;
};

// Every statement of `pieces` parsed, before any of them runs: a parse error anywhere
// fails the whole Query with nothing run. Runs on the statement thread (parsing recurses).
Result<std::vector<QueryStatement>, std::string> parse_all(std::string_view text,
                                                           std::vector<query::sql::StatementTokens>& pieces) {
  std::vector<QueryStatement> out(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    out[i].text = text.substr(pieces[i].start, pieces[i].end - pieces[i].start);
    if ((out[i].by_text = answer_set_reset_show(out[i].text))) continue;
    query::sql::Parser parser(std::move(pieces[i].tokens));
    auto parsed = parser.parse_statement();
    if (parsed.is_err()) {
      const auto& e = parsed.error();
      return make_err(SqlError::parse(e.span.line, e.span.column, e.message).to_string());
    }
    out[i].parsed.emplace(std::move(parsed).value());
  }
  return out;
}

// One statement that completed: its answer (given by its text or a failed block, or made
// in the turn), else what it returned, turned into its answer after the turn.
struct RanStatement {
  std::string_view text;
  std::optional<PgQueryResult> answer;
  ExecutionResult result;
};

// Runs the statements of one Query in order, as PostgreSQL's simple query does: outside a
// transaction block several statements are one implicit transaction, committed after the
// last and rolled back by the first failure, which also ends the Query; inside a failed
// block only COMMIT and ROLLBACK run, and both roll back (tag ROLLBACK). `ran` gets the
// statements that completed, in order; the failure that ended the Query is returned.
//
// A statement's rows become wire texts here, before the next statement runs and before the
// commit, so a failure to build them (it throws) rolls the Query back and runs nothing
// after it. Only a Query of one statement outside a transaction block leaves its rows for
// after the turn: no statement follows it and no commit of the Query's writes waits for it.
std::optional<PgError> run_query(DatabaseSession& session, const std::vector<QueryStatement>& statements,
                                 std::vector<RanStatement>& ran) {
  query::sql::SqlConnection& connection = session.connection();
  const bool several = statements.size() > 1;
  const bool texts_after_turn = !several && connection.status() == query::sql::SqlTxnStatus::kIdle;
  ran.reserve(statements.size());
  for (size_t i = 0; i < statements.size(); ++i) {
    const QueryStatement& st = statements[i];
    const bool failed_block = connection.status() == query::sql::SqlTxnStatus::kFailed;
    const bool ends_block = st.parsed && query::sql::ends_transaction_block(*st.parsed);
    if (failed_block && !ends_block) return PgError{query::sql::kFailedBlockText, kInFailedTransaction};
    if (several) connection.begin_implicit();
    RanStatement out{st.text, st.by_text, {}};
    std::optional<std::string> failure;
    if (!st.by_text) {
      auto result = run_statement(session, *st.parsed);
      if (result.is_ok() && texts_after_turn) {
        out.result = std::move(result).value();
      } else if (result.is_ok()) {
        out.answer = to_answer(std::move(result).value(), st.text);
      } else {
        failure = result.error().to_string();
      }
    }
    if (!failure && i + 1 == statements.size()) {
      // The Query's implicit transaction commits before its last answer is sent, so a
      // failed commit is that statement's error.
      if (auto ended = connection.end_implicit(true); ended.is_err()) failure = ended.error().to_string();
    }
    if (failure) {
      connection.statement_failed();
      (void)connection.end_implicit(false);
      return PgError{std::move(*failure)};
    }
    if (failed_block) out.answer = PgQueryResult{PgQueryResult::Command{"ROLLBACK"}};
    ran.push_back(std::move(out));
  }
  return std::nullopt;
}

// A Query of one session in its three steps: read (lexed, cut into statements and, on a
// thread with the statement stack, parsed) when made; run under the bridge mutex; answered
// after it (the rows of a lone statement outside a block become texts only then). A Query
// answered by its text alone never takes the mutex.
class DatabaseQuery final : public PgPreparedQuery {
 public:
  DatabaseQuery(DatabasePgExecutor::Shared& shared, DatabaseSession& session, std::string_view sql)
      : shared_(shared), session_(session), text_(trim_white_space(sql)) {
    read(sql);
  }

  bool needs_turn() const override { return !ready_.has_value(); }

  void run() override;

  PgExecuteResult answer() override {
    if (ready_) return std::move(*ready_);
    try {
      PgExecuteResult out;
      out.results.reserve(ran_.size());
      for (RanStatement& r : ran_) {
        out.results.push_back(r.answer ? std::move(*r.answer) : to_answer(std::move(r.result), r.text));
      }
      out.error = std::move(error_);
      return out;
    } catch (...) {
      return PgExecuteResult::failure(SqlError::execution("internal failure").to_string());
    }
  }

 private:
  void read(std::string_view sql) {
    const bool failed_block = session_.connection().status() == query::sql::SqlTxnStatus::kFailed;
    query::sql::LexerOptions options;
    options.standard_conforming_strings = true;
    auto tokens = query::sql::Lexer(text_, options).tokenize();
    if (tokens.is_err()) {
      // SET, RESET and SHOW are read by their text: one the lexer cannot read still gets
      // its answer when it stands alone.
      if (auto answer = answer_set_reset_show(sql); answer && !failed_block) {
        ready_ = PgExecuteResult::of(std::move(*answer));
        return;
      }
      const auto& errors = tokens.error();
      if (errors.empty()) {
        ready_ = PgExecuteResult::failure(SqlError::parse(0, 0, "Unknown parse error").to_string());
        return;
      }
      const auto& e = errors.front();
      ready_ = PgExecuteResult::failure(SqlError::parse(e.span.line, e.span.column, e.message).to_string());
      return;
    }
    pieces_ = query::sql::split_statements(std::move(tokens).value());
    if (pieces_.empty()) {  // separators and comments alone
      ready_ = PgExecuteResult{};
      return;
    }
    // A lone SET, RESET or SHOW takes no lock; read from the whole text, as SHOW's name
    // keeps what stands before a trailing ';'.
    if (pieces_.size() == 1 && !failed_block) {
      auto answer = answer_set_reset_show(text_);
      if (!answer) answer = answer_set_reset_show(text_.substr(pieces_[0].start, pieces_[0].end - pieces_[0].start));
      if (answer) {
        ready_ = PgExecuteResult::of(std::move(*answer));
        return;
      }
    }
    // Parsing recurses: only a thread with the statement stack parses outside the mutex.
    if (StatementThreads::on_this_thread()) statements_.emplace(parse_all(text_, pieces_));
  }

  DatabasePgExecutor::Shared& shared_;
  DatabaseSession& session_;
  const std::string_view text_;
  std::vector<query::sql::StatementTokens> pieces_;
  std::optional<Result<std::vector<QueryStatement>, std::string>> statements_;
  // The answer when the text alone gives it, or when running failed as a whole.
  std::optional<PgExecuteResult> ready_;
  std::vector<RanStatement> ran_;
  std::optional<PgError> error_;
};

}  // namespace

DatabaseSession::~DatabaseSession() {
  auto shared = std::static_pointer_cast<DatabasePgExecutor::Shared>(owner_);
  std::unique_ptr<query::sql::SqlConnection> connection = std::move(connection_);
  // The rollback runs where statements run, so it never overlaps one.
  shared->run([&] {
    connection.reset();
    return 0;
  });
}

std::shared_ptr<DatabasePgExecutor> DatabasePgExecutor::create(std::shared_ptr<storage::Database> db) {
  auto state = std::make_shared<query::SqlSharedState>();
  return std::make_shared<DatabasePgExecutor>([db = std::move(db), state]() -> std::unique_ptr<query::sql::SqlConnection> {
    return std::make_unique<query::DatabaseSqlConnection>(db, state);
  });
}

DatabasePgExecutor::DatabasePgExecutor(ConnectionFactory factory) : shared_(std::make_shared<Shared>()) {
  shared_->factory = std::move(factory);
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) == 0) {
    pthread_attr_setstacksize(&attr, query::sql::kStatementStackBytes);
    auto entry = [](void* arg) -> void* {
      try {
        static_cast<Shared*>(arg)->loop();
      } catch (...) {
      }
      return nullptr;
    };
    shared_->started = pthread_create(&shared_->thread, &attr, entry, shared_.get()) == 0;
    pthread_attr_destroy(&attr);
  }
}

DatabasePgExecutor::~DatabasePgExecutor() {
  if (!shared_->started) return;
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
  }
  shared_->cv.notify_all();
  pthread_join(shared_->thread, nullptr);
  shared_->started = false;
}

std::unique_ptr<PgSession> DatabasePgExecutor::start_session(uint32_t) {
  return std::make_unique<DatabaseSession>(shared_, shared_->factory());
}

StatementTurns* DatabasePgExecutor::turns() { return &shared_->bridge; }

bool DatabasePgExecutor::runs_without_turn(PgSession* session, std::string_view sql) const {
  // The first test of execute's lock-free answers; texts it answers only after lexing
  // are run under the turn, which changes nothing but their wait.
  auto* db_session = dynamic_cast<DatabaseSession*>(session);
  if (db_session == nullptr || db_session->connection().status() == query::sql::SqlTxnStatus::kFailed) return false;
  // execute answers without the turn only a Query of one statement; a text with a ';'
  // before its trailing ones may hold several, which run under the turn, so it must be
  // taken here (a statement thread must never wait for it blocked). A ';' inside a quoted
  // value only costs such a SET its wait.
  std::string_view text = trim_white_space(sql);
  while (!text.empty() && (text.back() == ';' || std::isspace(static_cast<unsigned char>(text.back())))) {
    text.remove_suffix(1);
  }
  if (text.find(';') != std::string_view::npos) return false;
  return answer_set_reset_show(sql).has_value();
}

namespace {

void DatabaseQuery::run() {
  if (ready_) return;
  try {
    shared_.run([&] {
      if (!statements_) statements_.emplace(parse_all(text_, pieces_));
      if (statements_->is_err()) {
        session_.connection().statement_failed();
        ready_ = PgExecuteResult::failure(std::move(*statements_).error());
        return 0;
      }
      error_ = run_query(session_, statements_->value(), ran_);
      return 0;
    });
  } catch (...) {
    // Done with this session: roll back a Query's implicit transaction cut short, so the
    // next Query does not run inside it.
    try {
      (void)session_.connection().end_implicit(false);
    } catch (...) {
    }
    ready_ = PgExecuteResult::failure(SqlError::execution("internal failure").to_string());
  }
}

}  // namespace

std::unique_ptr<PgPreparedQuery> DatabasePgExecutor::prepare(PgSession* session, std::string_view sql) {
  auto* db_session = dynamic_cast<DatabaseSession*>(session);
  if (db_session == nullptr) return nullptr;
  return std::make_unique<DatabaseQuery>(*shared_, *db_session, sql);
}

PgExecuteResult DatabasePgExecutor::execute(PgSession* session, std::string_view sql) {
  std::unique_ptr<PgSession> transient;
  auto* db_session = dynamic_cast<DatabaseSession*>(session);
  if (!db_session) {
    transient = start_session(0);
    db_session = static_cast<DatabaseSession*>(transient.get());
  }
  // Read here, off the statement thread when called from elsewhere: only parsing and
  // running need its stack.
  DatabaseQuery query(*shared_, *db_session, sql);
  query.run();
  return query.answer();
}

}  // namespace brivak::grpc::pg_wire

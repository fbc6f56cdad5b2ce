// The database executor over a real store: command tags, value texts, parse-error places,
// per-connection sessions with their ReadyForQuery status, and rollback on close.

#include "grpc/src/pg_wire/database_pg_executor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "storage/src/database.h"
#include "storage/src/internal/temp_dir.h"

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

  // "tag", "rows: a|b;c|d" or "error: text".
  std::string run(PgSession* session, std::string_view sql) {
    PgExecuteResult r = executor_->execute(session, sql);
    if (r.is_err()) return "error: " + r.error();
    if (const auto* cmd = std::get_if<PgQueryResult::Command>(&r.value().value)) return cmd->tag;
    const auto& rows = std::get<PgQueryResult::Rows>(r.value().value);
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
  EXPECT_EQ(run(s.get(), "SET x = 1"), "SET");
  EXPECT_EQ(run(nullptr, "SELECT id FROM t WHERE id = 2"), "rows: id;2");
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
  EXPECT_EQ(run(a.get(), "INSERT INTO t VALUES (1)"), "INSERT 0 1");
  EXPECT_EQ(run(b.get(), "SELECT id FROM t"), "rows: id");
  a.reset();  // the connection closes: its transaction is rolled back
  EXPECT_EQ(run(b.get(), "SELECT id FROM t"), "rows: id");
  EXPECT_EQ(run(b.get(), "INSERT INTO t VALUES (2)"), "INSERT 0 1");
  EXPECT_EQ(run(b.get(), "SELECT id FROM t"), "rows: id;2");
}

}  // namespace
}  // namespace brivak::grpc::pg_wire

#pragma once
// Test support: SQL clients over one real store in a temporary directory, each with its
// own connection and bridge, and table checks of statement outcomes. Outcomes are rows
// as "a|b" lines joined by ";" (NULL empty, Bool t/f), "ERR <display text>",
// "AFFECTED n" or "OK".

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "query/src/sql/bridge/sql_bridge.h"
#include "query/src/sql/lexer.h"
#include "query/src/sql/parser.h"
#include "query/src/storage_bridge/database_sql_connection.h"
#include "storage/src/database.h"
#include "storage/src/internal/temp_dir.h"

namespace brivak::query::sql::internal {

class StoreClient {
 public:
  StoreClient(std::shared_ptr<storage::Database> db, std::shared_ptr<SqlSharedState> shared)
      : connection_(std::move(db), std::move(shared)), bridge_(connection_) {}

  std::string run(std::string_view text) {
    LexerOptions options;
    options.standard_conforming_strings = true;
    auto tokens = Lexer(text, options).tokenize();
    if (tokens.is_err()) return "ERR lex " + tokens.error().front().message;
    Parser parser(std::move(tokens).value());
    auto stmt = parser.parse_statement();
    if (stmt.is_err()) return "ERR parse " + stmt.error().message;
    auto result = bridge_.execute_statement(*stmt);
    if (result.is_err()) {
      connection_.statement_failed();
      return "ERR " + result.error().to_string();
    }
    const auto& value = result.value().value;
    if (const auto* n = std::get_if<ExecutionResult::RowsAffected>(&value)) return "AFFECTED " + std::to_string(n->count);
    const auto* rows = std::get_if<ExecutionResult::Rows>(&value);
    if (!rows) return "OK";
    std::string out;
    for (size_t r = 0; r < rows->rows.size(); ++r) {
      if (r) out += ";";
      for (size_t i = 0; i < rows->rows[r].size(); ++i) {
        const BrivValue& v = rows->rows[r][i];
        if (i) out += "|";
        if (v.tag() == BrivValue::Tag::kText) {
          out += v.as_text();
        } else if (v.tag() == BrivValue::Tag::kBool) {
          out += v.as_bool() ? "t" : "f";
        } else if (!v.is_null()) {
          out += v.display();
        }
      }
    }
    return out;
  }

  SqlConnection& connection() { return connection_; }

 private:
  DatabaseSqlConnection connection_;
  SqlBridge bridge_;
};

struct Step {
  std::string_view sql;
  std::string_view expected;
};

inline void expect_steps(StoreClient& client, const std::vector<Step>& steps) {
  for (const Step& s : steps) EXPECT_EQ(client.run(s.sql), s.expected) << s.sql;
}

// A store in a temporary directory, reopened on demand (as after a crash: nothing is
// closed cleanly beyond what the store itself syncs).
class StoreSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void open() {
    auto db = storage::Database::open_with_config_and_encryption(dir_.path(), {}, storage::StorageEncryption::disabled());
    ASSERT_TRUE(db.is_ok()) << db.error().to_string();
    db_ = *db;
    shared_ = std::make_shared<SqlSharedState>();
  }
  void reopen() {
    db_.reset();
    open();
  }
  std::unique_ptr<StoreClient> client() { return std::make_unique<StoreClient>(db_, shared_); }

  storage::TempDir dir_;
  std::shared_ptr<storage::Database> db_;
  std::shared_ptr<SqlSharedState> shared_;
};

}  // namespace brivak::query::sql::internal

// SQL statements through SqlBridge over DatabaseSqlConnection on a real store in a
// temporary directory: results, refusal texts, per-connection transactions, row ids.

#include "query/src/storage_bridge/database_sql_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/src/text_format.h"
#include "query/src/sql/bridge/internal/store_session.h"
#include "query/src/sql/bridge/sql_bridge.h"
#include "query/src/sql/internal/small_stack_thread.h"
#include "query/src/sql/lexer.h"
#include "query/src/sql/parser.h"
#include "storage/src/database.h"
#include "storage/src/packed_row.h"

namespace brivak::query {
namespace {

using sql::ExecutionResult;

std::string cell(const BrivValue& v) {
  switch (v.tag()) {
    case BrivValue::Tag::kNull:
      return "";
    case BrivValue::Tag::kBool:
      return v.as_bool() ? "t" : "f";
    case BrivValue::Tag::kFloat:
      return format_float_display(v.as_float());
    case BrivValue::Tag::kText:
      return v.as_text();
    default:
      return v.display();
  }
}

// One client: its connection and bridge.
struct Client {
  Client(std::shared_ptr<storage::Database> db, std::shared_ptr<SqlSharedState> shared)
      : connection(std::move(db), std::move(shared)), bridge(connection) {}

  // Rows as "a|b" lines joined by ";", "ERR <text>", "AFFECTED n" or "OK".
  std::string run(const std::string& text) {
    sql::LexerOptions options;
    options.standard_conforming_strings = true;
    auto tokens = sql::Lexer(text, options).tokenize();
    if (tokens.is_err()) return "ERR lex " + tokens.error().front().message;
    sql::Parser parser(std::move(tokens).value());
    auto stmt = parser.parse_statement();
    if (stmt.is_err()) return "ERR parse " + stmt.error().message;
    sql::PlaceholderVisitor placeholders;
    placeholders.visit_statement(*stmt);
    if (placeholders.highest() > 0) return "ERR placeholders " + std::to_string(placeholders.highest());
    if (auto depth = sql::check_expression_depth(*stmt); depth.is_err()) return "ERR " + depth.error().to_string();
    auto result = bridge.execute_statement(*stmt);
    if (result.is_err()) {
      connection.statement_failed();
      return "ERR " + result.error().to_string();
    }
    const auto& value = result.value().value;
    if (const auto* rows = std::get_if<ExecutionResult::Rows>(&value)) {
      std::string out;
      for (const auto& row : rows->rows) {
        if (!out.empty()) out += ";";
        for (size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + cell(row[i]);
      }
      return out;
    }
    if (const auto* n = std::get_if<ExecutionResult::RowsAffected>(&value)) return "AFFECTED " + std::to_string(n->count);
    return "OK";
  }
  std::vector<std::string> columns(const std::string& text) {
    auto tokens = sql::Lexer(text).tokenize();
    sql::Parser parser(std::move(tokens).value());
    auto stmt = parser.parse_statement();
    auto result = bridge.execute_statement(*stmt);
    if (result.is_err()) return {"ERR " + result.error().to_string()};
    return std::get<ExecutionResult::Rows>(result.value().value).columns;
  }

  DatabaseSqlConnection connection;
  sql::SqlBridge bridge;
};

class SqlExecutionTest : public sql::internal::StoreSessionTest {
 protected:
  std::unique_ptr<Client> client() { return std::make_unique<Client>(db_, shared_); }
};

struct Case {
  const char* sql;
  const char* expected;
};

void run_cases(Client& c, const std::vector<Case>& cases) {
  for (const Case& k : cases) EXPECT_EQ(c.run(k.sql), k.expected) << k.sql;
}

TEST_F(SqlExecutionTest, SelectsFiltersOrdersAndProjects) {
  auto c = client();
  run_cases(*c, {
      {"CREATE TABLE t (id INT, name TEXT)", "OK"},
      {"INSERT INTO t VALUES (1, 'a'), (2, 'b')", "AFFECTED 2"},
      {"SELECT name FROM t WHERE id = 2", "b"},
      {"CREATE TABLE f (x DOUBLE, b BOOL)", "OK"},
      {"INSERT INTO f VALUES (3.0, TRUE), (0.1, FALSE), (-0.0, NULL), (1e21, TRUE)", "AFFECTED 4"},
      {"SELECT x, b FROM f ORDER BY x", "-0|;0.1|f;3|t;1000000000000000000000|t"},
      {"SELECT x FROM f ORDER BY b DESC, x DESC", "1000000000000000000000;3;0.1;-0"},
      {"CREATE TABLE e (a INT, s TEXT)", "OK"},
      {"INSERT INTO e VALUES (7, 'abc'), (-7, NULL)", "AFFECTED 2"},
      {"SELECT a FROM e WHERE a / 2 = 3", "7"},
      {"SELECT a FROM e WHERE a % 2 = -1", "-7"},
      {"SELECT a FROM e WHERE s LIKE '_b_'", "7"},
      {"SELECT a FROM e WHERE s < 'b' ORDER BY a", "-7;7"},
      {"SELECT a FROM e WHERE 'ab' || a = 'ab7'", "7"},
      {"SELECT a FROM e WHERE a + 9223372036854775807 < 0", "7"},
      {"SELECT a + 1 AS n, upper(s), nope FROM e", "8|ABC|;-6||"},
      {"SELECT *, a FROM e", "7|abc|7;-7||-7"},
      {"SELECT e.* FROM e WHERE a > 0", "7|abc"},
      {"SELECT x.s FROM e x WHERE x.a > 0", "abc"},
      {"SELECT a FROM e ORDER BY a LIMIT 1 OFFSET 1", "7"},
      {"SELECT a FROM e LIMIT 0", ""},
      {"SELECT a FROM e OFFSET 5", ""},
      {"SELECT a FROM missing", ""},
  });
  EXPECT_EQ(c->columns("SELECT *, a + 1, upper(s), a AS k FROM e"),
            (std::vector<std::string>{"a", "s", "?column?", "upper()", "k"}));
}

TEST_F(SqlExecutionTest, DistinctKeepsFirstRowsBeforeOffsetAndLimit) {
  auto c = client();
  run_cases(*c, {
      {"CREATE TABLE d (k INT, v TEXT)", "OK"},
      {"INSERT INTO d VALUES (1, 'x'), (2, NULL), (1, 'y'), (3, NULL), (2, 'z'), (4, 'w')", "AFFECTED 6"},
      {"SELECT DISTINCT k FROM d", "1;2;3;4"},
      {"SELECT DISTINCT v FROM d WHERE k < 4", "x;;y;z"},
      {"SELECT DISTINCT k FROM d ORDER BY k DESC LIMIT 2 OFFSET 1", "3;2"},
      // Aggregate queries read every column and group after WHERE.
      {"SELECT count(*), max(k) FROM d WHERE v IS NOT NULL", "4|4"},
      {"SELECT k, count(*) AS n FROM d GROUP BY k ORDER BY k DESC LIMIT 2", "4|1;3|1"},
  });
}

TEST_F(SqlExecutionTest, RefusesWhatItDoesNotExecute) {
  auto c = client();
  ASSERT_EQ(c->run("CREATE TABLE t (a INT, b TEXT)"), "OK");
  const std::string ni = "ERR Not implemented: ";
  std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT 1", "ERR Invalid argument: SELECT requires FROM clause"},
      {"SELECT * FROM t, t", ni + "Multi-table queries (comma-separated) not yet supported"},
      {"SELECT * FROM (SELECT 1) s", ni + "Subqueries not yet supported"},
      {"SELECT a FROM t UNION SELECT a FROM t", ni + "UNION/INTERSECT/EXCEPT not yet supported"},
      {"SELECT a FROM t ORDER BY 1", ni + "ORDER BY position not yet supported"},
      {"SELECT a FROM t ORDER BY a NULLS FIRST", ni + "NULLS FIRST/LAST not yet supported"},
      {"SELECT a FROM t ORDER BY a + 1", ni + "ORDER BY expressions not yet supported"},
      {"SELECT a AS k FROM t ORDER BY k", ni + "ORDER BY expressions not yet supported"},
      {"SELECT CASE WHEN a = 1 THEN 1 END FROM t", ni + "Expression not yet supported: CASE"},
      {"SELECT a FROM t WHERE CAST(a AS TEXT) = '1'", ni + "Expression not yet supported: CAST"},
      {"SELECT a FROM t WHERE EXISTS (SELECT 1)", ni + "Expression not yet supported: EXISTS"},
      {"SELECT ~a FROM t", ni + "Expression not yet supported: ~"},
      {"SELECT abs(a) FROM t", ni + "Function not yet supported: ABS"},
      {"SELECT a FROM t HAVING a > 1", ni + "HAVING without GROUP BY or aggregates not yet supported"},
      {"INSERT INTO t VALUES (round(1), 'x')", ni + "Function not yet supported: ROUND"},
      {"SELECT a FROM t LIMIT 1+1", "ERR Invalid argument: LIMIT/OFFSET must be an integer literal"},
      {"SELECT a FROM t LIMIT -1", "ERR Invalid argument: LIMIT/OFFSET must be an integer literal"},
      {"SELECT a FROM t OFFSET '5'", "ERR Invalid argument: LIMIT/OFFSET must be an integer literal"},
      {"INSERT INTO t SELECT * FROM t", ni + "INSERT ... SELECT not yet supported"},
      {"INSERT INTO t DEFAULT VALUES", ni + "INSERT DEFAULT VALUES not yet supported"},
      {"SAVEPOINT a", ni + "SAVEPOINT not yet implemented"},
      {"RELEASE SAVEPOINT a", ni + "RELEASE SAVEPOINT not yet implemented"},
      {"ROLLBACK TO SAVEPOINT a", ni + "ROLLBACK TO SAVEPOINT not yet implemented"},
      {"SELECT a FROM t WHERE b LIKE ?", "ERR placeholders 1"},
      {"SELECT $3, ? FROM t", "ERR placeholders 3"},
      {"CREATE TABLE t (a INT)", "ERR Invalid argument: Table 't' already exists"},
      {"CREATE TABLE IF NOT EXISTS t (a INT)", "OK"},
      {"CREATE TABLE u (a INT, a TEXT)", "ERR Invalid argument: Column 'a' already exists in table 'u'"},
      {"CREATE TABLE " + std::string(44, 'n') + " (a INT)", "ERR Invalid argument: Table name too long: 44 bytes (maximum 43)"},
      {"CREATE INDEX i ON nowhere (a)", "OK"},
      {"DROP INDEX i", "OK"},
      {"INSERT INTO t (zz) VALUES (1)", "ERR Column not found: zz"},
      {"INSERT INTO nowhere VALUES (1)", "ERR Invalid argument: INSERT requires column names when table has no schema"},
  };
  for (const auto& [sql_text, expected] : cases) EXPECT_EQ(c->run(sql_text), expected) << sql_text;
  EXPECT_EQ(c->run("SELECT a FROM t"), "");  // nothing above wrote a row
}

TEST_F(SqlExecutionTest, FailedInsertLeavesNothing) {
  auto c = client();
  run_cases(*c, {
      {"CREATE TABLE s.v (id INT NOT NULL, name VARCHAR(20), flag BOOL PRIMARY KEY)", "OK"},
      {"INSERT INTO v VALUES (1, 'a', TRUE), (NULL, 'b', FALSE)",
       "ERR Constraint violation: NOT NULL constraint failed: v.id"},
      {"INSERT INTO v (name) VALUES ('c')", "ERR Constraint violation: NOT NULL constraint failed: v.id"},
      {"INSERT INTO v VALUES (1, 'a', TRUE), (2, 5, FALSE)",
       "ERR Type error: Column 'name' of type Text cannot hold a value of kind Int"},
      {"SELECT * FROM v", ""},
      {"INSERT INTO v VALUES (-5, 'x' || 1, 1 = 1), (2.0, NULL, NULL)", "AFFECTED 2"},
      {"SELECT * FROM v", "-5|x1|t;2||"},
  });
}

// An INSERT that gives few columns of a wide table keeps only those per row; one that
// gives every column builds its rows in column order. Both store and refuse alike.
TEST_F(SqlExecutionTest, InsertsGivingFewOrAllColumnsOfAWideTableAgree) {
  auto c = client();
  std::string create = "CREATE TABLE w (a INT NOT NULL, b TEXT";
  for (int i = 0; i < 10; ++i) create += ", p" + std::to_string(i) + " INT";
  run_cases(*c, {
      {(create + ")").c_str(), "OK"},
      // Few columns given (a and b of twelve).
      {"INSERT INTO w (b, a) VALUES ('x', 1), ('y', 2), ('z', 3)", "AFFECTED 3"},
      {"INSERT INTO w (b) VALUES ('n')", "ERR Constraint violation: NOT NULL constraint failed: w.a"},
      {"INSERT INTO w (a, b) VALUES (4, 'ok'), (5, 6)",
       "ERR Type error: Column 'b' of type Text cannot hold a value of kind Int"},
      {"INSERT INTO w (a, a) VALUES (7, 8)", "AFFECTED 1"},
      {"INSERT INTO w (a, b, p9) VALUES (9)", "AFFECTED 1"},
      // Every column given.
      {"INSERT INTO w VALUES (10, 'all', 0, 1, 2, 3, 4, 5, 6, 7, 8, 9)", "AFFECTED 1"},
      {"INSERT INTO w VALUES (NULL, 'all', 0, 1, 2, 3, 4, 5, 6, 7, 8, 9)",
       "ERR Constraint violation: NOT NULL constraint failed: w.a"},
      {"SELECT a, b, p0, p9 FROM w", "1|x||;2|y||;3|z||;8|||;9|||;10|all|0|9"},
  });
}

// A table large enough to be scanned in parallel parts by the leading digits of the row id
// (ids 1 to 9 read one by one) still comes back whole and in the store's key order ("1",
// "10", "100", ..., "2": the one-digit ids fall between the parts), deleted rows of every
// part stay away, and a scan inside a transaction, in one piece, sees the transaction's own
// rows.
TEST_F(SqlExecutionTest, LargeTableScansWholeInKeyOrder) {
  auto c = client();
  ASSERT_EQ(c->run("CREATE TABLE big (i INT, g INT)"), "OK");
  constexpr int kRows = 40000;
  for (int start = 0; start < kRows; start += 2000) {
    std::string sql = "INSERT INTO big VALUES ";
    for (int i = start; i < start + 2000; ++i) {
      sql += (i == start ? "(" : ", (") + std::to_string(i) + ", " + std::to_string(i % 7) + ")";
    }
    ASSERT_EQ(c->run(sql), "AFFECTED 2000");
  }
  // Row id i + 1 holds i; the ids in key order are their decimal texts sorted.
  std::vector<std::string> keys;
  for (int id = 1; id <= kRows; ++id) keys.push_back(std::to_string(id));
  std::sort(keys.begin(), keys.end());
  auto values_in_key_order = [&](const std::function<bool(int)>& kept) {
    std::string out;
    for (const std::string& k : keys) {
      const int i = std::stoi(k) - 1;
      if (kept(i)) out += (out.empty() ? "" : ";") + std::to_string(i);
    }
    return out;
  };
  EXPECT_EQ(c->run("SELECT i FROM big"), values_in_key_order([](int) { return true; }));
  EXPECT_EQ(c->run("SELECT i FROM big LIMIT 12"), "0;9;99;999;9999;10000;10001;10002;10003;10004;10005;10006");
  // Groups in order of first appearance, each with its first row's i.
  EXPECT_EQ(c->run("SELECT g, i, COUNT(*), MAX(i) FROM big GROUP BY g"),
            "0|0|5715|39998;2|9|5714|39993;1|99|5715|39999;5|999|5714|39996;3|9999|5714|39994;"
            "4|10000|5714|39995;6|10002|5714|39997");
  // ORDER BY with LIMIT keeps only each part's first rows: ties stay in key order.
  std::string sixes;
  int skipped = 0, taken = 0;
  for (const std::string& k : keys) {
    const int i = std::stoi(k) - 1;
    if (i % 7 != 6 || skipped++ < 2 || taken == 5) continue;
    sixes += (taken++ ? ";" : "") + std::to_string(i);
  }
  EXPECT_EQ(c->run("SELECT i FROM big ORDER BY g DESC LIMIT 5 OFFSET 2"), sixes);
  EXPECT_EQ(c->run("SELECT i FROM big WHERE g < 3 ORDER BY i DESC LIMIT 3"), "39999;39998;39993");
  ASSERT_EQ(c->run("BEGIN"), "OK");
  ASSERT_EQ(c->run("INSERT INTO big VALUES (-1, 9)"), "AFFECTED 1");
  EXPECT_EQ(c->run("SELECT COUNT(*), MIN(i) FROM big"), "40001|-1");
  ASSERT_EQ(c->run("ROLLBACK"), "OK");
  EXPECT_EQ(c->run("SELECT COUNT(*), MIN(i) FROM big"), "40000|0");
  ASSERT_EQ(c->run("DELETE FROM big WHERE i < 5 OR i = 20 OR i = 39999"), "AFFECTED 7");
  EXPECT_EQ(c->run("SELECT COUNT(*), MIN(i), MAX(i) FROM big"), "39993|5|39998");
  EXPECT_EQ(c->run("SELECT i FROM big WHERE i < 22"), "9;10;11;12;13;14;15;16;17;18;19;21;5;6;7;8");
  EXPECT_EQ(c->run("SELECT i FROM big"),
            values_in_key_order([](int i) { return !(i < 5 || i == 20 || i == 39999); }));
  // Int ranges tested on the stored bytes, on the pool's threads.
  EXPECT_EQ(c->run("SELECT i FROM big WHERE i >= 39990"),
            values_in_key_order([](int i) { return i >= 39990 && i != 39999; }));
  EXPECT_EQ(c->run("SELECT g FROM big WHERE i = 12345"), "4");
}

// Sums over a table scanned in parallel parts add the rows in key order, in one pass below
// the parallel fold's threshold: 1 + 1e20 - 1e20 is 0 that way (ids 2, 20 and 200 come one
// after another in key order) and 1 when the parts' sums are added.
TEST_F(SqlExecutionTest, SumsOverAPartedScanAddInKeyOrder) {
  auto c = client();
  ASSERT_EQ(c->run("CREATE TABLE f (x FLOAT, g INT)"), "OK");
  constexpr int kRows = 33000;
  for (int start = 1; start <= kRows; start += 3000) {
    std::string sql = "INSERT INTO f VALUES ";
    for (int id = start; id < start + 3000; ++id) {
      const char* x = id == 2 ? "1.0" : id == 20 ? "1e20" : id == 200 ? "-1e20" : "0.0";
      sql += std::string(id == start ? "(" : ", (") + x + ", " + std::to_string(id % 2) + ")";
    }
    ASSERT_EQ(c->run(sql), "AFFECTED 3000");
  }
  EXPECT_EQ(c->run("SELECT SUM(x), COUNT(*) FROM f"), "0|33000");
  EXPECT_EQ(c->run("SELECT g, SUM(x) FROM f GROUP BY g"), "1|0;0|0");
}

// Keys under a table's prefix that are not "<table>/<id>" with a decimal u64 id without
// leading zeros are no rows of it: scans, aggregates, UPDATE and DELETE pass them by.
TEST_F(SqlExecutionTest, OnlyRowIdKeysAreRows) {
  auto c = client();
  ASSERT_EQ(c->run("CREATE TABLE k (i INT)"), "OK");
  ASSERT_EQ(c->run("INSERT INTO k VALUES (1), (2)"), "AFFECTED 2");
  auto packed = db_->packed_schema("k");
  ASSERT_TRUE(packed.has_value());
  auto bytes = storage::pack_row(*packed, storage::RowValues{{"i", BrivValue::integer(9)}});
  ASSERT_TRUE(bytes.is_ok());
  auto txn = db_->begin_write();
  ASSERT_TRUE(txn.is_ok());
  for (const char* key : {"k/01", "k/1a", "k/18446744073709551616", "k/99999999999999999999", "k/", "k/5/x", "k/-1", "k/ 7"}) {
    ASSERT_TRUE(db_->put(*txn, key, *bytes).is_ok()) << key;
  }
  ASSERT_TRUE(db_->put(*txn, "k/18446744073709551615", *bytes).is_ok());
  ASSERT_TRUE(db_->commit(*txn).is_ok());
  run_cases(*c, {
      {"SELECT i FROM k", "1;9;2"},
      {"SELECT i FROM k WHERE i > 1", "9;2"},
      {"SELECT COUNT(*), SUM(i) FROM k", "3|12"},
      {"UPDATE k SET i = i + 1 WHERE i > 0", "AFFECTED 3"},
      {"DELETE FROM k WHERE i = 10", "AFFECTED 1"},
      {"SELECT i FROM k", "2;3"},
  });
}

// Rows written by INSERT (values in any column order, a column named twice keeping its last
// value) and rewritten by UPDATE (the columns it does not write kept as stored) hold the
// very bytes their values pack to; an UPDATE that leaves a stored NULL in a NOT NULL column
// is refused as if it had written it.
TEST_F(SqlExecutionTest, WrittenRowsHoldTheBytesTheirValuesPackTo) {
  auto c = client();
  run_cases(*c, {
      {"CREATE TABLE u (id INT NOT NULL, name TEXT, score DOUBLE, ok BOOL)", "OK"},
      {"INSERT INTO u (score, id, name, id) VALUES (0.5, 1, 'a', 2), (NULL, 3, NULL, 3)", "AFFECTED 2"},
      {"INSERT INTO u (ok, id) VALUES (TRUE, 4)", "AFFECTED 1"},
      {"UPDATE u SET name = name || '!' WHERE id = 2", "AFFECTED 1"},
      {"UPDATE u SET score = id, name = 'long enough to leave the short-string room' WHERE id = 3", "AFFECTED 1"},
      {"UPDATE u SET ok = NULL, id = id + 1 WHERE ok", "AFFECTED 1"},
      {"SELECT id, name, score, ok FROM u", "2|a!|0.5|;3|long enough to leave the short-string room|3|;5|||"},
  });
  auto packed = db_->packed_schema("u");
  ASSERT_TRUE(packed.has_value());
  const std::vector<std::vector<BrivValue>> want = {
      {BrivValue::integer(2), BrivValue::text("a!"), BrivValue::floating(0.5), BrivValue()},
      {BrivValue::integer(3), BrivValue::text("long enough to leave the short-string room"), BrivValue::floating(3.0),
       BrivValue()},
      {BrivValue::integer(5), BrivValue(), BrivValue(), BrivValue()},
  };
  auto [ro, ro_read] = db_->begin_read_only_fast();
  (void)ro_read;
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    auto stored = db_->get(ro, storage::RowKey("u", i + 1).view());
    ASSERT_TRUE(stored.is_ok());
    ASSERT_TRUE(stored->has_value());
    EXPECT_EQ(**stored, *storage::pack_row_values(*packed, want[i]));
  }
  db_->end_read_only(ro);

  // A row stored without its NOT NULL column, by a writer that does not check it.
  auto txn = db_->begin_write();
  ASSERT_TRUE(txn.is_ok());
  const std::vector<BrivValue> without_id = {BrivValue(), BrivValue::text("n")};
  ASSERT_TRUE(db_->put(*txn, "u/9", *storage::pack_row_values(*packed, without_id)).is_ok());
  ASSERT_TRUE(db_->commit(*txn).is_ok());
  run_cases(*c, {
      {"UPDATE u SET name = 'm'", "ERR Constraint violation: NOT NULL constraint failed: u.id"},
      {"UPDATE u SET name = 'm' WHERE id > 0", "AFFECTED 3"},
      {"SELECT id, name FROM u", "2|m;3|m;5|m;|n"},
  });
}

// A table definition whose columns do not match the stored layout fails the change as a
// statement error, and nothing is written.
TEST_F(SqlExecutionTest, ChangeRowsRefusesATableUnlikeItsStoredLayout) {
  auto c = client();
  ASSERT_EQ(c->run("CREATE TABLE w (i INT, j INT)"), "OK");
  ASSERT_EQ(c->run("INSERT INTO w VALUES (1, 2)"), "AFFECTED 1");
  const sql::SqlTable narrower{"w", {sql::SqlColumn{"i", sql::SqlColumnType::kInt}}};
  sql::RowChangeSpec spec;
  spec.keep = [](std::span<const BrivValue>) { return true; };
  for (bool deleting : {false, true}) {
    SCOPED_TRACE(deleting ? "delete" : "update");
    spec.rewrite = nullptr;
    if (!deleting) {
      spec.rewrite = [](std::span<BrivValue>) { return ok_status<sql::SqlError>(); };
    }
    auto changed = c->connection.change_rows(narrower, spec);
    ASSERT_TRUE(changed.is_err());
    EXPECT_EQ(changed.error().to_string(), "Execution error: Table 'w' has 1 columns but its stored rows have 2");
  }
  EXPECT_EQ(c->run("SELECT i, j FROM w"), "1|2");
}

// ORDER BY with LIMIT answers the first rows of the full stable order (ties in row order,
// NULLs first ascending), for every OFFSET, on one key and on several.
TEST_F(SqlExecutionTest, OrderByWithLimitAnswersTheFirstRowsOfTheFullOrder) {
  auto c = client();
  ASSERT_EQ(c->run("CREATE TABLE o (i INT, f DOUBLE, s TEXT, m TEXT)"), "OK");
  std::string sql = "INSERT INTO o VALUES ";
  for (int i = 0; i < 60; ++i) {
    const std::string f = i % 9 == 0 ? "NULL" : std::to_string((i * 7) % 5) + ".5";
    const std::string s = i % 7 == 0 ? "NULL" : "'s" + std::to_string((i * 3) % 4) + "'";
    sql += (i == 0 ? "(" : ", (") + std::to_string(i % 6) + ", " + f + ", " + s + ", 'm')";
  }
  ASSERT_EQ(c->run(sql), "AFFECTED 60");
  auto slice = [](const std::string& rows, size_t offset, size_t limit) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= rows.size()) {
      const size_t next = rows.find(';', at);
      parts.push_back(rows.substr(at, next == std::string::npos ? std::string::npos : next - at));
      if (next == std::string::npos) break;
      at = next + 1;
    }
    std::string out;
    for (size_t k = offset; k < parts.size() && k < offset + limit; ++k) out += (out.empty() ? "" : ";") + parts[k];
    return out;
  };
  const char* orders[] = {"f", "f DESC", "s, f DESC", "i DESC, s", "m", "s DESC, i"};
  for (const char* order : orders) {
    const std::string full = c->run(std::string("SELECT i, f, s FROM o ORDER BY ") + order);
    for (auto [offset, limit] : {std::pair<size_t, size_t>{0, 1}, {0, 7}, {3, 10}, {55, 10}, {0, 100}}) {
      const std::string q = std::string("SELECT i, f, s FROM o ORDER BY ") + order + " LIMIT " + std::to_string(limit) +
                            " OFFSET " + std::to_string(offset);
      EXPECT_EQ(c->run(q), slice(full, offset, limit)) << q;
    }
  }
}

// WHERE, UPDATE and DELETE test each row in one slot array reused from row to row: a value, a
// NULL or a longer text of the row before never leaks into the next one.
TEST_F(SqlExecutionTest, FilteredScansSeeEachRowOnItsOwn) {
  auto c = client();
  run_cases(*c, {
      {"CREATE TABLE n (i INT, s TEXT, f DOUBLE)", "OK"},
      {"INSERT INTO n VALUES (1, 'a text longer than a short one', NULL), (2, NULL, 2.5), (3, 'c', NULL), "
       "(4, NULL, NULL)",
       "AFFECTED 4"},
      {"SELECT i FROM n WHERE f = 2.5", "2"},
      {"SELECT i, s FROM n WHERE i > 1", "2|;3|c;4|"},
      {"SELECT i FROM n WHERE s = 'c' OR f = 2.5", "2;3"},
      {"SELECT s FROM n WHERE s LIKE '%longer%'", "a text longer than a short one"},
      {"UPDATE n SET s = 'u' WHERE s = 'c'", "AFFECTED 1"},
      {"UPDATE n SET f = 1.5 WHERE f = 2.5", "AFFECTED 1"},
      {"DELETE FROM n WHERE f = 1.5", "AFFECTED 1"},
      {"SELECT i, s, f FROM n", "1|a text longer than a short one|;3|u|;4||"},
      {"SELECT count(*) FROM n WHERE s = 'u'", "1"},
      // Columns selected but not filtered on are read for the rows kept.
      {"SELECT s, f, i FROM n WHERE i = 1", "a text longer than a short one||1"},
      // A column answered twice, or also read by an expression, is the same in each place.
      {"SELECT s, i, s FROM n WHERE i < 4", "a text longer than a short one|1|a text longer than a short one;u|3|u"},
      {"SELECT s, s || '!' FROM n WHERE i = 3", "u|u!"},
      {"SELECT *, i FROM n WHERE i = 4", "4|||4"},
      {"SELECT * FROM n WHERE i > 2 ORDER BY i DESC", "4||;3|u|"},
  });
}

TEST_F(SqlExecutionTest, IntComparisonsTestedOnStoredBytesAnswerAsTheFullCondition) {
  auto c = client();
  run_cases(*c, {
      {"CREATE TABLE r (k INT, v TEXT)", "OK"},
      {"INSERT INTO r VALUES (1, 'a'), (NULL, 'n'), (5, 'e'), (9223372036854775807, 'max'), (2, 'b')", "AFFECTED 5"},
      {"SELECT v FROM r WHERE k = 5", "e"},
      {"SELECT v FROM r WHERE 5 = k", "e"},
      {"SELECT v FROM r WHERE k > 1", "e;max;b"},
      {"SELECT v FROM r WHERE 1 < k", "e;max;b"},
      {"SELECT v FROM r WHERE k >= 9223372036854775807", "max"},
      {"SELECT v FROM r WHERE k > 9223372036854775807", ""},
      {"SELECT v FROM r WHERE k = 5 AND k = 2", ""},
      // NULL orders below every value, so it passes these.
      {"SELECT v FROM r WHERE k < 2", "a;n"},
      {"SELECT v FROM r WHERE 2 > k", "a;n"},
      {"SELECT v FROM r WHERE k = 2 AND v = 'b'", "b"},
      {"SELECT v FROM r WHERE k >= 2 AND k <= 5", "e;b"},
      {"SELECT v FROM r WHERE k >= 4.5", "e;max"},
      {"UPDATE r SET v = 'B' WHERE k = 2", "AFFECTED 1"},
      {"BEGIN", "OK"},
      {"SELECT v FROM r WHERE k = 2", "B"},
      {"UPDATE r SET v = 'E' WHERE 5 <= k", "AFFECTED 2"},
      {"SELECT v FROM r WHERE k >= 5", "E;E"},
      {"COMMIT", "OK"},
      {"DELETE FROM r WHERE k > 4", "AFFECTED 2"},
      {"SELECT k, v FROM r", "1|a;|n;2|B"},
  });
}

TEST_F(SqlExecutionTest, TransactionsBelongToTheirConnection) {
  auto a = client();
  auto b = client();
  ASSERT_EQ(a->run("CREATE TABLE t (id INT)"), "OK");
  EXPECT_EQ(a->connection.status(), sql::SqlTxnStatus::kIdle);
  EXPECT_EQ(a->run("BEGIN"), "OK");
  EXPECT_EQ(a->connection.status(), sql::SqlTxnStatus::kInTransaction);
  EXPECT_EQ(a->run("INSERT INTO t VALUES (1)"), "AFFECTED 1");
  EXPECT_EQ(a->run("SELECT id FROM t"), "1");  // reads its own writes
  EXPECT_EQ(b->run("SELECT id FROM t"), "");   // not yet committed
  EXPECT_EQ(b->run("COMMIT"), "ERR Transaction error: No active transaction");
  EXPECT_EQ(b->run("INSERT INTO t VALUES (2)"), "AFFECTED 1");  // b's own implicit transaction
  EXPECT_EQ(a->run("BEGIN"), "ERR Transaction error: Transaction already active");
  EXPECT_EQ(a->connection.status(), sql::SqlTxnStatus::kFailed);
  // A failed block refuses everything but its end, and COMMIT rolls back.
  EXPECT_EQ(a->run("INSERT INTO t VALUES (3)"),
            "ERR Transaction error: current transaction is aborted, commands ignored until end of transaction block");
  EXPECT_EQ(a->run("SELECT id FROM t"),
            "ERR Transaction error: current transaction is aborted, commands ignored until end of transaction block");
  EXPECT_EQ(a->connection.status(), sql::SqlTxnStatus::kFailed);
  EXPECT_EQ(a->run("COMMIT"), "OK");
  EXPECT_EQ(a->connection.status(), sql::SqlTxnStatus::kIdle);
  EXPECT_EQ(a->run("SELECT id FROM t"), "2");
  EXPECT_EQ(a->run("BEGIN"), "OK");
  EXPECT_EQ(a->run("INSERT INTO t VALUES (4)"), "AFFECTED 1");
  EXPECT_EQ(a->run("END"), "OK");
  EXPECT_EQ(b->run("SELECT id FROM t"), "2;4");
  // A connection that goes away rolls back what it left open.
  EXPECT_EQ(b->run("BEGIN"), "OK");
  EXPECT_EQ(b->run("INSERT INTO t VALUES (5)"), "AFFECTED 1");
  b.reset();
  EXPECT_EQ(a->run("SELECT id FROM t"), "2;4");
  EXPECT_EQ(a->run("BEGIN"), "OK");
  EXPECT_EQ(a->run("CREATE TABLE x (a INT)"), "OK");
  EXPECT_EQ(a->run("ROLLBACK"), "OK");
  EXPECT_EQ(a->run("SELECT a FROM x"), "");  // the definition stays
  EXPECT_EQ(a->run("INSERT INTO x VALUES (1)"), "AFFECTED 1");
}

TEST_F(SqlExecutionTest, RowIdsContinuePastStoredRowsAfterReopen) {
  {
    auto c = client();
    ASSERT_EQ(c->run("CREATE TABLE t (id INT, name TEXT)"), "OK");
    ASSERT_EQ(c->run("INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c')"), "AFFECTED 3");
  }
  db_.reset();
  open();
  auto c = client();
  // The definition was stored with the rows.
  EXPECT_EQ(c->run("CREATE TABLE t (id INT, name TEXT)"), "ERR Invalid argument: Table 't' already exists");
  EXPECT_EQ(c->run("SELECT id, name FROM t"), "1|a;2|b;3|c");
  EXPECT_EQ(c->run("INSERT INTO t VALUES (4, 'd')"), "AFFECTED 1");
  EXPECT_EQ(c->run("SELECT id FROM t"), "1;2;3;4");  // no stored row was replaced
}

std::string chain(size_t levels) {
  std::string s = "a";
  for (size_t i = 1; i < levels; ++i) s += " + 1";
  return s;
}

TEST_F(SqlExecutionTest, DeepExpressionsAreBoundedAndEvaluatedOnStatementStacks) {
  auto c = client();
  ASSERT_EQ(c->run("CREATE TABLE t (a INT)"), "OK");
  ASSERT_EQ(c->run("INSERT INTO t VALUES (0)"), "AFFECTED 1");
  // n operands make n - 1 operator levels above the deepest operand: n levels in all.
  EXPECT_EQ(c->run("SELECT a FROM t WHERE " + chain(sql::kMaxExprDepth + 1) + " > 0"),
            "ERR Invalid argument: expression nesting too deep");
  std::string out;
#ifdef BRIVAK_SQL_SANITIZED_BUILD
  // AddressSanitizer's frames are several times larger than the server's.
  const size_t stack = sql::kStatementStackBytes * 8;
#else
  const size_t stack = sql::kStatementStackBytes;
#endif
  const std::string deepest = "SELECT " + chain(sql::kMaxExprDepth - 1) + " FROM t";
  ASSERT_TRUE(sql::internal::run_with_stack(stack, [&] { out = c->run(deepest); }));
  EXPECT_EQ(out, std::to_string(sql::kMaxExprDepth - 2));
}

}  // namespace
}  // namespace brivak::query

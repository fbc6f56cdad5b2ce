// SQL parsing beside SQLite: each corpus is lexed and parsed into a statement tree (and the
// tree and tokens released) and, in the same run, prepared with sqlite3_prepare_v2 (and
// finalized) on an in-memory database that holds the tables the statements name. Corpora
// cover every statement form of the dialect, a load script of 1,000-row INSERTs (the
// batches bench_sql_scan loads), and three statements of about 1 MB (many VALUES rows, a
// long IN list, one long string literal). The allocator maps blocks of 256 KiB and more on
// their own, as the server sets it, so a large statement's memory costs what it costs
// there.
//
// Where the dialect and SQLite share a syntax both get the same text; the dialect's own
// forms (RELATE, LIVE SELECT, DEFINE, REMOVE, VECTOR_SEARCH) are paired with the nearest
// SQLite statement doing the same work. SQLite's prepare also resolves names and generates
// code, so it does more than parse; the goal is a ratio of 2.0 or more.
//
// Prints one table and a line "result ratio_<corpus> <x>" per corpus, x being SQLite's time
// over ours (above 1: we are faster). Every statement is checked on both sides first; a
// failure is printed and ends the run with status 1. The two sides alternate, five runs
// each, and the best of each counts, so that both meet the same load on a shared machine.
// BRIVAK_BENCH_BIG=1 measures longer; BRIVAK_BENCH_CORPUS=<name> measures that corpus alone.

#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "query/src/sql/lexer.h"
#include "query/src/sql/parser.h"

namespace {

using brivak::query::sql::describe_parse_error;
using brivak::query::sql::Lexer;
using brivak::query::sql::Parser;
using brivak::query::sql::to_parse_error;
using Clock = std::chrono::steady_clock;

// One statement in the dialect and its SQLite equivalent (empty: the same text).
struct Pair {
  std::string ours;
  std::string sqlite;
  const std::string& for_sqlite() const { return sqlite.empty() ? ours : sqlite; }
};

struct Corpus {
  std::string name;
  std::vector<Pair> statements;
};

const char* const kSchema = R"sql(
CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT, email TEXT, age INT, score REAL,
                    status TEXT, created_at TEXT, doc TEXT);
CREATE TABLE orders (id INTEGER PRIMARY KEY, user_id INT, total REAL, status TEXT,
                     created_at TEXT);
CREATE TABLE items (id INTEGER PRIMARY KEY, order_id INT, sku TEXT, qty INT, price REAL);
CREATE TABLE events (id INTEGER PRIMARY KEY, kind TEXT, body TEXT, n INT);
CREATE TABLE sessions (id INTEGER PRIMARY KEY, user_id INT, expires_at TEXT);
CREATE TABLE follows (id INTEGER PRIMARY KEY, in_id TEXT, out_id TEXT, since INT);
CREATE TABLE old_logs (id INTEGER PRIMARY KEY, line TEXT);
CREATE TABLE b (id INTEGER PRIMARY KEY, name TEXT, score REAL);
CREATE INDEX idx_orders_user ON orders (user_id);
)sql";

std::vector<Corpus> small_corpora() {
  return {
      {"select",
       {
           {"SELECT 1", ""},
           {"SELECT id, name FROM users WHERE id = $1", ""},
           {"SELECT u.name, COUNT(*) AS n FROM users u LEFT JOIN orders o ON o.user_id = u.id "
            "WHERE o.total > 100 GROUP BY u.name HAVING COUNT(*) > 2 ORDER BY n DESC NULLS LAST "
            "LIMIT 10",
            ""},
           {"SELECT o.id, i.sku FROM orders o FULL OUTER JOIN items i ON i.order_id = o.id WHERE "
            "i.qty > 1",
            ""},
           {"SELECT * FROM orders NATURAL JOIN items", ""},
           {"SELECT u.id FROM users u RIGHT JOIN orders o USING (id) CROSS JOIN items", ""},
           {"SELECT DISTINCT status FROM orders WHERE created_at BETWEEN $1 AND $2 AND status IN "
            "('open', 'pending') OR total IS NULL",
            ""},
           {"SELECT name FROM users WHERE name LIKE 'bri%' ESCAPE '!' AND NOT EXISTS (SELECT 1 "
            "FROM sessions s WHERE s.user_id = users.id)",
            ""},
           {"SELECT CASE WHEN score >= 90 THEN 'A' WHEN score >= 80 THEN 'B' ELSE 'C' END AS "
            "grade, CAST(age AS BIGINT) FROM users ORDER BY 1 LIMIT 20 OFFSET 40",
            ""},
           {"SELECT id FROM users WHERE id IN (SELECT user_id FROM orders WHERE total > 50) "
            "UNION ALL SELECT user_id FROM sessions EXCEPT SELECT id FROM users WHERE age < 18",
            ""},
           {"SELECT doc ->> 'title' FROM users WHERE doc ->> 'author' = 'x'", ""},
           {"SELECT q.n FROM (SELECT user_id, SUM(total) AS n FROM orders GROUP BY user_id) AS q "
            "WHERE q.n > (SELECT AVG(total) FROM orders)",
            ""},
       }},
      {"dml",
       {
           {"INSERT INTO events (id, kind, body) VALUES ($1, 'click', $2), ($3, 'view', $4) ON "
            "CONFLICT (id) DO UPDATE SET body = $2 RETURNING id",
            ""},
           {"INSERT INTO events (kind, body) SELECT status, name FROM users WHERE age > 30", ""},
           {"INSERT OR REPLACE INTO events VALUES (1, 'a', 'b', 2)", ""},
           {"INSERT INTO events (id, kind) VALUES (7, 'x') ON CONFLICT DO NOTHING", ""},
           {"INSERT INTO events DEFAULT VALUES", ""},
           {"UPDATE users SET score = score + 1, status = 'active' WHERE id = 7", ""},
           {"UPDATE orders SET total = i.price * i.qty FROM items AS i WHERE i.order_id = "
            "orders.id",
            ""},
           {"DELETE FROM sessions WHERE expires_at < $1", ""},
           {"DELETE FROM old_logs", ""},
       }},
      {"schema",
       {
           {"CREATE TABLE IF NOT EXISTS docs (id BIGINT PRIMARY KEY, title VARCHAR(200) NOT NULL, "
            "body TEXT DEFAULT '', vec VECTOR(384))",
            ""},
           {"CREATE TABLE t2 (a INT, b TEXT NOT NULL, c DOUBLE DEFAULT 1.5)", ""},
           {"CREATE UNIQUE INDEX IF NOT EXISTS idx_users_email ON users (email DESC, name)", ""},
           {"CREATE INDEX idx_open ON orders (status) WHERE status = 'open'", ""},
           // SQLite drops one table per statement and knows no CASCADE.
           {"DROP TABLE IF EXISTS old_logs, archived CASCADE", "DROP TABLE IF EXISTS old_logs"},
           {"DROP INDEX IF EXISTS idx_orders_user", ""},
           {"ALTER TABLE users ADD COLUMN nickname TEXT", ""},
           {"ALTER TABLE users RENAME COLUMN email TO mail", ""},
           {"ALTER TABLE users DROP COLUMN age", ""},
           {"ALTER TABLE orders RENAME TO orders_v2", ""},
       }},
      {"transaction",
       {
           {"BEGIN", ""},
           {"BEGIN TRANSACTION", ""},
           {"COMMIT", ""},
           {"END TRANSACTION", ""},
           {"ROLLBACK", ""},
           {"SAVEPOINT s1", ""},
           {"RELEASE SAVEPOINT s1", ""},
           {"ROLLBACK TO SAVEPOINT s1", ""},
       }},
      {"dialect",
       {
           {"RELATE users:1 -> follows -> users:2 SET since = 2024",
            "INSERT INTO follows (in_id, out_id, since) VALUES ('users:1', 'users:2', 2024)"},
           {"LIVE SELECT * FROM orders WHERE total > 100",
            "SELECT * FROM orders WHERE total > 100"},
           {"DEFINE TABLE orders PERMISSIONS FOR SELECT WHERE user_id = $1 FOR UPDATE WHERE "
            "user_id = $1",
            "CREATE TRIGGER orders_guard BEFORE UPDATE ON orders WHEN old.user_id <> 1 BEGIN "
            "SELECT RAISE(ABORT, 'denied'); END"},
           {"DEFINE EVENT audit ON TABLE orders WHEN total > 1000 THEN status = 'review'",
            "CREATE TRIGGER audit AFTER INSERT ON orders WHEN new.total > 1000 BEGIN UPDATE "
            "orders SET status = 'review' WHERE id = new.id; END"},
           {"DEFINE SCOPE account SESSION '24h' SIGNIN (email = $1 AND name = $2) SIGNUP (email "
            "= $1)",
            "SELECT id FROM users WHERE email = $1 AND name = $2"},
           {"REMOVE SCOPE account", "DELETE FROM sessions WHERE user_id = 1"},
           {"SELECT id FROM users WHERE VECTOR_SEARCH(doc, $1, 10, COSINE)",
            "SELECT id FROM users WHERE vector_search(doc, $1, 10, 'cosine')"},
       }},
  };
}

// One statement of at least `bytes` bytes: `head`, then items joined by ", ", then `tail`.
std::string long_statement(size_t bytes, const std::string& head,
                           const std::function<std::string(size_t)>& item,
                           const std::string& tail) {
  std::string text = head;
  for (size_t i = 0; text.size() < bytes; ++i) {
    if (i > 0) text += ", ";
    text += item(i);
  }
  return text + tail;
}

// Ten INSERTs of 1,000 rows (id, a short text, a float), as a bulk load sends them.
Corpus load_batches() {
  Corpus corpus{"load_1000", {}};
  for (size_t start = 0; start < 10'000; start += 1'000) {
    std::string sql = "INSERT INTO b VALUES ";
    for (size_t i = start; i < start + 1'000; ++i) {
      if (i != start) sql += ", ";
      sql += "(" + std::to_string(i) + ", 'name-" + std::to_string(i * 7919 % 100003) + "', " +
             std::to_string(static_cast<double>(i * 37 % 1000) / 1000.0) + ")";
    }
    corpus.statements.push_back({std::move(sql), ""});
  }
  return corpus;
}

std::vector<Corpus> large_corpora() {
  constexpr size_t kMegabyte = 1 << 20;
  std::string document;
  while (document.size() < kMegabyte) document += "a line of text that it''s quoted in; ";
  return {
      {"insert_1mb",
       {{long_statement(
             kMegabyte, "INSERT INTO events (id, kind, body, n) VALUES ",
             [](size_t i) {
               return "(" + std::to_string(i) + ", 'kind-" + std::to_string(i % 7) +
                      "', 'body text " + std::to_string(i) + "', " + std::to_string(i * 3) + ")";
             },
             ""),
         ""}}},
      {"in_list_1mb",
       {{long_statement(
             kMegabyte, "SELECT id FROM users WHERE id IN (",
             [](size_t i) { return std::to_string(i * 7919); }, ")"),
         ""}}},
      // One literal of a megabyte: the lexer's string path and the copy into the tree.
      {"string_1mb",
       {{"UPDATE events SET body = '" + document + "' WHERE id = 1", ""}}},
  };
}

// Lexes and parses one text; false with the error on standard error when it does not parse.
bool ours_parse(const std::string& text, bool report) {
  auto tokens = Lexer(text).tokenize();
  if (tokens.is_err()) {
    if (report) {
      std::fprintf(stderr, "brivak: %s\n  in: %.120s\n",
                   describe_parse_error(to_parse_error(tokens.error().front())).c_str(),
                   text.c_str());
    }
    return false;
  }
  Parser parser(std::move(tokens).value());
  auto statement = parser.parse_statement();
  if (statement.is_err()) {
    if (report) {
      std::fprintf(stderr, "brivak: %s\n  in: %.120s\n",
                   describe_parse_error(statement.error()).c_str(), text.c_str());
    }
    return false;
  }
  return true;
}

bool sqlite_prepare(sqlite3* db, const std::string& text, bool report) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), &stmt, nullptr);
  bool ok = rc == SQLITE_OK && stmt != nullptr;
  if (!ok && report) {
    std::fprintf(stderr, "sqlite: %s\n  in: %.120s\n", sqlite3_errmsg(db), text.c_str());
  }
  sqlite3_finalize(stmt);
  return ok;
}

// A stand-in for the vector search function, so that SQLite can resolve the call.
void vector_search_stub(sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_int(ctx, 1); }

// Passes of `pass` that take at least `min_seconds`.
int calibrate(double min_seconds, const std::function<void()>& pass) {
  int passes = 1;
  for (;;) {
    auto start = Clock::now();
    for (int i = 0; i < passes; ++i) pass();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (elapsed >= min_seconds || passes >= (1 << 24)) return passes;
    passes = elapsed <= 0 ? passes * 16
                          : std::max(passes + 1, static_cast<int>(passes * min_seconds /
                                                                  elapsed * 1.2));
  }
}

double seconds_per_pass(int passes, const std::function<void()>& pass) {
  auto start = Clock::now();
  for (int i = 0; i < passes; ++i) pass();
  return std::chrono::duration<double>(Clock::now() - start).count() / passes;
}

// Seconds per pass of each side, best of kRuns runs that alternate between the two, so
// that both meet the same load on a shared machine.
constexpr int kRuns = 5;
std::pair<double, double> paired_seconds(double min_seconds, const std::function<void()>& ours,
                                         const std::function<void()>& theirs) {
  const int ours_passes = calibrate(min_seconds, ours);
  const int their_passes = calibrate(min_seconds, theirs);
  double best_ours = 1e30;
  double best_theirs = 1e30;
  for (int run = 0; run < kRuns; ++run) {
    best_ours = std::min(best_ours, seconds_per_pass(ours_passes, ours));
    best_theirs = std::min(best_theirs, seconds_per_pass(their_passes, theirs));
  }
  return {best_ours, best_theirs};
}

}  // namespace

int main() {
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);  // as grpc/src/main/main.cc sets it
  const double min_seconds = std::getenv("BRIVAK_BENCH_BIG") != nullptr ? 0.5 : 0.1;
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK ||
      sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_create_function(db, "vector_search", 4, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                              nullptr, vector_search_stub, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite set-up failed: %s\n", db ? sqlite3_errmsg(db) : "no memory");
    return 1;
  }

  std::vector<Corpus> corpora = small_corpora();
  corpora.push_back(load_batches());
  for (auto& c : large_corpora()) corpora.push_back(std::move(c));
  if (const char* only = std::getenv("BRIVAK_BENCH_CORPUS"); only != nullptr && *only != '\0') {
    std::erase_if(corpora, [&](const Corpus& c) { return c.name != only; });
  }

  bool all_ok = true;
  for (const auto& corpus : corpora) {
    for (const auto& s : corpus.statements) {
      all_ok = ours_parse(s.ours, true) && all_ok;
      all_ok = sqlite_prepare(db, s.for_sqlite(), true) && all_ok;
    }
  }
  if (!all_ok) return 1;

  std::printf("SQL text to statement, one core, best of %d alternating runs\n"
              "(brivak: lex + parse + release; SQLite %s: sqlite3_prepare_v2 + finalize)\n",
              kRuns, sqlite3_libversion());
  std::printf("%-12s %6s %10s %14s %14s %12s %12s %8s\n", "corpus", "stmts", "bytes",
              "brivak us/st", "sqlite us/st", "brivak MB/s", "sqlite MB/s", "ratio");
  std::vector<std::pair<std::string, double>> ratios;
  for (const auto& corpus : corpora) {
    size_t ours_bytes = 0;
    size_t sqlite_bytes = 0;
    for (const auto& s : corpus.statements) {
      ours_bytes += s.ours.size();
      sqlite_bytes += s.for_sqlite().size();
    }
    const auto [ours, theirs] = paired_seconds(
        min_seconds,
        [&] {
          for (const auto& s : corpus.statements) {
            if (!ours_parse(s.ours, false)) std::abort();
          }
        },
        [&] {
          for (const auto& s : corpus.statements) {
            if (!sqlite_prepare(db, s.for_sqlite(), false)) std::abort();
          }
        });
    const double n = static_cast<double>(corpus.statements.size());
    const double ratio = theirs / ours;
    std::printf("%-12s %6zu %10zu %14.2f %14.2f %12.1f %12.1f %8.2f\n", corpus.name.c_str(),
                corpus.statements.size(), ours_bytes, ours / n * 1e6, theirs / n * 1e6,
                static_cast<double>(ours_bytes) / ours / 1e6,
                static_cast<double>(sqlite_bytes) / theirs / 1e6, ratio);
    ratios.emplace_back(corpus.name, ratio);
  }
  for (const auto& [name, ratio] : ratios) {
    std::printf("result ratio_%s %.2f\n", name.c_str(), ratio);
  }
  sqlite3_close(db);
  return 0;
}

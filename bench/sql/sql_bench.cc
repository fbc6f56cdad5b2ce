// SQL front end throughput on one core: lexer megabytes per second over several kinds of
// text, and expressions and whole statements lexed and parsed per second. Prints one table with the sizes used.
// BRIVAK_BENCH_BIG=1 uses inputs 8 times larger and more rounds.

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

using brivak::query::sql::Lexer;
using brivak::query::sql::Parser;
using Clock = std::chrono::steady_clock;

// Times the SQL lexer and parser on fixed texts held in memory. The lexer rows repeat one
// generated chunk and report megabytes per second; the other rows run whole lists of texts and
// report texts per second, all through best_seconds. Parsing is measured with lexing and, for
// expressions, also from tokens lexed beforehand, which separates the two costs. A text the parser
// rejects aborts the program, so both lists may hold only accepted input.
const std::vector<std::string> kExpressions = {
    "a = 1",
    "price * quantity - discount > 100 AND status IN ('open', 'pending')",
    "COUNT(DISTINCT user_id) + SUM(amount) / NULLIF(n, 0)",
    "CASE WHEN score >= 90 THEN 'A' WHEN score >= 80 THEN 'B' ELSE 'C' END",
    "CAST(created_at AS TIMESTAMP) BETWEEN $1 AND $2",
    "name LIKE 'bri%' ESCAPE '!' OR name IS NULL",
    "doc ->> 'title' || ' - ' || doc ->> 'author'",
    "VECTOR_SEARCH(embedding, $1, 10, COSINE)",
    "CONTEXT_WINDOW(body, 4000, summary)",
    "users:42 -> follows -> users:7",
    "x'00ff10' || 'it''s' || \"Quoted Column\" || t.c[3]::INT",
    "-(a + b) * ~c % 7 <> 1.5e3",
};

// The rate counts statements whatever their length, so figures are comparable only between runs
// with the same list.
const std::vector<std::string> kStatements = {
    "SELECT 1",
    "SELECT id, name FROM users WHERE id = $1",
    "SELECT u.name, COUNT(*) AS n FROM users u LEFT JOIN orders o ON o.user_id = u.id WHERE "
    "o.total > 100 GROUP BY u.name HAVING COUNT(*) > 2 ORDER BY n DESC NULLS LAST LIMIT 10",
    "SELECT a FROM t WHERE b IN (SELECT b FROM u) UNION ALL SELECT a FROM v",
    "INSERT INTO events (id, kind, body) VALUES ($1, 'click', $2), ($3, 'view', $4) ON "
    "CONFLICT (id) DO UPDATE SET body = $2 RETURNING id",
    "UPDATE accounts SET balance = balance - 10 WHERE id = 7",
    "DELETE FROM sessions WHERE expires_at < $1",
    "CREATE TABLE IF NOT EXISTS docs (id BIGINT PRIMARY KEY, title VARCHAR(200) NOT NULL, "
    "vec VECTOR(384))",
    "RELATE users:1 -> follows -> users:2 SET since = 2024",
    "BEGIN",
};

// Best of three runs of `iterations` calls of `fn`, in seconds.
double best_seconds(int iterations, const std::function<void()>& fn) {
  double best = 1e30;
  for (int run = 0; run < 3; ++run) {
    auto start = Clock::now();
    for (int i = 0; i < iterations; ++i) fn();
    // The fastest run is the one least disturbed by other load. The time covers all iterations
    // together, so callers multiply their work by the same count.
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

std::string build_text(size_t bytes, const std::function<std::string(size_t)>& item) {
  std::string text;
  // Items are kept whole, so the text can pass the requested size. The string literal item takes
  // 51 bytes with its separator: 1,285 of them give 65,535 bytes, one short of 64 KiB, so another
  // is added and the text has 65,586.
  for (size_t i = 0; text.size() < bytes; ++i) {
    text += item(i);
    text += ",\n";
  }
  return text;
}

// Lexes `text` (one statement-sized chunk) over and over until `total` bytes have been
// read, so that the figure is the lexer's and not the page-fault cost of fresh memory.
void lexer_row(const char* name, const std::string& text, size_t total) {
  size_t tokens = 0;
  // A text of 65,586 bytes fits 511 times into 32 MiB. The minimum of 1 covers a text longer than
  // the total; an empty text would divide by zero.
  int repeats = static_cast<int>(std::max<size_t>(1, total / text.size()));
  double seconds = best_seconds(repeats, [&] {
    // The result dies at the end of each call, so building and freeing the token list are both
    // timed.
    auto result = Lexer(text).tokenize();
    // A text that fails to lex does not stop the run; it shows as 0 in the tokens column.
    tokens = result.is_ok() ? result.value().size() : 0;
  });
  std::printf("%-28s %10zu %10zu %10d %10.1f\n", name, text.size(), tokens, repeats,
              static_cast<double>(text.size()) * repeats / seconds / 1e6);
}

}  // namespace

int main() {
  // Only the variable's presence counts, so even "0" selects the large sizes.
  const bool big = std::getenv("BRIVAK_BENCH_BIG") != nullptr;
  const size_t chunk = 64u << 10;
  const size_t total = (big ? 256u : 32u) << 20;
  const int rounds = big ? 200'000 : 25'000;

  std::printf("Lexer throughput (one core, best of 3)\n");
  std::printf("%-28s %10s %10s %10s %10s\n", "workload", "bytes", "tokens", "repeats", "MB/s");
  lexer_row("expression mix",
            build_text(chunk, [](size_t i) { return kExpressions[i % kExpressions.size()]; }),
            total);
  lexer_row("identifiers and keywords",
            build_text(chunk,
                       [](size_t i) {
                         // Even items are the keyword and odd ones an identifier, with the suffix
                         // cycling through 97 values: item 99 gives customer_name_2.
                         return i % 2 ? std::string("customer_name_") + std::to_string(i % 97)
                                      : std::string("SELECT");
                       }),
            total);
  lexer_row("string literals",
            build_text(chunk,
                       [](size_t) {
                         return std::string("'a string literal with ''quotes'' and \\n escapes'");
                       }),
            total);
  lexer_row(
      "numbers",
      build_text(chunk,
                 [](size_t i) { return std::to_string(i) + " " + std::to_string(i) + ".25e-3"; }),
      total);
  lexer_row(
      "comments and blanks",
      build_text(chunk,
                 [](size_t) { return std::string("/* block /* nested */ */ -- line\n   \t"); }),
      total);

  std::printf("\nExpressions (one core, best of 3, %zu distinct texts, %d rounds each)\n",
              kExpressions.size(), rounds);
  std::printf("%-28s %14s\n", "workload", "expr/s");
  double lex_parse = best_seconds(rounds, [&] {
    for (const auto& text : kExpressions) {
      auto tokens = Lexer(text).tokenize();
      // The tokens are moved into the parser, so this figure has no token copy, unlike the
      // parse-only one.
      Parser parser(std::move(tokens).value());
      auto e = parser.parse_expr();
      if (e.is_err()) std::abort();
    }
  });
  // Each round parses the whole list, so 25,000 rounds of 12 expressions make 300,000 parses to
  // divide by the time.
  std::printf("%-28s %14.0f\n", "lex + parse + release",
              static_cast<double>(rounds) * kExpressions.size() / lex_parse);

  std::vector<std::vector<brivak::query::sql::Token>> lexed;
  for (const auto& text : kExpressions) lexed.push_back(Lexer(text).tokenize().value());
  double parse_only = best_seconds(rounds, [&] {
    for (const auto& tokens : lexed) {
      // The shared token lists must survive for the next round, so the parser works on a copy, and
      // its cost is part of the figure.
      Parser parser(tokens);
      auto e = parser.parse_expr();
      if (e.is_err()) std::abort();
    }
  });
  std::printf("%-28s %14.0f\n", "parse + release (tokens copied)",
              static_cast<double>(rounds) * kExpressions.size() / parse_only);

  std::printf("\nStatements (one core, best of 3, %zu distinct texts, %d rounds each)\n",
              kStatements.size(), rounds);
  std::printf("%-28s %14s\n", "workload", "stmt/s");
  double statements = best_seconds(rounds, [&] {
    for (const auto& text : kStatements) {
      auto tokens = Lexer(text).tokenize();
      Parser parser(std::move(tokens).value());
      // Parses a full statement rather than a bare expression; the parser, its tokens and the
      // result are released within the timed call.
      auto s = parser.parse_statement();
      if (s.is_err()) std::abort();
    }
  });
  std::printf("%-28s %14.0f\n", "lex + parse + release",
              static_cast<double>(rounds) * kStatements.size() / statements);
  return 0;
}

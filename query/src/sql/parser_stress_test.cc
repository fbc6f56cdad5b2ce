// Multi-megabyte texts built from long chains end in a tree or an error, never a crash,
// and whatever they built is released without a crash.

#include <gtest/gtest.h>

#include <string>

#include "query/src/sql/internal/small_stack_thread.h"
#include "query/src/sql/parser.h"
#include "query/src/sql/sexpr_printer.h"

namespace brivak::query::sql {
namespace {

// A few chains of several megabytes, the other shapes smaller: every shape is far past
// the nesting limit or any recursion depth, and the big ones show the memory behaviour of
// multi-megabyte statements.
#ifdef BRIVAK_SQL_SANITIZED_BUILD
constexpr size_t kBig = 1 << 20;
#else
constexpr size_t kBig = 2 << 20;
#endif
constexpr size_t kSmall = 128 << 10;

// A quarter of a default thread's stack; sanitizer frames are several times larger.
#ifdef BRIVAK_SQL_SANITIZED_BUILD
constexpr size_t kStack = 8 << 20;
#else
constexpr size_t kStack = 2 << 20;
#endif

std::string chain(size_t bytes, std::string_view head, std::string_view link,
                  std::string_view tail = "") {
  std::string out(head);
  while (out.size() + link.size() + tail.size() <= bytes) out += link;
  return out + std::string(tail);
}

struct Outcome {
  bool ok = false;
  std::string error;
};

Outcome parse_expression(const std::string& text) {
  auto tokens = Lexer(text).tokenize();
  if (tokens.is_err()) return {false, tokens.error().front().message};
  Parser parser(std::move(tokens).value());
  auto e = parser.parse_expr();
  if (e.is_err()) return {false, e.error().message};
  return {true, {}};
}

TEST(ParserStress, LongChainsEndInATreeOrAnError) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
    std::string_view error;
  };
  const std::string kTooDeep = "expression nesting too deep";
  const std::vector<Case> cases = {
      {"sum", chain(kBig, "1", "+1"), true, ""},
      {"or", chain(kSmall, "x", " OR x"), true, ""},
      {"and", chain(kSmall, "x", " AND x"), true, ""},
      {"concat", chain(kSmall, "'a'", "||'a'"), true, ""},
      {"graph", chain(kSmall, "a", "->a"), true, ""},
      {"index", chain(kSmall, "a", "[1]"), true, ""},
      {"cast", chain(kSmall, "a", "::INT"), true, ""},
      {"json", chain(kBig, "a", "->>a"), false, kTooDeep},
      {"record", chain(kBig, "a", ":a"), false, kTooDeep},
      {"parentheses", chain(kBig, "", "(", "1"), false, kTooDeep},
      {"not", chain(kSmall, "", "NOT ", "a"), false, kTooDeep},
      {"minus", chain(kSmall, "", "- ", "1"), false, kTooDeep},
      {"calls", chain(kSmall, "", "f(", "1"), false, kTooDeep},
      {"case", chain(kSmall, "", "CASE WHEN ", "1"), false, kTooDeep},
      {"list", chain(kSmall, "(1", ",1", ")"), true, ""},
      {"in list", chain(kSmall, "x IN (1", ",1", ")"), true, ""},
      {"unclosed", chain(kSmall, "(1", ",1"), false, "Expected ')'"},
      {"block comments", chain(kBig, "", "/*", ""), false, "Unterminated block comment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome = parse_expression(c.text);
    EXPECT_EQ(outcome.ok, c.ok) << outcome.error;
    EXPECT_EQ(outcome.error, c.error);
  }
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The deepest inputs the nesting limit lets through parse on a stack a quarter of a default
// thread's: the limit, not the input, bounds the parser's stack use.
TEST(ParserStress, DeepestNestingFitsInASmallStack) {
  const std::vector<std::string> texts = {
      repeat("(", 127) + "1" + repeat(")", 127),
      repeat("f(", 127) + "1" + repeat(")", 127),
      repeat("CASE WHEN ", 127) + "1" + repeat(" THEN 1 END", 127),
      repeat("CASE ", 127) + "1" + repeat(" END", 127),
      repeat("CAST(", 127) + "1" + repeat(" AS INT)", 127),
      repeat("VECTOR_SEARCH(", 127) + "1" + repeat(", q, 1)", 127),
      repeat("CONTEXT_WINDOW(", 127) + "1" + repeat(", 1)", 127),
      repeat("x IN (", 127) + "1" + repeat(")", 127),
      repeat("x BETWEEN (", 127) + "1" + repeat(") AND 2", 127),
      repeat("a[", 127) + "1" + repeat("]", 127),
      repeat("COUNT(", 127) + "1" + repeat(")", 127),
      repeat("NOT ", 254) + "a",
      repeat("- ", 254) + "1",
      "a" + repeat("->>a", 254),
      "a" + repeat(":a", 254),
      repeat("(NOT -", 63) + "1" + repeat(")", 63),
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 20));
    Outcome outcome;
    ASSERT_TRUE(internal::run_with_stack(kStack, [&] { outcome = parse_expression(text); }));
    EXPECT_TRUE(outcome.ok) << outcome.error;
  }
}

// Whole statements of a megabyte: join chains of every operator and long name lists are
// built in loops, so they parse, copy and release on a small stack; the top-level nesting
// boundary holds there too.
TEST(ParserStress, LongStatementsParseOnASmallStack) {
  struct Case {
    std::string name;
    std::string text;
    std::string_view error;  // empty: parses
  };
  const std::vector<Case> cases = {
      {"natural joins", chain(kBig / 2, "SELECT 1 FROM a", " NATURAL JOIN a"), ""},
      {"full joins", chain(kSmall, "SELECT 1 FROM a", " full outer join b ON a.k = b.k"), ""},
      {"mixed joins",
       chain(kSmall, "SELECT 1 FROM a", " NATURAL LEFT JOIN b FULL JOIN c USING (k) CROSS JOIN d"),
       ""},
      {"drop list", chain(kBig / 2, "DROP TABLE IF EXISTS a", ", s.a", " CASCADE;"), ""},
      {"top-level nesting", "SELECT " + repeat("(", 127) + "1" + repeat(")", 127) + ";", ""},
      {"join then garbage", chain(kSmall, "SELECT 1 FROM a", " NATURAL JOIN a", " b c"),
       "Unexpected token: Identifier(\"c\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome;
    ASSERT_TRUE(internal::run_with_stack(kStack, [&] {
      auto tokens = Lexer(c.text).tokenize();
      if (tokens.is_err()) {
        outcome = {false, tokens.error().front().message};
        return;
      }
      Parser parser(std::move(tokens).value());
      auto statement = parser.parse_statement();
      if (statement.is_err()) {
        outcome = {false, statement.error().message};
        return;
      }
      Statement copy = statement.value();
      outcome = {true, {}};
    }));
    EXPECT_EQ(outcome.ok, c.error.empty()) << outcome.error;
    EXPECT_EQ(outcome.error, c.error);
  }
}

}  // namespace
}  // namespace brivak::query::sql

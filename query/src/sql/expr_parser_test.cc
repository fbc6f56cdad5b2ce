/*
 * Checks the expression grammar from source text to tree, error and nesting limit. All tests but
 * one run dump_sql in expression mode and compare its text, which is a prefix-notation tree on
 * success and a message with line and column on failure. The error table instead runs Lexer and
 * Parser itself, so that it can compare the fields of the error one by one. Inputs are kept in
 * tables, and SCOPED_TRACE names the row in a failure, since one assertion serves many rows. Rows
 * share no parser state: each one is lexed and parsed afresh.
 */
#include <gtest/gtest.h>

#include <string>

#include "query/src/sql/parser.h"
#include "query/src/sql/sql_dump.h"

namespace brivak::query::sql {
namespace {

// Returns the output on success and on failure alike, so a row that expects a tree but gets an
// error shows the error text in its mismatch.
std::string expr(std::string_view text) { return dump_sql(text, DumpMode::Expression).output; }

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Each row pins the grouping the parser chose, as the tree shows every operator with its operands.
// String values are printed in double quotes; the quoted name "my col" comes out in backticks,
// while a quoted "TEXT" prints bare.
TEST(ExpressionGrammar, Trees) {
  struct Case {
    std::string_view text;
    std::string_view tree;
  };
  // Some rows pin edge cases rather than everyday input: 4294967306 for k is cut to 32 bits and
  // gives 10, a comma with no metric keeps cosine, and CASE x END has no branches. A change to one
  // of them alters which input is accepted or what it means.
  const Case cases[] = {
      // Precedence and associativity.
      {"1 + 2 * 3", "(+ 1 (* 2 3))"},
      {"1 - 2 - 3", "(- (- 1 2) 3)"},
      {"a * b / c % d", "(% (/ (* a b) c) d)"},
      {"'a' || 'b' || 'c'", "(|| (|| \"a\" \"b\") \"c\")"},
      {"a OR b AND NOT c = d", "(or a (and b (not (= c d))))"},
      {"a OR b OR c", "(or (or a b) c)"},
      {"NOT NOT a", "(not (not a))"},
      {"NOT a = b", "(not (= a b))"},
      {"a + 1 = b -> c", "(= (+ a 1) (-> b c))"},
      // Comparisons.
      {"a = b", "(= a b)"},
      {"a <> b", "(<> a b)"},
      {"a != b", "(<> a b)"},
      {"a < b", "(< a b)"},
      {"a <= b", "(<= a b)"},
      {"a > b", "(> a b)"},
      {"a >= b", "(>= a b)"},
      {"a IS NULL", "(is-null a)"},
      {"a IS NOT NULL", "(is-not-null a)"},
      {"x IN (1)", "(in x 1)"},
      {"x NOT IN (1, 2)", "(not-in x 1 2)"},
      {"x BETWEEN 1 AND 2 AND y", "(and (between x 1 2) y)"},
      {"x NOT BETWEEN a + 1 AND b", "(not-between x (+ a 1) b)"},
      {"a LIKE 'x%'", "(like a \"x%\")"},
      {"a NOT LIKE b ESCAPE '!!'", "(not-like a b (escape \"!!\"))"},
      // Prefix operators never fold into literals.
      {"-5", "(- 5)"},
      {"- - 5", "(- (- 5))"},
      {"~0", "(~ 0)"},
      {"+a", "(+ a)"},
      // Graph and JSON operators.
      {"a -> b <- c", "(<- (-> a b) c)"},
      {"a <-> b", "(<-> a b)"},
      {"a -> 'k'", "(-> a \"k\")"},
      {"a ->> 'k'", "(->> a \"k\")"},
      {"a ->> b ->> c", "(->> a (->> b c))"},
      {"a ->> b[1]", "(->> a (index b 1))"},
      // Postfix operators bind tighter than prefix ones.
      {"a[1][2]", "(index (index a 1) 2)"},
      {"a::INT::TEXT", "(cast (cast a INT) TEXT)"},
      {"-a::INT", "(- (cast a INT))"},
      {"NOT a[1]", "(not (index a 1))"},
      {"(a)[1]", "(index a 1)"},
      {"users:42", "(record users 42)"},
      {"a:b:c", "(record a (record b c))"},
      {"t:'x'::TEXT", "(record t (cast \"x\" TEXT))"},
      // Literals and placeholders.
      {"NULL", "NULL"},
      {"TRUE", "TRUE"},
      {"false", "FALSE"},
      {"1.5", "1.5"},
      {"1e20", "1e20"},
      {"X'0aff'", "x'0aff'"},
      {"'it''s'", "\"it's\""},
      {"?", "$1"},
      {"$7", "$7"},
      // Names and calls.
      {"t.c", "t.c"},
      {"\"my col\"", "`my col`"},
      {"text", "text"},
      {"TEXT", "text"},
      {"\"TEXT\"", "TEXT"},
      {"blob + vector + Embedding", "(+ (+ blob vector) embedding)"},
      {"f()", "(call f)"},
      {"s.f(1, 2)", "(call s.f 1 2)"},
      {"a.b.c(1)", "(call a.b.c 1)"},
      {"COUNT(*)", "(call COUNT *)"},
      {"count(DISTINCT x)", "(call-distinct COUNT x)"},
      {"COUNT(DISTINCT *)", "(call-distinct COUNT *)"},
      {"sum(a, b) + Avg(c) + min(d) + MAX(e)",
       "(+ (+ (+ (call SUM a b) (call AVG c)) (call MIN d)) (call MAX e))"},
      {"median(x)", "(call median x)"},
      // Parentheses leave no node of their own.
      {"(1)", "1"},
      {"((1))", "1"},
      {"(1, 2)", "(tuple 1 2)"},
      {"(1, (2, 3))", "(tuple 1 (tuple 2 3))"},
      // Special forms.
      {"CASE WHEN a THEN 1 ELSE 2 END", "(case (when a 1) (else 2))"},
      {"CASE x WHEN 1 THEN 'a' END", "(case x (when 1 \"a\"))"},
      {"CASE x WHEN 1 THEN 2 WHEN 3 THEN 4 END", "(case x (when 1 2) (when 3 4))"},
      {"CASE x END", "(case x)"},
      {"CASE x ELSE y END", "(case x (else y))"},
      {"CAST(x AS VARCHAR(10))", "(cast x VARCHAR(10))"},
      {"x::VARCHAR(10)", "(cast x VARCHAR(10))"},
      {"VECTOR_SEARCH(embedding, $1, 10, DOT_PRODUCT)",
       "(vector-search embedding $1 10 dot_product)"},
      {"VECTOR_SEARCH(e, q, 5)", "(vector-search e q 5 cosine)"},
      {"VECTOR_SEARCH(e, q, 5, EUCLIDEAN)", "(vector-search e q 5 euclidean)"},
      {"VECTOR_SEARCH(e, q, 5, COSINE)", "(vector-search e q 5 cosine)"},
      {"VECTOR_SEARCH(e, q, 5,)", "(vector-search e q 5 cosine)"},
      {"VECTOR_SEARCH(e, q, 4294967306)", "(vector-search e q 10 cosine)"},
      {"CONTEXT_WINDOW(x, 4000)", "(context-window x 4000)"},
      {"CONTEXT_WINDOW(x, 4000, y)", "(context-window x 4000 y)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
    EXPECT_EQ(expr(c.text), c.tree);
  }
}

// Leftover input is no error for parse_expr: it returns the tree, and the dump adds a line naming
// the first unread token. In a = b = c the comparison is complete after column 5, so the second
// "=" at column 7 is left. The last row does fail, because an operand is needed where FROM stands.
TEST(ExpressionGrammar, StopsAtTheFirstTokenItsLevelCannotUse) {
  struct Case {
    std::string_view text;
    std::string_view output;
  };
  const Case cases[] = {
      {"a = b = c", "(= a b)\nunconsumed: Eq at line 1, column 7"},
      {"a IS NULL = TRUE", "(is-null a)\nunconsumed: Eq at line 1, column 11"},
      {"a & b", "a\nunconsumed: BitAnd at line 1, column 3"},
      {"a b", "a\nunconsumed: Identifier(\"b\") at line 1, column 3"},
      {"t.* FROM", "Parse error at line 1, column 5: Unexpected token in expression: From"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(expr(c.text), c.output);
  }
}

// Columns count from 1, and an error at the end of input lies just past the last character: "1 +"
// has three characters and fails at column 4. The expected list names the token kind that expect
// wanted; errors made by ParseError::make directly, such as the one after NOT, leave it empty.
TEST(ExpressionGrammar, ErrorsWithPositionAndExpectedList) {
  struct Case {
    std::string_view text;
    std::string_view message;
    uint64_t column;
    std::vector<std::string> expected;
  };
  const std::string kRecordId =
      "Unexpected ':' \xE2\x80\x94 record ID requires unqualified identifier on left";
  const Case cases[] = {
      {"1 +", "Unexpected token in expression: Eof", 4, {}},
      {"a NOT NULL", "Expected IN, BETWEEN, or LIKE after NOT", 7, {}},
      {"a NOT = b", "Expected IN, BETWEEN, or LIKE after NOT", 7, {}},
      {"a IS 1", "Expected NULL after IS", 6, {"Null"}},
      {"x IN 1", "Expected '(' after IN", 6, {"LParen"}},
      {"x IN ()", "Unexpected token in expression: RParen", 7, {}},
      {"x IN (1", "Expected ')'", 8, {"RParen"}},
      {"x IN (1,)", "Unexpected token in expression: RParen", 9, {}},
      {"x BETWEEN 1 OR 2", "Expected AND in BETWEEN", 13, {"And"}},
      {"COUNT()", "Unexpected token in expression: RParen", 7, {}},
      {"COUNT x", "Expected '(' after aggregate function", 7, {"LParen"}},
      {"COUNT(x", "Expected ')'", 8, {"RParen"}},
      {"median(DISTINCT x)", "Unexpected token in expression: Distinct", 8, {}},
      {"median(*)", "Unexpected token in expression: Star", 8, {}},
      {"f(1, 2", "Expected ')'", 7, {"RParen"}},
      {"a.b.c", "Invalid column reference", 6, {}},
      {"a.b.c + 1", "Invalid column reference", 7, {}},
      {"a.", "Expected identifier after '.'", 3, {"identifier"}},
      {"EXISTS 1", "Expected '(' after EXISTS", 8, {"LParen"}},
      {"CAST x", "Expected '(' after CAST", 6, {"LParen"}},
      {"CAST(x INT)", "Expected AS in CAST", 8, {"As"}},
      {"CAST(x AS DECIMAL)", "Expected data type, got Decimal", 11, {}},
      {"CAST(x AS INT", "Expected ')'", 14, {"RParen"}},
      {"x::\"T\"", "Expected data type, got QuotedIdentifier(\"T\")", 4, {}},
      {"CASE WHEN a 1 END", "Expected THEN", 13, {"Then"}},
      {"CASE WHEN a THEN 1", "Expected END", 19, {"End"}},
      {"VECTOR_SEARCH e", "Expected '(' after VECTOR_SEARCH", 15, {"LParen"}},
      {"VECTOR_SEARCH(e q", "Expected ','", 17, {"Comma"}},
      {"VECTOR_SEARCH(e, q, $2)", "Expected integer k", 21, {}},
      {"VECTOR_SEARCH(e, q, -1)", "Expected integer k", 21, {}},
      {"VECTOR_SEARCH(e, q, 1, COSINE", "Expected ')'", 30, {"RParen"}},
      {"VECTOR_SEARCH(e, q, 1, x)", "Expected ')'", 24, {"RParen"}},
      {"CONTEXT_WINDOW x", "Expected '(' after CONTEXT_WINDOW", 16, {"LParen"}},
      {"CONTEXT_WINDOW(x)", "Expected ','", 17, {"Comma"}},
      {"CONTEXT_WINDOW(x, y)", "Expected integer max_tokens", 19, {}},
      {"(1, 2", "Expected ')'", 6, {"RParen"}},
      {"(1 2)", "Expected ')'", 4, {"RParen"}},
      {"a[1", "Expected ']'", 4, {"RBracket"}},
      {"t.users:42", kRecordId, 9, {}},
      {"1:2", kRecordId, 3, {}},
      {"f():2", kRecordId, 5, {}},
      {"JSON_EXTRACT(x, 'a')", "Unexpected token in expression: JsonExtract", 1, {}},
      {"COSINE", "Unexpected token in expression: Cosine", 1, {}},
      {"[1]", "Unexpected token in expression: LBracket", 1, {}},
      {"*", "Unexpected token in expression: Star", 1, {}},
      {"a + FROM", "Unexpected token in expression: From", 5, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto tokens = Lexer(c.text).tokenize();
    // ASSERT is needed here, as value() below has meaning only for a successful result. It leaves
    // the whole test, so rows after a failing one do not run.
    ASSERT_TRUE(tokens.is_ok());
    Parser parser(std::move(tokens).value());
    auto result = parser.parse_expr();
    ASSERT_TRUE(result.is_err());
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(result.error().span.line, 1u);
    EXPECT_EQ(result.error().span.column, c.column);
    EXPECT_EQ(result.error().expected, c.expected);
  }
  // Counts bytes, not characters: 65 one-byte characters and the dash of three bytes give 68.
  EXPECT_EQ(kRecordId.size(), 68u);
}

TEST(ExpressionGrammar, LexicalErrorsAreReportedAsParseErrors) {
  EXPECT_EQ(expr("a +\n 'abc"), "Parse error at line 2, column 2: Unterminated string literal");
}

// Each nesting form at its limit and one past it: an operand inside 127 parentheses
// parses, inside 128 it fails at that operand; a run of NOTs, prefix minus signs, "->>"
// steps or record-id colons parses up to 254 and fails at 255.
TEST(ExpressionGrammar, NestingLimit) {
  // The name and text members own their characters, because repeat returns temporaries that a
  // string_view would outlive. The column is read only for rows with an error, so passing rows
  // hold 0.
  struct Case {
    std::string name;
    std::string text;
    std::string_view error;  // empty: parses
    uint64_t column;
  };
  // The limits follow from the units of depth. The outermost parse_expr and parse_not_expr take 2;
  // 254 NOTs, signs or steps add one each and reach 256, the most that passes, while 255 make 257.
  // A pair of parentheses or a call takes 2, so 127 of them give 2 + 254 = 256. The columns follow
  // from the repeated text: each "NOT " is 4 characters wide, so the operand after 255 of them
  // stands at 1 + 4 * 255 = 1021.
  const std::vector<Case> cases = {
      {"127 parentheses", repeat("(", 127) + "1" + repeat(")", 127), "", 0},
      {"128 parentheses", repeat("(", 128) + "1" + repeat(")", 128), "expression nesting too deep",
       129},
      {"254 NOT", repeat("NOT ", 254) + "a", "", 0},
      {"255 NOT", repeat("NOT ", 255) + "a", "expression nesting too deep", 1 + 4 * 255},
      {"254 minus", repeat("- ", 254) + "1", "", 0},
      {"255 minus", repeat("- ", 255) + "1", "expression nesting too deep", 1 + 2 * 255},
      {"255 tildes", repeat("~", 255) + "1", "expression nesting too deep", 256},
      {"254 json steps", "a" + repeat("->>a", 254), "", 0},
      {"255 json steps", "a" + repeat("->>a", 255), "expression nesting too deep", 1 + 4 * 255},
      {"254 record steps", "a" + repeat(":a", 254), "", 0},
      {"255 record steps", "a" + repeat(":a", 255), "expression nesting too deep", 1 + 2 * 255},
      // Nesting inside a call's argument counts as well.
      {"calls", repeat("f(", 127) + "1" + repeat(")", 127), "", 0},
      {"too many calls", repeat("f(", 128) + "1" + repeat(")", 128), "expression nesting too deep",
       257},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = dump_sql(c.text, DumpMode::Expression);
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok) << result.output;
    } else {
      EXPECT_EQ(result.output, "Parse error at line 1, column " + std::to_string(c.column) + ": " +
                                   std::string(c.error));
    }
  }
}

}  // namespace
}  // namespace brivak::query::sql

// Randomized inputs for the lexer and every grammar entry point: random bytes, soups of
// SQL fragments and mutations of valid texts. Each run is bounded in count and time and is
// reproducible from its seed (BRIVAK_SQL_FUZZ_SEED overrides the fixed default).
//
// Checked on every input: no crash (the sanitized build also catches memory and undefined
// behaviour errors); tokens tile the text in order with correct lines and columns; errors
// point inside the text; a failed parse points at the token where it stopped; a tree copies
// to an equal tree.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/src/unicode.h"
#include "query/src/sql/parser.h"
#include "query/src/sql/sexpr_printer.h"

namespace brivak::query::sql {
namespace {

#ifdef BRIVAK_SQL_SANITIZED_BUILD
// The main loop stops at whichever bound it reaches first. The sanitized build runs each input
// more slowly, so it gets fewer inputs and more time.
constexpr int kMaxInputs = 20'000;
constexpr std::chrono::seconds kTimeBudget{60};
#else
constexpr int kMaxInputs = 50'000;
constexpr std::chrono::seconds kTimeBudget{20};
#endif

// Whole tokens are mixed with pieces that are broken on their own: lone quotes, an unclosed
// comment opener, an odd number of hex digits, the byte FF and a cut-off three-byte UTF-8
// character. Some numbers sit at integer edges: 9223372036854775807 is the largest signed 64-bit
// value and the next entry is one more, while 4294967306 is 2^32 + 10 and would become 10 if
// narrowed to 32 bits.
const std::vector<std::string> kFragments = {
    "SELECT",
    "NOT",
    "(",
    ")",
    "->>",
    "->",
    "<-",
    "<->",
    ":",
    "::",
    "CASE",
    "WHEN",
    "THEN",
    "ELSE",
    "END",
    "CAST",
    "AS",
    "INT",
    "VARCHAR",
    "VECTOR",
    "EMBEDDING",
    "DECIMAL",
    "10",
    "4294967306",
    "9223372036854775807",
    "9223372036854775808",
    "VECTOR_SEARCH",
    "CONTEXT_WINDOW",
    "COSINE",
    "DOT_PRODUCT",
    ",",
    "a",
    "t.c",
    "s.t.u",
    "'s'",
    "'it''s'",
    "'\\n'",
    "X'0a'",
    "x'0'",
    "?",
    "$1",
    "$",
    "1.5e3",
    "1e",
    ".5",
    "1..2",
    "IN",
    "BETWEEN",
    "AND",
    "OR",
    "LIKE",
    "ESCAPE",
    "IS",
    "NULL",
    "TRUE",
    "[",
    "]",
    "COUNT",
    "SUM",
    "DISTINCT",
    "*",
    "+",
    "-",
    "~",
    "/",
    "%",
    "||",
    "=",
    "<>",
    "!=",
    "<",
    ">=",
    "DEFAULT",
    "PRIMARY",
    "KEY",
    "UNIQUE",
    "AUTO_INCREMENT",
    "DO",
    "NOTHING",
    "UPDATE",
    "SET",
    "ON",
    "/*",
    "*/",
    "--",
    "\n",
    "\xC3\xA9",
    "\"q\"",
    "\"",
    "`b`",
    "!",
    "'",
    "\\",
    " ",
    "\t",
    "\xFF",
    "\xE2\x80",
    "EXISTS",
    "text",
    "TEXT",
    "f",
    "median",
    "users",
    "FROM",
    "WHERE",
    "GROUP BY",
    "HAVING",
    "ORDER BY",
    "DESC",
    "NULLS FIRST",
    "LIMIT",
    "OFFSET",
    "UNION",
    "INTERSECT",
    "EXCEPT",
    "ALL",
    "JOIN",
    "LEFT OUTER",
    "CROSS",
    "INNER",
    "RIGHT",
    "OUTER",
    "FULL",
    "full",
    "NATURAL",
    "Natural",
    "USING",
    "INSERT INTO",
    "VALUES",
    "RETURNING",
    "DELETE",
    "CREATE TABLE",
    "INDEX",
    "DROP",
    "ALTER",
    "RENAME",
    "TO",
    "IF",
    "RELATE",
    "LIVE",
    "DEFINE",
    "SCOPE",
    "SESSION",
    "PERMISSIONS",
    "FOR",
    "EVENT",
    "BEGIN",
    "COMMIT",
    "ROLLBACK",
    "TRANSACTION",
    "SAVEPOINT",
    "RELEASE",
    "CASCADE",
    ";",
};

// Besides whole statements, the list holds bare expressions, a column definition and a conflict
// clause, because check_input hands every text to each entry point and the narrower ones need
// texts that get deep into their grammar.
const std::vector<std::string> kSeeds = {
    "a OR b AND NOT c = d",
    "CASE x WHEN f(a, b[1]) THEN y ->> 'k' ELSE CAST(z AS VARCHAR(3)) END",
    "COUNT(DISTINCT q) - VECTOR_SEARCH(e, $1, 5, EUCLIDEAN) * t:1",
    "CONTEXT_WINDOW(c, 10, d) || (1, 2) || x NOT IN (1, 2, 3)",
    "(a NOT LIKE b ESCAPE c) AND (a BETWEEN 1 AND 2) OR a IS NOT NULL",
    "-~+u::INT::TEXT -> b <- c <-> d",
    "id INTEGER PRIMARY KEY AUTOINCREMENT DEFAULT 1 + 2 NOT NULL",
    "(a, b) DO UPDATE SET x = 1, y = y * 2",
    "x'0aff' || 'it''s' || \"q\" || `b` || 1.5e3 || ?",
    "/* c /* n */ */ a -- x\n + 1",
    "SELECT DISTINCT a, t.*, b AS x FROM s.t y JOIN (SELECT 1 FROM u) q USING (id) WHERE a "
    "IN (SELECT b FROM v) GROUP BY a HAVING 1 ORDER BY a DESC NULLS LAST LIMIT 1 OFFSET 2 "
    "UNION ALL SELECT 2",
    "INSERT OR REPLACE INTO t (a, b) VALUES (1, 2), (3) ON CONFLICT (a) DO UPDATE SET b = 1 "
    "RETURNING *",
    "UPDATE t AS x SET a = 1 FROM u WHERE EXISTS (SELECT 1); DELETE FROM t AS y WHERE a = 1",
    "CREATE UNIQUE INDEX IF NOT EXISTS i ON t (a DESC, b) WHERE a > 0",
    "ALTER TABLE t ADD c INT, DROP COLUMN d CASCADE, RENAME e TO f, ALTER c SET TYPE TEXT",
    "CREATE TABLE IF NOT EXISTS t (a INT PRIMARY KEY, b VARCHAR(3) DEFAULT 'x',)",
    "RELATE a:1 -> likes -> b:2 SET w = 1 RETURNING w",
    "DEFINE SCOPE s SESSION '2h' SIGNIN (a = 1) SIGNUP (b)",
    "DEFINE TABLE t PERMISSIONS FOR SELECT WHERE a FOR INSERT WHERE b",
    "DEFINE EVENT e ON TABLE t WHEN a THEN b",
    "LIVE DIFF SELECT * FROM t",
    "SELECT * FROM a NATURAL LEFT OUTER JOIN b x FULL JOIN c ON a.k = c.k, d natural full join "
    "e CROSS JOIN f",
    "UPDATE t SET a = 1 FROM u FULL OUTER JOIN v USING (k) WHERE u.k = t.k",
    "ROLLBACK TRANSACTION TO SAVEPOINT s; END TRANSACTION",
    "DROP TABLE IF EXISTS a, s.b, c CASCADE; COMMIT TRANSACTION",
};

// Line and column of every byte offset that starts a character, walked independently of
// the lexer.
class PositionReference {
 public:
  // Only a view is kept, so the text must outlive this object.
  explicit PositionReference(std::string_view text) : text_(text) {}

  // False when `offset` lies inside a character or before the last offset asked for.
  bool seek(uint64_t offset, uint64_t& line, uint64_t& column) {
    // The cursor stays where the last call left it, so walking all tokens of a text costs one
    // pass, and offsets must be asked for in non-decreasing order.
    while (pos_ < offset && pos_ < text_.size()) {
      auto byte = static_cast<unsigned char>(text_[pos_]);
      // Columns count characters, not bytes: a two-byte character moves the offset by 2 and the
      // column by 1.
      size_t length = byte < 0x80 ? 1 : decode_utf8(text_, pos_).length;
      if (byte == '\n') {
        ++line_;
        column_ = 1;
      } else {
        ++column_;
      }
      pos_ += length;
    }
    line = line_;
    column = column_;
    // For an offset inside a character the loop steps past it: seeking 1 in a text that starts
    // with a two-byte character stops at 2 and gives false. An offset beyond the text fails as
    // well, because the walk ends at the text's size.
    return pos_ == offset;
  }

 private:
  std::string_view text_;
  // Between calls this is the start of a character or the end of the text, and line_ and column_,
  // both counted from 1, describe that same place.
  uint64_t pos_ = 0;
  uint64_t line_ = 1;
  uint64_t column_ = 1;
};

// A failed ASSERT leaves only this function, not the test. The fuzz loop finds out through
// HasFailure.
void check_tokens(const std::string& text, const std::vector<Token>& tokens) {
  ASSERT_FALSE(tokens.empty());
  PositionReference reference(text);
  uint64_t previous_end = 0;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    SCOPED_TRACE("token " + std::to_string(i) + " " + t.kind.debug_string());
    // Comparing the two conditions checks both directions: the last token must be Eof, and no
    // earlier token may be.
    ASSERT_EQ(t.kind.is(TokenTag::Eof), i + 1 == tokens.size());
    // Gaps between tokens are accepted, since spaces and comments yield no token, but an overlap
    // fails.
    ASSERT_LE(previous_end, t.span.start);
    ASSERT_LE(t.span.start, t.span.end);
    ASSERT_LE(t.span.end, text.size());
    // The range checks above must come first: substr throws for a start beyond the text, and an
    // end before the start would wrap to a huge length. For Eof the slice is empty.
    ASSERT_EQ(t.text, std::string_view(text).substr(t.span.start, t.span.end - t.span.start));
    uint64_t line = 0;
    uint64_t column = 0;
    ASSERT_TRUE(reference.seek(t.span.start, line, column));
    ASSERT_EQ(t.span.line, line);
    ASSERT_EQ(t.span.column, column);
    previous_end = t.span.end;
  }
  EXPECT_EQ(tokens.back().span.start, text.size());
}

// One PositionReference serves the whole list, so the errors must also come in order of their
// start. An empty span is accepted.
void check_errors(const std::string& text, const std::vector<LexError>& errors) {
  ASSERT_FALSE(errors.empty());
  PositionReference reference(text);
  for (const LexError& e : errors) {
    SCOPED_TRACE(e.message);
    ASSERT_LE(e.span.start, e.span.end);
    ASSERT_LE(e.span.end, text.size());
    uint64_t line = 0;
    uint64_t column = 0;
    ASSERT_TRUE(reference.seek(e.span.start, line, column));
    ASSERT_EQ(e.span.line, line);
    ASSERT_EQ(e.span.column, column);
  }
}

// Each call builds its own parser, so every entry point starts at token 0 whatever the previous
// one consumed. Apart from whole statements, an entry point may succeed and leave tokens unread.
template <typename T, typename Print>
void check_parse(const std::vector<Token>& tokens, ParseResult<T> (Parser::*entry)(), Print print,
                 bool whole_statement = false) {
  Parser parser(tokens);
  auto result = (parser.*entry)();
  // This has to be fatal, because the position indexes tokens below. The list ends in Eof, so a
  // parser that never moves past Eof always satisfies it.
  ASSERT_LT(parser.position(), tokens.size());
  if (result.is_err()) {
    // The error sits at the token where the parse stopped.
    EXPECT_EQ(result.error().span, tokens[parser.position()].span) << result.error().message;
    EXPECT_FALSE(result.error().message.empty());
    // A rejected text is a normal outcome here, and there is no tree to copy.
    return;
  }
  // A statement that parses is all of the text up to a ";" or the end.
  if (whole_statement) {
    EXPECT_TRUE(parser.check(TokenTag::Semicolon) || parser.check(TokenTag::Eof))
        << parser.peek().kind.debug_string();
  }
  // Equality is judged by the printed form, so only what the printer shows is compared. Both trees
  // are destroyed on return, which would free a node twice if copy and original both owned it.
  T copy(result.value());
  EXPECT_EQ(print(copy), print(result.value()));
}

// A text the lexer rejects has no tokens, so only its errors are checked and no parser runs.
void check_input(const std::string& text, LexerOptions options) {
  auto lexed = Lexer(text, options).tokenize();
  if (lexed.is_err()) {
    check_errors(text, lexed.error());
    return;
  }
  const std::vector<Token>& tokens = lexed.value();
  check_tokens(text, tokens);
  // The lambdas choose one to_sexpr overload each; the bare overloaded name could not be deduced
  // for the template's Print parameter.
  check_parse(tokens, &Parser::parse_expr, [](const Expr& e) { return to_sexpr(e); });
  check_parse(tokens, &Parser::parse_data_type, [](const DataType& t) { return to_sexpr(t); });
  check_parse(tokens, &Parser::parse_column_def, [](const ColumnDef& c) { return to_sexpr(c); });
  check_parse(tokens, &Parser::parse_on_conflict, [](const OnConflict& c) { return to_sexpr(c); });
  check_parse(tokens, &Parser::parse_assignments,
              [](const std::vector<Assignment>& a) { return to_sexpr(a); });
  check_parse(tokens, &Parser::parse_select, [](const SelectStmt& s) { return to_sexpr(s); });
  check_parse(
      tokens, &Parser::parse_statement, [](const Statement& s) { return to_sexpr(s); }, true);
}

class Generator {
 public:
  // All randomness comes from this one engine, so a seed fixes the whole sequence of texts. The
  // standard leaves the distribution's algorithm to the library, so another standard library may
  // produce other texts from the same seed.
  explicit Generator(uint64_t seed) : rng_(seed) {}

  std::string next() {
    switch (pick(3)) {
      case 0:
        return random_bytes();
      case 1:
        return fragment_soup();
      default:
        return mutated_seed();
    }
  }

 private:
  // Gives 0 to n - 1. n must be at least 1, because n - 1 would wrap around for 0.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  // Up to 63 bytes of any value, NUL included; the text may be empty.
  std::string random_bytes() {
    std::string s(pick(64), '\0');
    for (char& c : s) c = static_cast<char>(pick(256));
    return s;
  }

  std::string fragment_soup() {
    std::string s;
    size_t n = pick(40);
    for (size_t i = 0; i < n; ++i) {
      s += kFragments[pick(kFragments.size())];
      // Only about one fragment in three is followed by a space, so neighbours often fuse into
      // other tokens: "<" and "-" become "<-", "a" and "10" become "a10".
      if (pick(3) == 0) s += ' ';
    }
    return s;
  }

  std::string mutated_seed() {
    std::string s = kSeeds[pick(kSeeds.size())];
    // One to four mutations, each applied to the result of the one before.
    size_t mutations = 1 + pick(4);
    for (size_t m = 0; m < mutations; ++m) {
      // The + 1 makes the end of the text a valid choice and keeps pick's argument above 0 once a
      // truncation has emptied the text. erase, insert and substr all accept a position equal to
      // the size.
      size_t at = pick(s.size() + 1);
      switch (pick(5)) {
        case 0:  // delete a range
          s.erase(at, pick(8));
          break;
        case 1:  // insert a fragment
          s.insert(at, kFragments[pick(kFragments.size())]);
          break;
        case 2: {  // duplicate a range
          std::string piece = s.substr(at, pick(16));
          // The piece is a copy taken before the insertion, and it lands at a newly picked place,
          // not necessarily beside its source.
          s.insert(pick(s.size() + 1), piece);
          break;
        }
        case 3:  // overwrite a byte
          // At the end of the text there is no byte to overwrite, so this mutation then changes
          // nothing.
          if (at < s.size()) s[at] = static_cast<char>(pick(256));
          break;
        default:  // truncate
          // at is never above the size, so this only shortens and never pads.
          s.resize(at);
          break;
      }
    }
    return s;
  }

  std::mt19937_64 rng_;
};

TEST(ParserFuzz, RandomAndMutatedInputsKeepTheInvariants) {
  uint64_t seed = 0x5eed'0f'5a1;
  // Base 0 lets the variable hold decimal, 0x hexadecimal or octal with a leading 0. Text that is
  // not a number gives seed 0.
  if (const char* env = std::getenv("BRIVAK_SQL_FUZZ_SEED")) seed = std::strtoull(env, nullptr, 0);
  SCOPED_TRACE("seed " + std::to_string(seed));
  Generator generator(seed);
  const auto deadline = std::chrono::steady_clock::now() + kTimeBudget;
  int inputs = 0;
  // The clock is read only between inputs, so a slow input is not cut short. Machine speed can
  // change how many inputs run, but not what input number n is.
  for (; inputs < kMaxInputs && std::chrono::steady_clock::now() < deadline; ++inputs) {
    std::string text = generator.next();
    SCOPED_TRACE("input " + std::to_string(inputs) + ": " + text);
    // Even inputs run with the option off and odd ones with it on.
    check_input(text, LexerOptions{.standard_conforming_strings = inputs % 2 == 1});
    // Stopping at the first failing input keeps the report to the one text named in the trace.
    if (::testing::Test::HasFailure()) break;
  }
  // Without this, a run that checked no input would pass.
  EXPECT_GT(inputs, 0);
}

// Random FROM clauses of every join operator, in mixed letter case, with aliases and
// conditions, and random statement tails: each text is valid, so it must parse, and its
// tree must be the left-nested chain the generator wrote.
TEST(ParserFuzz, RandomJoinChainsParseIntoTheTreeTheyDescribe) {
  struct Operator {
    std::string_view text;
    std::string_view form;
    // Decides what follows the right table: an ON or USING clause, the mark "natural" in the tree
    // only, or nothing.
    enum { kCondition, kNatural, kCross } kind;
  };
  // Different spellings share one form, so letter case and the optional INNER and OUTER must leave
  // no trace in the tree.
  const std::vector<Operator> operators = {
      {"JOIN", "inner-join", Operator::kCondition},
      {"INNER JOIN", "inner-join", Operator::kCondition},
      {"LEFT JOIN", "left-join", Operator::kCondition},
      {"left outer join", "left-join", Operator::kCondition},
      {"RIGHT OUTER JOIN", "right-join", Operator::kCondition},
      {"FULL JOIN", "full-join", Operator::kCondition},
      {"Full Outer Join", "full-join", Operator::kCondition},
      {"CROSS JOIN", "cross-join", Operator::kCross},
      {"NATURAL JOIN", "inner-join", Operator::kNatural},
      {"natural inner join", "inner-join", Operator::kNatural},
      {"NATURAL LEFT JOIN", "left-join", Operator::kNatural},
      {"NATURAL RIGHT OUTER JOIN", "right-join", Operator::kNatural},
      {"natural FULL join", "full-join", Operator::kNatural},
      {"NATURAL full OUTER JOIN", "full-join", Operator::kNatural},
  };
  // Table names and aliases after AS, the two join words among them. Without AS the words
  // would start the next join, so implicit aliases are other names.
  const std::vector<std::string_view> names = {"a", "s.b", "full", "natural", "FULL", "t9"};
  const std::vector<std::string_view> implicit_aliases = {"a", "x", "t9"};
  // parse_statement stops at the semicolon, so what follows must not alter the tree. It still has
  // to lex, because the whole text is tokenized first.
  const std::vector<std::string_view> tails = {"", ";", "; garbage", " ;SELECT"};
  std::mt19937_64 rng(0x70'1e5);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  // Appends to text but replaces form, so callers pass the growing statement and a separate string
  // for this table's form.
  auto table = [&](std::string& text, std::string& form) {
    std::string_view name = names[pick(names.size())];
    std::string_view alias = names[pick(names.size())];
    // An alias is a single name, so the dotted entry cannot serve as one.
    if (alias.find('.') != std::string_view::npos) alias = "x";
    switch (pick(3)) {
      case 0:
        text += name;
        form = name;
        break;
      case 1:
        text += std::string(name) + " AS " + std::string(alias);
        form = "(as " + std::string(name) + " " + std::string(alias) + ")";
        break;
      default:
        alias = implicit_aliases[pick(implicit_aliases.size())];
        text += std::string(name) + " " + std::string(alias);
        form = "(as " + std::string(name) + " " + std::string(alias) + ")";
        break;
    }
  };
  for (int round = 0; round < 2000; ++round) {
    std::string text = "SELECT 1 FROM ";
    std::string form;
    table(text, form);
    const size_t joins = pick(6);
    for (size_t j = 0; j < joins; ++j) {
      const Operator& op = operators[pick(operators.size())];
      text += " " + std::string(op.text) + " ";
      std::string right;
      table(text, right);
      // The form so far becomes the left operand, which nests the chain to the left. "a JOIN s.b
      // ON p0 CROSS JOIN t9" gives "(inner-join a s.b (on p0))" and then "(cross-join (inner-join
      // a s.b (on p0)) t9)". The closing parenthesis waits until the condition has been added.
      form = "(" + std::string(op.form) + " " + form + " " + right;
      if (op.kind == Operator::kNatural) {
        form += " natural";
      } else if (op.kind == Operator::kCondition) {
        if (pick(2) == 0) {
          // The join's index is part of the name, so a condition attached to the wrong join shows
          // up in the comparison.
          text += " ON p" + std::to_string(j);
          form += " (on p" + std::to_string(j) + ")";
        } else {
          text += " USING (k)";
          form += " (using k)";
        }
      }
      form += ")";
    }
    text += std::string(tails[pick(tails.size())]);
    SCOPED_TRACE(text);
    auto tokens = Lexer(text).tokenize();
    ASSERT_TRUE(tokens.is_ok());
    Parser parser(std::move(tokens).value());
    auto statement = parser.parse_statement();
    ASSERT_TRUE(statement.is_ok()) << describe_parse_error(statement.error());
    EXPECT_EQ(to_sexpr(statement.value()), "(select (columns 1) (from " + form + "))");
  }
}

}  // namespace
}  // namespace brivak::query::sql

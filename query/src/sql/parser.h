#pragma once
// The recursive-descent SQL parser over one statement's token list. Every grammar
// operation returns its node or one ParseError; the first error ends the parse and is
// passed up unchanged (no recovery, no resynchronisation, no backtracking).
//
// Recursion is bounded: parse_expr, parse_not_expr, each prefix operator, and each step of
// a "->>" or record-id ":" chain cost one unit of nesting depth, limited to kMaxNesting,
// so the stack use of any input is bounded. Grammar operations that recurse into other
// families (subqueries, derived tables, set operations) must also pass through a nesting
// unit.
//
// Thread safety: a Parser is used by one thread, for one text, and never rewound.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/result.h"
#include "query/src/sql/ast.h"
#include "query/src/sql/lexer.h"
#include "query/src/sql/token.h"

namespace brivak::query::sql {

struct ParseError {
  std::string message;
  // The debug name of the expected kind ("RParen") for a failed expect, "identifier" for a
  // failed expect_identifier, empty otherwise.
  std::vector<std::string> expected;
  // The span of the token at which the error was detected.
  SourceSpan span;

  // An error with an empty expected list.
  static ParseError make(std::string message, SourceSpan span) {
    return ParseError{std::move(message), {}, span};
  }

  friend bool operator==(const ParseError&, const ParseError&) = default;
};

// "Parse error at line {}, column {}: {}" with the error's line, column and message: the
// form in which a failed parse is shown to clients.
std::string describe_parse_error(const ParseError& e);

// A lexical error as a parse error: same message and span, empty expected list.
ParseError to_parse_error(const LexError& e);

template <typename T>
using ParseResult = Result<T, ParseError>;

// One statement of a text that may hold several: its tokens, ending with Eof (placed where
// the statement ends), and the bytes [start, end) of the text it was lexed from.
struct StatementTokens {
  std::vector<Token> tokens;
  uint64_t start = 0;
  uint64_t end = 0;
};

// Splits a token list (as the lexer returns it) at every ";" token, in text order. A ";"
// inside a string literal, a quoted identifier or a comment is part of that token, never a
// separator. Statements without tokens (";;", a trailing ";") are left out, so a text of
// separators alone gives none.
std::vector<StatementTokens> split_statements(std::vector<Token> tokens);

// Limit of the expression nesting counter.
inline constexpr uint32_t kMaxNesting = 256;

class Parser {
 public:
  // `tokens` as the lexer returns them: ending with the one Eof token. A list that does not
  // end with Eof gets one appended after its last token, so the cursor always has a token.
  explicit Parser(std::vector<Token> tokens);
  // Hands the token list's memory to this thread's spare (internal/token_buffer.h), for
  // the next statement lexed here.
  ~Parser();
  Parser(Parser&&) = default;
  Parser& operator=(Parser&&) = default;

  // ---- Cursor ----
  const Token& peek() const { return tokens_[pos_]; }
  // Kind comparisons by member only; a payload never takes part.
  bool check(TokenTag tag) const { return peek().kind.tag() == tag; }
  // True when the current token is an Identifier spelled exactly `word` (case matters).
  bool check_keyword(std::string_view word) const;
  // True when the token `ahead` places after the current one is an unquoted Identifier
  // spelled `upper_word` in any ASCII letter case (`upper_word` in capitals). Positions past
  // the end read the Eof token.
  bool check_word(std::string_view upper_word, size_t ahead = 0) const;
  // Consumes the current token unless it is Eof; returns a copy of the token consumed (or
  // of the token before Eof when nothing moved; of Eof itself when it is the only token).
  Token advance();
  bool match_token(TokenTag tag);
  ParseResult<Token> expect(TokenTag tag, std::string_view message);
  // An Identifier's text as written or a QuotedIdentifier's content; nothing else (a
  // keyword token is never an identifier here).
  ParseResult<std::string> expect_identifier(std::string_view message);
  SourceSpan current_span() const { return peek().span; }
  // Index of the current token.
  size_t position() const { return pos_; }

  // ---- Names and lists ----
  // identifier { "." identifier }; stops after a "." that is followed by "*", leaving the
  // star current.
  ParseResult<ObjectName> parse_object_name();
  ParseResult<std::vector<std::string>> parse_identifier_list();
  ParseResult<std::vector<Expr>> parse_expr_list();

  // ---- Expressions, lowest binding first ----
  ParseResult<Expr> parse_expr();                 // OR
  ParseResult<Expr> parse_and_expr();             // AND
  ParseResult<Expr> parse_not_expr();             // prefix NOT
  ParseResult<Expr> parse_comparison_expr();      // IS, IN, BETWEEN, LIKE, = <> < <= > >=
  ParseResult<Expr> parse_graph_expr();           // -> <- <->
  ParseResult<Expr> parse_additive_expr();        // + - ||
  ParseResult<Expr> parse_multiplicative_expr();  // * / %
  ParseResult<Expr> parse_unary_expr();           // prefix + - ~
  ParseResult<Expr> parse_primary_expr();         // operands and postfix [ ] ->> :: :

  // ---- Statements ----
  // The single entry point: one statement of any form, chosen by its first token. A
  // complete form must be followed by ";" or the end of the text; any other token fails
  // with "Unexpected token: {:?}" at it, so nothing after a statement is silently dropped.
  // On success the cursor stands on that ";" or Eof; what follows a ";" is not examined.
  ParseResult<Statement> parse_statement();

  // ---- Queries ----
  // SELECT ... with its clauses and any set operations after it. Each call costs one
  // nesting unit (subqueries and derived tables recurse through it); a chain of set
  // operations is built in a loop, right-nested, and costs no further depth.
  ParseResult<SelectStmt> parse_select();
  // The same query grammar without the nesting unit: the query a statement is built on
  // (SELECT, INSERT ... SELECT, LIVE SELECT) is not nested in anything, so an expression
  // at a statement's top level has the whole nesting budget.
  ParseResult<SelectStmt> parse_statement_query();
  ParseResult<std::vector<SelectItem>> parse_select_list();
  ParseResult<FromClause> parse_from_clause();
  // table-primary { join-operator table-primary [condition] }, nested to the left.
  ParseResult<TableRef> parse_table_ref();
  // ( select ) [AS] alias, or object-name [[AS] alias].
  ParseResult<TableRef> parse_table_primary();
  ParseResult<std::vector<OrderByItem>> parse_order_by_list();

  // ---- Clauses ----
  ParseResult<ColumnDef> parse_column_def();
  ParseResult<DataType> parse_data_type();
  ParseResult<std::optional<uint32_t>> parse_type_length();
  // The body of ON CONFLICT, after those two words.
  ParseResult<OnConflict> parse_on_conflict();
  ParseResult<std::vector<Assignment>> parse_assignments();

 private:
  // One unit of nesting depth for the lifetime of the scope, unless the limit is reached.
  class NestingScope {
   public:
    explicit NestingScope(uint32_t& depth) : depth_(depth), entered_(depth < kMaxNesting) {
      if (entered_) ++depth_;
    }
    ~NestingScope() {
      if (entered_) --depth_;
    }
    NestingScope(const NestingScope&) = delete;
    NestingScope& operator=(const NestingScope&) = delete;
    bool entered() const { return entered_; }

   private:
    uint32_t& depth_;
    bool entered_;
  };

  ParseError nesting_error() const;
  // An error with an empty expected list at the current token.
  ParseError fail(std::string_view message) const;
  // The span of a statement or query begun at `anchor` and complete now: from the
  // smaller start to the larger end of the anchor and the current token, at the anchor's
  // line and column.
  SourceSpan span_from(const SourceSpan& anchor) const;

  // One query of a set-operation chain: SELECT up to OFFSET, without the set operators.
  [[gnu::noinline]] Status<ParseError> parse_select_core(SelectStmt& s);
  // The join operator and the right side of one join, or nothing when no join follows.
  [[gnu::noinline]] ParseResult<bool> parse_join(TableRef& left);
  // After NATURAL: [INNER | LEFT [OUTER] | RIGHT [OUTER] | FULL [OUTER]] JOIN.
  ParseResult<JoinType> parse_natural_join_operator();
  // True when the current token starts a FULL or NATURAL join operator rather than being
  // a table's implicit alias: FULL or NATURAL followed by a join keyword.
  bool at_word_join_operator() const;
  // An alias: after AS any identifier (else `message`); without AS only a plain Identifier.
  ParseResult<std::optional<std::string>> parse_optional_alias(std::string_view message);

  // The statement form chosen by the current token, without the end-of-statement check.
  ParseResult<Statement> parse_statement_form();
  // Statement forms; each is entered with its introducing keyword current.
  [[gnu::noinline]] ParseResult<Statement> parse_create();
  [[gnu::noinline]] ParseResult<Statement> parse_create_table();
  [[gnu::noinline]] ParseResult<Statement> parse_create_index(bool unique);
  [[gnu::noinline]] ParseResult<Statement> parse_drop();
  [[gnu::noinline]] ParseResult<Statement> parse_alter_table();
  [[gnu::noinline]] ParseResult<AlterTableOp> parse_alter_table_op();
  [[gnu::noinline]] ParseResult<AlterColumnAction> parse_alter_column_action();
  // IF NOT EXISTS / IF EXISTS: true when IF was written.
  ParseResult<bool> parse_if_not_exists();
  ParseResult<bool> parse_if_exists();
  [[gnu::noinline]] ParseResult<Statement> parse_insert();
  [[gnu::noinline]] ParseResult<Statement> parse_update();
  [[gnu::noinline]] ParseResult<Statement> parse_delete();
  [[gnu::noinline]] ParseResult<Statement> parse_transaction_statement();
  [[gnu::noinline]] ParseResult<Statement> parse_relate();
  [[gnu::noinline]] ParseResult<Statement> parse_live();
  [[gnu::noinline]] ParseResult<Statement> parse_define();
  [[gnu::noinline]] ParseResult<Statement> parse_define_scope();
  [[gnu::noinline]] ParseResult<Statement> parse_define_table();
  [[gnu::noinline]] ParseResult<Statement> parse_define_event();
  [[gnu::noinline]] ParseResult<Statement> parse_remove();
  // One left-associative level: operands from `operand`, joined while `infix` maps the
  // current token to an operator. Builds the chain in a loop, so its length costs no stack.
  ParseResult<Expr> parse_left_assoc(ParseResult<Expr> (Parser::*operand)(),
                                     std::optional<BinaryOperator> (*infix)(TokenTag));

  // The forms of the expression grammar outside the levels' main path. They are kept out
  // of line so that the frames on the recursive path (one per level) stay small: the
  // stack a nesting unit costs is what bounds the parser's stack use.
  [[gnu::noinline]] ParseResult<Expr> parse_comparison_suffix(Expr left);
  [[gnu::noinline]] ParseResult<Expr> parse_in_subquery(Expr left, bool negated);
  [[gnu::noinline]] ParseResult<Expr> parse_postfix(Expr e);
  [[gnu::noinline]] ParseResult<Expr> parse_name_or_call();
  [[gnu::noinline]] ParseResult<Expr> parse_aggregate();
  [[gnu::noinline]] ParseResult<Expr> parse_exists();
  [[gnu::noinline]] ParseResult<Expr> parse_case();
  [[gnu::noinline]] ParseResult<Expr> parse_cast();
  [[gnu::noinline]] ParseResult<Expr> parse_vector_search();
  [[gnu::noinline]] ParseResult<Expr> parse_context_window();
  [[gnu::noinline]] ParseResult<Expr> parse_parenthesized();
  [[gnu::noinline]] ParseResult<Expr> parse_subquery_in_parentheses();
  // The low 32 bits of the current Integer literal, read as unsigned, consumed; else the
  // error `message` at the current token.
  ParseResult<uint32_t> expect_u32_literal(std::string_view message);

  std::vector<Token> tokens_;
  size_t pos_ = 0;
  uint32_t depth_ = 0;
};

// A duration text ("90", "30m", "+2h", "1w") as seconds: s, m, h, d, w units (case
// matters), a bare number is seconds; anything unreadable gives 0. Products beyond the
// 64-bit range saturate at the largest value.
uint64_t parse_duration_string(std::string_view text);

}  // namespace brivak::query::sql

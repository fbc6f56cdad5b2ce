// The expression grammar: nine precedence levels, lowest binding first, each one
// operation of Parser. Left-associative levels build their chains in a loop, so a long
// chain costs no stack; prefix operators, parentheses and the right-nested postfix chains
// recurse and pay nesting depth.

#include <algorithm>

#include "query/src/sql/internal/parse_macros.h"
#include "query/src/sql/parser.h"

namespace brivak::query::sql {
namespace {

Expr binary(Expr left, BinaryOperator op, Expr right) {
  return Expr::BinaryOp{boxed(std::move(left)), op, boxed(std::move(right))};
}

// Makes an unqualified column. The missing table matters later: parse_postfix accepts only such a
// column to the left of a record id colon.
Expr column(std::string name) { return Expr::Column{std::nullopt, std::move(name)}; }

}  // namespace

ParseResult<Expr> Parser::parse_expr() {
  // Each parse_expr holds one unit of depth until it returns, and parse_not_expr takes a second
  // one, so a pair of parentheses or a nested call argument costs two.
  NestingScope scope(depth_);
  if (!scope.entered()) return make_err(nesting_error());
  // A lone literal, placeholder or name right before ",", ")", ";" or the end is the whole
  // expression: no level uses any of those tokens, so every level would pass the primary
  // up unchanged. Building it at once spares long VALUES and IN lists the descent. The
  // unit parse_not_expr would take must still be free, so the nesting limit is unchanged.
  if (depth_ < kMaxNesting) {
    // The index is clamped because the current token may be the last one. That token is then seen
    // as its own successor, and if it is Eof the inner switch passes it over and the normal
    // descent reports the error.
    switch (tokens_[std::min(pos_ + 1, tokens_.size() - 1)].kind.tag()) {
      case TokenTag::Comma:
      case TokenTag::RParen:
      case TokenTag::Semicolon:
      case TokenTag::Eof:
        switch (peek().kind.tag()) {
          case TokenTag::Integer:
          case TokenTag::Float:
          case TokenTag::String:
          case TokenTag::Blob:
          case TokenTag::Null:
          case TokenTag::True:
          case TokenTag::False:
          case TokenTag::Placeholder:
          case TokenTag::Identifier:
          case TokenTag::QuotedIdentifier:
            return parse_primary_expr();
          default:
            break;
        }
        break;
      default:
        break;
    }
  }
  // The callback maps a token to the operator of this level, or to nothing, which ends the level.
  // It captures nothing, as parse_left_assoc takes a plain function pointer.
  return parse_left_assoc(&Parser::parse_and_expr, [](TokenTag tag) {
    return tag == TokenTag::Or ? std::optional(BinaryOperator::Or) : std::nullopt;
  });
}

// Its operands come from parse_not_expr, so AND binds tighter than OR and looser than NOT: a OR b
// AND NOT c = d becomes (or a (and b (not (= c d)))).
ParseResult<Expr> Parser::parse_and_expr() {
  return parse_left_assoc(&Parser::parse_not_expr, [](TokenTag tag) {
    return tag == TokenTag::And ? std::optional(BinaryOperator::And) : std::nullopt;
  });
}

ParseResult<Expr> Parser::parse_not_expr() {
  // Taken before looking for NOT, so even an operand without NOT costs a unit here; the shortcut
  // in parse_expr checks for this very unit.
  NestingScope scope(depth_);
  if (!scope.entered()) return make_err(nesting_error());
  if (match_token(TokenTag::Not)) {
    // The operand is another NOT or a whole comparison, so NOT a = b negates the comparison and
    // not a.
    BRIVAK_SQL_ASSIGN(Expr operand, parse_not_expr());
    return Expr(Expr::UnaryOp{UnaryOperator::Not, boxed(std::move(operand))});
  }
  return parse_comparison_expr();
}

// Allows at most one comparison: there is no loop, so a = b = c stops at the second "=" and leaves
// it to the caller, while (a = b) = c is accepted.
ParseResult<Expr> Parser::parse_comparison_expr() {
  ParseResult<Expr> left = parse_graph_expr();
  if (left.is_ok()) {
    // Lists exactly the tokens that parse_comparison_suffix can start with. A new comparison
    // operator has to be added in both places, or it would never get there.
    switch (peek().kind.tag()) {
      case TokenTag::Is:
      case TokenTag::Not:
      case TokenTag::In:
      case TokenTag::Between:
      case TokenTag::Like:
      case TokenTag::Eq:
      case TokenTag::Ne:
      case TokenTag::Lt:
      case TokenTag::Le:
      case TokenTag::Gt:
      case TokenTag::Ge:
        left = parse_comparison_suffix(std::move(left).value());
        break;
      default:
        break;
    }
  }
  // One named result on every path, so the operand passes up without being moved.
  return left;
}

ParseResult<Expr> Parser::parse_comparison_suffix(Expr left) {
  if (match_token(TokenTag::Is)) {
    bool negated = match_token(TokenTag::Not);
    BRIVAK_TRY(expect(TokenTag::Null, "Expected NULL after IS"));
    return Expr(Expr::IsNull{boxed(std::move(left)), negated});
  }

  // For IN, BETWEEN and LIKE the NOT stands before the keyword, whereas IS has it behind; that is
  // why IS is settled first.
  bool negated = match_token(TokenTag::Not);

  if (match_token(TokenTag::In)) {
    BRIVAK_TRY(expect(TokenTag::LParen, "Expected '(' after IN"));
    if (check(TokenTag::Select)) return parse_in_subquery(std::move(left), negated);
    BRIVAK_SQL_ASSIGN(std::vector<Expr> list, parse_expr_list());
    BRIVAK_TRY(expect(TokenTag::RParen, "Expected ')'"));
    return Expr(Expr::InList{boxed(std::move(left)), std::move(list), negated});
  }

  if (match_token(TokenTag::Between)) {
    // Both bounds are parsed at the graph level, below AND, so the first AND is left for BETWEEN
    // itself: x BETWEEN 1 AND 2 AND y becomes (and (between x 1 2) y).
    BRIVAK_SQL_ASSIGN(Expr low, parse_graph_expr());
    BRIVAK_TRY(expect(TokenTag::And, "Expected AND in BETWEEN"));
    BRIVAK_SQL_ASSIGN(Expr high, parse_graph_expr());
    return Expr(Expr::Between{boxed(std::move(left)), boxed(std::move(low)), boxed(std::move(high)),
                              negated});
  }

  if (match_token(TokenTag::Like)) {
    BRIVAK_SQL_ASSIGN(Expr pattern, parse_graph_expr());
    // Stays null when there is no ESCAPE.
    ExprPtr escape;
    if (match_token(TokenTag::Escape)) {
      BRIVAK_SQL_ASSIGN(Expr e, parse_graph_expr());
      escape = boxed(std::move(e));
    }
    return Expr(
        Expr::Like{boxed(std::move(left)), boxed(std::move(pattern)), std::move(escape), negated});
  }

  if (negated) {
    // NOT is already consumed, so the position is that of the token after it: column 7 in a NOT =
    // b.
    return make_err(ParseError::make("Expected IN, BETWEEN, or LIKE after NOT", current_span()));
  }

  BinaryOperator op;
  switch (peek().kind.tag()) {
    case TokenTag::Eq:
      op = BinaryOperator::Eq;
      break;
    case TokenTag::Ne:
      op = BinaryOperator::NotEq;
      break;
    case TokenTag::Lt:
      op = BinaryOperator::Lt;
      break;
    case TokenTag::Le:
      op = BinaryOperator::LtEq;
      break;
    case TokenTag::Gt:
      op = BinaryOperator::Gt;
      break;
    case TokenTag::Ge:
      op = BinaryOperator::GtEq;
      break;
    default:
      return left;
  }
  ++pos_;
  BRIVAK_SQL_ASSIGN(Expr right, parse_graph_expr());
  return binary(std::move(left), op, std::move(right));
}

ParseResult<Expr> Parser::parse_in_subquery(Expr left, bool negated) {
  BRIVAK_SQL_ASSIGN(SelectStmt query, parse_select());
  BRIVAK_TRY(expect(TokenTag::RParen, "Expected ')'"));
  return Expr(Expr::InSubquery{boxed(std::move(left)), Box<SelectStmt>(std::move(query)), negated});
}

// Builds one left-associative level: operand reads the next tighter level, infix names this
// level's operators. For 1 - 2 - 3 the first round makes (- 1 2) and the second wraps that as the
// left side of (- (- 1 2) 3).
ParseResult<Expr> Parser::parse_left_assoc(ParseResult<Expr> (Parser::*operand)(),
                                           std::optional<BinaryOperator> (*infix)(TokenTag)) {
  // Most operands stand alone at most levels: their result is passed up as it came, and
  // every path returns this one named result so that it is never moved on the way.
  ParseResult<Expr> result = (this->*operand)();
  if (result.is_err()) return result;
  std::optional<BinaryOperator> op = infix(peek().kind.tag());
  if (!op) return result;
  Expr left = std::move(result).value();
  do {
    ++pos_;
    ParseResult<Expr> right = (this->*operand)();
    if (right.is_err()) {
      result = std::move(right);
      return result;
    }
    // Uses the operator found before this operand; the loop condition reads the next one only
    // afterwards.
    left = binary(std::move(left), *op, std::move(right).value());
  } while ((op = infix(peek().kind.tag())));
  result = std::move(left);
  return result;
}

// Graph arrows bind tighter than comparisons and looser than arithmetic: a + 1 = b -> c becomes (=
// (+ a 1) (-> b c)). The three arrows share one level, so a -> b <- c groups from the left.
ParseResult<Expr> Parser::parse_graph_expr() {
  return parse_left_assoc(&Parser::parse_additive_expr, [](TokenTag tag) {
    switch (tag) {
      case TokenTag::Arrow: return std::optional(BinaryOperator::GraphOut);
      case TokenTag::LeftArrow: return std::optional(BinaryOperator::GraphIn);
      case TokenTag::BiArrow: return std::optional(BinaryOperator::GraphBoth);
      default: return std::optional<BinaryOperator>();
    }
  });
}

// Concat shares this level with plus and minus, so a || b + c becomes (+ (|| a b) c).
ParseResult<Expr> Parser::parse_additive_expr() {
  return parse_left_assoc(&Parser::parse_multiplicative_expr, [](TokenTag tag) {
    switch (tag) {
      case TokenTag::Plus: return std::optional(BinaryOperator::Plus);
      case TokenTag::Minus: return std::optional(BinaryOperator::Minus);
      case TokenTag::Concat: return std::optional(BinaryOperator::Concat);
      default: return std::optional<BinaryOperator>();
    }
  });
}

ParseResult<Expr> Parser::parse_multiplicative_expr() {
  return parse_left_assoc(&Parser::parse_unary_expr, [](TokenTag tag) {
    switch (tag) {
      case TokenTag::Star: return std::optional(BinaryOperator::Multiply);
      case TokenTag::Slash: return std::optional(BinaryOperator::Divide);
      case TokenTag::Percent: return std::optional(BinaryOperator::Modulo);
      default: return std::optional<BinaryOperator>();
    }
  });
}

// Calls itself for the operand, so - - 5 nests as (- (- 5)), and signs are kept as nodes instead
// of being folded into the literal.
ParseResult<Expr> Parser::parse_unary_expr() {
  UnaryOperator op;
  switch (peek().kind.tag()) {
    case TokenTag::Plus:
      op = UnaryOperator::Plus;
      break;
    case TokenTag::Minus:
      op = UnaryOperator::Minus;
      break;
    case TokenTag::BitNot:
      op = UnaryOperator::BitNot;
      break;
    default:
      return parse_primary_expr();
  }
  // The sign is consumed before depth is tested, so a nesting error points at the token after it.
  // Unlike in parse_not_expr, an operand without an operator costs no unit.
  ++pos_;
  NestingScope scope(depth_);
  if (!scope.entered()) return make_err(nesting_error());
  BRIVAK_SQL_ASSIGN(Expr operand, parse_unary_expr());
  return Expr(Expr::UnaryOp{op, boxed(std::move(operand))});
}

ParseResult<Expr> Parser::parse_primary_expr() {
  // The reference is mutable because take_text and take_blob take the payload out of the token; a
  // string or blob token must therefore not be read a second time.
  Token& current = tokens_[pos_];
  Expr e;
  switch (current.kind.tag()) {
    case TokenTag::Integer:
      e = Literal::integer(current.kind.integer_value());
      ++pos_;
      break;
    case TokenTag::Float:
      e = Literal::floating(current.kind.float_value());
      ++pos_;
      break;
    case TokenTag::String:
      e = Literal::string(current.kind.take_text());
      ++pos_;
      break;
    case TokenTag::Blob:
      e = Literal::blob(current.kind.take_blob());
      ++pos_;
      break;
    case TokenTag::Null:
      e = Literal::null();
      ++pos_;
      break;
    case TokenTag::True:
      e = Literal::boolean(true);
      ++pos_;
      break;
    case TokenTag::False:
      e = Literal::boolean(false);
      ++pos_;
      break;
    case TokenTag::Placeholder:
      e = Expr::Placeholder{current.kind.placeholder_number()};
      ++pos_;
      break;
    case TokenTag::Identifier:
    case TokenTag::QuotedIdentifier: {
      BRIVAK_SQL_ASSIGN(e, parse_name_or_call());
      break;
    }
    // Type keywords that double as common column names.
    case TokenTag::Text:
      // These keywords give a lower-case name however they were typed, while a quoted "TEXT" comes
      // as an identifier and keeps its case. They do not pass through parse_name_or_call, so no
      // call or dotted name can start with them.
      e = column("text");
      ++pos_;
      break;
    case TokenTag::BlobKw:
      e = column("blob");
      ++pos_;
      break;
    case TokenTag::Vector:
      e = column("vector");
      ++pos_;
      break;
    case TokenTag::Embedding:
      e = column("embedding");
      ++pos_;
      break;
    case TokenTag::Count:
    case TokenTag::Sum:
    case TokenTag::Avg:
    case TokenTag::Min:
    case TokenTag::Max: {
      BRIVAK_SQL_ASSIGN(e, parse_aggregate());
      break;
    }
    case TokenTag::Exists: {
      BRIVAK_SQL_ASSIGN(e, parse_exists());
      break;
    }
    case TokenTag::Case: {
      BRIVAK_SQL_ASSIGN(e, parse_case());
      break;
    }
    case TokenTag::Cast: {
      BRIVAK_SQL_ASSIGN(e, parse_cast());
      break;
    }
    case TokenTag::VectorSearch: {
      BRIVAK_SQL_ASSIGN(e, parse_vector_search());
      break;
    }
    case TokenTag::ContextWindow: {
      BRIVAK_SQL_ASSIGN(e, parse_context_window());
      break;
    }
    case TokenTag::LParen: {
      BRIVAK_SQL_ASSIGN(e, parse_parenthesized());
      break;
    }
    default:
      return make_err(ParseError::make(
          "Unexpected token in expression: " + current.kind.debug_string(), current.span));
  }
  // Has to name the same tokens as parse_postfix; an operand without a postfix is returned
  // directly.
  switch (peek().kind.tag()) {
    case TokenTag::LBracket:
    case TokenTag::DoubleArrow:
    case TokenTag::DoubleColon:
    case TokenTag::Colon:
      return parse_postfix(std::move(e));
    default:
      return e;
  }
}

// Indexes and casts are applied in the loop, from left to right. The right side of ->> and ":"
// comes from parse_primary_expr, which runs its own postfix loop and so takes what follows: a ->>
// b[1] becomes (->> a (index b 1)), and t:'x'::TEXT casts the id, not the record.
ParseResult<Expr> Parser::parse_postfix(Expr e) {
  for (;;) {
    if (match_token(TokenTag::LBracket)) {
      BRIVAK_SQL_ASSIGN(Expr index, parse_expr());
      BRIVAK_TRY(expect(TokenTag::RBracket, "Expected ']'"));
      e = Expr::Index{boxed(std::move(e)), boxed(std::move(index))};
    } else if (match_token(TokenTag::DoubleArrow)) {
      // a ->> b ->> c nests to the right through recursion: each step pays depth.
      NestingScope scope(depth_);
      if (!scope.entered()) return make_err(nesting_error());
      BRIVAK_SQL_ASSIGN(Expr path, parse_primary_expr());
      e = Expr::JsonAccess{boxed(std::move(e)), boxed(std::move(path)), true};
    } else if (match_token(TokenTag::DoubleColon)) {
      BRIVAK_SQL_ASSIGN(DataType type, parse_data_type());
      e = Expr::Cast{boxed(std::move(e)), std::move(type)};
    } else if (match_token(TokenTag::Colon)) {
      auto* col = e.get_if<Expr::Column>();
      // Parentheses leave no node, so (a):1 passes as well as a:1; t.a:1, 1:2 and f():2 do not.
      // The colon is already consumed, so the error points at the token after it.
      if (col == nullptr || col->table.has_value()) {
        return make_err(ParseError::make(
            "Unexpected ':' \u2014 record ID requires unqualified identifier on left",
            current_span()));
      }
      std::string table = std::move(col->name);
      NestingScope scope(depth_);
      if (!scope.entered()) return make_err(nesting_error());
      BRIVAK_SQL_ASSIGN(Expr id, parse_primary_expr());
      e = Expr::RecordId{std::move(table), boxed(std::move(id))};
    } else {
      return e;
    }
  }
}

ParseResult<Expr> Parser::parse_name_or_call() {
  BRIVAK_SQL_ASSIGN(ObjectName name, parse_object_name());
  // The call is tried before the parts are counted, so a.b.c(1) is accepted although a.b.c as a
  // column is not.
  if (match_token(TokenTag::LParen)) {
    FunctionCall call;
    call.name = std::move(name);
    // An expression list needs at least one element, so f() has to skip it.
    if (!check(TokenTag::RParen)) {
      BRIVAK_SQL_ASSIGN(call.args, parse_expr_list());
    }
    BRIVAK_TRY(expect(TokenTag::RParen, "Expected ')'"));
    return Expr(std::move(call));
  }
  switch (name.parts.size()) {
    case 1:
      return column(std::move(name.parts[0]));
    case 2:
      return Expr(Expr::Column{std::move(name.parts[0]), std::move(name.parts[1])});
    default:
      return make_err(ParseError::make("Invalid column reference", current_span()));
  }
}

// Stores the name in upper case however it was typed, so count(x) is a call to COUNT. DISTINCT and
// "*" are understood as arguments only here; in an ordinary call such as median(*) they are
// unexpected tokens.
ParseResult<Expr> Parser::parse_aggregate() {
  std::string_view name;
  switch (peek().kind.tag()) {
    case TokenTag::Count:
      name = "COUNT";
      break;
    case TokenTag::Sum:
      name = "SUM";
      break;
    case TokenTag::Avg:
      name = "AVG";
      break;
    case TokenTag::Min:
      name = "MIN";
      break;
    default:
      name = "MAX";
      break;
  }
  ++pos_;
  BRIVAK_TRY(expect(TokenTag::LParen, "Expected '(' after aggregate function"));
  FunctionCall call;
  call.name.parts.emplace_back(name);
  call.distinct = match_token(TokenTag::Distinct);
  if (match_token(TokenTag::Star)) {
    call.args.push_back(column("*"));
  } else {
    BRIVAK_SQL_ASSIGN(call.args, parse_expr_list());
  }
  BRIVAK_TRY(expect(TokenTag::RParen, "Expected ')'"));
  return Expr(std::move(call));
}

ParseResult<Expr> Parser::parse_case() {
  ++pos_;  // CASE
  Expr::Case node;
  // Without an operand the member stays null, which marks the form CASE WHEN condition. WHEN is
  // only checked, since the loop below consumes it. Zero branches are accepted: CASE x END parses.
  if (!check(TokenTag::When)) {
    BRIVAK_SQL_ASSIGN(Expr operand, parse_expr());
    node.operand = boxed(std::move(operand));
  }
  while (match_token(TokenTag::When)) {
    BRIVAK_SQL_ASSIGN(Expr condition, parse_expr());
    BRIVAK_TRY(expect(TokenTag::Then, "Expected THEN"));
    BRIVAK_SQL_ASSIGN(Expr result, parse_expr());
    node.branches.push_back(
        Expr::CaseBranch{boxed(std::move(condition)), boxed(std::move(result))});
  }
  if (match_token(TokenTag::Else)) {
    BRIVAK_SQL_ASSIGN(Expr else_result, parse_expr());
    node.else_result = boxed(std::move(else_result));
  }
  BRIVAK_TRY(expect(TokenTag::End, "Expected END"));
  return Expr(std::move(node));
}

// Gives the same node as the "::" form, so CAST(x AS INT) and x::INT produce equal trees.
ParseResult<Expr> Parser::parse_cast() {
  ++pos_;  // CAST
  BRIVAK_TRY(expect(TokenTag::LParen, "Expected '(' after CAST"));
  BRIVAK_SQL_ASSIGN(Expr operand, parse_expr());
  BRIVAK_TRY(expect(TokenTag::As, "Expected AS in CAST"));
  BRIVAK_SQL_ASSIGN(DataType type, parse_data_type());
  BRIVAK_TRY(expect(TokenTag::RParen, "Expected ')'"));
  return Expr(Expr::Cast{boxed(std::move(operand)), std::move(type)});
}

// Keeps the low 32 bits of the literal: 4294967306 is 2^32 + 10 and yields 10. A minus sign is a
// separate token, so -1 is refused with the given message.
ParseResult<uint32_t> Parser::expect_u32_literal(std::string_view message) {
  if (!check(TokenTag::Integer)) {
    return make_err(ParseError::make(std::string(message), current_span()));
  }
  auto value = static_cast<uint32_t>(static_cast<uint64_t>(peek().kind.integer_value()));
  ++pos_;
  return value;
}

ParseResult<Expr> Parser::parse_vector_search() {
  ++pos_;  // VECTOR_SEARCH
  BRIVAK_TRY(expect(TokenTag::LParen, "Expected '(' after VECTOR_SEARCH"));
  BRIVAK_SQL_ASSIGN(Expr column_expr, parse_expr());
  BRIVAK_TRY(expect(TokenTag::Comma, "Expected ','"));
  BRIVAK_SQL_ASSIGN(Expr query, parse_expr());
  BRIVAK_TRY(expect(TokenTag::Comma, "Expected ','"));
  // Only a literal is taken for k, so a placeholder such as $2 is refused.
  BRIVAK_SQL_ASSIGN(uint32_t k, expect_u32_literal("Expected integer k"));
  VectorMetric metric = VectorMetric::Cosine;
  if (match_token(TokenTag::Comma)) {
    // Any other token after the comma is left in place and the default metric stays.
    if (match_token(TokenTag::Cosine)) {
      metric = VectorMetric::Cosine;
    } else if (match_token(TokenTag::Euclidean)) {
      metric = VectorMetric::Euclidean;
    } else if (match_token(TokenTag::DotProduct)) {
      metric = VectorMetric::DotProduct;
    }
  }
  BRIVAK_TRY(expect(TokenTag::RParen, "Expected ')'"));
  return Expr(
      Expr::VectorSearch{boxed(std::move(column_expr)), boxed(std::move(query)), k, metric});
}

ParseResult<Expr> Parser::parse_context_window() {
  ++pos_;  // CONTEXT_WINDOW
  BRIVAK_TRY(expect(TokenTag::LParen, "Expected '(' after CONTEXT_WINDOW"));
  BRIVAK_SQL_ASSIGN(Expr content, parse_expr());
  BRIVAK_TRY(expect(TokenTag::Comma, "Expected ','"));
  BRIVAK_SQL_ASSIGN(uint32_t max_tokens, expect_u32_literal("Expected integer max_tokens"));
  // Null unless a third argument is given. Unlike the metric in parse_vector_search, that argument
  // must follow once its comma is there.
  ExprPtr extra;
  if (match_token(TokenTag::Comma)) {
    BRIVAK_SQL_ASSIGN(Expr e, parse_expr());
    extra = boxed(std::move(e));
  }
  BRIVAK_TRY(expect(TokenTag::RParen, "Expected ')'"));
  return Expr(Expr::ContextWindow{boxed(std::move(content)), max_tokens, std::move(extra)});
}

ParseResult<Expr> Parser::parse_exists() {
  ++pos_;  // EXISTS
  BRIVAK_TRY(expect(TokenTag::LParen, "Expected '(' after EXISTS"));
  BRIVAK_SQL_ASSIGN(SelectStmt query, parse_select());
  BRIVAK_TRY(expect(TokenTag::RParen, "Expected ')'"));
  return Expr(Expr::Exists{Box<SelectStmt>(std::move(query))});
}

ParseResult<Expr> Parser::parse_subquery_in_parentheses() {
  BRIVAK_SQL_ASSIGN(SelectStmt query, parse_select());
  BRIVAK_TRY(expect(TokenTag::RParen, "Expected ')'"));
  return Expr(Expr::Subquery{Box<SelectStmt>(std::move(query))});
}

// Decides by what follows: SELECT makes a subquery, a comma after the first expression makes a
// tuple, and a single expression is returned as it is. (1,) is an error, because an expression
// must follow each comma.
ParseResult<Expr> Parser::parse_parenthesized() {
  ++pos_;  // (
  if (check(TokenTag::Select)) return parse_subquery_in_parentheses();
  BRIVAK_SQL_ASSIGN(Expr first, parse_expr());
  if (match_token(TokenTag::Comma)) {
    std::vector<Expr> elements;
    elements.push_back(std::move(first));
    do {
      BRIVAK_SQL_ASSIGN(Expr e, parse_expr());
      elements.push_back(std::move(e));
    } while (match_token(TokenTag::Comma));
    BRIVAK_TRY(expect(TokenTag::RParen, "Expected ')'"));
    return Expr(Expr::Tuple{std::move(elements)});
  }
  BRIVAK_TRY(expect(TokenTag::RParen, "Expected ')'"));
  return first;
}

}  // namespace brivak::query::sql

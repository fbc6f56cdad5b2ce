// SELECT queries, select lists, FROM clauses with joins, ORDER BY lists and set operations.

#include <algorithm>
#include <memory>

#include "query/src/sql/internal/parse_macros.h"
#include "query/src/sql/parser.h"

namespace brivak::query::sql {

ParseError Parser::fail(std::string_view message) const {
  return ParseError::make(std::string(message), current_span());
}

SourceSpan Parser::span_from(const SourceSpan& anchor) const {
  const SourceSpan& now = current_span();
  return SourceSpan{std::min(anchor.start, now.start), std::max(anchor.end, now.end), anchor.line,
                    anchor.column};
}

ParseResult<SelectStmt> Parser::parse_select() {
  NestingScope scope(depth_);
  if (!scope.entered()) return make_err(nesting_error());
  return parse_statement_query();
}

ParseResult<SelectStmt> Parser::parse_statement_query() {
  // S1 UNION S2 UNION S3 is S1 holding (Union, S2) and S2 holding (Union, S3): each right
  // operand takes every clause and set operation after it. The chain is built in a loop so
  // that its length costs no stack; each query's span is first its SELECT token's and is
  // completed once the whole chain has ended.
  SelectStmt root;
  SelectStmt* current = &root;
  for (;;) {
    current->span = current_span();
    BRIVAK_TRY(parse_select_core(*current));
    SetOp op;
    if (match_token(TokenTag::Union)) {
      op = match_token(TokenTag::All) ? SetOp::UnionAll : SetOp::Union;
    } else if (match_token(TokenTag::Intersect)) {
      op = match_token(TokenTag::All) ? SetOp::IntersectAll : SetOp::Intersect;
    } else if (match_token(TokenTag::Except)) {
      op = match_token(TokenTag::All) ? SetOp::ExceptAll : SetOp::Except;
    } else {
      break;
    }
    auto next = std::make_unique<SelectStmt>();
    SelectStmt* raw = next.get();
    current->set_ops.emplace_back(op, std::move(next));
    current = raw;
  }
  for (SelectStmt* s = &root; s != nullptr;
       s = s->set_ops.empty() ? nullptr : s->set_ops.back().second.get()) {
    s->span = span_from(s->span);
  }
  return root;
}

Status<ParseError> Parser::parse_select_core(SelectStmt& s) {
  BRIVAK_TRY(expect(TokenTag::Select, "Expected SELECT"));
  s.distinct = match_token(TokenTag::Distinct);
  if (!s.distinct) match_token(TokenTag::All);  // ALL is the default
  BRIVAK_SQL_ASSIGN(s.columns, parse_select_list());
  if (match_token(TokenTag::From)) {
    BRIVAK_SQL_ASSIGN(s.from, parse_from_clause());
  }
  if (match_token(TokenTag::Where)) {
    BRIVAK_SQL_ASSIGN(s.where_clause, parse_expr());
  }
  if (match_token(TokenTag::Group)) {
    BRIVAK_TRY(expect(TokenTag::By, "Expected BY after GROUP"));
    BRIVAK_SQL_ASSIGN(s.group_by, parse_expr_list());
  }
  if (match_token(TokenTag::Having)) {
    BRIVAK_SQL_ASSIGN(s.having, parse_expr());
  }
  if (match_token(TokenTag::Order)) {
    BRIVAK_TRY(expect(TokenTag::By, "Expected BY after ORDER"));
    BRIVAK_SQL_ASSIGN(s.order_by, parse_order_by_list());
  }
  // OFFSET is read only after the LIMIT position: OFFSET 5 LIMIT 10 leaves LIMIT unread.
  if (match_token(TokenTag::Limit)) {
    BRIVAK_SQL_ASSIGN(s.limit, parse_expr());
  }
  if (match_token(TokenTag::Offset)) {
    BRIVAK_SQL_ASSIGN(s.offset, parse_expr());
  }
  return ok_status<ParseError>();
}

ParseResult<std::optional<std::string>> Parser::parse_optional_alias(std::string_view message) {
  if (match_token(TokenTag::As)) {
    BRIVAK_SQL_ASSIGN(std::string alias, expect_identifier(message));
    return std::optional<std::string>(std::move(alias));
  }
  // Without AS only a plain identifier is an alias; keywords (FROM, WHERE, JOIN, ...) are
  // never identifiers, so they always end the item.
  if (check(TokenTag::Identifier)) {
    return std::optional<std::string>(std::string(advance().kind.text()));
  }
  return std::optional<std::string>();
}

ParseResult<std::vector<SelectItem>> Parser::parse_select_list() {
  std::vector<SelectItem> items;
  do {
    if (match_token(TokenTag::Star)) {
      items.push_back(SelectItem{SelectItem::Wildcard{}});
      continue;
    }
    // t.* with an unquoted t; the list always ends with Eof, so two tokens of look-ahead
    // stay inside it whenever the current token is not Eof.
    if (check(TokenTag::Identifier) && tokens_[pos_ + 1].kind.is(TokenTag::Dot) &&
        pos_ + 2 < tokens_.size() && tokens_[pos_ + 2].kind.is(TokenTag::Star)) {
      std::string table(advance().kind.text());
      pos_ += 2;
      items.push_back(SelectItem{SelectItem::QualifiedWildcard{std::move(table)}});
      continue;
    }
    BRIVAK_SQL_ASSIGN(Expr e, parse_expr());
    BRIVAK_SQL_ASSIGN(std::optional<std::string> alias,
                      parse_optional_alias("Expected alias after AS"));
    items.push_back(SelectItem{SelectItem::Expression{std::move(e), std::move(alias)}});
  } while (match_token(TokenTag::Comma));
  return items;
}

ParseResult<FromClause> Parser::parse_from_clause() {
  FromClause from;
  do {
    BRIVAK_SQL_ASSIGN(TableRef t, parse_table_ref());
    from.tables.push_back(std::move(t));
  } while (match_token(TokenTag::Comma));
  return from;
}

ParseResult<TableRef> Parser::parse_table_ref() {
  BRIVAK_SQL_ASSIGN(TableRef left, parse_table_primary());
  for (;;) {
    BRIVAK_SQL_ASSIGN(bool joined, parse_join(left));
    if (!joined) return left;
  }
}

bool Parser::at_word_join_operator() const {
  auto join_keyword_at = [this](size_t ahead) {
    const size_t at = std::min(pos_ + ahead, tokens_.size() - 1);
    switch (tokens_[at].kind.tag()) {
      case TokenTag::Join:
      case TokenTag::Outer:
      case TokenTag::Inner:
      case TokenTag::Left:
      case TokenTag::Right:
      case TokenTag::Cross:
        return true;
      default:
        return false;
    }
  };
  if (check_word("FULL")) return join_keyword_at(1);
  if (check_word("NATURAL")) return join_keyword_at(1) || check_word("FULL", 1);
  return false;
}

ParseResult<bool> Parser::parse_join(TableRef& left) {
  JoinType type;
  bool natural = false;
  if (match_token(TokenTag::Cross)) {
    BRIVAK_TRY(expect(TokenTag::Join, "Expected JOIN after CROSS"));
    type = JoinType::Cross;
  } else if (match_token(TokenTag::Inner)) {
    BRIVAK_TRY(expect(TokenTag::Join, "Expected JOIN after INNER"));
    type = JoinType::Inner;
  } else if (match_token(TokenTag::Left)) {
    match_token(TokenTag::Outer);
    BRIVAK_TRY(expect(TokenTag::Join, "Expected JOIN after LEFT"));
    type = JoinType::Left;
  } else if (match_token(TokenTag::Right)) {
    match_token(TokenTag::Outer);
    BRIVAK_TRY(expect(TokenTag::Join, "Expected JOIN after RIGHT"));
    type = JoinType::Right;
  } else if (match_token(TokenTag::Join)) {
    type = JoinType::Inner;
  } else if (check_word("FULL")) {
    // FULL and NATURAL are no keywords (they stay usable as names); in a join position
    // they start a join operator, in any letter case.
    advance();
    match_token(TokenTag::Outer);
    BRIVAK_TRY(expect(TokenTag::Join, "Expected JOIN after FULL"));
    type = JoinType::Full;
  } else if (check_word("NATURAL")) {
    advance();
    BRIVAK_SQL_ASSIGN(type, parse_natural_join_operator());
    natural = true;
  } else {
    return false;
  }
  // The right side is one table or derived table: joins nest to the left only.
  BRIVAK_SQL_ASSIGN(TableRef right, parse_table_primary());
  std::optional<JoinCondition> condition;
  if (natural) {
    // The shared column names are the condition: no ON or USING follows.
    condition = JoinCondition{JoinCondition::Natural{}};
  } else if (type != JoinType::Cross) {
    if (match_token(TokenTag::On)) {
      BRIVAK_SQL_ASSIGN(Expr on, parse_expr());
      condition = JoinCondition{JoinCondition::On{std::move(on)}};
    } else if (match_token(TokenTag::Using)) {
      BRIVAK_TRY(expect(TokenTag::LParen, "Expected '(' after USING"));
      BRIVAK_SQL_ASSIGN(std::vector<std::string> columns, parse_identifier_list());
      BRIVAK_TRY(expect(TokenTag::RParen, "Expected ')' after USING columns"));
      condition = JoinCondition{JoinCondition::Using{std::move(columns)}};
    } else {
      return make_err(fail("Expected ON or USING clause for JOIN"));
    }
  }
  TableRef::Join join;
  join.left = std::make_unique<TableRef>(std::move(left));
  join.right = std::make_unique<TableRef>(std::move(right));
  join.join_type = type;
  join.condition = std::move(condition);
  left = TableRef(std::move(join));
  return true;
}

ParseResult<JoinType> Parser::parse_natural_join_operator() {
  constexpr std::string_view kMessage = "Expected JOIN after NATURAL";
  JoinType type = JoinType::Inner;
  if (match_token(TokenTag::Inner)) {
    type = JoinType::Inner;
  } else if (match_token(TokenTag::Left)) {
    match_token(TokenTag::Outer);
    type = JoinType::Left;
  } else if (match_token(TokenTag::Right)) {
    match_token(TokenTag::Outer);
    type = JoinType::Right;
  } else if (check_word("FULL")) {
    advance();
    match_token(TokenTag::Outer);
    type = JoinType::Full;
  }
  BRIVAK_TRY(expect(TokenTag::Join, kMessage));
  return type;
}

ParseResult<TableRef> Parser::parse_table_primary() {
  if (match_token(TokenTag::LParen)) {
    BRIVAK_SQL_ASSIGN(SelectStmt query, parse_select());
    BRIVAK_TRY(expect(TokenTag::RParen, "Expected ')' after subquery"));
    match_token(TokenTag::As);
    BRIVAK_SQL_ASSIGN(std::string alias, expect_identifier("Subquery requires an alias"));
    return TableRef(TableRef::Subquery{Box<SelectStmt>(std::move(query)), std::move(alias)});
  }
  BRIVAK_SQL_ASSIGN(ObjectName name, parse_object_name());
  // In FROM a FULL JOIN b the word starts the join; it is no alias of a.
  if (at_word_join_operator()) return TableRef(TableRef::Table{std::move(name), std::nullopt});
  BRIVAK_SQL_ASSIGN(std::optional<std::string> alias,
                    parse_optional_alias("Expected alias after AS"));
  return TableRef(TableRef::Table{std::move(name), std::move(alias)});
}

ParseResult<std::vector<OrderByItem>> Parser::parse_order_by_list() {
  std::vector<OrderByItem> items;
  do {
    OrderByItem item;
    BRIVAK_SQL_ASSIGN(item.expr, parse_expr());
    bool desc = match_token(TokenTag::Desc);
    if (!desc) match_token(TokenTag::Asc);
    item.asc = !desc;
    if (match_token(TokenTag::Nulls)) {
      if (match_token(TokenTag::First)) {
        item.nulls_first = true;
      } else if (match_token(TokenTag::Last)) {
        item.nulls_first = false;
      } else {
        return make_err(fail("Expected FIRST or LAST after NULLS"));
      }
    }
    items.push_back(std::move(item));
  } while (match_token(TokenTag::Comma));
  return items;
}

}  // namespace brivak::query::sql

// Transactions and savepoints, RELATE, LIVE SELECT, and the DEFINE and REMOVE forms.

#include "query/src/sql/internal/parse_macros.h"
#include "query/src/sql/parser.h"

namespace brivak::query::sql {

// Peeks at the first token to choose a form and lets each branch consume it. The default branch
// takes whatever is left as RELEASE, so a caller arriving with any other token gets the error
// "Expected RELEASE".
ParseResult<Statement> Parser::parse_transaction_statement() {
  switch (peek().kind.tag()) {
    case TokenTag::Begin:
      BRIVAK_TRY(expect(TokenTag::Begin, "Expected BEGIN"));
      match_token(TokenTag::Transaction);
      return Statement{Statement::Begin{}};
    case TokenTag::Commit:
    case TokenTag::End:
      // END [TRANSACTION] is another spelling of COMMIT [TRANSACTION].
      advance();
      match_token(TokenTag::Transaction);
      return Statement{Statement::Commit{}};
    case TokenTag::Rollback: {
      BRIVAK_TRY(expect(TokenTag::Rollback, "Expected ROLLBACK"));
      match_token(TokenTag::Transaction);
      Statement::Rollback rollback;
      // Without TO the savepoint member keeps its default. After TO the word SAVEPOINT is
      // optional, but a name must follow: ROLLBACK TO a and ROLLBACK TO SAVEPOINT a store the same
      // name.
      if (match_token(TokenTag::To)) {
        match_token(TokenTag::Savepoint);
        BRIVAK_SQL_ASSIGN(rollback.savepoint, expect_identifier("Expected savepoint name"));
      }
      return Statement{std::move(rollback)};
    }
    case TokenTag::Savepoint: {
      BRIVAK_TRY(expect(TokenTag::Savepoint, "Expected SAVEPOINT"));
      BRIVAK_SQL_ASSIGN(std::string name, expect_identifier("Expected savepoint name"));
      return Statement{Statement::Savepoint{std::move(name)}};
    }
    default: {
      BRIVAK_TRY(expect(TokenTag::Release, "Expected RELEASE"));
      match_token(TokenTag::Savepoint);
      BRIVAK_SQL_ASSIGN(std::string name, expect_identifier("Expected savepoint name"));
      return Statement{Statement::ReleaseSavepoint{std::move(name)}};
    }
  }
}

// Parses RELATE from -> edge -> to with an optional body and an optional RETURNING. In RELATE a:1
// -> b -> c:2 the first operand is the record a:1, since parse_postfix handles the colon far below
// the graph level. With parse_expr instead, the arrows would be taken as operators and all three
// parts would become one expression.
ParseResult<Statement> Parser::parse_relate() {
  const SourceSpan anchor = current_span();
  BRIVAK_TRY(expect(TokenTag::Relate, "Expected RELATE"));
  // The ends are operands, which hold no graph arrows: the "->" after each ends it.
  BRIVAK_SQL_ASSIGN(Expr from, parse_additive_expr());
  BRIVAK_TRY(expect(TokenTag::Arrow, "Expected '->' after source record"));
  BRIVAK_SQL_ASSIGN(ObjectName edge, parse_object_name());
  BRIVAK_TRY(expect(TokenTag::Arrow, "Expected '->' after edge table"));
  BRIVAK_SQL_ASSIGN(Expr to, parse_additive_expr());
  Statement::Relate relate{std::move(from), std::move(edge), std::move(to), {}, {}, {}, {}};
  // SET and CONTENT exclude each other: once one is parsed, the other is not looked for. Both may
  // be absent.
  if (match_token(TokenTag::Set)) {
    BRIVAK_SQL_ASSIGN(relate.assignments, parse_assignments());
  } else if (match_token(TokenTag::Content)) {
    BRIVAK_SQL_ASSIGN(relate.content, parse_expr());
  }
  if (match_token(TokenTag::Returning)) {
    BRIVAK_SQL_ASSIGN(relate.returning, parse_select_list());
  }
  relate.span = span_from(anchor);
  return Statement{std::move(relate)};
}

ParseResult<Statement> Parser::parse_live() {
  const SourceSpan anchor = current_span();
  BRIVAK_TRY(expect(TokenTag::Live, "Expected LIVE"));
  Statement::LiveSelect live;
  // DIFF is an optional flag word, so the match result itself is the value.
  live.diff = match_token(TokenTag::Diff);
  BRIVAK_SQL_ASSIGN(live.query, parse_statement_query());
  live.span = span_from(anchor);
  return Statement{std::move(live)};
}

// Consumes DEFINE and the word for the object, then hands over; the three helpers therefore start
// at the token after SCOPE, TABLE or EVENT.
ParseResult<Statement> Parser::parse_define() {
  BRIVAK_TRY(expect(TokenTag::Define, "Expected DEFINE"));
  if (match_token(TokenTag::Scope)) return parse_define_scope();
  if (match_token(TokenTag::Table)) return parse_define_table();
  if (match_token(TokenTag::Event)) return parse_define_event();
  return make_err(fail("Expected SCOPE, TABLE, or EVENT after DEFINE"));
}

ParseResult<Statement> Parser::parse_define_scope() {
  Statement::DefineScope scope;
  BRIVAK_SQL_ASSIGN(scope.name, expect_identifier("Expected scope name after DEFINE SCOPE"));
  // Clauses in any order and any number; a repeated clause keeps its last value.
  for (;;) {
    // Takes a run of SESSION clauses before trying one SIGNIN or SIGNUP, then the outer loop
    // starts again. With SESSION 60 SESSION 90 SIGNUP (a) SESSION 30 the stored value goes 60, 90,
    // 30. The first token that opens no clause ends the statement.
    while (match_token(TokenTag::Session)) {
      const TokenKind& value = peek().kind;
      if (value.is(TokenTag::Integer)) {
        // Integer literals are never negative: a sign is a separate token.
        scope.session = static_cast<uint64_t>(value.integer_value());
      } else if (value.is(TokenTag::String) || value.is(TokenTag::Identifier)) {
        scope.session = parse_duration_string(value.text());
      } else {
        return make_err(fail("Expected duration after SESSION"));
      }
      advance();
    }
    if (match_token(TokenTag::Signin)) {
      BRIVAK_TRY(expect(TokenTag::LParen, "Expected '(' after SIGNIN"));
      // A subquery needs parentheses of its own here, because the pair around the clause is
      // consumed outside parse_expr and no expression level accepts a bare SELECT.
      BRIVAK_SQL_ASSIGN(scope.signin, parse_expr());
      BRIVAK_TRY(expect(TokenTag::RParen, "Expected ')' after SIGNIN expression"));
    } else if (match_token(TokenTag::Signup)) {
      BRIVAK_TRY(expect(TokenTag::LParen, "Expected '(' after SIGNUP"));
      BRIVAK_SQL_ASSIGN(scope.signup, parse_expr());
      BRIVAK_TRY(expect(TokenTag::RParen, "Expected ')' after SIGNUP expression"));
    } else {
      return Statement{std::move(scope)};
    }
  }
}

// PERMISSIONS is required but the rules are not: with no FOR after it the permission list stays
// empty. Rules are kept in source order, and two rules for the same operation both stay.
ParseResult<Statement> Parser::parse_define_table() {
  Statement::DefineTable table;
  BRIVAK_SQL_ASSIGN(table.name, parse_object_name());
  BRIVAK_TRY(expect(TokenTag::Permissions, "Expected PERMISSIONS after table name"));
  // Rules are not separated by commas; each FOR names one operation.
  while (match_token(TokenTag::For)) {
    PermissionOp op;
    switch (peek().kind.tag()) {
      case TokenTag::Select:
        op = PermissionOp::Select;
        break;
      case TokenTag::Create:
      // FOR INSERT and FOR CREATE give the same PermissionOp, so a reader of the list cannot tell
      // which word was written.
      case TokenTag::Insert:
        op = PermissionOp::Create;
        break;
      case TokenTag::Update:
        op = PermissionOp::Update;
        break;
      case TokenTag::Delete:
        op = PermissionOp::Delete;
        break;
      default:
        return make_err(fail("Expected SELECT, CREATE, INSERT, UPDATE, or DELETE after FOR"));
    }
    advance();
    BRIVAK_TRY(expect(TokenTag::Where, "Expected WHERE after FOR <operation>"));
    // The condition ends by itself at the next FOR, since no expression level uses that token.
    BRIVAK_SQL_ASSIGN(Expr condition, parse_expr());
    table.permissions.push_back(TablePermission{op, std::move(condition)});
  }
  return Statement{std::move(table)};
}

ParseResult<Statement> Parser::parse_define_event() {
  // DEFINE EVENT is already consumed by parse_define, so the span starts at the event name.
  const SourceSpan anchor = current_span();
  BRIVAK_SQL_ASSIGN(std::string name, expect_identifier("Expected event name after DEFINE EVENT"));
  BRIVAK_TRY(expect(TokenTag::On, "Expected ON after event name"));
  match_token(TokenTag::Table);
  BRIVAK_SQL_ASSIGN(ObjectName table, parse_object_name());
  BRIVAK_TRY(expect(TokenTag::When, "Expected WHEN"));
  // No expression level uses THEN as an operator, so it ends the condition; the THEN of a nested
  // CASE is consumed by parse_case.
  BRIVAK_SQL_ASSIGN(Expr when, parse_expr());
  BRIVAK_TRY(expect(TokenTag::Then, "Expected THEN"));
  BRIVAK_SQL_ASSIGN(Expr then, parse_expr());
  return Statement{Statement::DefineEvent{std::move(name), std::move(table), std::move(when),
                                          std::move(then), span_from(anchor)}};
}

// SCOPE is the one kind of object accepted here; another word after REMOVE is an error.
ParseResult<Statement> Parser::parse_remove() {
  BRIVAK_TRY(expect(TokenTag::Remove, "Expected REMOVE"));
  BRIVAK_TRY(expect(TokenTag::Scope, "Expected SCOPE after REMOVE"));
  BRIVAK_SQL_ASSIGN(std::string name, expect_identifier("Expected scope name after REMOVE SCOPE"));
  return Statement{Statement::RemoveScope{std::move(name)}};
}

}  // namespace brivak::query::sql

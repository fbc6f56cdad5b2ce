// INSERT, UPDATE and DELETE. The four ways of asking for conflict handling (INSERT OR
// action, INSERT IGNORE, ON CONFLICT, ON DUPLICATE KEY UPDATE) all end in one OnConflict.

#include "query/src/sql/internal/parse_macros.h"
#include "query/src/sql/parser.h"

namespace brivak::query::sql {

// Reads the clauses in a fixed order: IGNORE, OR action, INTO table, columns, row source, ON,
// RETURNING. Conflict handling asked for before INTO is only remembered in ignore and or_action,
// and becomes an OnConflict after the row source, when it is known whether an ON clause follows.
ParseResult<Statement> Parser::parse_insert() {
  Statement::Insert insert;
  const SourceSpan anchor = current_span();
  BRIVAK_TRY(expect(TokenTag::Insert, "Expected INSERT"));
  const bool ignore = match_token(TokenTag::Ignore);
  std::optional<OnConflictAction::Kind> or_action;
  if (match_token(TokenTag::Or)) {
    if (match_token(TokenTag::Ignore)) {
      or_action = OnConflictAction::Kind::DoNothing;
    } else if (match_token(TokenTag::Replace)) {
      or_action = OnConflictAction::Kind::Replace;
    } else if (match_token(TokenTag::Abort)) {
      or_action = OnConflictAction::Kind::Abort;
    } else if (match_token(TokenTag::Fail)) {
      or_action = OnConflictAction::Kind::Fail;
    } else {
      return make_err(fail("Expected IGNORE, REPLACE, ABORT, or FAIL after OR"));
    }
  }
  BRIVAK_TRY(expect(TokenTag::Into, "Expected INTO"));
  BRIVAK_SQL_ASSIGN(insert.table, parse_object_name());
  if (match_token(TokenTag::LParen)) {
    BRIVAK_SQL_ASSIGN(insert.columns, parse_identifier_list());
    BRIVAK_TRY(expect(TokenTag::RParen, "Expected ')' after column list"));
  }

  if (match_token(TokenTag::Values)) {
    // At least one row is needed, and each comma calls for another one, so a trailing comma is an
    // error. Row lengths are not compared with the column list or with each other here.
    InsertSource::Values values;
    do {
      BRIVAK_TRY(expect(TokenTag::LParen, "Expected '(' for VALUES row"));
      BRIVAK_SQL_ASSIGN(std::vector<Expr> row, parse_expr_list());
      BRIVAK_TRY(expect(TokenTag::RParen, "Expected ')' after VALUES row"));
      values.rows.push_back(std::move(row));
    } while (match_token(TokenTag::Comma));
    insert.source.source = std::move(values);
  } else if (check(TokenTag::Select)) {
    // SELECT was only checked, not consumed, so it is still the current token when
    // parse_statement_query starts.
    BRIVAK_SQL_ASSIGN(SelectStmt query, parse_statement_query());
    insert.source.source = InsertSource::Select{Box<SelectStmt>(std::move(query))};
  } else if (match_token(TokenTag::Default)) {
    BRIVAK_TRY(expect(TokenTag::Values, "Expected VALUES after DEFAULT"));
    insert.source.source = InsertSource::DefaultValues{};
  } else {
    return make_err(fail("Expected VALUES or SELECT"));
  }

  // An ON clause replaces what IGNORE or OR said; IGNORE wins over OR.
  if (match_token(TokenTag::On)) {
    if (match_token(TokenTag::Conflict)) {
      BRIVAK_SQL_ASSIGN(insert.on_conflict, parse_on_conflict());
    } else if (match_token(TokenTag::Duplicate)) {
      BRIVAK_TRY(expect(TokenTag::Key, "Expected KEY after DUPLICATE"));
      BRIVAK_TRY(expect(TokenTag::Update, "Expected UPDATE after KEY"));
      // Only the kind and the assignments are set; the rest of the OnConflict keeps its defaults,
      // since this form names no conflict target.
      OnConflict conflict;
      conflict.action.kind = OnConflictAction::Kind::DoUpdate;
      BRIVAK_SQL_ASSIGN(conflict.action.assignments, parse_assignments());
      insert.on_conflict = std::move(conflict);
    } else {
      return make_err(fail("Expected CONFLICT or DUPLICATE after ON"));
    }
  } else if (ignore || or_action) {
    OnConflict conflict;
    // The dereference holds because, by the branch condition, or_action is set whenever ignore is
    // false. INSERT IGNORE OR REPLACE gives DoNothing, INSERT OR REPLACE gives Replace.
    conflict.action.kind = ignore ? OnConflictAction::Kind::DoNothing : *or_action;
    insert.on_conflict = std::move(conflict);
  }

  if (match_token(TokenTag::Returning)) {
    BRIVAK_SQL_ASSIGN(insert.returning, parse_select_list());
  }
  insert.span = span_from(anchor);
  return Statement{std::move(insert)};
}

// The order SET, FROM, WHERE is fixed. An omitted FROM or WHERE leaves its member at the default,
// and no error is raised for an UPDATE without a condition.
ParseResult<Statement> Parser::parse_update() {
  Statement::Update update;
  const SourceSpan anchor = current_span();
  BRIVAK_TRY(expect(TokenTag::Update, "Expected UPDATE"));
  BRIVAK_SQL_ASSIGN(update.table, parse_object_name());
  // An alias is recognised only after AS.
  if (match_token(TokenTag::As)) {
    BRIVAK_SQL_ASSIGN(update.alias, expect_identifier("Expected alias after AS"));
  }
  // In UPDATE t u SET the stray u is met here and fails with "Expected SET".
  BRIVAK_TRY(expect(TokenTag::Set, "Expected SET"));
  BRIVAK_SQL_ASSIGN(update.assignments, parse_assignments());
  if (match_token(TokenTag::From)) {
    BRIVAK_SQL_ASSIGN(update.from, parse_from_clause());
  }
  if (match_token(TokenTag::Where)) {
    BRIVAK_SQL_ASSIGN(update.where_clause, parse_expr());
  }
  update.span = span_from(anchor);
  return Statement{std::move(update)};
}

// No keyword is required after the table, so in DELETE FROM t u the word u is left unread and the
// statement ends before it; what follows the statement is up to the caller.
ParseResult<Statement> Parser::parse_delete() {
  Statement::Delete del;
  const SourceSpan anchor = current_span();
  BRIVAK_TRY(expect(TokenTag::Delete, "Expected DELETE"));
  BRIVAK_TRY(expect(TokenTag::From, "Expected FROM"));
  BRIVAK_SQL_ASSIGN(del.table, parse_object_name());
  if (match_token(TokenTag::As)) {
    BRIVAK_SQL_ASSIGN(del.alias, expect_identifier("Expected alias after AS"));
  }
  if (match_token(TokenTag::Where)) {
    BRIVAK_SQL_ASSIGN(del.where_clause, parse_expr());
  }
  del.span = span_from(anchor);
  return Statement{std::move(del)};
}

}  // namespace brivak::query::sql

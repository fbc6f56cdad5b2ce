// Statement dispatch and the schema statements: CREATE TABLE, CREATE INDEX, DROP TABLE,
// DROP INDEX and ALTER TABLE.

#include "query/src/sql/internal/parse_macros.h"
#include "query/src/sql/parser.h"

namespace brivak::query::sql {

// A closing ";" is checked but not consumed, so after a success the parser still stands on it, and
// a second call would fail there.
ParseResult<Statement> Parser::parse_statement() {
  BRIVAK_SQL_ASSIGN(Statement statement, parse_statement_form());
  // Every form stops on the first token it cannot use. Unless that is the statement's end,
  // the text says more than the tree holds (UPDATE t SET a = 1 LIMIT 1 would otherwise
  // update every row), so the text is refused at that token.
  if (!check(TokenTag::Semicolon) && !check(TokenTag::Eof)) {
    return make_err(fail("Unexpected token: " + peek().kind.debug_string()));
  }
  return statement;
}

// Chooses by the first token alone and only peeks at it: parse_create, parse_drop and
// parse_alter_table each consume their own keyword, so advancing here would make their first
// expect fail.
ParseResult<Statement> Parser::parse_statement_form() {
  switch (peek().kind.tag()) {
    case TokenTag::Create:
      return parse_create();
    case TokenTag::Drop:
      return parse_drop();
    case TokenTag::Alter:
      return parse_alter_table();
    case TokenTag::Select: {
      BRIVAK_SQL_ASSIGN(SelectStmt query, parse_statement_query());
      return Statement{std::move(query)};
    }
    case TokenTag::Insert:
      return parse_insert();
    case TokenTag::Update:
      return parse_update();
    case TokenTag::Delete:
      return parse_delete();
    case TokenTag::Begin:
    case TokenTag::Commit:
    case TokenTag::End:
    case TokenTag::Rollback:
    case TokenTag::Savepoint:
    case TokenTag::Release:
      return parse_transaction_statement();
    case TokenTag::Relate:
      return parse_relate();
    case TokenTag::Live:
      return parse_live();
    case TokenTag::Define:
      return parse_define();
    case TokenTag::Remove:
      return parse_remove();
    default:
      return make_err(fail("Unexpected token: " + peek().kind.debug_string()));
  }
}

// False means that no IF was there and nothing was consumed. Once IF is consumed the other two
// words are required, so CREATE TABLE IF EXISTS t fails at EXISTS instead of reading IF as the
// table's name.
ParseResult<bool> Parser::parse_if_not_exists() {
  if (!match_token(TokenTag::If)) return false;
  BRIVAK_TRY(expect(TokenTag::Not, "Expected NOT after IF"));
  BRIVAK_TRY(expect(TokenTag::Exists, "Expected EXISTS after IF NOT"));
  return true;
}

// Same contract as parse_if_not_exists: without IF the cursor does not move, and after IF a
// missing EXISTS is an error, not false.
ParseResult<bool> Parser::parse_if_exists() {
  if (!match_token(TokenTag::If)) return false;
  BRIVAK_TRY(expect(TokenTag::Exists, "Expected EXISTS after IF"));
  return true;
}

ParseResult<Statement> Parser::parse_create() {
  BRIVAK_TRY(expect(TokenTag::Create, "Expected CREATE"));
  // UNIQUE stands before the object word, so it is remembered here and handed to
  // parse_create_index. It also chooses the message when neither TABLE nor INDEX follows.
  bool unique = match_token(TokenTag::Unique);
  // UNIQUE before TABLE is accepted and has no effect.
  if (match_token(TokenTag::Table)) return parse_create_table();
  if (match_token(TokenTag::Index)) return parse_create_index(unique);
  return make_err(
      fail(unique ? "Expected INDEX after UNIQUE" : "Expected TABLE or INDEX after CREATE"));
}

ParseResult<Statement> Parser::parse_create_table() {
  Statement::CreateTable create;
  // CREATE and TABLE are already consumed, so the span starts at the next token: IF when the
  // statement has IF NOT EXISTS, otherwise the table name.
  const SourceSpan anchor = current_span();
  BRIVAK_SQL_ASSIGN(create.if_not_exists, parse_if_not_exists());
  BRIVAK_SQL_ASSIGN(create.name, parse_object_name());
  BRIVAK_TRY(expect(TokenTag::LParen, "Expected '(' after table name"));
  // Table-level constraints are not part of the grammar: PRIMARY, FOREIGN or UNIQUE at the
  // start of an element ends the column list and the closing parenthesis is then missing.
  while (!check(TokenTag::Primary) && !check(TokenTag::Foreign) && !check(TokenTag::Unique) &&
         !check(TokenTag::RParen)) {
    // The loop tests for ')' before each column, so () gives a table without columns, and in (a
    // INT,) the same test ends the list after the comma.
    BRIVAK_SQL_ASSIGN(ColumnDef column, parse_column_def());
    create.columns.push_back(std::move(column));
    // Without a comma the list is over: in (a INT b INT) the first column ends before b, and the
    // expect below reports the missing ')' there.
    if (!match_token(TokenTag::Comma)) break;
  }
  BRIVAK_TRY(expect(TokenTag::RParen, "Expected ')' after column definitions"));
  // span_from reaches to the end of the token the cursor is on, so it has to run after the last
  // token is consumed. A following ";" is counted in the span.
  create.span = span_from(anchor);
  return Statement{std::move(create)};
}

ParseResult<Statement> Parser::parse_create_index(bool unique) {
  Statement::CreateIndex create;
  create.unique = unique;
  const SourceSpan anchor = current_span();
  BRIVAK_SQL_ASSIGN(create.if_not_exists, parse_if_not_exists());
  BRIVAK_SQL_ASSIGN(create.name, expect_identifier("Expected index name"));
  BRIVAK_TRY(expect(TokenTag::On, "Expected ON after index name"));
  BRIVAK_SQL_ASSIGN(create.table, parse_object_name());
  BRIVAK_TRY(expect(TokenTag::LParen, "Expected '(' after table name"));
  // At least one column is required and a comma must be followed by another, so () and (a,) fail
  // here although CREATE TABLE accepts both shapes.
  do {
    IndexColumn column;
    BRIVAK_SQL_ASSIGN(column.name, expect_identifier("Expected column name"));
    // A column is ascending unless DESC follows. ASC is consumed only when DESC was not, so in (a
    // DESC ASC) the word ASC is left over and is reported as a missing ')'.
    column.asc = !match_token(TokenTag::Desc);
    if (column.asc) match_token(TokenTag::Asc);
    create.columns.push_back(std::move(column));
  } while (match_token(TokenTag::Comma));
  BRIVAK_TRY(expect(TokenTag::RParen, "Expected ')' after column list"));
  if (match_token(TokenTag::Where)) {
    BRIVAK_SQL_ASSIGN(create.where_clause, parse_expr());
  }
  create.span = span_from(anchor);
  return Statement{std::move(create)};
}

ParseResult<Statement> Parser::parse_drop() {
  // Taken before DROP is consumed, so the span covers the keyword, unlike the spans of the CREATE
  // forms.
  const SourceSpan anchor = current_span();
  BRIVAK_TRY(expect(TokenTag::Drop, "Expected DROP"));
  if (match_token(TokenTag::Table)) {
    Statement::DropTable drop;
    // IF EXISTS is read once, before the list, so a single flag covers both names in DROP TABLE IF
    // EXISTS a, b.
    BRIVAK_SQL_ASSIGN(drop.if_exists, parse_if_exists());
    do {
      BRIVAK_SQL_ASSIGN(ObjectName name, parse_object_name());
      drop.names.push_back(std::move(name));
    } while (match_token(TokenTag::Comma));
    // CASCADE is accepted and kept nowhere: nothing else depends on a table here.
    match_token(TokenTag::Cascade);
    drop.span = span_from(anchor);
    return Statement{std::move(drop)};
  }
  if (match_token(TokenTag::Index)) {
    Statement::DropIndex drop;
    BRIVAK_SQL_ASSIGN(drop.if_exists, parse_if_exists());
    BRIVAK_SQL_ASSIGN(drop.name, expect_identifier("Expected index name"));
    // Without ON the table stays unset. CASCADE is not read for an index, so DROP INDEX i ON t
    // CASCADE gets through this method and is refused by parse_statement at CASCADE.
    if (match_token(TokenTag::On)) {
      BRIVAK_SQL_ASSIGN(drop.table, parse_object_name());
    }
    drop.span = span_from(anchor);
    return Statement{std::move(drop)};
  }
  return make_err(fail("Expected TABLE or INDEX after DROP"));
}

ParseResult<Statement> Parser::parse_alter_table() {
  Statement::AlterTable alter;
  const SourceSpan anchor = current_span();
  BRIVAK_TRY(expect(TokenTag::Alter, "Expected ALTER"));
  BRIVAK_TRY(expect(TokenTag::Table, "Expected TABLE after ALTER"));
  BRIVAK_SQL_ASSIGN(alter.name, parse_object_name());
  // Operations are kept in the order written. A comma promises another one, so a text ending in a
  // comma fails inside parse_alter_table_op.
  do {
    BRIVAK_SQL_ASSIGN(AlterTableOp op, parse_alter_table_op());
    alter.operations.push_back(std::move(op));
  } while (match_token(TokenTag::Comma));
  alter.span = span_from(anchor);
  return Statement{std::move(alter)};
}

ParseResult<AlterTableOp> Parser::parse_alter_table_op() {
  if (match_token(TokenTag::Add)) {
    match_token(TokenTag::Column);
    BRIVAK_SQL_ASSIGN(ColumnDef column, parse_column_def());
    return AlterTableOp{AlterTableOp::AddColumn{std::move(column)}};
  }
  if (match_token(TokenTag::Drop)) {
    match_token(TokenTag::Column);
    AlterTableOp::DropColumn drop;
    BRIVAK_SQL_ASSIGN(drop.name, expect_identifier("Expected column name after DROP"));
    // Here CASCADE is recorded in the tree, while parse_drop discards it for tables.
    drop.cascade = match_token(TokenTag::Cascade);
    return AlterTableOp{std::move(drop)};
  }
  if (match_token(TokenTag::Rename)) {
    AlterTableOp::RenameColumn rename;
    // There are three spellings: RENAME COLUMN a TO b, RENAME TO u and RENAME a TO b. The first
    // and last share the code after the branches; the middle one renames the table and returns
    // early. After COLUMN a name is required, so RENAME COLUMN TO b fails at TO.
    if (match_token(TokenTag::Column)) {
      BRIVAK_SQL_ASSIGN(rename.old_name, expect_identifier("Expected old column name"));
    } else if (match_token(TokenTag::To)) {
      BRIVAK_SQL_ASSIGN(ObjectName name, parse_object_name());
      return AlterTableOp{AlterTableOp::RenameTable{std::move(name)}};
    } else {
      BRIVAK_SQL_ASSIGN(rename.old_name, expect_identifier("Expected column name or TO"));
    }
    BRIVAK_TRY(expect(TokenTag::To, "Expected TO after column name"));
    BRIVAK_SQL_ASSIGN(rename.new_name, expect_identifier("Expected new column name"));
    return AlterTableOp{std::move(rename)};
  }
  if (match_token(TokenTag::Alter)) {
    match_token(TokenTag::Column);
    AlterTableOp::AlterColumn alter;
    BRIVAK_SQL_ASSIGN(alter.name, expect_identifier("Expected column name after ALTER COLUMN"));
    BRIVAK_SQL_ASSIGN(alter.action, parse_alter_column_action());
    return AlterTableOp{std::move(alter)};
  }
  return make_err(fail("Expected ADD, DROP, RENAME, or ALTER after ALTER TABLE <name>"));
}

ParseResult<AlterColumnAction> Parser::parse_alter_column_action() {
  // TYPE is no keyword: only the identifier written exactly TYPE is skipped; any other
  // spelling reaches the data type grammar as a type name.
  auto skip_type_word = [this] {
    if (check_keyword("TYPE")) advance();
  };
  if (match_token(TokenTag::Set)) {
    if (match_token(TokenTag::Not)) {
      BRIVAK_TRY(expect(TokenTag::Null, "Expected NULL after SET NOT"));
      return AlterColumnAction{AlterColumnAction::SetNotNull{}};
    }
    if (match_token(TokenTag::Default)) {
      BRIVAK_SQL_ASSIGN(Expr value, parse_expr());
      return AlterColumnAction{AlterColumnAction::SetDefault{std::move(value)}};
    }
    // After SET, whatever is neither NOT nor DEFAULT is read as a type, so SET BIGINT and SET TYPE
    // BIGINT give the same action.
    skip_type_word();
    BRIVAK_SQL_ASSIGN(DataType type, parse_data_type());
    return AlterColumnAction{AlterColumnAction::SetDataType{std::move(type)}};
  }
  if (match_token(TokenTag::Drop)) {
    if (match_token(TokenTag::Not)) {
      BRIVAK_TRY(expect(TokenTag::Null, "Expected NULL after DROP NOT"));
      return AlterColumnAction{AlterColumnAction::DropNotNull{}};
    }
    if (match_token(TokenTag::Default)) return AlterColumnAction{AlterColumnAction::DropDefault{}};
    // DROP has no type form to fall back on, so any other word is an error at that word.
    return make_err(fail("Expected NOT NULL or DEFAULT after DROP"));
  }
  // Reached without SET or DROP, as in ALTER c TYPE BIGINT. With a lower-case type the word itself
  // becomes the type, and BIGINT is left for parse_statement to refuse.
  skip_type_word();
  BRIVAK_SQL_ASSIGN(DataType type, parse_data_type());
  return AlterColumnAction{AlterColumnAction::SetDataType{std::move(type)}};
}

}  // namespace brivak::query::sql

/*
 * Feeds SQL texts to EchoPgExecutor and plain strings to upper_prefix, comparing each answer with
 * a table of expected ones. The helper echo() flattens a result into one string whose prefix tells
 * an error, a command tag and a one-cell row set apart, so every case is a single string
 * comparison.
 */
#include "grpc/src/pg_wire/pg_executor.h"

#include <gtest/gtest.h>

namespace brivak::grpc::pg_wire {
namespace {

// What the echo executor answers, in a comparable form: "tag:<tag>" or
// "rows:<column>=<value>".
std::string echo(std::string_view sql) {
  EchoPgExecutor executor;
  PgExecuteResult r = executor.execute(nullptr, sql);
  if (r.error) return "error:" + r.error->message;
  EXPECT_EQ(r.results.size(), 1u);
  // EXPECT_EQ records a failure but does not leave the function, so this return keeps results[0]
  // from being read when the list is empty.
  if (r.results.size() != 1) return "malformed";
  if (const auto* c = std::get_if<PgQueryResult::Command>(&r.results[0].value)) return "tag:" + c->tag;
  const auto& rows = std::get<PgQueryResult::Rows>(r.results[0].value);
  EXPECT_EQ(rows.columns.size(), 1u);
  EXPECT_EQ(rows.rows.size(), 1u);
  if (rows.columns.size() != 1 || rows.rows.size() != 1 || rows.rows[0].size() != 1) return "malformed";
  const PgColumn& col = rows.columns[0];
  EXPECT_EQ(col.type_oid, 25);
  EXPECT_EQ(col.type_size, -1);
  EXPECT_EQ(col.type_modifier, -1);
  // A null cell prints as the text NULL, so the comparison cannot tell it from a cell holding that
  // word.
  return "rows:" + col.name + "=" + rows.rows[0][0].value_or("NULL");
}

TEST(EchoPgExecutor, AnswersSetResetShowAndEchoesTheRest) {
  struct Case {
    std::string sql;
    std::string want;
  };
  // The keyword counts only with a space after it: "SET" alone and "SET\tx = 1" are echoed. SHOW
  // drops the trailing semicolons but not a space before them, hence the column "x " for "SHOW x
  // ;".
  const Case cases[] = {
      {"", "tag:EMPTY"},
      {" \t\r\n", "tag:EMPTY"},
      {"set search_path = public", "tag:SET"},
      {"SET", "rows:result=Executed: SET"},
      {"SET\tx = 1", "rows:result=Executed: SET\tx = 1"},
      {"\xC5\xBF" "et x", "tag:SET"},  // "ſet": upper-cases to "SET"
      {"reset all", "tag:SET"},
      {"RESET", "rows:result=Executed: RESET"},
      {"show transaction_isolation;", "rows:transaction_isolation=on"},
      {"SHOW x ;", "rows:x =on"},
      {"SHOW ;;", "rows:=on"},
      {"\nSHOW x", "rows:x=on"},
      {"show \xC3\x9F", "rows:\xC3\x9F=on"},  // the name keeps the letter case it came in
      {"  select 1  ", "rows:result=Executed: select 1"},
      {"\xE2\x80\x83" "select 1\xE3\x80\x80", "rows:result=Executed: select 1"},  // Unicode white space
      {"begin", "rows:result=Executed: begin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(echo(c.sql), c.want);
  }
}

// The count limits characters read, not characters produced: 6 characters of "straße" give the 7
// letters STRASSE, and a count past the end, 8 for "ab", takes the whole text.
TEST(EchoPgExecutor, UpperPrefixMatchesTheWholeUpperCasing) {
  struct Case {
    std::string text;
    size_t chars;
    std::string want;
  };
  const Case cases[] = {
      {"straße", 6, "STRASSE"},  // one character may become two
      {"rollback work", 8, "ROLLBACK"},
      {"ab", 8, "AB"},
      {"a\xff" "b", 2, "A\xEF\xBF\xBD"},  // an invalid byte counts as one character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(upper_prefix(c.text, c.chars), c.want);
  }
}

}  // namespace
}  // namespace brivak::grpc::pg_wire

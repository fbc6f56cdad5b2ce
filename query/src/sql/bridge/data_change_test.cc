// UPDATE and DELETE over a real store: rows changed by id, old values in assignments,
// refusals that change nothing, transactions, row ids after a restart.

#include "query/src/sql/bridge/data_change.h"

#include <gtest/gtest.h>

#include "query/src/sql/bridge/internal/store_session.h"

namespace brivak::query::sql {
namespace {

using internal::expect_steps;

class DataChangeTest : public internal::StoreSessionTest {};

TEST_F(DataChangeTest, AssignmentsSeeTheRowAsItWas) {
  auto c = client();
  expect_steps(*c, {
      {"CREATE TABLE s (a INT, b INT, t TEXT)", "OK"},
      {"INSERT INTO s VALUES (1, 2, 'x'), (3, 4, 'y'), (5, 6, NULL)", "AFFECTED 3"},
      {"UPDATE s SET a = b, b = a", "AFFECTED 3"},
      {"SELECT a, b FROM s", "2|1;4|3;6|5"},
      {"UPDATE s SET a = a + 10, b = a WHERE t IS NOT NULL", "AFFECTED 2"},
      {"SELECT a, b, t FROM s", "12|2|x;14|4|y;6|5|"},
      {"UPDATE s SET t = t || '!' WHERE a > 100", "AFFECTED 0"},
      {"UPDATE s AS x SET t = 'q' WHERE x.a = 6", "AFFECTED 1"},
      {"SELECT t FROM s WHERE a = 6", "q"},
      // The column WHERE tested is the one the assignments read; a column assigned twice
      // keeps the last value.
      {"UPDATE s SET t = t || '?', a = a + 1, a = a + 2 WHERE t = 'x'", "AFFECTED 1"},
      {"SELECT a, b, t FROM s", "14|2|x?;14|4|y;6|5|q"},
      // A WHERE that cannot be evaluated for a row (a column the row lacks) skips it.
      {"UPDATE s SET a = 0 WHERE nosuch = 1", "AFFECTED 0"},
      {"UPDATE missing SET a = 1", "AFFECTED 0"},
  });
}

TEST_F(DataChangeTest, EqualRowsAreEachChangedOnce) {
  auto c = client();
  expect_steps(*c, {
      {"CREATE TABLE d (a INT, n INT)", "OK"},
      {"INSERT INTO d VALUES (1, 0), (1, 0), (1, 0), (2, 0)", "AFFECTED 4"},
      {"UPDATE d SET n = n + 1 WHERE a = 1", "AFFECTED 3"},
      {"SELECT a, n FROM d", "1|1;1|1;1|1;2|0"},
      {"DELETE FROM d WHERE a = 1", "AFFECTED 3"},
      {"SELECT a, n FROM d", "2|0"},
      {"DELETE FROM d", "AFFECTED 1"},
      {"DELETE FROM d", "AFFECTED 0"},
      {"SELECT a FROM d", ""},
  });
}

TEST_F(DataChangeTest, RefusedChangesLeaveEveryRow) {
  auto c = client();
  expect_steps(*c, {
      {"CREATE TABLE n (id INT NOT NULL, v INT)", "OK"},
      {"INSERT INTO n VALUES (1, 10), (2, NULL)", "AFFECTED 2"},
      // The first row would be rewritten before the second is refused.
      {"UPDATE n SET id = v", "ERR Constraint violation: NOT NULL constraint failed: n.id"},
      {"UPDATE n SET id = NULL WHERE id = 2", "ERR Constraint violation: NOT NULL constraint failed: n.id"},
      {"UPDATE n SET v = 'text'", "ERR Type error: Column 'v' of type Int cannot hold a value of kind Text"},
      {"UPDATE n SET nosuch = 1", "ERR Column not found: nosuch"},
      {"UPDATE n SET v = CASE WHEN v = 1 THEN 2 END", "ERR Not implemented: Expression not yet supported: CASE"},
      {"DELETE FROM n WHERE abs(v) = 1", "ERR Not implemented: Function not yet supported: ABS"},
      {"SELECT id, v FROM n", "1|10;2|"},
      // Exact conversions are taken as INSERT takes them.
      {"UPDATE n SET v = 3.0 WHERE id = 2", "AFFECTED 1"},
      {"SELECT id, v FROM n", "1|10;2|3"},
  });
}

TEST_F(DataChangeTest, ChangesBelongToTheOpenTransaction) {
  auto a = client();
  auto b = client();
  expect_steps(*a, {
      {"CREATE TABLE t (id INT)", "OK"},
      {"INSERT INTO t VALUES (1), (2), (3)", "AFFECTED 3"},
      {"BEGIN", "OK"},
      {"DELETE FROM t WHERE id > 1", "AFFECTED 2"},
      {"UPDATE t SET id = 9", "AFFECTED 1"},  // sees its own delete
  });
  EXPECT_EQ(b->run("SELECT id FROM t"), "1;2;3");
  expect_steps(*a, {
      {"ROLLBACK", "OK"},
      {"SELECT id FROM t", "1;2;3"},
      {"BEGIN", "OK"},
      {"DELETE FROM t WHERE id = 2", "AFFECTED 1"},
      {"UPDATE t SET id = 'bad'", "ERR Type error: Column 'id' of type Int cannot hold a value of kind Text"},
      // The refused statement wrote nothing, but it failed the block: only its end runs,
      // and COMMIT rolls the delete back.
      {"DELETE FROM t WHERE id = 3",
       "ERR Transaction error: current transaction is aborted, commands ignored until end of transaction block"},
      {"COMMIT", "OK"},
  });
  EXPECT_EQ(b->run("SELECT id FROM t"), "1;2;3");
}

TEST_F(DataChangeTest, RowIdsAfterDeletingTheSmallestSurviveARestart) {
  {
    auto c = client();
    expect_steps(*c, {
        {"CREATE TABLE r (k INT)", "OK"},
        {"INSERT INTO r VALUES (1), (2), (3)", "AFFECTED 3"},
        {"DELETE FROM r WHERE k = 1", "AFFECTED 1"},
    });
  }
  reopen();
  auto c = client();
  expect_steps(*c, {
      {"SELECT k FROM r", "2;3"},
      {"INSERT INTO r VALUES (4)", "AFFECTED 1"},
      {"SELECT k FROM r", "2;3;4"},
  });
}

}  // namespace
}  // namespace brivak::query::sql

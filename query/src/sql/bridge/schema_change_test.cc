// DROP TABLE and ALTER TABLE over a real store: what is dropped, rows rewritten to the
// new layout, refusals that change nothing, and what a restart finds.

#include "query/src/sql/bridge/schema_change.h"

#include <gtest/gtest.h>

#include <string>

#include "query/src/sql/bridge/internal/store_session.h"

namespace brivak::query::sql {
namespace {

using internal::expect_steps;

// Runs SQL text through clients of a store that can be reopened and compares each answer with an
// expected string, to pin down what dropping or altering a table does to its definition and its
// rows. In those strings rows are joined by ";" and columns by "|", and a NULL prints as nothing,
// so "2||f|" is a row of 2, NULL, false, NULL. Steps depend on the ones before them, so their
// order matters. Where a restart is tested, the client is released, the store reopened and a new
// client made before the same rows are read again.
class SchemaChangeTest : public internal::StoreSessionTest {};

// A list with one missing name is refused whole, whichever side of x the missing name stands on:
// rows 1 and 2 are still there after both attempts. With IF EXISTS the missing name is passed over
// and x goes. Creating x again must then show no rows, which would fail if the DROP had removed
// the definition but left 1 and 2 behind. Table y is there to show that a neighbour keeps its row.
TEST_F(SchemaChangeTest, DropRemovesDefinitionRowsAndCounter) {
  auto c = client();
  expect_steps(*c, {
      {"CREATE TABLE x (a INT)", "OK"},
      {"CREATE TABLE y (a INT)", "OK"},
      {"INSERT INTO x VALUES (1), (2)", "AFFECTED 2"},
      {"INSERT INTO y VALUES (3)", "AFFECTED 1"},
      {"DROP TABLE x, nosuch", "ERR Table not found: nosuch"},
      {"DROP TABLE nosuch, x", "ERR Table not found: nosuch"},
      {"SELECT a FROM x", "1;2"},
      {"DROP TABLE IF EXISTS nosuch, x, s.x", "OK"},
      {"INSERT INTO x VALUES (5)", "ERR Invalid argument: INSERT requires column names when table has no schema"},
      {"DROP TABLE x", "ERR Table not found: x"},
      {"CREATE TABLE x (a INT, b TEXT)", "OK"},
      {"SELECT * FROM x", ""},
      {"INSERT INTO x VALUES (7, 'n')", "AFFECTED 1"},
      {"SELECT * FROM x", "7|n"},
      {"SELECT a FROM y", "3"},
  });
  // The rows were deleted in the store, not only hidden; the definitions came back with
  // the store.
  c.reset();
  reopen();
  c = client();
  expect_steps(*c, {
      {"CREATE TABLE x (a INT, b TEXT)", "ERR Invalid argument: Table 'x' already exists"},
      {"SELECT * FROM x", "7|n"},
      {"SELECT a FROM y", "3"},
      {"DROP TABLE y", "OK"},
      {"CREATE TABLE y (a INT)", "OK"},
      {"SELECT a FROM y", ""},
  });
}

// Follows one row through each change: 1|one|t gains an empty fourth value for b, then loses m and
// reads 1|t|. After the change to DOUBLE the stored 1 must equal 1.0, though it still prints as
// "1". SET DEFAULT leaves existing rows alone, and the later INSERT gives a its own value, 2.5, so
// the default is not used here.
TEST_F(SchemaChangeTest, AlterRewritesStoredRowsToTheNewLayout) {
  auto c = client();
  expect_steps(*c, {
      {"CREATE TABLE al (a INT, m TEXT, z BOOL)", "OK"},
      {"INSERT INTO al VALUES (1, 'one', TRUE), (2, NULL, FALSE)", "AFFECTED 2"},
      {"ALTER TABLE al ADD COLUMN b TEXT", "OK"},
      {"SELECT * FROM al", "1|one|t|;2||f|"},
      {"ALTER TABLE al DROP COLUMN m", "OK"},
      {"SELECT * FROM al", "1|t|;2|f|"},
      {"ALTER TABLE al ALTER COLUMN a TYPE DOUBLE", "OK"},
      {"SELECT a FROM al WHERE a = 1.0", "1"},
      {"ALTER TABLE al RENAME COLUMN z TO flag", "OK"},
      {"SELECT flag FROM al WHERE a = 2.0", "f"},
      {"ALTER TABLE al ALTER COLUMN a SET DEFAULT 5", "OK"},
      {"INSERT INTO al (a, flag, b) VALUES (2.5, NULL, 'c')", "AFFECTED 1"},
      {"SELECT * FROM al", "1|t|;2|f|;2.5||c"},
  });
  // The new layout is what the store holds, with its definition: the rows read back.
  c.reset();
  reopen();
  c = client();
  expect_steps(*c, {
      {"SELECT * FROM al", "1|t|;2|f|;2.5||c"},
  });
}

TEST_F(SchemaChangeTest, RefusedAlterChangesNothing) {
  auto c = client();
  expect_steps(*c, {
      {"CREATE TABLE t (a INT, b TEXT)", "OK"},
      {"CREATE TABLE u (a INT)", "OK"},
      {"INSERT INTO t VALUES (1, 'x'), (2, NULL)", "AFFECTED 2"},
  });
  // One byte over the maximum of 43, the shortest name that must be refused.
  const std::string long_name(44, 'n');
  // The last three depend on the rows in t: 'x' cannot become an Int, row 2 holds NULL in b, and a
  // new NOT NULL column without a default would leave both rows with NULL in c.
  const std::vector<internal::Step> refused = {
      {"ALTER TABLE nosuch ADD COLUMN c INT", "ERR Table not found: nosuch"},
      {"ALTER TABLE t ADD COLUMN a INT", "ERR Invalid argument: Column 'a' already exists in table 't'"},
      {"ALTER TABLE t DROP COLUMN c", "ERR Invalid argument: Column 'c' not found in table 't'"},
      {"ALTER TABLE t ALTER COLUMN c SET NOT NULL", "ERR Invalid argument: Column 'c' not found in table 't'"},
      {"ALTER TABLE t RENAME COLUMN c TO d", "ERR Invalid argument: Column 'c' not found in table 't'"},
      {"ALTER TABLE t RENAME COLUMN a TO b", "ERR Invalid argument: Column 'b' already exists in table 't'"},
      {"ALTER TABLE t RENAME TO u", "ERR Invalid argument: Table 'u' already exists"},
      // A later failure undoes the earlier operations; texts name the current name.
      {"ALTER TABLE t RENAME TO v, DROP COLUMN c", "ERR Invalid argument: Column 'c' not found in table 'v'"},
      {"ALTER TABLE t ALTER COLUMN b TYPE INT",
       "ERR Type error: Column 'b' of type Int cannot hold a value of kind Text"},
      {"ALTER TABLE t ALTER COLUMN b SET NOT NULL", "ERR Constraint violation: NOT NULL constraint failed: t.b"},
      {"ALTER TABLE t ADD COLUMN c INT NOT NULL", "ERR Constraint violation: NOT NULL constraint failed: t.c"},
  };
  // The rows are read again after each refusal, not once at the end, so a change that was half
  // applied is reported beside the statement that caused it.
  for (const internal::Step& s : refused) {
    EXPECT_EQ(c->run(s.sql), s.expected) << s.sql;
    EXPECT_EQ(c->run("SELECT * FROM t"), "1|x;2|") << s.sql;
  }
  // The grammar has no ADD CONSTRAINT; the tree can still hold one.
  Statement::AlterTable with_constraint{ObjectName{{"t"}}, {}, {}};
  // The column comes first, so that an operation which could succeed stands before the one that is
  // refused. Had it stayed in place, the rows below would read "1|x|;2||".
  with_constraint.operations.push_back(AlterTableOp{AlterTableOp::AddColumn{ColumnDef{"c", DataType{}, {}}}});
  with_constraint.operations.push_back(AlterTableOp{AlterTableOp::AddConstraint{}});
  auto refused_constraint = execute_alter_table(c->connection(), with_constraint);
  // Stops the test here when there is no error, as the next line reads it.
  ASSERT_TRUE(refused_constraint.is_err());
  EXPECT_EQ(refused_constraint.error().to_string(), "Not implemented: ADD/DROP CONSTRAINT not yet implemented");
  EXPECT_EQ(c->run("SELECT * FROM t"), "1|x;2|");
  EXPECT_EQ(c->run("ALTER TABLE t RENAME TO " + long_name),
            "ERR Invalid argument: Table name too long: 44 bytes (maximum 43)");
  // Reading a table that does not exist gives no rows rather than an error, so an empty answer
  // here means the undone rename to v left no rows under that name.
  EXPECT_EQ(c->run("SELECT * FROM v"), "");
  // Int to Float converts exactly; 1.5 does not convert back.
  expect_steps(*c, {
      {"ALTER TABLE u ALTER COLUMN a TYPE FLOAT", "OK"},
      {"INSERT INTO u VALUES (1.5)", "AFFECTED 1"},
      {"ALTER TABLE u ALTER COLUMN a TYPE INT", "ERR Type error: Column 'a' of type Int cannot hold a value of kind Float"},
      {"SELECT a FROM u", "1.5"},
  });
}

// Row 3 is inserted after the rename to check that new ids continue past the moved rows: if they
// started over, it would replace 1 or 2 instead of following them. A new table called old must
// start empty, as its former rows now belong to fresh.
TEST_F(SchemaChangeTest, RenameMovesRowsAndTheirIds) {
  auto c = client();
  expect_steps(*c, {
      {"CREATE TABLE old (k INT)", "OK"},
      {"INSERT INTO old VALUES (1), (2)", "AFFECTED 2"},
      {"ALTER TABLE old RENAME TO fresh", "OK"},
      {"SELECT k FROM old", ""},
      {"SELECT k FROM fresh", "1;2"},
      {"INSERT INTO fresh VALUES (3)", "AFFECTED 1"},
      {"SELECT k FROM fresh", "1;2;3"},
      {"CREATE TABLE old (k INT)", "OK"},
      {"SELECT k FROM old", ""},
  });
  // The renamed table comes back from a restart under its new name, and rows moved there
  // are never overwritten.
  c.reset();
  reopen();
  c = client();
  expect_steps(*c, {
      {"CREATE TABLE other (k INT)", "OK"},
      {"INSERT INTO other VALUES (9)", "AFFECTED 1"},
      {"ALTER TABLE other RENAME TO fresh", "ERR Invalid argument: Table 'fresh' already exists"},
      {"SELECT k FROM fresh", "1;2;3"},
  });
}

TEST_F(SchemaChangeTest, OpenTransactionsThatWroteTheOldLayoutCannotCommit) {
  // Two clients are needed because the second changes the table while the first still has its
  // transaction open.
  auto a = client();
  auto b = client();
  const std::string stale = "ERR Transaction error: Commit failed: Table 't' was dropped or altered during the "
                            "transaction; it was rolled back";
  expect_steps(*a, {
      {"CREATE TABLE t (k INT, v TEXT)", "OK"},
      {"INSERT INTO t VALUES (1, 'a')", "AFFECTED 1"},
      {"BEGIN", "OK"},
      {"INSERT INTO t VALUES (2, 'b')", "AFFECTED 1"},
  });
  // The open transaction has inserted (2, 'b') in the two-column layout. The ALTER goes through,
  // and the COMMIT is what fails, leaving only the row 'a'.
  expect_steps(*b, {{"ALTER TABLE t DROP COLUMN k", "OK"}});
  EXPECT_EQ(a->run("COMMIT"), stale);
  expect_steps(*a, {
      {"SELECT * FROM t", "a"},
      // A row the transaction holds cannot be deleted by a DROP: the DROP fails whole.
      {"BEGIN", "OK"},
      {"UPDATE t SET v = 'c'", "AFFECTED 1"},
  });
  // This transaction updated a stored row, which the DROP would have to delete, hence the
  // conflict. The DROP further down succeeds because there the transaction has only inserted a new
  // row into t.
  expect_steps(*b, {{"DROP TABLE t", "ERR Execution error: DROP TABLE failed: Internal error: Write-write conflict detected"}});
  expect_steps(*a, {
      {"COMMIT", "OK"},
      {"SELECT * FROM t", "c"},
      // A transaction that wrote other tables too is rolled back whole.
      {"CREATE TABLE o (k INT)", "OK"},
      {"BEGIN", "OK"},
      {"INSERT INTO o VALUES (1)", "AFFECTED 1"},
      {"INSERT INTO t VALUES ('d')", "AFFECTED 1"},
  });
  // The new t has the same name and the same single column as the dropped one, yet the COMMIT must
  // still be refused: a matching layout does not make it the same table.
  expect_steps(*b, {{"DROP TABLE t", "OK"}, {"CREATE TABLE t (v TEXT)", "OK"}});
  EXPECT_EQ(a->run("COMMIT"), stale);
  EXPECT_EQ(b->run("SELECT v FROM t"), "");
  // Table o was never altered, but its row 1 was written in the refused transaction and must be
  // gone too.
  EXPECT_EQ(b->run("SELECT k FROM o"), "");
  // The refused COMMIT also ended the transaction, so the same client can begin another and commit
  // it.
  expect_steps(*a, {{"BEGIN", "OK"}, {"INSERT INTO o VALUES (2)", "AFFECTED 1"}, {"COMMIT", "OK"}});
  EXPECT_EQ(b->run("SELECT k FROM o"), "2");
}

}  // namespace
}  // namespace brivak::query::sql

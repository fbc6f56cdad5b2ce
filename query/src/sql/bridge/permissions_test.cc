// Table permission rules and scopes: refusals, row conditions evaluated for SELECT,
// INSERT, UPDATE and DELETE, rules shared by every connection.

#include "query/src/sql/bridge/permissions.h"

#include <gtest/gtest.h>

#include "query/src/sql/bridge/internal/store_session.h"

namespace brivak::query::sql {
namespace {

using internal::expect_steps;

class PermissionsTest : public internal::StoreSessionTest {
 protected:
  void SetUp() override {
    StoreSessionTest::SetUp();
    c_ = client();
    expect_steps(*c_, {
        {"CREATE TABLE p (a INT, b TEXT)", "OK"},
        {"INSERT INTO p VALUES (1, 'x'), (2, 'y'), (3, 'z')", "AFFECTED 3"},
    });
  }
  std::unique_ptr<internal::StoreClient> c_;
};

TEST_F(PermissionsTest, LiteralRulesAndMissingRulesDecideTheWholeStatement) {
  const std::string denied = "ERR Permission denied: ";
  expect_steps(*c_, {
      {"SELECT a FROM p", "1;2;3"},  // no rules: everything passes
      {"DEFINE TABLE s.p PERMISSIONS FOR select WHERE false", "OK"},
      {"SELECT a FROM p", "ERR Permission denied: Select denied on table 'p' by table permission rule"},
      {"SELECT count(*) FROM p", "ERR Permission denied: Select denied on table 'p' by table permission rule"},
      {"INSERT INTO p VALUES (4, 'w')",
       "ERR Permission denied: Create not permitted on table 'p' (no matching permission rule)"},
      {"INSERT INTO p SELECT * FROM p",
       "ERR Permission denied: Create not permitted on table 'p' (no matching permission rule)"},
      {"UPDATE p SET a = 0", "ERR Permission denied: Update not permitted on table 'p' (no matching permission rule)"},
      {"DELETE FROM p", "ERR Permission denied: Delete not permitted on table 'p' (no matching permission rule)"},
      // A new definition replaces every rule; the first rule of an operation decides.
      {"DEFINE TABLE p PERMISSIONS FOR select WHERE true FOR delete WHERE false FOR delete WHERE true "
       "FOR update WHERE true FOR create WHERE true",
       "OK"},
      {"SELECT a FROM p", "1;2;3"},
      {"DELETE FROM p", "ERR Permission denied: Delete denied on table 'p' by table permission rule"},
      {"UPDATE p SET a = a + 10 WHERE a = 3", "AFFECTED 1"},
      {"INSERT INTO p VALUES (4, 'w')", "AFFECTED 1"},
      {"SELECT a FROM p", "1;2;13;4"},
      // Schema statements are never checked.
      {"DEFINE TABLE p PERMISSIONS FOR select WHERE false", "OK"},
      {"ALTER TABLE p ADD COLUMN c INT", "OK"},
  });
}

TEST_F(PermissionsTest, ConditionsAreEvaluatedPerRow) {
  auto other = client();  // rules are shared by every connection
  expect_steps(*other, {
      {"DEFINE TABLE p PERMISSIONS FOR select WHERE a > 1 FOR update WHERE b <> 'z' "
       "FOR delete WHERE a < 2 FOR create WHERE a > 0",
       "OK"},
  });
  expect_steps(*c_, {
      {"SELECT a, b FROM p", "2|y;3|z"},
      {"SELECT b FROM p", "y;z"},  // the condition's column is read even when not selected
      {"SELECT b FROM p WHERE b <> 'y'", "z"},
      {"SELECT count(*) FROM p", "2"},
      {"UPDATE p SET b = 'u'", "AFFECTED 2"},
      {"DELETE FROM p", "AFFECTED 1"},
      {"INSERT INTO p VALUES (5, 'v'), (0, 'v')", "ERR Permission denied: Create denied on table 'p' by table permission rule"},
      {"INSERT INTO p (b) VALUES ('v')", "ERR Permission denied: Create denied on table 'p' by table permission rule"},
      {"INSERT INTO p VALUES (5, 'v')", "AFFECTED 1"},
      {"SELECT a, b FROM p", "2|u;3|z;5|v"},
      // A condition that cannot be evaluated (a column the table lacks) allows nothing.
      {"DEFINE TABLE p PERMISSIONS FOR select WHERE nosuch = 1", "OK"},
      {"SELECT a FROM p", ""},
  });
}

TEST_F(PermissionsTest, JoinLeavesKeepOnlyAllowedRows) {
  expect_steps(*c_, {
      {"CREATE TABLE q (a INT, c TEXT)", "OK"},
      {"INSERT INTO q VALUES (1, 'one'), (2, 'two'), (3, 'three')", "AFFECTED 3"},
      {"DEFINE TABLE p PERMISSIONS FOR select WHERE a > 1", "OK"},
      {"SELECT p.b, q.c FROM p JOIN q ON p.a = q.a", "y|two;z|three"},
      // The condition's column is read even when the statement names none of the leaf's.
      {"DEFINE TABLE q PERMISSIONS FOR select WHERE c <> 'two'", "OK"},
      {"SELECT p.b FROM p JOIN q ON p.a = q.a", "z"},
      {"SELECT p.b FROM p CROSS JOIN q", "y;y;z;z"},
      {"SELECT * FROM p JOIN q ON p.a = q.a", "3|z|3|three"},
      // A condition that cannot be evaluated allows nothing; no rule for select refuses.
      {"DEFINE TABLE q PERMISSIONS FOR select WHERE nosuch = 1", "OK"},
      {"SELECT p.b FROM p CROSS JOIN q", ""},
      {"DEFINE TABLE q PERMISSIONS FOR create WHERE true", "OK"},
      {"SELECT p.b FROM p JOIN q ON p.a = q.a",
       "ERR Permission denied: Select not permitted on table 'q' (no matching permission rule)"},
  });
}

TEST_F(PermissionsTest, ScopesAreStoredAndRemoved) {
  SqlPermissions& registry = c_->connection().permissions();
  expect_steps(*c_, {
      {"REMOVE SCOPE never", "OK"},
      {"DEFINE SCOPE acct SESSION '24h'", "OK"},
  });
  auto scope = registry.scope("acct");
  ASSERT_TRUE(scope.has_value());
  EXPECT_EQ(scope->session, 86400u);
  expect_steps(*c_, {{"REMOVE SCOPE acct", "OK"}});
  EXPECT_FALSE(registry.scope("acct").has_value());
}

}  // namespace
}  // namespace brivak::query::sql

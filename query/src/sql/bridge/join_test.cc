/*
 * Checks how joins combine rows, by feeding small in-memory tables to combine_join and comparing
 * the outcome as text. Rows are built with qualified keys, conditions are parsed from SQL text,
 * and chosen keys of the result are rendered in order, so an expected string fixes both the values
 * and the row order. The same data runs through plain equality conditions and through equivalent
 * ones extended with AND TRUE or OR FALSE, and both must agree. The tests share no state.
 */
#include "query/src/sql/bridge/join.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "query/src/sql/lexer.h"
#include "query/src/sql/parser.h"
#include "query/src/sql/sql_test_util.h"

namespace brivak::query::sql {
namespace {

using test_util::parse_expr;

// Values are paired with column names by position, so a row needs at least as many values as cols
// has names. The tests then read the result both by bare keys such as id and by qualified ones
// such as a.id.
std::vector<RowMap> table(std::string_view q, const std::vector<std::string>& cols,
                          const std::vector<std::vector<BrivValue>>& rows) {
  std::vector<RowMap> out;
  for (const auto& r : rows) {
    RowMap stored;
    for (size_t i = 0; i < cols.size(); ++i) stored.emplace(cols[i], r[i]);
    out.push_back(qualify_row(q, stored));
  }
  return out;
}

// Each row as "k=v,..." over the given keys in order; a missing key shows "-".
std::string show(const std::vector<RowMap>& rows, const std::vector<std::string>& keys) {
  std::string out;
  for (const RowMap& r : rows) {
    if (!out.empty()) out += " ";
    for (size_t i = 0; i < keys.size(); ++i) {
      auto it = r.find(keys[i]);
      // The dash tells an absent key from a stored NULL, which displays as null. The tests with an
      // empty side rely on that difference.
      out += (i ? "," : "") + (it == r.end() ? std::string("-") : it->second.display());
    }
  }
  return out;
}

JoinCondition on(const std::string& e) { return JoinCondition{JoinCondition::On{parse_expr(e)}}; }

BrivValue I(int64_t v) { return BrivValue::integer(v); }
BrivValue N() { return BrivValue::null(); }

TEST(Join, MergedRowsPreferRightQualifiedKeysAndLeftBareKeys) {
  RowMap l{{"a.x", I(1)}, {"x", I(1)}};
  RowMap r{{"b.x", I(2)}, {"x", I(2)}, {"a.x", I(3)}};
  RowMap m = merge_rows(l, r);
  // a.x is on both sides and the right value 3 wins, b.x exists only on the right, and bare x
  // keeps the left value 1.
  EXPECT_EQ(show({m}, {"a.x", "b.x", "x"}), "3,2,1");
  // Without rows there are no keys to learn, so the null row is empty. With one row, its keys come
  // back holding NULL.
  EXPECT_TRUE(null_row({}).empty());
  EXPECT_EQ(show({null_row({l})}, {"a.x", "x"}), "null,null");
}

// Order is part of each expectation: left rows in their order, the matches of one left row in
// right order, then right rows without a match. So id 2 gives 20 before 21, and a_id 9 comes last
// in the full and right joins. NULL meets NULL in these conditions, even in the + 100 case, where
// NULL + 100 stays NULL.
TEST(Join, JoinTypesAndOrder) {
  auto a = table("a", {"id", "name"}, {{I(1), BrivValue::text("p")}, {I(2), BrivValue::text("q")}, {N(), BrivValue::text("n")}});
  auto b = table("b", {"a_id", "x"}, {{I(2), I(20)}, {I(1), I(10)}, {I(2), I(21)}, {I(9), I(90)}, {N(), I(0)}});
  const std::vector<std::string> keys = {"id", "a_id", "x"};
  struct Case {
    const char* name;
    JoinType type;
    std::optional<JoinCondition> cond;
    const char* want;
  } cases[] = {
      {"inner hash", JoinType::Inner, on("a.id = b.a_id"), "1,1,10 2,2,20 2,2,21 null,null,0"},
      {"inner hash reversed", JoinType::Inner, on("b.a_id = a.id"), "1,1,10 2,2,20 2,2,21 null,null,0"},
      {"inner nested loop", JoinType::Inner, on("a.id = b.a_id AND TRUE"), "1,1,10 2,2,20 2,2,21 null,null,0"},
      {"left unmatched", JoinType::Left, on("a.id = b.a_id + 100"), "1,null,null 2,null,null null,null,0"},
      {"left", JoinType::Left, on("a.id + 0 = b.a_id"), "1,1,10 2,2,20 2,2,21 null,null,0"},
      {"full hash", JoinType::Full, on("a.id = b.a_id"),
       "1,1,10 2,2,20 2,2,21 null,null,0 null,9,90"},
      {"right nested", JoinType::Right, on("a.id = b.a_id OR FALSE"), "1,1,10 2,2,20 2,2,21 null,null,0 null,9,90"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = combine_join(c.type, c.cond, a, b);
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(show(*r, keys), c.want);
  }
}

TEST(Join, HashJoinMatchesNestedLoopOnEveryKind) {
  const std::vector<BrivValue> values = {I(1), BrivValue::floating(1.0), BrivValue::uinteger(1),
                                         BrivValue::floating(0.0), BrivValue::floating(-0.0),
                                         BrivValue::floating(NAN), N(), BrivValue::text("1")};
  std::vector<std::vector<BrivValue>> rows;
  for (const auto& v : values) rows.push_back({v});
  auto a = table("a", {"k"}, rows);
  auto b = table("b", {"j"}, rows);
  for (JoinType t : {JoinType::Inner, JoinType::Left, JoinType::Right, JoinType::Full}) {
    auto hashed = combine_join(t, on("a.k = b.j"), a, b);
    auto looped = combine_join(t, on("a.k = b.j AND TRUE"), a, b);
    ASSERT_TRUE(hashed.is_ok() && looped.is_ok());
    // Comparing the text means the hashed result must also come out in the loop's order, not just
    // hold the same pairs.
    EXPECT_EQ(show(*hashed, {"a.k", "b.j"}), show(*looped, {"a.k", "b.j"}));
  }
  auto inner = combine_join(JoinType::Inner, on("a.k = b.j"), a, b);
  // Int, Float 1.0, UInt, both zeros twice, NULL with NULL, text: NaN meets nothing.
  EXPECT_EQ(inner->size(), 9u);
}

TEST(Join, CrossUsingAndEmptySides) {
  auto a = table("a", {"id"}, {{I(1)}, {I(2)}});
  auto c = table("c", {"id"}, {{I(7)}, {I(8)}, {I(1)}});
  auto cross = combine_join(JoinType::Cross, std::nullopt, a, c);
  EXPECT_EQ(show(*cross, {"a.id", "c.id"}), "1,7 1,8 1,1 2,7 2,8 2,1");
  JoinCondition using_id{JoinCondition::Using{{"id"}}};
  auto right = combine_join(JoinType::Right, using_id, a, c);
  // Rows 7 and 8 of c have no partner, so their left side is NULL. Bare id is taken from the left
  // and is null, while c.id keeps its value.
  EXPECT_EQ(show(*right, {"id", "c.id"}), "1,1 null,7 null,8");
  auto left_empty = combine_join(JoinType::Left, on("a.id = e.id"), a, {});
  // The empty right side has no row to take keys from, so e.id is absent instead of null.
  EXPECT_EQ(show(*left_empty, {"a.id", "e.id"}), "1,- 2,-");
  auto right_empty = combine_join(JoinType::Right, on("e.id = c.id"), {}, c);
  EXPECT_EQ(right_empty->size(), 3u);
  EXPECT_TRUE(combine_join(JoinType::Inner, on("a.id = e.id"), a, {})->empty());
}

TEST(Join, SelfJoinAndAliasQualifiedOperands) {
  auto t1 = table("t", {"v"}, {{I(1)}, {I(2)}});
  auto self = combine_join(JoinType::Inner, on("t.v = t.v"), t1, t1);
  // Both operands read the right side's qualified key: every pair matches, as in a loop.
  EXPECT_EQ(self->size(), 4u);
  auto users = table("u", {"id"}, {{I(1)}, {I(2)}});
  auto orders = table("o", {"uid"}, {{I(2)}});
  // The rows carry u.id while the condition says users.id; it must still reach the left id column,
  // and only user 2 has an order.
  auto r = combine_join(JoinType::Inner, on("users.id = o.uid"), users, orders);
  EXPECT_EQ(show(*r, {"u.id", "o.uid"}), "2,2");
}

TEST(Join, NaturalJoinIsRefused) {
  // Both inputs are empty, so the refusal comes from the kind of condition and not from the rows.
  auto r = combine_join(JoinType::Inner, JoinCondition{JoinCondition::Natural{}}, {}, {});
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().to_string(), "Not implemented: NATURAL JOIN not yet supported");
}

}  // namespace
}  // namespace brivak::query::sql

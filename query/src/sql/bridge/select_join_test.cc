// Joined row sets against the reference row-by-row join (combine_join over materialized
// rows), the ORDER BY ordering, and SELECT over joins through SqlBridge on an in-memory
// connection.

#include "query/src/sql/bridge/select_join.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "query/src/sql/bridge/join.h"
#include "query/src/sql/bridge/permissions.h"
#include "query/src/sql/bridge/sql_bridge.h"
#include "query/src/sql/lexer.h"
#include "query/src/sql/parser.h"
#include "query/src/sql/sql_test_util.h"

namespace brivak::query::sql {
namespace {

// The helpers fix the kind of a value as well as its number, which matters here: I(1) and F(1.0)
// are twins when a join compares keys, yet the sort ordering treats that pair as unordered.
BrivValue I(int64_t v) { return BrivValue::integer(v); }
BrivValue F(double v) { return BrivValue::floating(v); }
BrivValue T(const char* s) { return BrivValue::text(s); }
BrivValue N() { return BrivValue::null(); }

using test_util::parse_expr;

// Builds a leaf whose table name and qualifier are the same. Each row must hold exactly one value
// per column, because the values go into one flat buffer that JoinLeaf::value indexes by row *
// width + column: with two columns, row 1 column 0 is element 2.
JoinLeaf leaf(const char* qualifier, std::vector<std::string> columns, const std::vector<std::vector<BrivValue>>& rows) {
  JoinLeaf l{qualifier, qualifier, std::move(columns), {}, false};
  // Read from l.columns because the parameter has been moved from. An empty `rows` still gives the
  // full width, with a count of 0, so the leaf knows its columns but has no row to show them.
  l.rows.width = l.columns.size();
  l.rows.count = rows.size();
  for (const auto& r : rows) l.rows.values.insert(l.rows.values.end(), r.begin(), r.end());
  return l;
}

// The reference: the leaf's rows under qualified and bare keys.
std::vector<RowMap> qualified(const JoinLeaf& l) {
  std::vector<RowMap> out;
  for (size_t i = 0; i < l.rows.size(); ++i) {
    // The stored row carries bare column names, as a table scan would return them; qualify_row
    // then produces the form that combine_join takes as input.
    RowMap stored;
    for (size_t c = 0; c < l.columns.size(); ++c) stored.emplace(l.columns[c], l.value(i, c));
    out.push_back(qualify_row(l.qualifier, stored));
  }
  return out;
}

// Each row as its keys in byte order with their debug values; rows in order.
std::string show(const std::vector<RowMap>& rows) {
  std::string out;
  for (const RowMap& r : rows) {
    // Sorting by key makes the text independent of the iteration order of RowMap. A key holding
    // Null is still printed while a missing key is not, so the null row of a side with rows
    // differs from that of an empty side. Comparing text also lets a NaN match itself.
    std::map<std::string, std::string> sorted;
    for (const auto& [k, v] : r) sorted[k] = v.debug();
    out += "{";
    for (const auto& [k, v] : sorted) out += k + "=" + v + " ";
    out += "}\n";
  }
  return out;
}

// Works out the key sources once and reads each row through them. A set without rows gives an
// empty vector, so its keys leave no trace here and have to be compared through key_sources
// instead.
std::vector<RowMap> materialize(const JoinRowSet& set) {
  std::vector<RowMap> out;
  const auto sources = set.key_sources();
  for (size_t i = 0; i < set.size(); ++i) out.push_back(set.materialize(i, sources));
  return out;
}

// Unwraps the result without a check, so it is meant for leaves small enough that a cell can name
// each row. Passing an lvalue copies the leaf, which lets a test use the same one again.
JoinRowSet from(JoinLeaf l) { return std::move(JoinRowSet::from_leaf(std::move(l))).value(); }

std::optional<JoinCondition> on(const char* e) { return JoinCondition{JoinCondition::On{parse_expr(e)}}; }
std::optional<JoinCondition> using_cols(std::vector<std::string> c) {
  return JoinCondition{JoinCondition::Using{std::move(c)}};
}

// Keys of every kind that value equality tells apart or joins: Int 1 and its Float and UInt
// twins, both zeros, NaN, NULL, duplicates.
JoinLeaf table_a() {
  // The text "1" stands beside Int 1 to show whether kinds are mixed up. Int 7 has no partner in
  // table_b, and its own v is Null, so a stored Null appears next to the Nulls that outer joins
  // fill in.
  return leaf("a", {"k", "v"}, {{I(1), T("a1")}, {F(-0.0), T("a2")}, {N(), T("a3")}, {F(NAN), T("a4")},
                                {I(1), T("a5")}, {T("1"), T("a6")}, {I(7), N()}});
}
JoinLeaf table_b() {
  // Three rows hold Int 1 or its Float twin at positions 0, 1 and 6, with the UInt twin at 5, so
  // the order of matches for one left row is tested too. Int 9 has no partner in table_a and is
  // left over in Right and Full joins.
  return leaf("b", {"k", "w"}, {{F(1.0), T("b1")}, {I(1), T("b2")}, {F(0.0), T("b3")}, {N(), T("b4")},
                                {F(NAN), T("b5")}, {BrivValue::uinteger(1), T("b6")}, {I(1), T("b7")}, {I(9), T("b8")}});
}
// The columns are in the opposite order to those of the other tables, w before k, so reading a
// value by the wrong column index changes the result. "b2" and "b7" meet rows of table_b, "zz"
// meets none.
JoinLeaf table_c() { return leaf("c", {"w", "k"}, {{T("b2"), I(1)}, {T("zz"), N()}, {T("b7"), I(5)}}); }

const JoinType kTypes[] = {JoinType::Inner, JoinType::Left, JoinType::Right, JoinType::Full, JoinType::Cross};

// Covers the different ways a condition is answered: an equality across the sides in either
// writing order, an equality naming a column that no row holds, and tests that must be evaluated
// for each merged pair, such as the AND and the less-than.
std::vector<std::optional<JoinCondition>> two_table_conditions() {
  return {std::nullopt,
          on("a.k = b.k"),
          on("b.k = a.k"),
          on("k = b.k"),              // bare k reads the left side
          on("a.k = a.k"),            // one side only: the ON test per pair
          on("a.k = b.k AND b.w <> 'b7'"),
          on("a.k < b.k"),
          on("a.nosuch = b.k"),       // no row holds it: nothing matches
          on("x.k = b.k"),            // unknown qualifier: the bare key, as the evaluator reads it
          using_cols({"k"}),
          using_cols({"k", "w"}),     // w only on the right: nothing matches
          using_cols({})};
}

// Runs 5 types by 12 conditions by 4 combinations of empty sides, 240 joins in all. Cross is also
// given conditions, so both implementations must treat them alike.
TEST(JoinRowSet, TwoLeavesMatchTheReferenceJoinOnEveryTypeAndCondition) {
  for (JoinType type : kTypes) {
    for (const auto& cond : two_table_conditions()) {
      // Empty sides matter because they change the keys and not just the rows: a Left join whose
      // right side has rows gives an unmatched left row b.k = Null, while with an empty right side
      // b.k is absent.
      for (bool empty_left : {false, true}) {
        for (bool empty_right : {false, true}) {
          JoinLeaf l = empty_left ? leaf("a", {"k", "v"}, {}) : table_a();
          JoinLeaf r = empty_right ? leaf("b", {"k", "w"}, {}) : table_b();
          SCOPED_TRACE(testing::Message() << "type " << static_cast<int>(type) << " empty " << empty_left
                                          << empty_right << " cond #" << (&cond - &two_table_conditions()[0]));
          auto want = combine_join(type, cond, qualified(l), qualified(r));
          auto got = join_row_sets(type, cond, from(l), from(r));
          // Both results are dereferenced below, so a failure has to end the test here.
          ASSERT_TRUE(want.is_ok() && got.is_ok());
          EXPECT_EQ(show(materialize(*got)), show(*want));
        }
      }
    }
  }
}

TEST(JoinRowSet, NestedTreesMatchTheReferenceJoin) {
  // Left-deep and right-deep trees of three leaves, with an outer join in the middle whose
  // null rows the outer join above must carry; a side may be empty.
  struct Case {
    // The inner join is the one done first, the outer join the one that takes its result as an
    // operand. Here "outer" is the place in the tree, not the kind of join, and outer_type may be
    // Inner.
    JoinType inner_type, outer_type;
    const char* inner_on;
    const char* outer_on;
    bool right_deep;
    bool empty_last;
  };
  std::vector<Case> cases;
  for (JoinType it : {JoinType::Left, JoinType::Full, JoinType::Inner}) {
    for (JoinType ot : {JoinType::Right, JoinType::Full, JoinType::Inner}) {
      for (bool deep : {false, true}) {
        for (bool empty : {false, true}) {
          // The conditions swap places with the shape: left-deep joins a to b first and then adds
          // c, right-deep joins b to c first and then puts a in front.
          cases.push_back({it, ot, deep ? "b.w = c.w" : "a.k = b.k", deep ? "a.k = b.k" : "b.w = c.w", deep, empty});
          // Ties c straight to a, the two ends of the tree, and names the right side first. The
          // key of one operand is then read from a leaf inside a set that is already joined.
          cases.push_back({it, ot, deep ? "b.w = c.w" : "a.k = b.k", "c.k = a.k", deep, empty});
        }
      }
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.inner_on << " / " << c.outer_on << " deep " << c.right_deep << " empty "
                                    << c.empty_last << " types " << static_cast<int>(c.inner_type)
                                    << static_cast<int>(c.outer_type));
    // In a right-deep tree an empty c sits inside the inner join; if that join is Inner it yields
    // no rows, so the outer join sees its whole right side as empty.
    JoinLeaf last = c.empty_last ? leaf("c", {"w", "k"}, {}) : table_c();
    std::vector<RowMap> want;
    std::vector<RowMap> got;
    if (!c.right_deep) {
      // The reference joins materialized rows in two steps; the row sets below take the same
      // steps, but their rows become RowMaps only after the second.
      auto ab = combine_join(c.inner_type, on(c.inner_on), qualified(table_a()), qualified(table_b()));
      want = *combine_join(c.outer_type, on(c.outer_on), *ab, qualified(last));
      auto sab = join_row_sets(c.inner_type, on(c.inner_on), from(table_a()), from(table_b()));
      got = materialize(*join_row_sets(c.outer_type, on(c.outer_on), std::move(*sab), from(last)));
    } else {
      // The nested set is the right operand here, so the leaves still run a, b, c as in the
      // left-deep tree. A bare k therefore reads from a in both shapes, as long as a contributes
      // keys.
      auto bc = combine_join(c.inner_type, on(c.inner_on), qualified(table_b()), qualified(last));
      want = *combine_join(c.outer_type, on(c.outer_on), qualified(table_a()), *bc);
      auto sbc = join_row_sets(c.inner_type, on(c.inner_on), from(table_b()), from(last));
      got = materialize(*join_row_sets(c.outer_type, on(c.outer_on), from(table_a()), std::move(*sbc)));
    }
    EXPECT_EQ(show(got), show(want));
  }
}

TEST(JoinRowSet, NaturalJoinIsRefusedAndHugeJoinsFail) {
  // Both tables have rows, so the refusal cannot come from an empty input.
  auto natural = join_row_sets(JoinType::Inner, JoinCondition{JoinCondition::Natural{}}, from(table_a()), from(table_b()));
  ASSERT_TRUE(natural.is_err());
  EXPECT_EQ(natural.error().to_string(), "Not implemented: NATURAL JOIN not yet supported");

  // 2237 is the smallest count whose square passes kMaxJoinRows: 2237 * 2237 = 5,004,169, while
  // 2236 * 2236 = 4,999,696 would still fit. Each leaf alone is small, so it is the product that
  // must trip the limit.
  std::vector<std::vector<BrivValue>> rows(2237, std::vector<BrivValue>{I(0)});
  auto huge = join_row_sets(JoinType::Cross, std::nullopt, from(leaf("x", {"k"}, rows)), from(leaf("y", {"k"}, rows)));
  ASSERT_TRUE(huge.is_err());
  EXPECT_EQ(huge.error().to_string(), "Execution error: Join result too large: more than 5000000 rows");
}

TEST(JoinSortOrder, ComparesLikeKindsOnlyWithNullFirst) {
  struct Case {
    // Among the cases, "\xc3\xa9" must follow "z" because 0xC3 is greater than 0x7A when bytes are
    // compared as unsigned; a signed comparison would turn the answer around. Int 1 with Float 2.0
    // and UInt 1 with UInt 2 must both come out equal.
    BrivValue a, b;
    int want;  // -1, 0, 1
  } cases[] = {
      {N(), N(), 0},           {N(), I(1), -1},          {I(1), N(), 1},
      {BrivValue::boolean(false), BrivValue::boolean(true), -1},
      {I(-5), I(3), -1},       {F(2.5), F(-1.0), 1},     {F(NAN), F(1.0), 0},
      {T("ab"), T("abc"), -1}, {T("b"), T("abc"), 1},    {T("\xc3\xa9"), T("z"), 1},
      {I(1), F(2.0), 0},       {BrivValue::uinteger(1), BrivValue::uinteger(2), 0},
      {T("a"), I(1), 0},       {BrivValue::binary({1}), N(), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.debug() + " vs " + c.b.debug());
    // The ordering is reduced to -1, 0 or 1 so that it can be compared with `want` and printed as
    // a number.
    const auto ord = compare_join_sort_values(c.a, c.b);
    EXPECT_EQ(ord < 0 ? -1 : ord > 0 ? 1 : 0, c.want);
  }
}

// An in-memory connection: tables in creation order, no transactions of its own.
class MemoryConnection : public SqlConnection {
 public:
  // Returns a copy of the schema, and nullopt for an unknown name, which is how a query on a table
  // such as nosuch finds that it has no schema.
  std::optional<SqlTable> find_table(const std::string& name) override {
    auto it = tables_.find(name);
    if (it == tables_.end()) return std::nullopt;
    return it->second.first;
  }
  Status<SqlError> create_table(SqlTable table) override {
    // The name is copied first because the table is moved into the map on the next line.
    const std::string name = table.name;
    // Creating a table under a name already in use replaces both its schema and its rows.
    // ReducedSidesJoinAsWholeTables relies on this to start each round with fresh tables.
    tables_[name] = {std::move(table), {}};
    return ok_status<SqlError>();
  }
  Result<uint64_t, SqlError> insert_rows(const SqlTable& table, const std::vector<RowMap>& rows) override {
    // Rows are appended as given, with no check of their values against the column types, so scans
    // return them in insertion order and a test can put a Float or Text into an INT column.
    auto& stored = tables_[table.name].second;
    stored.insert(stored.end(), rows.begin(), rows.end());
    return static_cast<uint64_t>(rows.size());
  }
  Result<std::vector<RowMap>, SqlError> scan(const SqlTable& table, const std::vector<bool>* wanted) override {
    // The error text is reworded before it reaches the client: RefusesBeforeReading expects "Scan
    // failed: disk on fire" for it.
    if (table.name == failing) return make_err(SqlError::execution("Query failed: disk on fire"));
    std::vector<RowMap> out;
    // Gives one output row per stored row even when `wanted` turns off every column, since a query
    // like SELECT 1 over a cross join still depends on the number of rows. at() throws for a table
    // that was not created.
    for (const RowMap& r : tables_.at(table.name).second) {
      RowMap m;
      for (size_t c = 0; c < table.columns.size(); ++c) {
        // A null `wanted` means all columns; otherwise it needs one flag per table column, in
        // table order.
        if (wanted && !(*wanted)[c]) continue;
        auto it = r.find(table.columns[c].name);
        // A column that the stored row lacks is read as Null, so each returned row holds all the
        // columns asked for.
        m.emplace(table.columns[c].name, it == r.end() ? N() : it->second);
      }
      out.push_back(std::move(m));
    }
    return out;
  }
  // Row changes and schema changes are not what these tests drive.
  Result<uint64_t, SqlError> change_rows(const SqlTable&, const RowChangeSpec&) override {
    return make_err(SqlError::not_implemented("row changes"));
  }
  Status<SqlError> drop_tables(const std::vector<std::string>&) override {
    return make_err(SqlError::not_implemented("DROP TABLE"));
  }
  Status<SqlError> alter_table(const SqlTable&, const TableRewrite&) override {
    return make_err(SqlError::not_implemented("ALTER TABLE"));
  }
  SqlPermissions& permissions() override { return permissions_; }
  // The transaction calls succeed without doing anything, and rollback does not undo inserts.
  Status<SqlError> begin() override { return ok_status<SqlError>(); }
  Status<SqlError> commit() override { return ok_status<SqlError>(); }
  Status<SqlError> rollback() override { return ok_status<SqlError>(); }
  void statement_failed() override {}
  SqlTxnStatus status() const override { return SqlTxnStatus::kIdle; }
  void begin_implicit() override {}
  Status<SqlError> end_implicit(bool) override { return ok_status<SqlError>(); }

  // Name of the table whose scan fails; the other tables stay readable.
  std::string failing;

 private:
  // Schema and rows together, by table name.
  std::map<std::string, std::pair<SqlTable, std::vector<RowMap>>> tables_;
  SqlPermissions permissions_;
};

// googletest builds a new fixture object for each test, so the tables and the `failing` name of
// one test do not reach the next.
class SelectJoinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The rows cover each kind of match: id 2 has two partners in b, id 1 has one whose n is NULL,
    // id 3 has none, and a_id 8 has no partner in a. Table e stays empty. Both a and b have a name
    // column, to test how a shared name is resolved.
    for (const char* sql : {"CREATE TABLE a (id INT, name TEXT)", "INSERT INTO a VALUES (1, 'ann'), (2, 'bob'), (3, 'cy')",
                            "CREATE TABLE b (a_id INT, name TEXT, n INT)",
                            "INSERT INTO b VALUES (2, 'b2', 20), (1, 'b1', NULL), (2, 'b2x', 5), (8, 'b8', 1)",
                            "CREATE TABLE e (id INT)"}) {
      // An empty string is what `run` returns for a statement that succeeds without a row result,
      // so an error text stops the setup at the statement that caused it.
      ASSERT_EQ(run(sql), "");
    }
  }

  // "col|col" then one line per row ("x|y", NULL as empty), or "ERR <text>".
  std::string run(const std::string& text) {
    auto tokens = Lexer(text).tokenize();
    if (tokens.is_err()) return "ERR lex";
    Parser parser(std::move(tokens).value());
    auto stmt = parser.parse_statement();
    if (stmt.is_err()) return "ERR parse " + stmt.error().message;
    auto result = bridge_.execute_statement(*stmt);
    if (result.is_err()) return "ERR " + result.error().to_string();
    // The pointer refers into `result`, which has to stay alive until the text is built.
    const auto* rows = std::get_if<ExecutionResult::Rows>(&result.value().value);
    // Differs from a SELECT that finds no rows, which still returns its header line.
    if (rows == nullptr) return "";
    std::string out;
    for (size_t i = 0; i < rows->columns.size(); ++i) out += (i ? "|" : "") + rows->columns[i];
    for (const auto& row : rows->rows) {
      out += "\n";
      // NULL and an empty text print alike, so a case that must tell them apart cannot rely on
      // this output.
      for (size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + (row[i].is_null() ? "" : row[i].display());
    }
    return out;
  }

  // Must be declared before bridge_, which is initialized from it: members are built in
  // declaration order.
  MemoryConnection connection_;
  SqlBridge bridge_{connection_};
};

TEST_F(SelectJoinTest, AnswersSelectListsOrderAndLimits) {
  // Two cases traced: ordering by b.n gives NULL, 5, 20 for ids 1, 2, 2, so LIMIT 2 OFFSET 1
  // leaves 2 and 2. The cross join has 3 * 4 = 12 rows, so OFFSET 10 leaves two although LIMIT
  // allows three. In the GROUP BY case cy counts 1, because count(*) counts the null row of the
  // left join.
  struct Case {
    const char* sql;
    const char* want;
  } cases[] = {
      // * : qualified keys in byte order; a name on both sides keeps each side's own value.
      {"SELECT * FROM a JOIN b ON a.id = b.a_id", "id|name|a_id|n|name\n1|ann|1||b1\n2|bob|2|20|b2\n2|bob|2|5|b2x"},
      {"SELECT * FROM a JOIN b ON a.id = b.a_id WHERE a.id > 5", "id|name|a_id|n|name"},
      {"SELECT * FROM a LEFT JOIN e ON a.id = e.id", "id|name\n1|ann\n2|bob\n3|cy"},
      {"SELECT b.name, name, a.name FROM a JOIN b ON a.id = b.a_id WHERE b.n = 5", "name|name|name\nb2x|bob|bob"},
      {"SELECT b.*, x.id FROM a x JOIN b ON x.id = b.a_id ORDER BY b.n DESC",
       "a_id|name|n|id\n2|b2|20|2\n2|b2x|5|2\n1|b1||1"},
      {"SELECT a.id FROM a JOIN b ON a.id = b.a_id ORDER BY b.n LIMIT 2 OFFSET 1", "id\n2\n2"},
      {"SELECT a.id, b.n FROM a JOIN b ON a.id = b.a_id LIMIT 0", "id|n"},
      {"SELECT a.id FROM a JOIN b ON a.id = b.a_id OFFSET 9", "id"},
      // Leaves whose columns no item names still count their rows.
      {"SELECT 1 AS one FROM a CROSS JOIN b LIMIT 3 OFFSET 10", "one\n1\n1"},
      {"SELECT a.id * 10 AS t, length(b.name), nosuch FROM a JOIN b ON a.id = b.a_id WHERE b.n IS NULL",
       "t|length()|nosuch\n10|2|"},
      // ORDER BY a qualified name of a table that has an alias reads the bare key.
      {"SELECT x.id FROM a x JOIN b ON x.id = b.a_id ORDER BY a.id DESC, b.n", "id\n2\n2\n1"},
      {"SELECT count(*), max(b.n) FROM a JOIN b ON a.id = b.a_id WHERE b.n IS NOT NULL", "count(*)|max(b.n)\n2|20"},
      {"SELECT a.name, count(*) AS c FROM a LEFT JOIN b ON a.id = b.a_id GROUP BY a.name ORDER BY a.name",
       "a.name|c\nann|1\nbob|2\ncy|1"},
      // A table without a schema has no rows and so adds no keys.
      {"SELECT * FROM a JOIN nosuch ON a.id = nosuch.id", "id|name"},
      {"SELECT * FROM nosuch RIGHT JOIN a ON a.id = nosuch.id", "id|name\n1|ann\n2|bob\n3|cy"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.sql), c.want) << c.sql;
}

TEST_F(SelectJoinTest, RefusesBeforeReading) {
  // Reading b now fails, so a case that expects a different error also proves that the refusal
  // came before b was scanned. The last case is the counterpart: a valid join that does reach the
  // scan and reports its failure.
  connection_.failing = "b";
  const std::string ni = "ERR Not implemented: ";
  struct Case {
    const char* sql;
    std::string want;
  } cases[] = {
      {"SELECT * FROM a NATURAL JOIN b", ni + "NATURAL JOIN not yet supported"},
      {"SELECT * FROM a JOIN (SELECT 1) s ON a.id = s.x", ni + "Subqueries in FROM not yet supported"},
      {"SELECT * FROM a JOIN b ON CASE WHEN a.id = 1 THEN TRUE END", ni + "Expression not yet supported: CASE"},
      {"SELECT a.id AS k FROM a JOIN b ON a.id = b.a_id ORDER BY k", ni + "ORDER BY expressions not yet supported"},
      {"SELECT a.id FROM a JOIN b ON a.id = b.a_id ORDER BY 1", ni + "ORDER BY position not yet supported"},
      {"SELECT a.id FROM a JOIN b ON a.id = b.a_id UNION SELECT id FROM a", ni + "UNION/INTERSECT/EXCEPT not yet supported"},
      {"SELECT a.id FROM a JOIN b ON a.id = b.a_id LIMIT 1+1", "ERR Invalid argument: LIMIT/OFFSET must be an integer literal"},
      {"SELECT * FROM a JOIN b ON a.id = b.a_id", "ERR Execution error: Scan failed: disk on fire"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.sql), c.want) << c.sql;
  // With b readable again, the unknown qualifier is the error left to report; this check says
  // nothing about whether it is found before or after the scans.
  connection_.failing.clear();
  EXPECT_EQ(run("SELECT z.* FROM a JOIN b ON a.id = b.a_id"), "ERR Table not found: z");
}

// A join of two tables on an equality reads each side with only the rows that can meet
// across it. Against the join of the whole tables, on random tables with keys of every kind
// (NULL, duplicates, Int beside Float and UInt twins, both zeros, NaN, text) and empty
// sides: the same rows in the same order, and the same keys also when no row is joined.
TEST_F(SelectJoinTest, ReducedSidesJoinAsWholeTables) {
  const std::vector<BrivValue> pool = {I(0), I(1), I(2), I(3), F(1.0), F(0.0), F(-0.0), F(NAN), T("1"), T("a"), N(),
                                       BrivValue::uinteger(1)};
  // Keys all Int or NULL take the integer key set.
  const std::vector<BrivValue> int_pool = {I(0), I(1), I(2), I(-7), I(INT64_MIN), N()};
  // A fixed seed and plain remainders, with no library distribution, give the same tables on every
  // run, so a failing round can be repeated.
  std::mt19937 rng(38);
  // "k = y.k" has a bare name that reads the left side, and "x.k = x.v" reads one side only, so it
  // is no equality across the join.
  const char* on_forms[] = {"x.k = y.k", "y.k = x.k", "x.k = y.v", "k = y.k", "x.v = y.v", "x.k = x.v"};
  const char* types[] = {"JOIN", "LEFT JOIN", "RIGHT JOIN", "INNER JOIN"};
  // 60 rounds by 4 types by 6 conditions by 2 table pairs make 2880 queries.
  for (int round = 0; round < 60; ++round) {
    for (const char* name : {"p", "q"}) {
      // The columns are declared INT but receive values of other kinds in even rounds, which works
      // because insert_rows is called directly on a connection that does not check them.
      SqlTable t{name, {SqlColumn{"k", SqlColumnType::kInt, true}, SqlColumn{"v", SqlColumnType::kInt, true}}};
      ASSERT_TRUE(connection_.create_table(t).is_ok());
      std::vector<RowMap> rows;
      // Every seventh round, starting with round 0, leaves both tables empty; the others draw 0 to
      // 13 rows for each table separately, so one empty side can occur as well.
      const size_t n = round % 7 == 0 ? 0 : rng() % 14;
      for (size_t i = 0; i < n; ++i) {
        const auto& from_pool = round % 2 == 0 ? pool : int_pool;
        rows.push_back(RowMap{{"k", from_pool[rng() % from_pool.size()]}, {"v", from_pool[rng() % from_pool.size()]}});
      }
      ASSERT_TRUE(connection_.insert_rows(t, rows).is_ok());
    }
    for (const char* type : types) {
      for (const char* on : on_forms) {
        // The second form joins p with itself, so the two sides share a table and differ only by
        // alias and by the rows each one keeps.
        for (const char* tables : {"p x %s q y", "p x %s p y"}) {
          char from_text[64];
          std::snprintf(from_text, sizeof from_text, tables, type);
          const std::string sql = std::string("SELECT * FROM ") + from_text + " ON " + on;
          SCOPED_TRACE(sql + " round " + std::to_string(round));
          auto tokens = Lexer(sql).tokenize();
          ASSERT_TRUE(tokens.is_ok());
          auto stmt = Parser(std::move(tokens).value()).parse_statement();
          ASSERT_TRUE(stmt.is_ok());
          // `select`, `ref` and `join` all refer into `stmt`, which must outlive them.
          const auto& select = std::get<SelectStmt>(stmt->statement);
          const TableRef& ref = select.from->tables.front();
          const auto& join = std::get<TableRef::Join>(ref.ref);
          // Calls the bridge below the SELECT level to get the joined set itself, whose keys can
          // be inspected even when it has no rows.
          auto got = bridge_.resolve_table_ref(ref);
          ASSERT_TRUE(got.is_ok());
          // The reference: the whole tables joined.
          auto whole = [&](const TableRef& side) {
            const auto& t = std::get<TableRef::Table>(side.ref);
            const SqlTable table = *connection_.find_table(t.name.parts.back());
            // The column list must match the order of the table's columns, because the scanned
            // values are found by position. had_rows stays false since nothing is left out of
            // these rows.
            JoinLeaf l{table.name, t.alias.value_or(table.name), {"k", "v"}, {}, false};
            l.rows = std::move(connection_.scan_values(table)).value();
            return from(std::move(l));
          };
          auto want = join_row_sets(join.join_type, join.condition, whole(*join.left), whole(*join.right));
          ASSERT_TRUE(want.is_ok());
          EXPECT_EQ(show(materialize(*got)), show(materialize(*want)));
          // Two sets without rows both show as empty text, so the keys are compared on their own.
          // If an inner join matches nothing, the reduced sides may be left with no rows at all,
          // and the keys must still be those of the whole tables.
          std::string got_keys, want_keys;
          for (const auto& k : got->key_sources()) got_keys += k.key + " ";
          for (const auto& k : want->key_sources()) want_keys += k.key + " ";
          EXPECT_EQ(got_keys, want_keys);
        }
      }
    }
  }
}

}  // namespace
}  // namespace brivak::query::sql

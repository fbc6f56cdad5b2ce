/*
 * Runs SQL text and hand-built rows through the aggregate code and compares the answers, often as
 * one rendered string of column names and rows. The text is parsed to a SelectStmt,
 * execute_aggregate evaluates it and render flattens the result, while narrower tests call the
 * query check, the scalar evaluator, the key form or the column fold directly. Where a result
 * depends on the order of addition, fold_in_order computes it in one plain pass, and chunked or
 * streamed folds over random rows must match it bit for bit. Several cases are sized around
 * kParallelFoldRows and would stop reaching the parallel fold if that threshold rose. Random
 * inputs use fixed seeds, so a failure repeats on the same build.
 */
#include "query/src/sql/aggregate/aggregate.h"

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "query/src/sql/aggregate/column_path.h"
#include "query/src/sql/lexer.h"
#include "query/src/sql/parser.h"

namespace brivak::query::sql::aggregate {
namespace {

// Uses EXPECT rather than ASSERT because gtest's fatal assertions return without a value and so
// need a void function. The SQL text is attached to each failure, as many tests share this helper.
SelectStmt parse_select(const std::string& text) {
  auto tokens = Lexer(text).tokenize();
  EXPECT_TRUE(tokens.is_ok()) << text;
  Parser parser(std::move(tokens).value());
  auto s = parser.parse_select();
  EXPECT_TRUE(s.is_ok()) << text;
  return std::move(s).value();
}

// Builds one row per value, each holding only the given column, in the order given. That order
// matters to the tests of first values and NULL sorting.
std::vector<RowMap> column_rows(const std::string& col, const std::vector<BrivValue>& values) {
  std::vector<RowMap> rows;
  for (const auto& v : values) rows.push_back(RowMap{{col, v}});
  return rows;
}

// The result as "col|col" then one "v|v" line per row (display forms; NULL empty).
std::string render(const AggregateRows& r) {
  std::string out;
  for (size_t i = 0; i < r.columns.size(); ++i) out += (i ? "|" : "") + r.columns[i];
  for (const RowMap& row : r.rows) {
    out += "\n";
    for (size_t i = 0; i < r.columns.size(); ++i) {
      // Values are looked up by column name, not by position, and at() throws when a row lacks one
      // of the result's columns.
      const BrivValue& v = row.at(r.columns[i]);
      out += (i ? "|" : "") + (v.is_null() ? std::string() : v.display());
    }
  }
  return out;
}

// The limit comes before the offset, so run(sql, rows, 1, 1) skips one row and returns one. Both
// are passed beside the statement rather than written in the SQL text.
std::string run(const std::string& sql, const std::vector<RowMap>& rows,
                std::optional<uint64_t> limit = std::nullopt,
                std::optional<uint64_t> offset = std::nullopt) {
  auto r = execute_aggregate(parse_select(sql), rows, limit, offset);
  EXPECT_TRUE(r.is_ok());
  return render(*r);
}

std::vector<BrivValue> ints(std::initializer_list<int64_t> xs) {
  std::vector<BrivValue> v;
  for (int64_t x : xs) v.push_back(BrivValue::integer(x));
  return v;
}

TEST(Aggregate, EmptyInputGivesOneRowWithoutGroupByAndNoneWithIt) {
  // With no rows COUNT is 0 and SUM is NULL, which prints as nothing, hence the line "0|". With
  // GROUP BY there is no group, so only the header is left.
  EXPECT_EQ(run("SELECT COUNT(*), SUM(x) FROM e0", {}), "count(*)|sum(x)\n0|");
  EXPECT_EQ(run("SELECT COUNT(*), SUM(x) FROM e0 GROUP BY x", {}), "count(*)|sum(x)");
}

TEST(Aggregate, FunctionsAndNamesOverOneToFour) {
  auto rows = column_rows("x", ints({1, 2, 3, 4}));
  // The median of an even count is the mean of the middle two, (2 + 3) / 2 = 2.5. STDDEV divides
  // by n - 1: the squared distances from 2.5 add up to 5, and sqrt(5 / 3) is about 1.29099.
  EXPECT_EQ(run("SELECT MEDIAN(x), AVG(x), STDDEV(x), SUM(x) FROM m", rows),
            "median(x)|avg(x)|stddev(x)|sum(x)\n2.5|2.5|1.2909944487358056|10");
  // Result columns take a normalised name: lower case, with MEAN reported as avg.
  EXPECT_EQ(run("SELECT COUNT(*), sum(x), MEAN(x), COUNT(DISTINCT x) FROM m", rows),
            "count(*)|sum(x)|avg(x)|count(distinct x)\n4|10|2.5|4");
  EXPECT_EQ(run("SELECT MEDIAN(x) FROM m", column_rows("x", ints({3, 1, 2}))), "median(x)\n2");
  // Division of integers gives a fraction, 10 / 4 = 2.5, and division by zero gives NULL instead
  // of an error, so the row ends after the separator.
  EXPECT_EQ(run("SELECT SUM(x) / COUNT(*), COUNT(*) / 0 FROM m", rows),
            "sum(x) / count(*)|count(*) / 0\n2.5|");
}

// Int 1, Float 1.0 and UInt 1 count as one distinct value and text "1" as another, giving 2.
// INT64_MAX + 1 leaves the integer range, so the sum continues as a double and prints rounded, as
// 9223372036854776000. MIN and MAX treat a text and a number as equal and replace the held value
// only on a strict difference: a leading "z" therefore stays to the end, while after a leading 5
// the "z" is passed over and 3 still becomes the minimum.
TEST(Aggregate, AccumulatorRulesByCase) {
  struct Case {
    const char* name;
    const char* sql;
    std::vector<BrivValue> xs;
    const char* want;
  } cases[] = {
      {"count skips nulls", "SELECT COUNT(x), COUNT(*) FROM t",
       {BrivValue::integer(1), BrivValue::null()}, "count(x)|count(*)\n1|2"},
      {"distinct numbers", "SELECT COUNT(DISTINCT x) FROM t",
       {BrivValue::integer(1), BrivValue::floating(1.0), BrivValue::uinteger(1), BrivValue::text("1")},
       "count(distinct x)\n2"},
      {"sum of ints stays int", "SELECT SUM(x) FROM t", ints({2, 3}), "sum(x)\n5"},
      {"one float makes sum float", "SELECT SUM(x) FROM t",
       {BrivValue::integer(2), BrivValue::floating(0.5)}, "sum(x)\n2.5"},
      {"overflow makes sum float", "SELECT SUM(x) FROM t",
       ints({INT64_MAX, 1}), "sum(x)\n9223372036854776000"},
      {"sum of texts and bools is null", "SELECT SUM(x) FROM t",
       {BrivValue::text("a"), BrivValue::boolean(true), BrivValue::null()}, "sum(x)\n"},
      {"avg counts bools", "SELECT AVG(x) FROM t",
       {BrivValue::boolean(true), BrivValue::boolean(false)}, "avg(x)\n0.5"},
      {"stddev of one value", "SELECT STDDEV(x) FROM t", ints({5}), "stddev(x)\n"},
      {"stddev of 2 and 4", "SELECT SD(x) FROM t", ints({2, 4}), "stddev(x)\n1.4142135623730951"},
      {"text first holds against numbers", "SELECT MIN(x), MAX(x) FROM t",
       {BrivValue::text("z"), BrivValue::integer(5), BrivValue::integer(3)}, "min(x)|max(x)\nz|z"},
      {"text later is equal to numbers", "SELECT MIN(x), MAX(x) FROM t",
       {BrivValue::integer(5), BrivValue::text("z"), BrivValue::integer(3)}, "min(x)|max(x)\n3|5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.sql, column_rows("x", c.xs)), c.want);
  }
}

// The sums per group are a: 1 + 2 + 6 = 9, b: 3 + 5 = 8 and c: 4, with 3, 2 and 1 rows. Several
// expectations below rest on these numbers and on the first appearance order a, b, c.
std::vector<RowMap> grouped_rows() {
  // g: a a b c b a ; v: 1..6
  const char* gs[] = {"a", "a", "b", "c", "b", "a"};
  std::vector<RowMap> rows;
  for (int i = 0; i < 6; ++i) {
    rows.push_back(RowMap{{"g", BrivValue::text(gs[i])}, {"v", BrivValue::integer(i + 1)}});
  }
  return rows;
}

TEST(Aggregate, HavingOrderByAliasesOffsetLimit) {
  const auto rows = grouped_rows();
  EXPECT_EQ(run("SELECT g, COUNT(*) AS c FROM t GROUP BY g HAVING COUNT(*) > 1 ORDER BY c DESC",
                rows),
            "g|c\na|3\nb|2");
  // ORDER BY above resolves the alias c, but HAVING does not: the rows have no column c, so no
  // group passes and only the header remains.
  EXPECT_EQ(run("SELECT g, COUNT(*) AS c FROM t GROUP BY g HAVING c > 1", rows), "g|c");
  // A bare column outside GROUP BY takes its value from the group's first row, so v is 1, 3 and 4.
  EXPECT_EQ(run("SELECT g, v, COUNT(*) FROM t GROUP BY g", rows), "g|v|count(*)\na|1|3\nb|3|2\nc|4|1");
  // The star expands to the GROUP BY column and the aggregate used in HAVING. Group c is dropped
  // because its sum of 4 is not greater than 4.
  EXPECT_EQ(run("SELECT * FROM t GROUP BY g HAVING SUM(v) > 4", rows), "g|sum(v)\na|9\nb|8");
  EXPECT_EQ(run("SELECT g FROM t GROUP BY g ORDER BY g", rows, 1, 1), "g\nb");
  // An offset beyond the three groups gives an empty result, not an error.
  EXPECT_EQ(run("SELECT g FROM t GROUP BY g", rows, 5, 9), "g");
  EXPECT_EQ(run("SELECT g FROM t GROUP BY g", rows, 0, std::nullopt), "g");
  EXPECT_EQ(run("SELECT COUNT(*) + 1 FROM t", rows), "count(*) + 1\n7");
}

TEST(Aggregate, NullsSortFirstAscendingAndLastDescendingWhateverIsWritten) {
  std::vector<RowMap> rows = column_rows("x", {BrivValue::integer(2), BrivValue::null(), BrivValue::integer(1)});
  // NULL ranks below every number here and the written NULLS clause changes nothing. Descending
  // order is 2, 1, NULL, and the NULL row shows as the empty line at the end of the expected text.
  EXPECT_EQ(run("SELECT x FROM t GROUP BY x ORDER BY x DESC NULLS FIRST", rows), "x\n2\n1\n");
  EXPECT_EQ(run("SELECT x FROM t GROUP BY x ORDER BY x ASC NULLS LAST", rows), "x\n\n1\n2");
}

TEST(Aggregate, DistinctAppliesToProjectedRowsBeforeOffsetAndLimit) {
  // Groups a, b, c each project COUNT(*) > 1: true, true, false.
  EXPECT_EQ(run("SELECT DISTINCT COUNT(*) > 1 FROM t GROUP BY g", grouped_rows()),
            "count(*) > 1\ntrue\nfalse");
  // Duplicates go first, leaving true and false, so skipping one row returns false. If the offset
  // were applied before DISTINCT, group b's true would come back instead.
  EXPECT_EQ(run("SELECT DISTINCT COUNT(*) > 1 FROM t GROUP BY g", grouped_rows(), 1, 1),
            "count(*) > 1\nfalse");
  // Groups whose sums are both NaN project one row.
  std::vector<RowMap> nans = {RowMap{{"g", BrivValue::integer(1)}, {"x", BrivValue::floating(std::nan(""))}},
                              RowMap{{"g", BrivValue::integer(2)}, {"x", BrivValue::floating(-std::nan(""))}}};
  // The two NaNs differ in sign, so a DISTINCT that compared raw bits would keep both rows.
  auto r = execute_aggregate(parse_select("SELECT DISTINCT SUM(x) FROM t GROUP BY g"), nans, std::nullopt,
                             std::nullopt);
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(r->rows.size(), 1u);
}

TEST(Aggregate, RefusesWhatItCannotCompute) {
  struct Case {
    const char* sql;
    const char* want;
  } cases[] = {
      {"SELECT UPPER(a), COUNT(*) FROM t GROUP BY a", "Not implemented: Function not yet supported: UPPER"},
      {"SELECT a || 'x', COUNT(*) FROM t GROUP BY a", "Not implemented: Expression not yet supported: ||"},
      {"SELECT CASE WHEN COUNT(*) > 1 THEN 1 ELSE 0 END FROM t",
       "Not implemented: Expression not yet supported: CASE"},
      {"SELECT SUM(CASE WHEN a THEN 1 END) FROM t", "Not implemented: Expression not yet supported: CASE"},
      {"SELECT SUM(COUNT(a)) FROM t", "Not implemented: Nested aggregates not yet supported"},
      {"SELECT COUNT(*) FROM t GROUP BY COUNT(a)", "Not implemented: Nested aggregates not yet supported"},
      {"SELECT COUNT(*) FROM t HAVING a BETWEEN 1 AND 2",
       "Not implemented: Expression not yet supported: BETWEEN"},
  };
  // Only the check runs here, without any rows, so each refusal has to come from the statement
  // alone. The comparison covers the whole message, including the error kind in front.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto s = check_aggregate_query(parse_select(c.sql));
    ASSERT_TRUE(s.is_err());
    EXPECT_EQ(s.error().to_string(), c.want);
  }
  // The counterpart to the refusals: arithmetic, negation, IS NULL, NOT and AND are accepted
  // around aggregates, in the select list as well as in HAVING.
  EXPECT_TRUE(check_aggregate_query(parse_select(
                  "SELECT g, -SUM(v) * 2, COUNT(*) IS NULL FROM t GROUP BY g HAVING NOT (MAX(v) > 1 AND TRUE)"))
                  .is_ok());
}

// The rules differ from standard SQL in places: FALSE AND NULL is Null, and a text equals a
// number. The smallest int64 is written as -9223372036854775807 - 1 because its magnitude does not
// fit a positive int64. Its remainder by -1 must be special-cased, as the plain C++ operation
// overflows.
TEST(Aggregate, ScalarEvaluatorRules) {
  RowMap row{{"i", BrivValue::integer(7)}, {"n", BrivValue::null()}};
  struct Case {
    const char* expr;
    const char* want;
  } cases[] = {
      {"SELECT i / 2 FROM t", "Float(3.5)"},
      {"SELECT i % 0 FROM t", "Null"},
      {"SELECT (-9223372036854775807 - 1) % -1 FROM t", "Int(0)"},
      {"SELECT i = n FROM t", "Null"},
      {"SELECT FALSE AND n FROM t", "Null"},
      {"SELECT 1 AND 0 FROM t", "Bool(false)"},
      {"SELECT ~i FROM t", "Int(-8)"},
      {"SELECT TRUE + 1 FROM t", "Float(2.0)"},
      {"SELECT 'a' = 1 FROM t", "Bool(true)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    SelectStmt s = parse_select(c.expr);
    const auto& e = std::get<SelectItem::Expression>(s.columns[0].item).expr;
    // The debug form is compared because it shows the type as well as the value, so Float(2.0)
    // cannot pass for an Int.
    EXPECT_EQ(eval_scalar(e, row, {}).debug(), c.want);
  }
}

TEST(Aggregate, KeyReprGroupsNumbersTogether) {
  EXPECT_EQ(key_repr(BrivValue::integer(5)), key_repr(BrivValue::floating(5.0)));
  EXPECT_EQ(key_repr(BrivValue::uinteger(5)), "i5");
  // Whole floats take the integer form only below 9e15, the same limit atom_of uses in the column
  // path. At exactly 9e15 the key keeps its float form.
  EXPECT_EQ(key_repr(BrivValue::floating(9e15)), "f9000000000000000");
  // The key starts with a zero byte, so the length must be given. Built from the literal alone,
  // the string would end before its first character.
  EXPECT_EQ(key_repr(BrivValue::null()), std::string("\0N", 2));
  EXPECT_NE(key_repr(BrivValue::text("5")), key_repr(BrivValue::integer(5)));
}

// The chunk size is rows / (4 * threads), but at least 16384. For 100000 rows and 8 threads,
// 100000 / 32 = 3125 is raised to 16384, while 10000000 / 32 = 312500 stands. Zero threads count
// as one, which avoids a division by zero.
TEST(ColumnPath, ChunkSizes) {
  EXPECT_EQ(fold_chunk_rows(100000, 8), 16384u);
  EXPECT_EQ(fold_chunk_rows(10000000, 8), 312500u);
  EXPECT_EQ(fold_chunk_rows(10, 0), 16384u);
}

// The same query over 99,999 and 100,000 rows: the larger input folds in parallel chunks
// and must give the same groups, order, counts, extremes, medians and first rows.
TEST(ColumnPath, ParallelFoldMatchesSequentialFold) {
  auto make_rows = [](size_t n) {
    std::vector<RowMap> rows;
    rows.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      // 7919 and 97 share no factor, so any 97 successive rows visit all 97 groups, in a scattered
      // order 0, 62, 27 and so on. Each full chunk therefore holds every group and the merge has
      // to join them all.
      const int64_t g = static_cast<int64_t>((i * 7919) % 97);
      // The tag is unique to its row, so the selected tag reveals which row a group kept as its
      // first. A merge that let a later chunk win would show here.
      rows.push_back(RowMap{{"g", BrivValue::integer(g)},
                            {"x", BrivValue::integer(static_cast<int64_t>(i % 1000))},
                            {"tag", BrivValue::text("r" + std::to_string(i))}});
    }
    return rows;
  };
  // These calls keep accumulators per chunk that are merged afterwards, unlike SUM, AVG and
  // STDDEV, whose values are recorded and folded in row order after the merge.
  const char* sql =
      "SELECT g, tag, COUNT(*), MIN(x), MAX(x), MEDIAN(x), COUNT(DISTINCT x) FROM t GROUP BY g";
  auto small = make_rows(99999);
  auto large = small;
  // This one row reaches the parallel threshold. Its group 1000 lies outside 0 to 96, so it leaves
  // the earlier groups' results alone and adds a single line at the end.
  large.push_back(RowMap{{"g", BrivValue::integer(1000)}, {"x", BrivValue::integer(1)},
                         {"tag", BrivValue::text("last")}});
  const std::string a = run(sql, small);
  const std::string b = run(sql, large);
  // The larger input has one more group at the end; everything before it is identical.
  ASSERT_EQ(b.substr(0, a.size()), a);
  EXPECT_EQ(b.substr(a.size()), "\n1000|last|1|1|1|1|1");
}

// The threshold itself: 99,999 rows fold in one sequential run, 100,000 rows in the chunks
// the pool's thread count gives, each chunk on one of the pool's threads.
TEST(ColumnPath, FoldGoesParallelAtOneHundredThousandRows) {
  // The spec has no argument and keeps its default function, which counts rows, as the final
  // Int(100000) confirms.
  std::vector<AggSpec> specs(1);
  specs[0].key = "count(*)";
  const std::vector<Expr> group_by = {Expr(Expr::Column{std::nullopt, "g"})};
  std::vector<RowMap> rows(kParallelFoldRows - 1, RowMap{{"g", BrivValue::integer(1)}});

  FoldStats below;
  auto a = accumulate_column_path(group_by, specs, rows, &below);
  // Two layers are checked: the optional is empty when the query does not fit the column path, and
  // the Result inside it tells whether the fold succeeded.
  ASSERT_TRUE(a && a->is_ok());
  EXPECT_EQ(below.chunks, 1u);
  EXPECT_EQ(below.threads, 1u);

  rows.push_back(RowMap{{"g", BrivValue::integer(1)}});
  FoldStats at;
  auto b = accumulate_column_path(group_by, specs, rows, &at);
  ASSERT_TRUE(b && b->is_ok());
  // Repeats the clamp the fold itself applies, so that the expected chunk size comes from the same
  // thread count on any machine.
  const size_t threads = static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  const size_t chunk = fold_chunk_rows(rows.size(), threads);
  // Rounds up, since a partly filled last chunk still counts. With 8 threads the chunk is 16384
  // rows and 100000 rows make 7 chunks.
  EXPECT_EQ(at.chunks, (rows.size() + chunk - 1) / chunk);
  EXPECT_GE(at.threads, 1u);
  // Only bounds can be tested: the scheduler may let one thread take several chunks, or all of
  // them, but a chunk is folded by one thread.
  EXPECT_LE(at.threads, std::min(at.chunks, threads));
  RecordProperty("fold_threads", static_cast<int>(at.threads));
  ASSERT_EQ((*b)->size(), 1u);
  // Every row has the same key, so each chunk produces its own group 1 and the merge must add
  // their counts into one.
  EXPECT_EQ((**b)[0].accs[0].final_value().debug(), "Int(100000)");
}

TEST(ColumnPath, OverflowAcrossChunksGivesFloatSum) {
  std::vector<RowMap> rows;
  // Each value is 1/150000 of INT64_MAX, so 200000 of them reach about 4/3 of it. A chunk holds at
  // most 50000 rows here, too few to overflow alone, so the overflow appears only across chunks.
  for (size_t i = 0; i < 200000; ++i) rows.push_back(RowMap{{"x", BrivValue::integer(INT64_MAX / 150000)}});
  EXPECT_EQ(run("SELECT SUM(x) FROM t", rows).substr(0, 7), "sum(x)\n");
  auto r = execute_aggregate(parse_select("SELECT SUM(x) FROM t"), rows, std::nullopt, std::nullopt);
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(r->rows[0].at("sum(x)").tag(), BrivValue::Tag::kFloat);
}

TEST(ColumnPath, ArraysGroupWithNullButGeneralPathKeepsThemApart) {
  std::vector<RowMap> rows = {RowMap{{"a", BrivValue::array({})}, {"x", BrivValue::integer(1)}},
                              RowMap{{"a", BrivValue::null()}, {"x", BrivValue::integer(1)}}};
  // In the column path atom_of maps an array to the same empty atom as NULL, so both rows fall
  // into one group.
  EXPECT_EQ(run("SELECT COUNT(*) FROM t GROUP BY a", rows), "count(*)\n2");
  // The argument x + 0 is not a plain column, so plan_of gives up and the general path runs, which
  // makes two groups of sum 1.
  EXPECT_EQ(run("SELECT SUM(x + 0) FROM t GROUP BY a", rows), "sum(x + 0)\n1\n1");
  // A qualified column reads the qualified key first, then the bare one.
  std::vector<RowMap> joined = {RowMap{{"t.a", BrivValue::integer(1)}, {"a", BrivValue::integer(2)}},
                                RowMap{{"a", BrivValue::integer(1)}}};
  // The first row reads t.a = 1 and ignores its bare a = 2. The second has no t.a and falls back
  // to a = 1, so both share a group.
  EXPECT_EQ(run("SELECT COUNT(*) FROM t GROUP BY t.a", joined), "count(*)\n2");
}

// Rows in column slots aggregate as the same rows keyed by bare names do, on the column path
// (sequential and parallel) and on the general path, first rows included.
TEST(Aggregate, ValueRowsAnswerAsRowsKeyedByName) {
  const std::vector<std::string> names = {"g", "x", "tag"};
  // Returns the same n rows twice: flat in column slots, and as maps keyed by name. NULL groups,
  // mixed Int and Float arguments and a unique tag per row make a mix-up of slots or first rows
  // visible.
  auto make = [&](size_t n) {
    std::vector<BrivValue> values;
    std::vector<RowMap> maps;
    for (size_t i = 0; i < n; ++i) {
      std::vector<BrivValue> row = {i % 11 == 0 ? BrivValue::null() : BrivValue::integer(static_cast<int64_t>(i % 7)),
                                    i % 5 == 0 ? BrivValue::floating(static_cast<double>(i) / 4)
                                               : BrivValue::integer(static_cast<int64_t>(i % 1000)),
                                    BrivValue::text("r" + std::to_string(i))};
      RowMap m;
      // The map copies the row's values, and this has to happen before the loop below moves them
      // into the flat list.
      for (size_t c = 0; c < names.size(); ++c) m.emplace(names[c], row[c]);
      maps.push_back(std::move(m));
      for (BrivValue& v : row) values.push_back(std::move(v));
    }
    return std::make_pair(std::move(values), std::move(maps));
  };
  // The query with SUM(x + 1) takes the general path because its argument is an expression. The
  // column named missing is in neither form of the rows, so it reads as NULL throughout and makes
  // one group.
  const char* queries[] = {
      "SELECT g, tag, COUNT(*), SUM(x), MIN(x), MAX(x), AVG(x) FROM t GROUP BY g",
      "SELECT COUNT(*), SUM(x) FROM t",
      "SELECT t.g, COUNT(x) FROM t GROUP BY t.g ORDER BY t.g DESC",
      "SELECT g, SUM(x + 1), tag FROM t GROUP BY g HAVING COUNT(*) > 1",
      "SELECT missing, COUNT(*) FROM t GROUP BY missing",
      "SELECT g, COUNT(DISTINCT x) FROM t GROUP BY g, tag LIMIT 5 OFFSET 2",
  };
  // The sizes cover no rows, a small sequential fold and the smallest input that folds in
  // parallel.
  for (size_t n : {size_t{0}, size_t{40}, kParallelFoldRows}) {
    auto [values, maps] = make(n);
    // The view only points at the names, so they have to stay alive for as long as it is used.
    const ValueRowsView view{values, n, &names};
    // The parallel fold runs on the column path's two first queries only, to stay quick.
    const size_t count = n == kParallelFoldRows ? 2 : std::size(queries);
    for (size_t k = 0; k < count; ++k) {
      const char* q = queries[k];
      SCOPED_TRACE(std::string(q) + " over " + std::to_string(n) + " rows");
      auto by_name = execute_aggregate(parse_select(q), maps, std::nullopt, std::nullopt);
      auto by_slot = execute_aggregate(parse_select(q), view, std::nullopt, std::nullopt);
      ASSERT_TRUE(by_name.is_ok());
      ASSERT_TRUE(by_slot.is_ok());
      EXPECT_EQ(render(*by_slot), render(*by_name));
    }
  }
}

// Random rows for the order-dependent sums: a group column g (a few Ints, NULL, a text) and
// two argument columns mixing small and huge Ints (integer sums that overflow at some row),
// UInts past INT64_MAX, NULL, Bools and texts, and unless `ints_only` floats from 1e-3 to
// 1e20 of either sign (float sums that depend on the order of addition), 0.0 and -0.0, and
// with `specials` NaN and infinities (which make most sums NaN).
struct RandomRows {
  std::vector<std::string> names = {"g", "x", "y"};
  // Rows lie one after another, so column c of row r is at r * names.size() + c.
  std::vector<BrivValue> values;
  size_t count = 0;
};

RandomRows random_rows(std::mt19937_64& rng, size_t n, double huge_share, bool ints_only, bool specials) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // One draw picks the kind of value through rising thresholds, so the order of the tests matters:
  // each assumes the ranges below it are already taken. With no huge share and mixed types, about
  // 30% are small Ints, 5% UInts, 37% floats, 13% NULL, 8% Bools and 7% texts.
  auto number = [&]() -> BrivValue {
    const double pick = unit(rng);
    if (pick < huge_share) {
      // Each huge value is about a quarter of the int64 maximum, so five of one sign in a row
      // overflow an integer sum, while opposite signs can cancel and delay it.
      const int64_t big = std::numeric_limits<int64_t>::max() / 4 + static_cast<int64_t>(rng() % 1000);
      return BrivValue::integer(rng() % 2 ? big : -big);
    }
    // With ints_only the second range covers 0.35 to 0.72, which is every float branch below, so
    // `specials` has no effect then. The gap from 0.30 to 0.35 is left for UInts.
    if (pick < 0.30 || (ints_only && pick >= 0.35 && pick < 0.72)) {
      return BrivValue::integer(static_cast<int64_t>(rng() % 2001) - 1000);
    }
    if (pick < 0.35) return BrivValue::uinteger(rng() % 4 == 0 ? (uint64_t{1} << 63) + rng() % 100 : rng() % 100);
    if (pick < 0.65) {
      const double magnitude = std::pow(10.0, -3.0 + 23.0 * unit(rng));
      return BrivValue::floating(rng() % 2 ? magnitude : -magnitude);
    }
    if (pick < 0.68 && !specials) return BrivValue::floating(rng() % 2 ? 0.5 : -0.25);
    // Reached from 0.65 upwards only with `specials`, since the line above takes that range
    // otherwise. NaN gets 0.65 to 0.67 and the infinities 0.67 to 0.68.
    if (pick < 0.67) return BrivValue::floating(std::numeric_limits<double>::quiet_NaN());
    if (pick < 0.68) {
      return BrivValue::floating(rng() % 2 ? std::numeric_limits<double>::infinity()
                                           : -std::numeric_limits<double>::infinity());
    }
    if (pick < 0.72) return BrivValue::floating(rng() % 2 ? 0.0 : -0.0);
    if (pick < 0.85) return BrivValue::null();
    if (pick < 0.93) return BrivValue::boolean(rng() % 2 == 0);
    return BrivValue::text("t");
  };
  RandomRows rows;
  rows.count = n;
  rows.values.reserve(n * rows.names.size());
  for (size_t i = 0; i < n; ++i) {
    const uint64_t g = rng() % 10;
    // Ten groups are possible: the Ints 0 to 7, NULL for 8 and a text for 9.
    rows.values.push_back(g == 8 ? BrivValue::null() : g == 9 ? BrivValue::text("g") : BrivValue::integer(static_cast<int64_t>(g)));
    rows.values.push_back(number());
    rows.values.push_back(number());
  }
  return rows;
}

// Exactly equal: one tag, and for floats the same bits (zeros by sign too). Any NaN equals
// any NaN: which of two NaN operands an addition returns depends on the operand order the
// compiler picks, and a NaN's sign and payload are never shown.
bool same_bits(const BrivValue& a, const BrivValue& b) {
  if (a.tag() != b.tag()) return false;
  // Only floats need more than ==, and the tags are already known to match here, so an Int 5 and a
  // Float 5.0 count as different.
  if (a.tag() != BrivValue::Tag::kFloat) return a == b;
  const double x = a.as_float();
  const double y = b.as_float();
  if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
  // Comparing bits tells 0.0 from -0.0, which == on doubles would call equal.
  return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y);
}

// SUM, AVG and STDDEV as one pass over the rows in order folds them, per group in order of
// first appearance: for each group, "g" then each call's value under its key.
std::vector<RowMap> fold_in_order(const RandomRows& rows, bool grouped) {
  // The reference result the faster folds are held to, so it stays a simple loop without chunks or
  // merges. It creates a group only on seeing a row, so ungrouped input must not be empty; both
  // callers pass at least one row.
  struct Call {
    const char* key;
    AggFn fn;
    size_t column;  // 1: x, 2: y
  };
  const Call calls[] = {{"sum(x)", AggFn::Sum, 1},    {"avg(x)", AggFn::Avg, 1}, {"stddev(x)", AggFn::Stddev, 1},
                        {"sum(y)", AggFn::Sum, 2},    {"stddev(y)", AggFn::Stddev, 2}};
  std::map<std::string, size_t> group_of;
  std::vector<std::pair<BrivValue, std::vector<Acc>>> groups;
  const size_t width = rows.names.size();
  for (size_t r = 0; r < rows.count; ++r) {
    const BrivValue& g = rows.values[r * width];
    // groups.size() is the position a new group is about to take, and it is ignored when the key
    // exists. The map sorts by key, so it is the vector that keeps first appearance order.
    // Ungrouped rows all share the empty key.
    auto [it, fresh] = group_of.try_emplace(grouped ? key_repr(g) : "", groups.size());
    if (fresh) {
      std::vector<Acc> accs;
      for (const Call& call : calls) {
        AggSpec spec;
        spec.arg = Expr(Expr::Column{std::nullopt, rows.names[call.column]});
        spec.func = call.fn;
        accs.push_back(Acc::for_spec(spec));
      }
      groups.emplace_back(g, std::move(accs));
    }
    auto& accs = groups[it->second].second;
    for (size_t c = 0; c < std::size(calls); ++c) accs[c].update(&rows.values[r * width + calls[c].column]);
  }
  std::vector<RowMap> out;
  for (auto& [g, accs] : groups) {
    RowMap row;
    if (grouped) row.emplace("g", g);
    for (size_t c = 0; c < std::size(calls); ++c) row.emplace(calls[c].key, accs[c].final_value());
    out.push_back(std::move(row));
  }
  return out;
}

// Checks only the columns named in `want`, so COUNT, MIN and MAX in the queries are not compared.
// A failed ASSERT leaves this helper but not the calling test.
void expect_same_rows(const AggregateRows& got, const std::vector<RowMap>& want) {
  ASSERT_EQ(got.rows.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    for (const auto& [key, value] : want[i]) {
      SCOPED_TRACE("row " + std::to_string(i) + " " + key);
      auto it = got.rows[i].find(key);
      ASSERT_NE(it, got.rows[i].end());
      EXPECT_TRUE(same_bits(it->second, value)) << it->second.debug() << " vs " << value.debug();
    }
  }
}

// The order matters: callers treat index 0 as the grouped query and ask fold_in_order for groups
// only then. COUNT, MIN and MAX sit beside the order-dependent calls so that both kinds are folded
// in one query.
const char* const kOrderedQueries[] = {
    "SELECT g, SUM(x), AVG(x), STDDEV(x), SUM(y), STDDEV(y), COUNT(*), MIN(x) FROM t GROUP BY g",
    "SELECT SUM(x), AVG(x), STDDEV(x), SUM(y), STDDEV(y), MAX(y) FROM t",
};

// Rows handed over in scan parts (random bounds, empty parts, random batch sizes, the
// parts' batches interleaved in random order) sum, average and deviate exactly as one pass
// over the rows in part order: same types, same bits, overflow to a float at the same row.
TEST(StreamedAggregate, OrderedSumsMatchAFoldInRowOrderWhateverTheParts) {
  std::mt19937_64 rng(20261218);
  for (int round = 0; round < 24; ++round) {
    const double huge_share = round % 3 == 0 ? 0.0 : round % 3 == 1 ? 0.002 : 0.1;
    // The huge share changes every round, ints_only every three rounds, and every fourth round has
    // specials. The pattern repeats after 12 rounds, so 24 rounds run each setting twice with
    // different data.
    const RandomRows rows = random_rows(rng, 1 + rng() % 6000, huge_share, (round / 3) % 2 == 1, round % 4 == 3);
    const size_t width = rows.names.size();
    // Part bounds over [0, count), some parts empty.
    const size_t parts = 1 + rng() % 12;
    std::vector<size_t> bounds = {0, rows.count};
    // Sorting the random cuts between 0 and the count gives the parts: with 10 rows and cuts 7 and
    // 4 they are [0, 4), [4, 7) and [7, 10). Equal cuts make an empty part, which receives no
    // batch at all.
    for (size_t p = 1; p < parts; ++p) bounds.push_back(rng() % (rows.count + 1));
    std::sort(bounds.begin(), bounds.end());
    for (size_t q = 0; q < std::size(kOrderedQueries); ++q) {
      SCOPED_TRACE("round " + std::to_string(round) + ": " + kOrderedQueries[q]);
      const SelectStmt stmt = parse_select(kOrderedQueries[q]);
      auto streamed = StreamedAggregate::start(stmt);
      ASSERT_NE(streamed, nullptr);
      streamed->begin(bounds.size() - 1);
      // Holds each part's next row to hand over. Batches of different parts interleave freely, but
      // within a part they go in row order, which the order-dependent sums require.
      std::vector<size_t> next(bounds.begin(), bounds.end() - 1);
      std::vector<BrivValue> batch;
      for (;;) {
        std::vector<size_t> open;
        for (size_t p = 0; p + 1 < bounds.size(); ++p) {
          if (next[p] < bounds[p + 1]) open.push_back(p);
        }
        if (open.empty()) break;
        const size_t p = open[rng() % open.size()];
        const size_t n = std::min<size_t>(bounds[p + 1] - next[p], 1 + rng() % 700);
        // The batch is the fold's only while it is added.
        batch.assign(rows.values.begin() + static_cast<std::ptrdiff_t>(next[p] * width),
                     rows.values.begin() + static_cast<std::ptrdiff_t>((next[p] + n) * width));
        streamed->add(p, ValueRowsView{batch, n, &rows.names});
        // Overwrites the batch after it was added, so a fold that kept references into it, for
        // group texts or first rows, would produce wrong groups or values.
        batch.assign(batch.size(), BrivValue::text("gone"));
        next[p] += n;
      }
      auto got = streamed->finish(std::nullopt, std::nullopt);
      ASSERT_TRUE(got.is_ok());
      expect_same_rows(*got, fold_in_order(rows, q == 0));
    }
  }
}

// The parallel fold over gathered rows (chunks on the pool) answers the same sums, bit for
// bit, as one pass.
TEST(ColumnPath, ParallelFoldSumsMatchAFoldInRowOrder) {
  std::mt19937_64 rng(7);
  for (bool ints_only : {false, true}) {
    SCOPED_TRACE(ints_only ? "ints only" : "mixed");
    // The count is past the parallel threshold and not a round number, so the last chunk is partly
    // filled. Ints only gets about 50 huge values per column to force overflows. Specials stay
    // off, since a single NaN would turn the rest of a float sum into NaN and hide differences in
    // order.
    const RandomRows rows = random_rows(rng, kParallelFoldRows + 4321, ints_only ? 0.0005 : 0.0, ints_only, false);
    const ValueRowsView view{rows.values, rows.count, &rows.names};
    for (size_t q = 0; q < std::size(kOrderedQueries); ++q) {
      SCOPED_TRACE(kOrderedQueries[q]);
      auto got = execute_aggregate(parse_select(kOrderedQueries[q]), view, std::nullopt, std::nullopt);
      ASSERT_TRUE(got.is_ok());
      expect_same_rows(*got, fold_in_order(rows, q == 0));
    }
  }
}

}  // namespace
}  // namespace brivak::query::sql::aggregate

// QueryBuilder: table mode (packed rows, projection, NOT NULL rule), path mode (tagged
// field values), offset and limit, result columns and the scan prefix.

#include "storage/src/query_builder.h"

#include <cstdint>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "storage/src/internal/temp_dir.h"

namespace brivak::storage {
namespace {

// "key" -> debug texts of the row's fields in name order, joined by ", ".
std::string show(const QueryRow& row) {
  std::vector<std::string> names;
  for (const auto& [k, v] : row) names.push_back(k);
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n + "=" + row.at(n).debug();
  }
  return out;
}

std::vector<std::string> show_all(const QueryResult& r) {
  std::vector<std::string> out;
  for (const QueryRow& row : r.rows) out.push_back(show(row));
  return out;
}

std::string tagged(uint8_t tag, std::string_view payload) {
  return std::string(1, static_cast<char>(tag)) + std::string(payload);
}

std::string le64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

class QueryBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Database::open_with_config_and_encryption(dir_.path(), {},
                                                        StorageEncryption::disabled());
    ASSERT_TRUE(db.is_ok());
    db_ = *db;
  }

  // Commits raw key/value pairs.
  void put(std::initializer_list<std::pair<std::string, std::string>> kvs) {
    auto t = db_->begin_write();
    for (const auto& [k, v] : kvs) ASSERT_TRUE(db_->put(*t, k, v).is_ok());
    ASSERT_TRUE(db_->commit(*t).is_ok());
  }

  void insert(std::string_view table, uint64_t id, const RowValues& values) {
    auto t = db_->begin_write();
    ASSERT_TRUE(db_->insert_row(*t, table, id, values).is_ok());
    ASSERT_TRUE(db_->commit(*t).is_ok());
  }

  BrivakResult<QueryResult> query(std::string table,
                                  std::optional<std::vector<std::string>> columns = std::nullopt,
                                  std::optional<uint64_t> offset = std::nullopt,
                                  std::optional<uint64_t> limit = std::nullopt) {
    const uint64_t t = db_->begin_read_only_fast().first;
    QueryBuilder q(*db_, t, std::move(table));
    q.columns = std::move(columns);
    q.offset = offset;
    q.limit = limit;
    auto r = q.execute();
    db_->end_read_only(t);
    if (r.is_ok()) {
      EXPECT_EQ(r->row_count, r->rows.size());
    }
    return r;
  }

  TempDir dir_;
  std::shared_ptr<Database> db_;
};

TEST_F(QueryBuilderTest, TableRowsComeInKeyOrderWithTheirColumns) {
  ASSERT_TRUE(db_->register_table({"t", {{"a", true, ColumnType::kInt}, {"s", true, ColumnType::kText}}})
                  .is_ok());
  for (uint64_t id : {1, 2, 10}) insert("t", id, {{"a", BrivValue::integer(static_cast<int64_t>(id))}});
  // Another table whose name begins with this one's is not read.
  ASSERT_TRUE(db_->register_table({"tt", {{"a", true, ColumnType::kInt}}}).is_ok());
  insert("tt", 1, {{"a", BrivValue::integer(99)}});

  const uint64_t scans = db_->stats().scans.load();
  auto r = query("t");
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(show_all(*r), (std::vector<std::string>{"a=Int(1), s=Null", "a=Int(10), s=Null",
                                                    "a=Int(2), s=Null"}));
  EXPECT_EQ(r->columns, (std::vector<std::string>{"a", "s"}));
  EXPECT_EQ(r->bytes_scanned, 3u * (1 + 8 + 8));
  EXPECT_EQ(db_->stats().scans.load(), scans + 2);  // the query and its path scan
}

TEST_F(QueryBuilderTest, OffsetAndLimit) {
  ASSERT_TRUE(db_->register_table({"t", {{"a", true, ColumnType::kInt}}}).is_ok());
  for (int64_t id : {1, 2, 3}) insert("t", static_cast<uint64_t>(id), {{"a", BrivValue::integer(id)}});
  struct Case {
    std::optional<uint64_t> offset, limit;
    std::vector<std::string> rows;
  } cases[] = {
      {1, 1, {"a=Int(2)"}},
      {5, std::nullopt, {}},
      {3, 1, {}},
      {std::nullopt, 10, {"a=Int(1)", "a=Int(2)", "a=Int(3)"}},
      {1, 10, {"a=Int(2)", "a=Int(3)"}},
      {std::nullopt, 0, {}},
      {1, UINT64_MAX, {"a=Int(2)", "a=Int(3)"}},
      {UINT64_MAX, UINT64_MAX, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset.value_or(-1) << " limit "
                                    << c.limit.value_or(-1));
    auto r = query("t", std::nullopt, c.offset, c.limit);
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(show_all(*r), c.rows);
    if (c.rows.empty()) {
      EXPECT_TRUE(r->columns.empty());
    }
  }
}

TEST_F(QueryBuilderTest, NotNullColumnsAndProjections) {
  ASSERT_TRUE(db_->register_table({"t",
                                   {{"n", true, ColumnType::kInt},
                                    {"k", false, ColumnType::kText},
                                    {"x", false, ColumnType::kBool}}})
                  .is_ok());
  insert("t", 1, {{"n", BrivValue::integer(1)}, {"k", BrivValue::text("a")}, {"x", BrivValue::boolean(false)}});
  insert("t", 2, {});  // n null (nullable); k and x null although NOT NULL
  ASSERT_TRUE(db_->register_table({"s", {{"k", false, ColumnType::kText}}}).is_ok());
  insert("s", 1, {});  // every column null and NOT NULL

  struct Case {
    std::string table;
    std::optional<std::vector<std::string>> columns;
    std::vector<std::string> rows;
    std::vector<std::string> result_columns;
  } cases[] = {
      {"t", std::nullopt, {"k=Text(\"a\"), n=Int(1), x=Bool(false)", "n=Null"}, {"n", "k", "x"}},
      {"t", std::vector<std::string>{"k"}, {"k=Text(\"a\")", "k=Null"}, {"k"}},
      {"t", std::vector<std::string>{"x", "nope"}, {"x=Bool(false)", "x=Null"}, {"x", "nope"}},
      {"t", std::vector<std::string>{"nope"}, {}, {"nope"}},
      {"t", std::vector<std::string>{"x", "x"}, {"x=Bool(false)", "x=Null"}, {"x", "x"}},
      {"s", std::nullopt, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table + " " + std::to_string(c.columns ? c.columns->size() : 0));
    auto r = query(c.table, c.columns);
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(show_all(*r), c.rows);
    EXPECT_EQ(r->columns, c.result_columns);
  }
}

// Rows that build to no columns (every column Null and NOT NULL) are not counted by
// offset and limit: the rows kept are the first non-empty ones past the offset.
TEST_F(QueryBuilderTest, RowsWithNoColumnsDoNotCountTowardsTheLimit) {
  ASSERT_TRUE(db_->register_table({"s", {{"k", false, ColumnType::kText}, {"x", false, ColumnType::kBool}}})
                  .is_ok());
  insert("s", 1, {});
  insert("s", 2, {{"k", BrivValue::text("b")}});
  insert("s", 3, {});
  insert("s", 4, {{"x", BrivValue::boolean(true)}});
  insert("s", 5, {{"k", BrivValue::text("e")}});
  struct Case {
    std::optional<uint64_t> offset, limit;
    std::vector<std::string> rows;
  } cases[] = {
      {std::nullopt, 2, {"k=Text(\"b\")", "x=Bool(true)"}},
      {1, 2, {"x=Bool(true)", "k=Text(\"e\")"}},
      {std::nullopt, 1, {"k=Text(\"b\")"}},
      {1, std::nullopt, {"x=Bool(true)", "k=Text(\"e\")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset.value_or(0) << " limit " << c.limit.value_or(0));
    auto r = query("s", std::nullopt, c.offset, c.limit);
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(show_all(*r), c.rows);
  }
}

// Each row holds what a map filled column by column holds (a NOT NULL column read as Null
// left out; a name declared twice keeps the first column's value unless that one is left
// out) and lists its names in schema order.
TEST_F(QueryBuilderTest, RowsHoldWhatAMapFilledColumnByColumnHolds) {
  ASSERT_TRUE(db_->register_table({"w",
                                   {{"a", true, ColumnType::kInt},
                                    {"b", true, ColumnType::kText},
                                    {"c", true, ColumnType::kFloat},
                                    {"d", false, ColumnType::kBool},
                                    {"e", true, ColumnType::kInt}}})
                  .is_ok());
  insert("w", 1, {{"a", BrivValue::integer(1)}, {"b", BrivValue::text("x")},
                  {"c", BrivValue::floating(0.5)}, {"d", BrivValue::boolean(true)},
                  {"e", BrivValue::integer(5)}});
  insert("w", 2, {{"a", BrivValue::integer(2)}, {"d", BrivValue::boolean(false)}});
  insert("w", 3, {{"a", BrivValue::integer(3)}});  // d null although NOT NULL: left out
  auto r = query("w");
  ASSERT_TRUE(r.is_ok());
  ASSERT_EQ(r->rows.size(), 3u);
  const std::vector<std::vector<std::string>> orders = {
      {"a", "b", "c", "d", "e"}, {"a", "b", "c", "d", "e"}, {"a", "b", "c", "e"}};
  for (size_t i = 0; i < orders.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<std::string> order;
    for (const auto& [name, value] : r->rows[i]) order.push_back(name);
    EXPECT_EQ(order, orders[i]);
  }
  EXPECT_EQ(show_all(*r), (std::vector<std::string>{
                              "a=Int(1), b=Text(\"x\"), c=Float(0.5), d=Bool(true), e=Int(5)",
                              "a=Int(2), b=Null, c=Null, d=Bool(false), e=Null",
                              "a=Int(3), b=Null, c=Null, e=Null"}));

  ASSERT_TRUE(db_->register_table({"twice",
                                   {{"k", false, ColumnType::kInt}, {"k", true, ColumnType::kInt}}})
                  .is_ok());
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"twice/1", std::string("\x00\x00\x00\x00\x00\x08\x00\x00\x00", 9) + le64(7) + le64(8)},
           {"twice/2", std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x00", 9) + le64(8)}}) {
    put({{key, value}});
  }
  auto t = query("twice");
  ASSERT_TRUE(t.is_ok());
  EXPECT_EQ(show_all(*t), (std::vector<std::string>{"k=Int(7)", "k=Int(8)"}));
  EXPECT_EQ(t->columns, (std::vector<std::string>{"k"}));
}

// Lookups by name agree with the row's own (name, value) pairs on narrow rows and on rows
// too wide to search name by name, and a row stays readable after its result is gone.
TEST_F(QueryBuilderTest, RowsFindEveryNameTheyHoldAndOutliveTheirResult) {
  for (size_t width : {3, 20, 70}) {
    SCOPED_TRACE(width);
    const std::string table = "wide" + std::to_string(width);
    TableSchema schema{table, {}};
    RowValues values;
    for (size_t i = 0; i < width; ++i) {
      const std::string name = "c" + std::to_string(i);
      schema.columns.push_back({name, i % 2 == 0, ColumnType::kInt});
      if (i % 3 != 0) values.emplace(name, BrivValue::integer(static_cast<int64_t>(i)));
    }
    ASSERT_TRUE(db_->register_table(schema).is_ok());
    insert(table, 1, values);
    QueryRow row;
    {
      auto r = query(table);
      ASSERT_TRUE(r.is_ok());
      ASSERT_EQ(r->rows.size(), 1u);
      row = r->rows[0];
    }
    // Column i is held when it has a value or may be Null.
    size_t held = 0;
    for (size_t i = 0; i < width; ++i) {
      const std::string name = "c" + std::to_string(i);
      const std::optional<BrivValue> v = row.find(name);
      const bool has_value = i % 3 != 0;
      ASSERT_EQ(v.has_value(), has_value || i % 2 == 0) << name;
      EXPECT_EQ(row.contains(name), v.has_value()) << name;
      if (!v) continue;
      ++held;
      EXPECT_EQ(v->debug(), has_value ? "Int(" + std::to_string(i) + ")" : "Null") << name;
      EXPECT_EQ(row.at(name).debug(), v->debug()) << name;
    }
    EXPECT_EQ(row.size(), held);
    EXPECT_FALSE(row.contains("c" + std::to_string(width)));
    EXPECT_FALSE(row.find("").has_value());
    size_t pairs = 0;
    for (const auto& [name, value] : row) {
      EXPECT_EQ(row.find(name)->debug(), value.debug()) << name;
      EXPECT_EQ(row.names()[pairs], name);
      ++pairs;
    }
    EXPECT_EQ(pairs, held);
    // A row moved out of is a row without columns, even once the block it read from is gone.
    QueryRow moved = std::move(row);
    EXPECT_EQ(moved.size(), held);
    moved = QueryRow();
    EXPECT_TRUE(row.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_FALSE(row.find("c1").has_value());
  }
  EXPECT_TRUE(QueryRow().empty());
  EXPECT_FALSE(QueryRow().find("a").has_value());
}

// Rows whose copied bytes fill many chunks (past a megabyte, chunks of a huge page), entries
// that get a buffer of their own and entries longer than a chunk read back whole, in table
// and path mode.
TEST_F(QueryBuilderTest, RowsSpanningManyCopyChunksReadBackWhole) {
  ASSERT_TRUE(db_->register_table({"big", {{"s", true, ColumnType::kText}}}).is_ok());
  // Mostly short texts, some over a quarter of a chunk, a few longer than a chunk.
  auto text_of = [](uint64_t id) {
    return std::string(id % 500 == 0 ? 70'000 + id : id % 97 == 0 ? 20'000 + 5 * id : id % 300, 'a' + id % 26);
  };
  constexpr uint64_t kRows = 3000;
  auto t = db_->begin_write();
  for (uint64_t id = 1; id <= kRows; ++id) {
    ASSERT_TRUE(db_->insert_row(*t, "big", id, {{"s", BrivValue::text(text_of(id))}}).is_ok());
    ASSERT_TRUE(db_->put(*t, "doc/" + std::to_string(id) + "/s", tagged(4, text_of(id))).is_ok());
  }
  ASSERT_TRUE(db_->commit(*t).is_ok());
  for (const std::string table : {"big", "doc"}) {
    SCOPED_TRACE(table);
    auto r = query(table);
    ASSERT_TRUE(r.is_ok());
    ASSERT_EQ(r->rows.size(), kRows);
    std::vector<uint64_t> ids;  // in key order
    for (uint64_t id = 1; id <= kRows; ++id) ids.push_back(id);
    std::sort(ids.begin(), ids.end(), [](uint64_t a, uint64_t b) { return std::to_string(a) < std::to_string(b); });
    for (size_t i = 0; i < kRows; ++i) {
      const std::optional<BrivValue> v = r->rows[i].find("s");
      ASSERT_TRUE(v.has_value()) << ids[i];
      ASSERT_EQ(v->as_text(), text_of(ids[i])) << ids[i];
    }
  }
}

TEST_F(QueryBuilderTest, TableTextWithSlashIsTheScanPrefix) {
  ASSERT_TRUE(db_->register_table({"users", {{"a", true, ColumnType::kInt}}}).is_ok());
  for (uint64_t id : {5, 50, 51, 6}) insert("users", id, {{"a", BrivValue::integer(static_cast<int64_t>(id))}});
  auto r = query("users/5");
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(show_all(*r), (std::vector<std::string>{"a=Int(5)", "a=Int(50)", "a=Int(51)"}));
}

// Keys of another shape are skipped; a stored row that does not fit the table's layout
// fails the query, naming its key, rather than reading as values.
TEST_F(QueryBuilderTest, OtherKeysAreSkippedAndMisfitRowsFailTheQuery) {
  ASSERT_TRUE(db_->register_table({"t", {{"a", true, ColumnType::kInt}, {"b", true, ColumnType::kText}}})
                  .is_ok());
  insert("t", 1, {{"a", BrivValue::integer(1)}});
  put({{"t/3/x", std::string(9, '\0')}});  // three parts: not a row key
  auto r = query("t");
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(show_all(*r), (std::vector<std::string>{"a=Int(1), b=Null"}));

  const std::string prefix = "Corruption detected: Row does not fit the layout of table 't': ";
  struct Case {
    const char* name;
    std::string key, value, error;
  } cases[] = {
      {"below the 9-byte header", "t/2", "short", "PackedRow data too short: 5 < 9 (key t/2)"},
      {"a truncated Int", "t/4", std::string("\x02\0\0\0\0\x08\0\0\0\x01", 10),
       "column 'a' of type Int runs past the end of the row (key t/4)"},
      {"b's length runs out", "t/5", std::string("\x01\0\0\0\0\0\0\0\0\x05\0\0\0ab", 15),
       "column 'b' of type Text runs past the end of the row (key t/5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put({{c.key, c.value}});
    auto failed = query("t");
    ASSERT_TRUE(failed.is_err());
    EXPECT_EQ(failed.error().to_string(), prefix + c.error);
    // A misfit row past the rows a limit keeps still fails the query.
    auto limited = query("t", std::nullopt, std::nullopt, 1);
    ASSERT_TRUE(limited.is_err());
    EXPECT_EQ(limited.error().to_string(), prefix + c.error);
    put({{c.key, ""}});  // deleted again
  }
}

TEST_F(QueryBuilderTest, PathModeGroupsFieldsIntoRows) {
  put({{"docs/1/title", tagged(4, "Hello")},
       {"docs/1/body", tagged(4, "World")},
       {"docs/1", tagged(1, le64(7))},
       {"docs/2/meta/n", tagged(1, le64(static_cast<uint64_t>(-3)))},
       {"docsx/1/title", tagged(4, "other")}});
  auto r = query("docs");
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(show_all(*r), (std::vector<std::string>{"body=Text(\"World\"), title=Text(\"Hello\")",
                                                    "meta/n=Int(-3)"}));
  EXPECT_EQ(r->columns, (std::vector<std::string>{"body", "meta/n", "title"}));
  EXPECT_EQ(r->bytes_scanned, 6u + 6u + 9u);
  // A row lists its fields in scan order; offset and limit count rows, and the columns
  // are those of the rows kept.
  std::vector<std::string> fields;
  for (const auto& [name, value] : r->rows[0]) fields.push_back(name);
  EXPECT_EQ(fields, (std::vector<std::string>{"body", "title"}));
  auto second = query("docs", std::nullopt, 1, 1);
  ASSERT_TRUE(second.is_ok());
  EXPECT_EQ(show_all(*second), (std::vector<std::string>{"meta/n=Int(-3)"}));
  EXPECT_EQ(second->columns, (std::vector<std::string>{"meta/n"}));
  EXPECT_EQ(second->bytes_scanned, 6u + 6u + 9u);

  auto p = query("docs", std::vector<std::string>{"title", "nope"});
  ASSERT_TRUE(p.is_ok());
  EXPECT_EQ(show_all(*p), (std::vector<std::string>{"title=Text(\"Hello\")"}));
  EXPECT_EQ(p->bytes_scanned, 6u);

  // A name without '/' is scanned with one: "doc" reads nothing of "docs".
  EXPECT_TRUE(query("doc")->rows.empty());
  // A text holding '/' is the prefix itself.
  EXPECT_EQ(query("docs/")->rows.size(), 2u);
  // Packed rows of an unregistered table are not path documents.
  ASSERT_TRUE(db_->register_table({"tb", {{"a", true, ColumnType::kInt}}}).is_ok());
  insert("tb", 1, {{"a", BrivValue::integer(1)}});
  ASSERT_TRUE(db_->remove_table("tb"));
  auto gone = query("tb");
  ASSERT_TRUE(gone.is_ok());
  EXPECT_TRUE(gone->rows.empty());
}

TEST_F(QueryBuilderTest, ShortUnregisteredTextIsRefusedAndRegisteredShortNameIsNot) {
  for (const std::string t : {"", "d"}) {
    SCOPED_TRACE(t);
    auto r = query(t);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().to_string(),
              "Invalid argument: Prefix too short: " + std::to_string(t.size()) +
                  " bytes (minimum 2 required). Use scan_unchecked() for unrestricted scans.");
  }
  ASSERT_TRUE(db_->register_table({"d", {{"a", true, ColumnType::kInt}}}).is_ok());
  insert("d", 1, {{"a", BrivValue::integer(4)}});
  auto r = query("d");
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(show_all(*r), (std::vector<std::string>{"a=Int(4)"}));

  QueryBuilder q(*db_, 123456789, "d");
  EXPECT_EQ(q.execute().error().to_string(), "Internal error: Transaction not found");
}

TEST(PathValueDecode, TagTable) {
  double d = 1.5;
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  struct Case {
    std::string value;
    std::string debug;
  } cases[] = {
      {"", "Null"},
      {tagged(0, ""), "Null"},
      {tagged(0, "junk"), "Null"},
      {tagged(1, le64(42)), "Int(42)"},
      {tagged(2, le64(~uint64_t{0})), "UInt(18446744073709551615)"},
      {tagged(3, le64(bits)), "Float(1.5)"},
      {tagged(4, "abc"), "Text(\"abc\")"},
      {tagged(4, "a\xff"), "Text(\"a\xef\xbf\xbd\")"},
      {tagged(5, "\x02"), "Bool(true)"},
      {tagged(5, std::string(1, '\0')), "Bool(false)"},
      {tagged(6, "\x01\x02"), "Binary([1, 2])"},
      {tagged(6, ""), "Binary([])"},
      {tagged(1, "short"), "Text(\"\\u{1}short\")"},
      {tagged(5, ""), "Text(\"\\u{5}\")"},
      {"plain", "Text(\"plain\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(path_value_decode(c.value).debug(), c.debug);
  }
}

}  // namespace
}  // namespace brivak::storage

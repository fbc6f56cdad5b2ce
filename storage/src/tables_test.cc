// Tables of the Database: the registry (rebuilt at open from the definitions stored with
// the rows), the packed form of a definition, insert_row with its refusals, row keys and
// scan_path.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/src/encoding.h"
#include "storage/src/database.h"
#include "storage/src/internal/temp_dir.h"
#include "storage/src/query_builder.h"

namespace brivak::storage {
namespace {

// Exercises tables from definition to stored bytes. A test registers a definition in memory or
// stores one with define_table, writes rows through insert_row in a transaction, and then checks
// the raw bytes, the key list or a query's result. Tests about persistence let the first Database
// go out of scope and open the same directory again, so what they find came from disk. Most
// expected errors are compared as full text, so rewording a message breaks the tests here. The
// table built by this helper has three nullable columns, which lets a test leave out any of them.
TableSchema abc_table(std::string name = "t") {
  return TableSchema{std::move(name),
                     {{"a", true, ColumnType::kInt},
                      {"b", true, ColumnType::kText},
                      {"c", true, ColumnType::kBool}}};
}

// googletest builds a new fixture for each test, so tests share no store, while repeated opens
// inside one test reach the same one.
class TablesTest : public ::testing::Test {
 protected:
  // A failed open fails the test with its error text and returns null. Tests that expect the open
  // to fail call Database directly instead.
  std::shared_ptr<Database> open(DatabaseConfig config = {}) {
    auto db = Database::open_with_config_and_encryption(dir_.path(), config,
                                                        StorageEncryption::disabled());
    EXPECT_TRUE(db.is_ok()) << (db.is_ok() ? "" : db.error().to_string());
    return db.is_ok() ? *db : nullptr;
  }

  // Inserts one row in its own transaction; the error text or "ok".
  static std::string insert(Database& db, std::string_view table, uint64_t id,
                            const RowValues& values) {
    // A refused row aborts its transaction, so the attempt holds no key when the next insert
    // begins. Refusals from insert_row and from commit both come back as text, and callers compare
    // either with "ok".
    auto t = db.begin_write();
    EXPECT_TRUE(t.is_ok());
    auto st = db.insert_row(*t, table, id, values);
    if (st.is_err()) {
      (void)db.abort(*t);
      return st.error().to_string();
    }
    auto c = db.commit(*t);
    return c.is_ok() ? "ok" : c.error().to_string();
  }

  // The stored bytes under `key` in hex, or "none".
  static std::string stored_hex(Database& db, std::string_view key) {
    // Reads through a fresh snapshot, so only committed rows are seen. "none" cannot be mistaken
    // for a stored value, because it is not valid hex.
    const uint64_t t = db.begin_read_only_fast().first;
    auto v = db.get(t, key);
    db.end_read_only(t);
    EXPECT_TRUE(v.is_ok());
    return v->has_value() ? hex_encode(**v) : "none";
  }

  // Uses the raw scan, which accepts an empty prefix, so a test can list the whole store, stored
  // definitions included.
  static std::vector<std::string> keys(Database& db, std::string_view prefix) {
    const uint64_t t = db.begin_read_only_fast().first;
    auto r = db.scan_unchecked(t, prefix);
    db.end_read_only(t);
    std::vector<std::string> out;
    for (const KeyValue& kv : *r) out.push_back(kv.key);
    return out;
  }

  // Has to outlive every Database a test opens; the reopening tests depend on its files staying
  // between the two opens.
  TempDir dir_;
};

TEST_F(TablesTest, PackedSchemaMapsEveryColumnTypeByItsByte) {
  struct Case {
    ColumnType type;
    PackedColumnType packed;
  } cases[] = {
      {ColumnType::kInt, PackedColumnType::kInt},       {ColumnType::kUInt, PackedColumnType::kUInt},
      {ColumnType::kFloat, PackedColumnType::kFloat},   {ColumnType::kText, PackedColumnType::kText},
      {ColumnType::kBinary, PackedColumnType::kBinary}, {ColumnType::kBool, PackedColumnType::kBool},
  };
  TableSchema s{"t", {}};
  // Each column is named after its type, so the trace in the loop below tells which mapping
  // failed.
  for (const Case& c : cases) s.columns.push_back({column_type_name(c.type).data(), false, c.type});
  const PackedTableSchema p = Database::to_packed_schema(s);
  ASSERT_EQ(p.name, "t");
  ASSERT_EQ(p.columns.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(s.columns[i].name);
    EXPECT_EQ(p.columns[i].column_type, cases[i].packed);
    EXPECT_EQ(p.columns[i].name, s.columns[i].name);
    EXPECT_FALSE(p.columns[i].nullable);
  }
  // The type names of refusals are the column types' own.
  EXPECT_EQ(packed_column_type_name(PackedColumnType::kBool), column_type_name(ColumnType::kBool));
  EXPECT_EQ(Database::to_packed_schema(abc_table()).columns[2].column_type, PackedColumnType::kBool);
}

// Both forms of a definition, the plain and the packed one, must change together on registering,
// redefining and removing; inserts pack rows with one while callers see the other.
TEST_F(TablesTest, RegistryCopiesRedefinesAndRemoves) {
  auto db = open();
  EXPECT_FALSE(db->table("t").has_value());
  ASSERT_TRUE(db->register_table(abc_table()).is_ok());
  std::optional<TableSchema> got = db->table("t");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, abc_table());
  got->columns.clear();  // a copy: the registry keeps its own
  EXPECT_EQ(db->table("t")->columns.size(), 3u);

  // Registering an existing name replaces the definition whole: columns b and c disappear and a
  // changes type, with nothing merged.
  TableSchema narrower{"t", {{"a", false, ColumnType::kFloat}}};
  ASSERT_TRUE(db->register_table(narrower).is_ok());
  EXPECT_EQ(*db->table("t"), narrower);
  EXPECT_EQ(db->packed_schema("t")->columns.size(), 1u);
  EXPECT_EQ(db->packed_schema("t")->columns[0].column_type, PackedColumnType::kFloat);

  // The result tells whether the name was registered, so the second removal gives false without
  // being an error.
  EXPECT_TRUE(db->remove_table("t"));
  EXPECT_FALSE(db->remove_table("t"));
  EXPECT_FALSE(db->table("t").has_value());
  EXPECT_FALSE(db->packed_schema("t").has_value());
}

TEST_F(TablesTest, InsertRowStoresThePackedBytesUnderTheRowKey) {
  auto db = open();
  ASSERT_TRUE(db->register_table(abc_table()).is_ok());
  ASSERT_TRUE(db->register_table(abc_table("users")).is_ok());
  // Column b is left out and the table allows null there, so it is stored as a null.
  EXPECT_EQ(insert(*db, "t", 0, {{"a", BrivValue::integer(7)}, {"c", BrivValue::boolean(true)}}),
            "ok");
  // The first byte marks nulls, bit i for column i: only b is null, giving 02. Three little-endian
  // u32 offsets follow, 0, 8 and 8, counted from the start of the data: a takes eight bytes, b
  // none, so c also starts at 8. Then come 7 and the byte 01, 22 bytes in all.
  EXPECT_EQ(stored_hex(*db, "t/0"), "02" "00000000" "08000000" "08000000" "0700000000000000" "01");
  EXPECT_EQ(insert(*db, "users", 42, {}), "ok");
  // All three columns are null, so bits 0 to 2 give 07 and no data follows the offsets: 1 + 3 x 4
  // = 13 bytes.
  EXPECT_EQ(stored_hex(*db, "users/42"), "07" "00000000" "00000000" "00000000");
  // Columns the table does not have are ignored.
  EXPECT_EQ(insert(*db, "t", 5, {{"zzz", BrivValue::integer(1)}}), "ok");
  EXPECT_EQ(stored_hex(*db, "t/5"), "07" "00000000" "00000000" "00000000");
  // The same id replaces the row.
  EXPECT_EQ(insert(*db, "t", 0, {{"b", BrivValue::text("hi")}}), "ok");
  // The earlier a and c are gone, so the new row replaces the old one rather than merging with it:
  // 05 marks both as null. The text takes a four-byte length and two bytes, so c's offset is 6.
  EXPECT_EQ(stored_hex(*db, "t/0"), "05" "00000000" "00000000" "06000000" "02000000" "6869");
  EXPECT_EQ(Database::row_key("users", 42).view(), "users/42");
  EXPECT_EQ(Database::row_key("t", 0).view(), "t/0");
  // Key and value bytes of every inserted row.
  EXPECT_EQ(db->stats().bytes_written.load(), (3 + 22) + (8 + 13) + (3 + 13) + (3 + 19));
}

TEST_F(TablesTest, RefusalsWriteNothing) {
  auto db = open();
  ASSERT_TRUE(db->register_table(abc_table()).is_ok());
  // One byte over the limit of 43; the registration with 43 bytes below checks the other side of
  // it.
  const std::string name44(44, 'n');
  EXPECT_EQ(db->register_table(abc_table(name44)).error().to_string(),
            "Invalid argument: Table name too long: 44 bytes (maximum 43)");
  EXPECT_FALSE(db->table(name44).has_value());
  EXPECT_TRUE(db->register_table(abc_table(std::string(43, 'n'))).is_ok());
  // Rows of such names could be written but never queried as the table's rows.
  for (const std::string bad : {"", "a/b", "/"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(db->register_table(abc_table(bad)).error().to_string(),
              "Invalid argument: Invalid table name '" + bad +
                  "': it must be non-empty and hold no '/'");
    EXPECT_FALSE(db->table(bad).has_value());
  }

  // One column more than the 65535 allowed.
  TableSchema wide{"wide", std::vector<ColumnDef>(65'536, ColumnDef{"x", true, ColumnType::kInt})};
  EXPECT_EQ(db->register_table(wide).error().to_string(),
            "Invalid argument: Table 'wide' has 65536 columns (maximum 65535)");
  EXPECT_FALSE(db->table("wide").has_value());

  struct Case {
    const char* what;
    std::string table;
    RowValues values;
    std::string error;
  } cases[] = {
      {"unregistered", "nosuch", {}, "Invalid argument: Table 'nosuch' not found"},
      {"name too long", name44, {}, "Invalid argument: Table name too long: 44 bytes (maximum 43)"},
      {"array",
       "t",
       {{"a", BrivValue::array({BrivValue::integer(1)})}},
       "Invalid argument: Column 'a' of type Int cannot hold a value of kind Array"},
      {"inexact float into int",
       "t",
       {{"a", BrivValue::floating(1.5)}},
       "Invalid argument: Column 'a' of type Int cannot hold a value of kind Float"},
      {"ref", "t", {{"b", BrivValue::ref("users", 7)}},
       "Invalid argument: Column 'b' of type Text cannot hold a value of kind Ref"},
      {"int into bool", "t", {{"c", BrivValue::integer(1)}},
       "Invalid argument: Column 'c' of type Bool cannot hold a value of kind Int"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = db->begin_write();
    ASSERT_TRUE(t.is_ok());
    // Each case fails in a different check: the table lookup, the name length, or the match
    // between a value's kind and its column.
    auto st = db->insert_row(*t, c.table, 1, c.values);
    ASSERT_TRUE(st.is_err());
    EXPECT_EQ(st.error().to_string(), c.error);
    // Commits instead of aborting on purpose of the check: an abort would discard a row that had
    // slipped in, while the commit would bring it to light. It also shows that a refused insert
    // leaves its transaction usable.
    ASSERT_TRUE(db->commit(*t).is_ok());
  }
  // An empty prefix lists every key, so this also shows that register_table stores no definition.
  EXPECT_TRUE(keys(*db, "").empty());
  EXPECT_EQ(db->stats().bytes_written.load(), 0u);
}

TEST_F(TablesTest, NumbersConvertOnlyWhenExact) {
  auto db = open();
  ASSERT_TRUE(db->register_table({"f", {{"x", true, ColumnType::kFloat}, {"i", true, ColumnType::kInt}}})
                  .is_ok());
  // Both conversions lose nothing: 3 becomes 3.0 and -2.0 becomes -2.
  EXPECT_EQ(insert(*db, "f", 1, {{"x", BrivValue::integer(3)}, {"i", BrivValue::floating(-2.0)}}),
            "ok");
  // 2^53 + 1 = 9007199254740993 has no exact double; the nearest ones are its even neighbours, so
  // storing it would change the number and the insert is refused.
  EXPECT_EQ(insert(*db, "f", 2, {{"x", BrivValue::integer((int64_t{1} << 53) + 1)}}),
            "Invalid argument: Column 'x' of type Float cannot hold a value of kind Int");
  const uint64_t t = db->begin_read_only_fast().first;
  auto r = QueryBuilder(*db, t, "f").execute();
  db->end_read_only(t);
  ASSERT_TRUE(r.is_ok());
  // Only row 1 is there, as the refused row 2 was aborted.
  ASSERT_EQ(r->rows.size(), 1u);
  EXPECT_EQ(r->rows[0].at("x").debug(), "Float(3.0)");
  EXPECT_EQ(r->rows[0].at("i").debug(), "Int(-2)");
}

// A store written before definitions were stored: its tables were registered in memory
// only, so it opens with its rows and no tables, and registering a name again finds them.
TEST_F(TablesTest, TablesRegisteredOnlyInMemoryAreGoneAfterReopenWhileRowsStay) {
  {
    // The store is closed when db leaves this block, and the open below has to rebuild its state
    // from the directory.
    auto db = open();
    ASSERT_TRUE(db->register_table(abc_table("tab")).is_ok());
    ASSERT_TRUE(db->register_table({"e", {}}).is_ok());
    EXPECT_EQ(insert(*db, "tab", 1, {{"a", BrivValue::integer(1)}}), "ok");
    EXPECT_EQ(insert(*db, "e", 1, {}), "ok");
    // A row without columns still takes one byte, the null marks, so its stored value is not
    // empty.
    EXPECT_EQ(stored_hex(*db, "e/1"), "00");
  }
  auto db = open();
  EXPECT_FALSE(db->table("tab").has_value());
  EXPECT_FALSE(db->table("e").has_value());
  // The row already stored under "tab/1" does not bring the table back; inserting needs a
  // registered definition.
  EXPECT_EQ(insert(*db, "tab", 2, {}), "Invalid argument: Table 'tab' not found");
  // The row of a table without columns was not replayed as a deletion.
  EXPECT_EQ(stored_hex(*db, "e/1"), "00");
  EXPECT_EQ(keys(*db, ""), (std::vector<std::string>{"e/1", "tab/1"}));

  const uint64_t t = db->begin_read_only_fast().first;
  // Querying an unknown table gives an empty result rather than an error.
  EXPECT_TRUE(QueryBuilder(*db, t, "tab").execute()->rows.empty());
  // Registered while t is already running, yet the next query in t finds the row: the registry is
  // looked up at query time and is not part of the snapshot.
  ASSERT_TRUE(db->register_table(abc_table("tab")).is_ok());
  auto r = QueryBuilder(*db, t, "tab").execute();
  db->end_read_only(t);
  ASSERT_EQ(r->rows.size(), 1u);
  EXPECT_EQ(r->rows[0].at("a").debug(), "Int(1)");

  // The same single zero byte that was stored for "e/1" is accepted as a row of a table without
  // columns.
  auto row = PackedRow::from_stored(std::string(1, '\0'), PackedTableSchema{"e", {}});
  ASSERT_TRUE(row.is_ok());
  // Index 0 is already past the end here, and that yields no value instead of a read beyond the
  // row.
  EXPECT_FALSE(row->get_column(0, PackedColumnType::kInt).has_value());
}

// Definitions written by define_table, or inside a transaction with the rows they govern,
// come back at the next open; a store whose tables were only registered in memory (as
// stores were written before definitions were stored) opens with its rows and no tables.
TEST_F(TablesTest, StoredDefinitionsRebuildTheRegistryAtOpen) {
  // Takes the place of "old" under another name and with other columns, so a leftover of the old
  // definition would be noticed.
  const TableSchema renamed{"moved", {{"a", false, ColumnType::kInt}, {"z", true, ColumnType::kFloat}}};
  {
    auto db = open();
    ASSERT_TRUE(db->define_table(abc_table("kept")).is_ok());
    ASSERT_TRUE(db->define_table(abc_table("dropped")).is_ok());
    ASSERT_TRUE(db->define_table(abc_table("old")).is_ok());
    // The control case: the same kind of table with no stored definition, which must be missing
    // after the reopen although its row stays.
    ASSERT_TRUE(db->register_table(abc_table("memory_only")).is_ok());
    EXPECT_EQ(insert(*db, "kept", 1, {{"a", BrivValue::integer(7)}}), "ok");
    EXPECT_EQ(insert(*db, "memory_only", 1, {{"a", BrivValue::integer(8)}}), "ok");
    // DROP and a rename: the definitions change inside one transaction each.
    auto t = db->begin_write();
    // Both deletions and the new definition share one transaction, so a reopen finds either all
    // three changes or none.
    ASSERT_TRUE(db->delete_table_definition(*t, "dropped").is_ok());
    ASSERT_TRUE(db->delete_table_definition(*t, "old").is_ok());
    ASSERT_TRUE(db->put_table_definition(*t, renamed).is_ok());
    ASSERT_TRUE(db->commit(*t).is_ok());
    // A change whose transaction aborts leaves the stored definition as it was.
    auto aborted = db->begin_write();
    ASSERT_TRUE(db->delete_table_definition(*aborted, "kept").is_ok());
    ASSERT_TRUE(db->abort(*aborted).is_ok());
    // Bad definitions are refused before anything is written.
    auto refused = db->begin_write();
    // The name is checked in put_table_definition as it is in register_table, so a bad name cannot
    // reach the stored definitions, which the next open has to read.
    EXPECT_EQ(db->put_table_definition(*refused, TableSchema{"a/b", {}}).error().to_string(),
              "Invalid argument: Invalid table name 'a/b': it must be non-empty and hold no '/'");
    EXPECT_EQ(db->define_table(TableSchema{std::string(44, 'n'), {}}).error().to_string(),
              "Invalid argument: Table name too long: 44 bytes (maximum 43)");
    ASSERT_TRUE(db->abort(*refused).is_ok());
  }
  auto db = open();
  // An empty optional never equals a schema, so these comparisons also prove that the tables are
  // present.
  EXPECT_EQ(db->table("kept"), abc_table("kept"));
  EXPECT_EQ(db->table("moved"), renamed);
  // The packed form is not stored by itself; finding it shows the open derives it from the
  // definition.
  EXPECT_TRUE(db->packed_schema("moved").has_value());
  for (const char* gone : {"dropped", "old", "memory_only"}) {
    SCOPED_TRACE(gone);
    EXPECT_FALSE(db->table(gone).has_value());
  }
  const uint64_t t = db->begin_read_only_fast().first;
  auto rows = QueryBuilder(*db, t, "kept").execute();
  db->end_read_only(t);
  ASSERT_TRUE(rows.is_ok());
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(rows->rows[0].at("a").debug(), "Int(7)");
  // The rows of a table registered only in memory are there, found again by registering.
  EXPECT_EQ(stored_hex(*db, "memory_only/1").size(), 2 * 21u);
  // Definitions live under "/schema/" plus the name. No row key can fall there: a row key starts
  // with its table's name, which is never empty and holds no slash. The dropped and renamed
  // entries are gone, and "memory_only" never had one.
  EXPECT_EQ(keys(*db, "/"), (std::vector<std::string>{"/schema/kept", "/schema/moved"}));
}

TEST_F(TablesTest, DefinitionEncodingRoundTripsAndRefusesWhatItNeverWrites) {
  // The second name is one character but two bytes in UTF-8, so a length counted in characters
  // would fail.
  const TableSchema schema{"t", {{"a", false, ColumnType::kInt}, {"é", true, ColumnType::kBool}}};
  const std::string bytes = Database::encode_table_definition(schema);
  // A format byte 01 comes first, then the name's length as a little-endian u32 and the name, then
  // the column count. Each column has its name's length, the name, a nullable byte and a type
  // byte: a is 00 00, a required Int, and é is 01 05, a nullable Bool.
  EXPECT_EQ(hex_encode(bytes), "01" "01000000" "74" "02000000"
                               "01000000" "61" "00" "00"
                               "02000000" "c3a9" "01" "05");
  EXPECT_EQ(Database::decode_table_definition(bytes).value(), schema);
  EXPECT_EQ(Database::decode_table_definition(Database::encode_table_definition({"e", {}})).value(),
            (TableSchema{"e", {}}));
  // Apart from the empty input and the last case, each input is the valid encoding with one thing
  // changed, so each error has one cause. The last is given its length, 1 + 4 + 1 + 4 = 10,
  // because its zero bytes would otherwise end the string early.
  struct Case {
    const char* name;
    std::string bytes, why;
  } cases[] = {
      {"empty", "", "it is empty"},
      {"format 2", "\x02" + bytes.substr(1), "unknown format 2"},
      {"cut short", bytes.substr(0, bytes.size() - 1), "it is cut short"},
      {"trailing byte", bytes + "x", "bytes follow the last column"},
      {"type 6", bytes.substr(0, bytes.size() - 1) + "\x06", "column 'é' has flags 1 and type 6"},
      {"too many columns", std::string("\x01\x01\0\0\0t\xff\xff\xff\xff", 10), "4294967295 columns"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = Database::decode_table_definition(c.bytes);
    ASSERT_TRUE(decoded.is_err());
    EXPECT_EQ(decoded.error().to_string(),
              "Corruption detected: Stored table definition cannot be read: " + c.why);
  }
}

TEST_F(TablesTest, AnUnreadableStoredDefinitionFailsTheOpen) {
  {
    auto db = open();
    auto t = db->begin_write();
    // The bytes decode without error, but they name table "u" under the key of "t". The open has
    // to compare the two, or a table would be registered under a name that its key does not carry.
    ASSERT_TRUE(db->put(*t, "/schema/t", Database::encode_table_definition({"u", {}})).is_ok());
    ASSERT_TRUE(db->commit(*t).is_ok());
  }
  // Opens directly, because the fixture's open() would record the expected failure as a test
  // failure.
  auto db = Database::open_with_config_and_encryption(dir_.path(), {}, StorageEncryption::disabled());
  ASSERT_TRUE(db.is_err());
  EXPECT_EQ(db.error().to_string(),
            "Corruption detected: Stored table definition cannot be read: it names table 'u' (key "
            "/schema/t)");
}

TEST_F(TablesTest, ScanPathChecksThePrefixKeepsOrderAndDropsNonUtf8Keys) {
  auto db = open();
  auto w = db->begin_write();
  // "usersX" shares five bytes with the prefix but lacks the slash, so it must not match. The keys
  // are also put out of order, so the sorted result has to come from the store.
  for (const char* k : {"users/2", "users/10", "users/1", "usersX", "other/1"}) {
    ASSERT_TRUE(db->put(*w, k, "v").is_ok());
  }
  // The byte 0xff occurs in no valid UTF-8 text. The length 7 is the six bytes of "users/" plus
  // this one.
  ASSERT_TRUE(db->put(*w, std::string("users/\xff", 7), "v").is_ok());
  ASSERT_TRUE(db->commit(*w).is_ok());

  const uint64_t t = db->begin_read_only_fast().first;
  const uint64_t scans_before = db->stats().scans.load();
  auto r = db->scan_path(t, "users/");
  ASSERT_TRUE(r.is_ok());
  std::vector<std::string> got;
  for (const KeyValue& kv : *r) got.push_back(kv.key);
  // Keys are ordered by bytes, not by number, so "users/10" comes before "users/2".
  EXPECT_EQ(got, (std::vector<std::string>{"users/1", "users/10", "users/2"}));
  EXPECT_EQ(db->scan_unchecked(t, "users/")->size(), 4u);  // the raw scan keeps the 0xff key

  // Lengths 0 and 1 are the two below the minimum of 2; both are refused although keys with these
  // prefixes exist.
  for (const std::string p : {"", "u"}) {
    SCOPED_TRACE(p);
    auto e = db->scan_path(t, p);
    ASSERT_TRUE(e.is_err());
    EXPECT_EQ(e.error().to_string(),
              "Invalid argument: Prefix too short: " + std::to_string(p.size()) +
                  " bytes (minimum 2 required). Use scan_unchecked() for unrestricted scans.");
  }
  EXPECT_EQ(db->stats().scans.load(), scans_before + 3);
  // All six keys put above, including the one that is not UTF-8: the raw scan has neither the
  // length check nor the filter.
  EXPECT_EQ(db->scan_unchecked(t, "")->size(), 6u);
  db->end_read_only(t);
  // The prefix is long enough, so this error comes from the ended transaction alone.
  EXPECT_EQ(db->scan_path(t, "users/").error().to_string(),
            "Internal error: Transaction not found");
}

TEST_F(TablesTest, InsertRowWritesInsideItsTransaction) {
  auto db = open();
  ASSERT_TRUE(db->register_table(abc_table()).is_ok());
  auto w = db->begin_write();
  ASSERT_TRUE(db->insert_row(*w, "t", 1, {{"a", BrivValue::integer(9)}}).is_ok());
  // The writer's own query sees the uncommitted row; another snapshot does not.
  auto mine = QueryBuilder(*db, *w, "t").execute();
  ASSERT_EQ(mine->rows.size(), 1u);
  // Begins while w is still open, so its snapshot cannot contain the row.
  const uint64_t other = db->begin_read_only_fast().first;
  EXPECT_TRUE(QueryBuilder(*db, other, "t").execute()->rows.empty());
  db->end_read_only(other);
  // A second writer of the same row meets the first-writer-wins conflict.
  auto w2 = db->begin_write();
  // The conflict shows up in insert_row itself, not at commit, because w still holds the key
  // "t/1".
  auto st = db->insert_row(*w2, "t", 1, {});
  ASSERT_TRUE(st.is_err());
  EXPECT_EQ(st.error().to_string(), "Internal error: Write-write conflict detected");
  ASSERT_TRUE(db->abort(*w2).is_ok());
  // The rival's failed insert and its abort do not disturb w, which still commits.
  ASSERT_TRUE(db->commit(*w).is_ok());
}

TEST_F(TablesTest, RedefinitionsDuringInsertsLeaveEveryRowPackedByOneDefinition) {
  auto db = open();
  const TableSchema narrow{"t", {{"a", true, ColumnType::kInt}}};
  const TableSchema wide{"t",
                         {{"a", true, ColumnType::kInt},
                          {"b", true, ColumnType::kText},
                          {"c", true, ColumnType::kBool}}};
  ASSERT_TRUE(db->register_table(narrow).is_ok());
  std::atomic<bool> stop{false};
  // Swaps the definition as fast as it can while rows are packed. An insert that took part of its
  // layout from each definition would leave a row of some other size.
  std::thread redefine([&] {
    for (int i = 0; !stop.load(); ++i) (void)db->register_table(i % 2 == 0 ? wide : narrow);
  });
  std::vector<std::thread> writers;
  for (uint64_t w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (uint64_t i = 0; i < 200; ++i) {
        auto t = db->begin_write();
        ASSERT_TRUE(t.is_ok());
        // Gives values for all three columns; while the narrow definition is in force, b and c are
        // unknown columns and are ignored.
        RowValues v{{"a", BrivValue::integer(1)}, {"b", BrivValue::text(std::string(40, 'x'))},
                    {"c", BrivValue::boolean(true)}};
        // The ids run from 0 to 199 and from 1000 to 1199, so the writers never meet on a key and
        // every insert and commit must succeed.
        ASSERT_TRUE(db->insert_row(*t, "t", w * 1000 + i, v).is_ok());
        ASSERT_TRUE(db->commit(*t).is_ok());
      }
    });
  }
  // The writers finish first, so redefinitions go on during every insert; only then is the other
  // thread told to stop.
  for (std::thread& t : writers) t.join();
  stop = true;
  redefine.join();
  // A row packed by the narrow definition is 13 bytes, by the wide one 1 + 12 + 8 + 44 + 1.
  const uint64_t t = db->begin_read_only_fast().first;
  auto rows = db->scan_unchecked(t, "t/");
  db->end_read_only(t);
  ASSERT_EQ(rows->size(), 400u);
  for (const KeyValue& kv : *rows) {
    SCOPED_TRACE(kv.key);
    // The narrow size is 1 + 4 + 8: null marks, one offset and the integer. In the wide one the 44
    // bytes of b are a four-byte length and 40 characters.
    EXPECT_TRUE(kv.value.size() == 13 || kv.value.size() == 66) << kv.value.size();
  }
}

TEST_F(TablesTest, StoreStartsWithAnEmptyCatalogIndexRegistryAndNoChangeLog) {
  DatabaseConfig config;
  config.memtable_mode = 0;
  auto db = open(config);
  EXPECT_EQ(db->change_log(), nullptr);
  EXPECT_EQ(db->index_registry()->default_policy, 0);
  EXPECT_TRUE(db->index_registry()->configs.empty());
  // The catalog is read under its shared lock, which is held until the test ends.
  ReaderLock lock(db->catalog()->mu);
  EXPECT_EQ(db->catalog()->catalog.name, "brivak");
  EXPECT_EQ(db->catalog()->catalog.next_id, 1u);
}

}  // namespace
}  // namespace brivak::storage

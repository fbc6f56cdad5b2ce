/*
 * Pins the packed row format and the row keys to exact bytes, error texts and decoded values. Most
 * tests pack values, read the bytes back through PackedRow or PackedRowView and compare debug
 * forms or hex dumps; others feed in hand-built or damaged bytes and expect a given verdict.
 * Schemas are passed by reference or pointer and views do not own their bytes, so both stay in
 * named variables for as long as a view or a case table uses them. Tests share only the helpers
 * hex, kNoColumns and abc_schema, and can run in any order.
 */
#include "storage/src/packed_row.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace brivak::storage {
namespace {

// The loop variable is unsigned so that a byte of 0x80 or more shifts to an index from 8 to 15; as
// a signed char it could turn negative and index before the digit table. The byte 0xc3 gives "c3".
std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

const PackedTableSchema kNoColumns{"t", {}};

// Three columns need a one-byte bitmap and 12 bytes of offsets, so the value area of each such row
// starts at byte 13.
PackedTableSchema abc_schema() {
  return PackedTableSchema{"t",
                           {{"a", true, PackedColumnType::kInt},
                            {"b", true, PackedColumnType::kText},
                            {"c", true, PackedColumnType::kBool}}};
}

TEST(PackedRow, PacksTheDocumentedExampleByteForByte) {
  RowValues v{{"a", BrivValue::integer(7)}, {"c", BrivValue::boolean(true)}};
  auto packed = pack_row(abc_schema(), v);
  ASSERT_TRUE(packed.is_ok());
  // Column b is missing from the values, so bit 1 is set and the bitmap is 02. The Int takes value
  // bytes 0 to 7; b stores nothing and repeats the offset of c, which is 8. The size is 1 + 12 + 8
  // + 1 = 22.
  EXPECT_EQ(hex(*packed), "02" "00000000" "08000000" "08000000" "0700000000000000" "01");
  EXPECT_EQ(packed->size(), 22u);
}

TEST(PackedRow, EmptyValuesSetEveryNullBitAndZeroOffsets) {
  auto packed = pack_row(abc_schema(), {});
  ASSERT_TRUE(packed.is_ok());
  // Bits 0, 1 and 2 make 07. No column adds value bytes, so each offset stays 0 and the row ends
  // with its 13-byte header.
  EXPECT_EQ(hex(*packed), "07" "00000000" "00000000" "00000000");
}

TEST(PackedRow, TableWithoutColumnsIsOneZeroByteAndReadsAsEmptyRow) {
  // The value x names no column and is ignored, so it neither fails the call nor adds a byte.
  auto packed = pack_row(PackedTableSchema{"e", {}}, {{"x", BrivValue::integer(1)}});
  ASSERT_TRUE(packed.is_ok());
  EXPECT_EQ(*packed, std::string(1, '\0'));
  auto row = PackedRow::from_stored(*packed, PackedTableSchema{"e", {}});
  ASSERT_TRUE(row.is_ok());
  // Index 0 is not below a column count of 0, so the answer is no value at all, not Null, although
  // the row does hold one byte.
  EXPECT_FALSE(row->get_column(0, PackedColumnType::kInt).has_value());
}

TEST(PackedRow, RoundTripsEveryColumnType) {
  PackedTableSchema s{"t",
                      {{"b", true, PackedColumnType::kBool},
                       {"i", true, PackedColumnType::kInt},
                       {"u", true, PackedColumnType::kUInt},
                       {"f", true, PackedColumnType::kFloat},
                       {"s", true, PackedColumnType::kText},
                       {"x", true, PackedColumnType::kBinary},
                       {"n", true, PackedColumnType::kText},
                       {"e", true, PackedColumnType::kBinary},
                       {"z", true, PackedColumnType::kInt}}};
  // Three kinds of emptiness meet here: n is given as Null, z is left out and must also read as
  // Null, and e is an empty Binary, which is not null and stores a four-byte length of zero. The
  // entry named extra has no column and must leave no trace.
  RowValues v{{"b", BrivValue::boolean(false)},
              {"i", BrivValue::integer(-5)},
              {"u", BrivValue::uinteger(std::numeric_limits<uint64_t>::max())},
              {"f", BrivValue::floating(-0.0)},
              {"s", BrivValue::text("héllo")},
              {"x", BrivValue::binary({0, 255})},
              {"n", BrivValue::null()},
              {"e", BrivValue::binary({})},
              {"extra", BrivValue::integer(1)}};
  auto packed = pack_row(s, v);
  ASSERT_TRUE(packed.is_ok());
  auto row = PackedRow::from_stored(*packed, s);
  ASSERT_TRUE(row.is_ok()) << row.error().to_string();
  for (size_t i = 0; i < s.columns.size(); ++i) {
    SCOPED_TRACE(s.columns[i].name);
    auto got = row->get_column(i, s.columns[i].column_type);
    ASSERT_TRUE(got.has_value());
    auto it = v.find(s.columns[i].name);
    BrivValue want = it == v.end() ? BrivValue::null() : it->second;
    EXPECT_EQ(got->debug(), want.debug());
    // The checked read gives the same value and replaces whatever its slot held.
    BrivValue slot = BrivValue::text("stale");
    row->view().read_checked_column(i, s.columns[i].column_type, slot);
    EXPECT_EQ(slot.debug(), want.debug());
  }
  // Negative zero compares equal to zero, so only the sign bit shows that the eight bytes of the
  // Float came back unchanged.
  EXPECT_TRUE(std::signbit(row->get_column(3, PackedColumnType::kFloat)->as_float()));
  // For an index past the last column get_column returns nothing, but the checked read has an
  // output slot to fill: it must overwrite the 1 with Null and not leave it standing.
  BrivValue past = BrivValue::integer(1);
  row->view().read_checked_column(s.columns.size(), PackedColumnType::kInt, past);
  EXPECT_TRUE(past.is_null());
}

// A checked read with a type other than the one the row was checked with still reads
// nothing outside the row: a value that would run past the end is Null.
TEST(PackedRow, CheckedReadsWithAnotherTypeStayInsideTheRow) {
  const PackedTableSchema s{"t", {{"s", true, PackedColumnType::kText}}};
  const std::string bytes = *pack_row(s, {{"s", BrivValue::text("ab")}});  // 4 + 2 value bytes
  auto row = PackedRowView::from_stored(bytes, s);
  ASSERT_TRUE(row.is_ok());
  struct Case {
    PackedColumnType type;
    std::string want;
  };
  // The value area is 02 00 00 00 61 62, six bytes. Int and Float need eight and so give Null.
  // Binary has the same length-then-bytes form as Text and reads "ab". Bool takes the first byte,
  // the 2 of the length, and a nonzero byte reads as true.
  const Case cases[] = {
      {PackedColumnType::kInt, BrivValue::null().debug()},
      {PackedColumnType::kFloat, BrivValue::null().debug()},
      {PackedColumnType::kBinary, BrivValue::binary({'a', 'b'}).debug()},
      {PackedColumnType::kBool, BrivValue::boolean(true).debug()},
      {PackedColumnType::kNull, BrivValue::null().debug()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(packed_column_type_name(c.type));
    // The slot starts as a non-null value, so a read that returns without writing cannot pass for
    // one that wrote Null.
    BrivValue slot = BrivValue::integer(9);
    row->read_checked_column(0, c.type, slot);
    EXPECT_EQ(slot.debug(), c.want);
    // Dereferencing the optional is valid because index 0 is below the column count: a value that
    // cannot be read is then a Null inside the optional, not an empty optional.
    EXPECT_EQ(row->get_column(0, c.type)->debug(), c.want);
  }
}

// A row is read only with the layout it fits: rows written under another layout (a table
// created again after a restart with other column types) and damaged rows are errors.
TEST(PackedRow, RowsThatDoNotFitTheirLayoutAreRefused) {
  const PackedTableSchema text1{"t", {{"s", true, PackedColumnType::kText}}};
  const PackedTableSchema int1{"t", {{"i", true, PackedColumnType::kInt}}};
  const PackedTableSchema bool1{"t", {{"b", true, PackedColumnType::kBool}}};
  // Written as (a Int, b Text) = (7, "one"), read as (x Text, y Float, z Int).
  const std::string old_row = *pack_row(PackedTableSchema{"t", {{"a", true, PackedColumnType::kInt},
                                                                {"b", true, PackedColumnType::kText}}},
                                        {{"a", BrivValue::integer(7)}, {"b", BrivValue::text("one")}});
  // Read with three columns, the header is 13 bytes where the old row's was 9, so it takes in the
  // first four bytes of the Int 7 as the offset of z. The value area then starts at the Int's four
  // zero bytes, which read as a Text of length 0 ending at 4. The second offset is still the old
  // 8, hence the misfit at y.
  const PackedTableSchema xyz{"t",
                              {{"x", true, PackedColumnType::kText},
                               {"y", true, PackedColumnType::kFloat},
                               {"z", true, PackedColumnType::kInt}}};
  // The explicit length is needed because a string built from the bare literal would end at its
  // first zero byte and be empty.
  const std::string header1("\0\0\0\0\0", 5);  // one column: bitmap, offset 0
  // Each damaged row breaks one rule, and the expected detail names the first misfit. In the
  // shifted offset case the bytes 01 00 00 00 are the little-endian number 1 where the first
  // column must start at 0. In the null bit case the bitmap 02 sets bit 1, while a one-column
  // table has only bit 0. In the UTF-8 case c3 opens a two-byte sequence and 28 cannot continue
  // it.
  struct Case {
    const char* name;
    std::string data;
    const PackedTableSchema* schema;
    std::string detail;  // empty: the row fits
  } cases[] = {
      {"text fits", header1 + std::string("\x02\0\0\0ok", 6), &text1, ""},
      {"null column fits", std::string("\x01\0\0\0\0", 5), &text1, ""},
      {"old row under a new layout", old_row, &xyz,
       "column 'y' starts at offset 8 where 4 was expected"},
      {"header cut", std::string(4, '\0'), &text1, "PackedRow data too short: 4 < 5"},
      {"text length cut", header1 + std::string("\x03\0", 2), &text1,
       "column 's' of type Text runs past the end of the row"},
      {"text bytes cut", header1 + std::string("\x03\0\0\0ab", 6), &text1,
       "column 's' of type Text runs past the end of the row"},
      {"text not utf-8", header1 + std::string("\x02\0\0\0\xc3\x28", 6), &text1,
       "column 's' of type Text holds bytes that are not UTF-8"},
      {"no value bytes", header1, &int1, "column 'i' of type Int runs past the end of the row"},
      {"int cut", header1 + "1234567", &int1, "column 'i' of type Int runs past the end of the row"},
      {"bytes after the last column", header1 + "123456789", &int1, "1 bytes follow the last column"},
      {"offset not where the column starts", std::string("\0\x01\0\0\0", 5) + "12345678", &int1,
       "column 'i' starts at offset 1 where 0 was expected"},
      {"null bit past the last column", std::string("\x02\0\0\0\0", 5) + "12345678", &int1,
       "null bits are set past the last column"},
      {"bool byte 2", header1 + "\x02", &bool1, "column 'b' of type Bool holds the byte 2"},
      {"no columns, empty", "", &kNoColumns,
       "a row of a table without columns is one zero byte, not 0 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = PackedRow::from_stored(c.data, *c.schema);
    auto view = PackedRowView::from_stored(c.data, *c.schema);
    if (c.detail.empty()) {
      EXPECT_TRUE(row.is_ok()) << row.error().to_string();
      EXPECT_TRUE(view.is_ok());
      continue;
    }
    ASSERT_TRUE(row.is_err());
    // The prefix can be fixed because every schema in the cases is named t; a case with another
    // table name would need its own.
    EXPECT_EQ(row.error().to_string(),
              "Corruption detected: Row does not fit the layout of table 't': " + c.detail);
    ASSERT_TRUE(view.is_err());
    // The owning row and the view must refuse with equal errors, so callers can switch between
    // them without seeing a different message.
    EXPECT_EQ(view.error(), row.error());
  }
  // A fitting row still answers nothing for a column past its last.
  auto fits = PackedRow::from_stored(header1 + std::string("\x02\0\0\0ok", 6), text1);
  ASSERT_TRUE(fits.is_ok());
  EXPECT_FALSE(fits->get_column(1, PackedColumnType::kText).has_value());
}

// The quick verdict `from_stored` relies on must be check_row_layout's on every row: the
// fitting rows of a wide layout, each of them cut or extended, and each with any one byte
// changed (null bits, offsets, lengths, Bool bytes, UTF-8 lead and continuation bytes on
// both sides of an eight-byte word).
TEST(PackedRow, QuickLayoutVerdictIsTheFullCheckOnEveryDamagedRow) {
  // Nine columns need a two-byte bitmap whose second byte uses only its lowest bit, so changing
  // that byte also sets null bits past the last column. The texts sit between fixed-width columns,
  // so a damaged length moves where every later column is expected.
  const PackedTableSchema wide{"t",
                               {{"i", true, PackedColumnType::kInt},
                                {"s", true, PackedColumnType::kText},
                                {"b", true, PackedColumnType::kBool},
                                {"f", true, PackedColumnType::kFloat},
                                {"bin", true, PackedColumnType::kBinary},
                                {"s2", true, PackedColumnType::kText},
                                {"u", true, PackedColumnType::kUInt},
                                {"s3", true, PackedColumnType::kText},
                                {"b2", true, PackedColumnType::kBool}}};
  const PackedTableSchema narrow{"t", {{"s", true, PackedColumnType::kText}, {"b", true, PackedColumnType::kBool}}};
  std::vector<std::pair<const PackedTableSchema*, std::string>> rows;
  rows.emplace_back(&kNoColumns, std::string(1, '\0'));
  // Eight ASCII bytes come first, so the two-byte character c3 a9 begins exactly at the second
  // eight-byte word of the text.
  rows.emplace_back(&narrow, *pack_row(narrow, {{"s", BrivValue::text("abcdefgh\xc3\xa9ijkl")},
                                                {"b", BrivValue::boolean(true)}}));
  // With both columns null the row is only its nine header bytes, so each changed byte hits the
  // bitmap or an offset.
  rows.emplace_back(&narrow, *pack_row(narrow, {}));
  rows.emplace_back(&wide, *pack_row(wide, {{"i", BrivValue::integer(-5)},
                                            {"s", BrivValue::text("plain ascii text")},
                                            {"b", BrivValue::boolean(false)},
                                            {"f", BrivValue::floating(2.5)},
                                            {"bin", BrivValue::binary({0xff, 0x80, 0x00})},
                                            {"s2", BrivValue::text("\xe2\x82\xac and \xf0\x9f\x98\x80")},
                                            {"u", BrivValue::uinteger(9)},
                                            {"s3", BrivValue::text("")},
                                            {"b2", BrivValue::boolean(true)}}));
  // Seven ASCII bytes put c3 in the last place of the text's first eight-byte word and a9 in the
  // first place of the next, so the character spans the boundary. The columns not named are null.
  rows.emplace_back(&wide, *pack_row(wide, {{"s2", BrivValue::text("1234567\xc3\xa9")}, {"b2", BrivValue::boolean(false)}}));
  // Fixed-width tables, whose rows without nulls RowLayoutCheck decides by their header:
  // headers of 5, 9 and 13 bytes (masked words) and of 22 (compared whole).
  const PackedTableSchema one{"t", {{"k", false, PackedColumnType::kInt}}};
  const PackedTableSchema two{"t", {{"k", false, PackedColumnType::kInt}, {"v", true, PackedColumnType::kInt}}};
  const PackedTableSchema three{
      "t", {{"k", true, PackedColumnType::kInt}, {"f", true, PackedColumnType::kFloat}, {"u", true, PackedColumnType::kUInt}}};
  const PackedTableSchema five{"t",
                               {{"a", true, PackedColumnType::kInt},
                                {"b", true, PackedColumnType::kUInt},
                                {"c", true, PackedColumnType::kFloat},
                                {"d", true, PackedColumnType::kInt},
                                {"e", true, PackedColumnType::kInt}}};
  rows.emplace_back(&one, *pack_row(one, {{"k", BrivValue::integer(0x0102030405060708)}}));
  rows.emplace_back(&two, *pack_row(two, {{"k", BrivValue::integer(-1)}, {"v", BrivValue::integer(7)}}));
  // With v null the row has 9 + 8 = 17 bytes instead of the 25 of a row without nulls, so
  // RowLayoutCheck cannot settle it by size and header and must take the full walk.
  rows.emplace_back(&two, *pack_row(two, {{"k", BrivValue::integer(3)}}));
  rows.emplace_back(&three, *pack_row(three, {{"k", BrivValue::integer(1)},
                                              {"f", BrivValue::floating(-0.5)},
                                              {"u", BrivValue::uinteger(2)}}));
  // Columns k and u are null, so the bitmap is 05 and the offsets are 0, 0 and 8: a valid row
  // whose header differs from the one RowLayoutCheck compares with.
  rows.emplace_back(&three, *pack_row(three, {{"f", BrivValue::floating(1.0)}}));
  rows.emplace_back(&five, *pack_row(five, {{"a", BrivValue::integer(1)},
                                            {"b", BrivValue::uinteger(2)},
                                            {"c", BrivValue::floating(3.0)},
                                            {"d", BrivValue::integer(4)},
                                            {"e", BrivValue::integer(5)}}));
  size_t tried = 0;
  // Compares the verdicts of the quick check, the full check, RowLayoutCheck and from_stored for
  // one row, without saying whether the row should fit. A failed ASSERT leaves only this lambda,
  // so the loops below go on to the next row.
  auto agree = [&](const std::string& data, const PackedTableSchema& schema) {
    ++tried;
    const bool fits = row_fits_layout(data, schema);
    ASSERT_EQ(fits, check_row_layout(data, schema).is_ok()) << hex(data);
    ASSERT_EQ(fits, RowLayoutCheck(schema).fits(data)) << hex(data);
    // A fitting row's Int columns read alike by both Int reads.
    auto view = PackedRowView::from_stored(data, RowLayoutCheck(schema));
    // The view refers to the row's bytes and not to the RowLayoutCheck, so the temporary check it
    // was built with may already be gone.
    ASSERT_EQ(fits, view.is_ok());
    // The test of fits comes first in the loop condition because a refused row leaves an error in
    // view, which must not be dereferenced for columns.
    for (size_t c = 0; fits && c < schema.columns.size(); ++c) {
      if (schema.columns[c].column_type != PackedColumnType::kInt) continue;
      BrivValue v;
      view->read_checked_column(c, PackedColumnType::kInt, v);
      const std::optional<int64_t> i = view->read_checked_int(c);
      ASSERT_EQ(i.has_value(), !v.is_null()) << hex(data) << " column " << c;
      if (i) {
        ASSERT_EQ(*i, v.as_int()) << hex(data) << " column " << c;
      }
    }
  };
  for (const auto& [schema, row] : rows) {
    SCOPED_TRACE(hex(row));
    ASSERT_TRUE(check_row_layout(row, *schema).is_ok());
    agree(row, *schema);
    for (size_t len = 0; len < row.size(); ++len) agree(row.substr(0, len), *schema);
    for (char extra : {'\0', '\x01', '\x80'}) agree(row + extra, *schema);
    for (size_t at = 0; at < row.size(); ++at) {
      // The last two entries flip the lowest and the highest bit, so they always differ from the
      // stored byte. A fixed entry may equal it and leave the row whole, and a changed Int byte
      // still gives a fitting row; both are fine, as agree asks only for equal verdicts.
      for (int byte : {0x00, 0x01, 0x02, 0x7f, 0x80, 0xbf, 0xc3, 0xe2, 0xf0, 0xff,
                       static_cast<uint8_t>(row[at]) ^ 0x01, static_cast<uint8_t>(row[at]) ^ 0x80}) {
        std::string damaged = row;
        damaged[at] = static_cast<char>(byte);
        agree(damaged, *schema);
      }
    }
  }
  // Guards against the loops silently doing nothing. A row of n bytes gives 1 + n + 3 + 12n tries,
  // so the 28-byte narrow row alone gives 368.
  EXPECT_GT(tried, 1000u);
}

// The edge cases follow from the number formats. A Float holds 53 significant bits, so 2^53 + 1
// would round to 2^53. The largest Int would round up to 2^63, which no Int can hold, so a check
// that simply converts back would itself overflow. The Float 2^63 is just one above the Int range,
// while -2.0 has an exact Int.
TEST(PackedRow, ConvertsNumbersOnlyWhenExactAndRefusesOtherKinds) {
  struct Case {
    const char* name;
    PackedColumnType type;
    BrivValue value;
    std::string want;  // debug form read back, or the refusal text
  } cases[] = {
      {"int into float", PackedColumnType::kFloat, BrivValue::integer(3), "Float(3.0)"},
      {"uint into int", PackedColumnType::kInt, BrivValue::uinteger(9), "Int(9)"},
      {"int into uint", PackedColumnType::kUInt, BrivValue::integer(9), "UInt(9)"},
      {"integral float into int", PackedColumnType::kInt, BrivValue::floating(-2.0), "Int(-2)"},
      {"fraction into int", PackedColumnType::kInt, BrivValue::floating(1.5),
       "Invalid argument: Column 'c' of type Int cannot hold a value of kind Float"},
      {"nan into int", PackedColumnType::kInt, BrivValue::floating(NAN),
       "Invalid argument: Column 'c' of type Int cannot hold a value of kind Float"},
      {"2^63 into int", PackedColumnType::kInt, BrivValue::floating(9223372036854775808.0),
       "Invalid argument: Column 'c' of type Int cannot hold a value of kind Float"},
      {"2^53+1 into float", PackedColumnType::kFloat, BrivValue::integer((1LL << 53) + 1),
       "Invalid argument: Column 'c' of type Float cannot hold a value of kind Int"},
      {"int64 max into float", PackedColumnType::kFloat,
       BrivValue::integer(std::numeric_limits<int64_t>::max()),
       "Invalid argument: Column 'c' of type Float cannot hold a value of kind Int"},
      {"negative into uint", PackedColumnType::kUInt, BrivValue::integer(-1),
       "Invalid argument: Column 'c' of type UInt cannot hold a value of kind Int"},
      {"text into int", PackedColumnType::kInt, BrivValue::text("1"),
       "Invalid argument: Column 'c' of type Int cannot hold a value of kind Text"},
      {"array into text", PackedColumnType::kText, BrivValue::array({}),
       "Invalid argument: Column 'c' of type Text cannot hold a value of kind Array"},
      {"ref into int", PackedColumnType::kInt, BrivValue::ref("u", 1),
       "Invalid argument: Column 'c' of type Int cannot hold a value of kind Ref"},
      {"null into bool", PackedColumnType::kBool, BrivValue::null(), "Null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackedTableSchema s{"t", {{"c", true, c.type}}};
    auto packed = pack_row(s, {{"c", c.value}});
    // One expected string serves both outcomes: if a value that should be refused were packed, its
    // debug form would be compared with the refusal text below and fail.
    if (packed.is_err()) {
      EXPECT_EQ(packed.error().to_string(), c.want);
      continue;
    }
    auto row = PackedRow::from_stored(*packed, s);
    ASSERT_TRUE(row.is_ok());
    EXPECT_EQ(row->get_column(0, c.type)->debug(), c.want);
  }
}

// A row repacked with some columns replaced is, byte for byte, the row packed from its
// decoded values with those columns replaced; the untouched columns are never decoded.
TEST(PackedRow, RepackedRowsAreTheRowsPackedFromTheirValues) {
  std::vector<PackedColumn> columns = {{"b", true, PackedColumnType::kBool},   {"i", true, PackedColumnType::kInt},
                                       {"u", true, PackedColumnType::kUInt},   {"f", true, PackedColumnType::kFloat},
                                       {"s", true, PackedColumnType::kText},   {"x", true, PackedColumnType::kBinary},
                                       {"n", true, PackedColumnType::kText},   {"e", true, PackedColumnType::kBinary},
                                       {"z", true, PackedColumnType::kInt},    {"t", true, PackedColumnType::kText}};
  const PackedTableSchema wide{"t", columns};
  const PackedTableSchema narrow{"t", {columns[1], columns[4], columns[3]}};  // slots on the stack
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The NaN is why this test compares bytes and not values: NaN never equals itself, and its sign
  // and payload bits are kept only if the eight bytes are copied as they are.
  const std::vector<BrivValue> wide_row = {
      BrivValue::boolean(true), BrivValue::integer(-5), BrivValue::uinteger(7), BrivValue::floating(-nan),
      BrivValue::text("héllo"), BrivValue::binary({0, 255}), BrivValue::null(), BrivValue::binary({}),
      BrivValue::integer(9), BrivValue::text("")};
  const std::vector<BrivValue> narrow_row = {BrivValue::null(), BrivValue::text("last"), BrivValue::floating(0.5)};
  struct Case {
    const char* name;
    const PackedTableSchema* schema;
    const std::vector<BrivValue>* stored;
    std::vector<std::pair<size_t, BrivValue>> replacements;
  };
  // The cases change sizes in the middle of a row, which moves the offsets after it. Setting i to
  // Null removes 8 bytes and giving n the text "now" adds 4 + 3, so the offsets of u through n
  // drop by 8 and those of e, z and t by only 1: e moves from 41 to 40.
  const std::vector<Case> cases = {
      {"nothing replaced", &wide, &wide_row, {}},
      {"text grows", &wide, &wide_row, {{4, BrivValue::text("a much longer text than before")}}},
      {"text shrinks, last column", &wide, &wide_row, {{4, BrivValue::text("")}, {9, BrivValue::text("z")}}},
      {"null to value and back", &wide, &wide_row, {{6, BrivValue::text("now")}, {1, BrivValue::null()}}},
      {"exact conversions", &wide, &wide_row, {{1, BrivValue::floating(3.0)}, {3, BrivValue::integer(2)}}},
      {"every column", &narrow, &narrow_row,
       {{0, BrivValue::integer(1)}, {1, BrivValue::null()}, {2, BrivValue::floating(-0.0)}}},
      {"first column of a short row", &narrow, &narrow_row, {{0, BrivValue::integer(42)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The view below points into this string, so it must be a named variable that lives through
    // the repacking.
    const std::string stored = *pack_row_values(*c.schema, *c.stored);
    auto view = PackedRowView::from_stored(stored, *c.schema);
    ASSERT_TRUE(view.is_ok());
    std::vector<BrivValue> want = *c.stored;
    // Slots that are not flagged hold a Text on purpose. If one were read, a Text column would
    // store these words and any other column would refuse them, so either way the comparison
    // fails.
    std::vector<BrivValue> given(want.size(), BrivValue::text("never read"));
    std::vector<bool> replaced(want.size(), false);
    for (const auto& [at, v] : c.replacements) {
      want[at] = v;
      given[at] = v;
      replaced[at] = true;
    }
    // The existing content must survive, and the new row's offsets must count from its own value
    // area and not from the start of the buffer.
    std::string out = "prefix";
    ASSERT_TRUE(append_repacked_row(*c.schema, *view, given, replaced, out).is_ok());
    EXPECT_EQ(hex(out), hex("prefix" + *pack_row_values(*c.schema, want)));
  }
  // A replacement the column cannot hold is refused as packing refuses it, adding nothing.
  const std::string stored = *pack_row_values(narrow, narrow_row);
  auto view = PackedRowView::from_stored(stored, narrow);
  ASSERT_TRUE(view.is_ok());
  std::string out = "kept";
  // Only the first entry is flagged as replaced. The Text for the Int column i is the first value
  // refused on both paths, so repacking and plain packing can be compared by their error text.
  const std::vector<BrivValue> bad = {BrivValue::text("x"), BrivValue::null(), BrivValue::null()};
  auto refused = append_repacked_row(narrow, *view, bad, {true, false, false}, out);
  ASSERT_TRUE(refused.is_err());
  EXPECT_EQ(refused.error().text(), pack_row_values(narrow, bad).error().text());
  EXPECT_EQ(out, "kept");
  // A table without columns repacks to its one zero byte.
  auto empty = PackedRowView::from_stored(std::string(1, '\0'), kNoColumns);
  ASSERT_TRUE(empty.is_ok());
  out.clear();
  ASSERT_TRUE(append_repacked_row(kNoColumns, *empty, {}, {}, out).is_ok());
  EXPECT_EQ(out, std::string(1, '\0'));
}

// Rows appended to one buffer are the rows pack_row_values gives, back to back; a refused
// row adds nothing.
TEST(PackedRow, AppendedRowsShareOneBuffer) {
  const PackedTableSchema s = abc_schema();
  // The rows may be shorter than the schema: the empty one packs as three nulls, and the last
  // gives only column a, whose UInt 3 is stored as an Int because the conversion is exact.
  const std::vector<std::vector<BrivValue>> rows = {
      {BrivValue::integer(1), BrivValue::text("one"), BrivValue::boolean(true)},
      {},
      {BrivValue::null(), BrivValue::text("a text past the short-string size"), BrivValue::null()},
      {BrivValue::uinteger(3)},
  };
  std::string buffer;
  std::string want;
  for (const auto& row : rows) {
    // Each row's offsets are relative to that row, which is why the buffer can equal the plain
    // concatenation of separately packed rows.
    ASSERT_TRUE(append_packed_row(s, row, buffer).is_ok());
    want += *pack_row_values(s, row);
  }
  EXPECT_EQ(hex(buffer), hex(want));
  // The refusal comes when the buffer already holds four rows, so this also shows that a failed
  // append keeps the earlier ones.
  auto refused = append_packed_row(s, std::vector<BrivValue>{BrivValue::text("x")}, buffer);
  ASSERT_TRUE(refused.is_err());
  EXPECT_EQ(refused.error().text(), "Column 'a' of type Int cannot hold a value of kind Text");
  EXPECT_EQ(hex(buffer), hex(want));
}

TEST(RowKey, DecimalIdsAndWholeNames) {
  // The view points into the buffer of the temporary RowKey, which lives until the comparison is
  // done; storing such a view in a variable would leave it dangling.
  EXPECT_EQ(RowKey("t", 0).view(), "t/0");
  EXPECT_EQ(RowKey("users", 42).view(), "users/42");
  const std::string longest(kMaxTableNameBytes, 'n');
  // The longest key fills the buffer exactly: 43 name bytes, the slash and the 20 digits of the
  // largest id make 64.
  EXPECT_EQ(RowKey(longest, UINT64_MAX).view(), longest + "/18446744073709551615");
  EXPECT_EQ(parse_row_id("users/42"), 42u);
  // The digits are taken after the last slash, so a table name may contain slashes itself.
  EXPECT_EQ(parse_row_id("a/b/7"), 7u);
  EXPECT_EQ(parse_row_id("t/18446744073709551615"), UINT64_MAX);
  // These are, in order, a key without a slash, one without digits, a leading zero, a non-digit,
  // an id one above the u64 maximum, which must be refused and not wrap to 0, and a sign.
  for (const char* bad : {"t", "t/", "t/07", "t/x", "t/18446744073709551616", "t/-1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_row_id(bad).has_value());
  }
  for (const char* id : {"0", "7", "42", "18446744073709551615"}) EXPECT_TRUE(is_row_id(id)) << id;
  // Ids of 20 digits are compared with the maximum as text, which works only at equal length. The
  // 21-digit entry shows why the length is tested first: as text it sorts below the maximum,
  // because its second digit is 1 and not 8.
  for (const char* bad : {"", "07", "x", "4x", "-1", "+1", "18446744073709551616", "99999999999999999999",
                          "118446744073709551615", "1/2"}) {
    EXPECT_FALSE(is_row_id(bad)) << bad;
  }
}

TEST(RowKey, TableNamesOver43BytesAreRefused) {
  // The limit is inclusive: 43 bytes pass and 44 are the first length refused.
  EXPECT_TRUE(check_table_name(std::string(43, 'a')).is_ok());
  auto err = check_table_name(std::string(44, 'a'));
  ASSERT_TRUE(err.is_err());
  EXPECT_EQ(err.error().to_string(), "Invalid argument: Table name too long: 44 bytes (maximum 43)");
}

}  // namespace
}  // namespace brivak::storage

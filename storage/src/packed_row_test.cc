#include "storage/src/packed_row.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace brivak::storage {
namespace {

std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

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
  EXPECT_EQ(hex(*packed), "02" "00000000" "08000000" "08000000" "0700000000000000" "01");
  EXPECT_EQ(packed->size(), 22u);
}

TEST(PackedRow, EmptyValuesSetEveryNullBitAndZeroOffsets) {
  auto packed = pack_row(abc_schema(), {});
  ASSERT_TRUE(packed.is_ok());
  EXPECT_EQ(hex(*packed), "07" "00000000" "00000000" "00000000");
}

TEST(PackedRow, TableWithoutColumnsIsOneZeroByteAndReadsAsEmptyRow) {
  auto packed = pack_row(PackedTableSchema{"e", {}}, {{"x", BrivValue::integer(1)}});
  ASSERT_TRUE(packed.is_ok());
  EXPECT_EQ(*packed, std::string(1, '\0'));
  auto row = PackedRow::from_stored(*packed, 0);
  ASSERT_TRUE(row.has_value());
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
  auto row = PackedRow::from_stored(*packed, 9);
  ASSERT_TRUE(row.has_value());
  for (size_t i = 0; i < s.columns.size(); ++i) {
    SCOPED_TRACE(s.columns[i].name);
    auto got = row->get_column(i, s.columns[i].column_type);
    ASSERT_TRUE(got.has_value());
    auto it = v.find(s.columns[i].name);
    BrivValue want = it == v.end() ? BrivValue::null() : it->second;
    EXPECT_EQ(got->debug(), want.debug());
  }
  EXPECT_TRUE(std::signbit(row->get_column(3, PackedColumnType::kFloat)->as_float()));
}

TEST(PackedRow, GetColumnGivesNullOrNothingForBadRows) {
  // One Text column whose value is cut, bad UTF-8, or starts past the end.
  auto text_row = [](const std::string& value_area) {
    return *PackedRow::from_stored(std::string("\0\0\0\0\0", 5) + value_area, 1);
  };
  struct Case {
    const char* name;
    std::string value_area;
  } cases[] = {
      {"no value bytes", ""},
      {"length cut", std::string("\x03\x00", 2)},
      {"bytes cut", std::string("\x03\x00\x00\x00" "ab", 6)},
      {"invalid utf-8", std::string("\x02\x00\x00\x00\xc3\x28", 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = text_row(c.value_area).get_column(0, PackedColumnType::kText);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->is_null());
  }
  EXPECT_FALSE(text_row("").get_column(1, PackedColumnType::kText).has_value());
  // An Int whose 8 bytes are cut reads as Null.
  auto int_row = *PackedRow::from_stored(std::string("\0\0\0\0\0" "1234567", 12), 1);
  EXPECT_TRUE(int_row.get_column(0, PackedColumnType::kInt)->is_null());
  // The header itself must be whole.
  EXPECT_FALSE(PackedRow::from_stored(std::string(4, '\0'), 1).has_value());
  EXPECT_FALSE(PackedRow::from_stored(std::string(36, '\0'), 9).has_value());
  EXPECT_TRUE(PackedRow::from_stored(std::string(38, '\0'), 9).has_value());
}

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
    if (packed.is_err()) {
      EXPECT_EQ(packed.error().to_string(), c.want);
      continue;
    }
    auto row = PackedRow::from_stored(*packed, 1);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->get_column(0, c.type)->debug(), c.want);
  }
}

TEST(RowKey, DecimalIdsAndWholeNames) {
  EXPECT_EQ(RowKey("t", 0).view(), "t/0");
  EXPECT_EQ(RowKey("users", 42).view(), "users/42");
  const std::string longest(kMaxTableNameBytes, 'n');
  EXPECT_EQ(RowKey(longest, UINT64_MAX).view(), longest + "/18446744073709551615");
  EXPECT_EQ(parse_row_id("users/42"), 42u);
  EXPECT_EQ(parse_row_id("a/b/7"), 7u);
  EXPECT_EQ(parse_row_id("t/18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"t", "t/", "t/07", "t/x", "t/18446744073709551616", "t/-1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_row_id(bad).has_value());
  }
}

TEST(RowKey, TableNamesOver43BytesAreRefused) {
  EXPECT_TRUE(check_table_name(std::string(43, 'a')).is_ok());
  auto err = check_table_name(std::string(44, 'a'));
  ASSERT_TRUE(err.is_err());
  EXPECT_EQ(err.error().to_string(), "Invalid argument: Table name too long: 44 bytes (maximum 43)");
}

}  // namespace
}  // namespace brivak::storage

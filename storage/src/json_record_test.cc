/*
 * Runs read_json_record over tables of inputs with one shared field list. One table holds
 * different spellings of the same record and expects equal values; the other holds refused texts
 * and expects the start of each error message.
 */
#include "storage/src/json_record.h"

#include <array>

#include <gtest/gtest.h>

namespace brivak::storage {
namespace {

// The order matters: the array form assigns elements by it, and the checks below index the results
// by it.
constexpr std::array<JsonField, 4> kFields = {{
    {"version", JsonFieldType::kU32},
    {"name", JsonFieldType::kString},
    {"on", JsonFieldType::kBool},
    {"lsn", JsonFieldType::kU64},
}};

// All cases describe the same record, so one set of checks serves them. The lsn is the largest
// u64, which would show any loss of precision on the way through the parser.
TEST(JsonRecord, AcceptsObjectsAndArrays) {
  struct Case {
    const char* name;
    const char* text;
  };
  // The nested `version` is a string, so it would cause a type error if keys below the top level
  // were matched. The unknown `x` holds -1.5, a value no known field accepts.
  const Case cases[] = {
      {"object", R"({"version": 1, "name": "x", "on": true, "lsn": 18446744073709551615})"},
      {"reordered", R"({"lsn": 18446744073709551615, "on": true, "name": "x", "version": 1})"},
      {"unknown members of every kind are skipped",
       R"({"extra": {"a": [1, {"b": null}], "version": "nested keys do not count"},
           "version": 1, "more": [[], {}], "name": "x", "on": true, "x": -1.5,
           "lsn": 18446744073709551615})"},
      {"array form", R"([1, "x", true, 18446744073709551615])"},
      {"surrounding white space", " \n{\"version\":1,\"name\":\"x\",\"on\":true,"
                                  "\"lsn\":18446744073709551615}\n\t "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_json_record(c.text, kFields);
    // Stops the test before the result is dereferenced, since an error holds no values.
    ASSERT_TRUE(r.is_ok()) << r.error();
    EXPECT_EQ((*r)[0].number, 1u);
    EXPECT_EQ((*r)[1].text, "x");
    EXPECT_TRUE((*r)[2].boolean);
    EXPECT_EQ((*r)[3].number, UINT64_MAX);
  }
}

TEST(JsonRecord, RefusesMalformedRecords) {
  struct Case {
    const char* name;
    std::string text;
    std::string error_start;  // the error text begins with this
  };
  // Completes an object that has so far given only `version`, so the case's own member is the one
  // thing wrong with it.
  const std::string tail = R"("name": "x", "on": true, "lsn": 7})";
  // The two overflow cases fail differently: 4294967296 still arrives as an integer and exceeds
  // the field's range, while 18446744073709551616 is one past the u64 maximum, arrives as floating
  // point and is refused for its type. The duplicate case repeats an equal value, showing that the
  // repetition itself is the error.
  const Case cases[] = {
      {"empty input", "", "parse error at line 1, column 1"},
      {"missing member", R"({"version": 1, "name": "x", "on": true})", "missing field `lsn` at line 1"},
      {"duplicate member", R"({"version": 1, "version": 1, )" + tail,
       "duplicate field `version` at line 1"},
      {"negative number", R"({"version": -1, )" + tail, "invalid type: integer `-1`, expected u32"},
      {"fractional number", R"({"version": 1.0, )" + tail,
       "invalid type: floating point `1.0`, expected u32"},
      {"exponent number", R"({"version": 1e0, )" + tail, "invalid type: floating point `1e0`"},
      {"u32 overflow", R"({"version": 4294967296, )" + tail,
       "invalid value: integer `4294967296`, expected u32"},
      {"u64 overflow", R"({"version": 1, "name": "x", "on": true, "lsn": 18446744073709551616})",
       "invalid type: floating point"},
      {"string for number", R"({"version": "1", )" + tail, "invalid type: string, expected u32"},
      {"number for string", R"({"version": 1, "name": 5, "on": true, "lsn": 7})",
       "invalid type: integer `5`, expected a string"},
      {"null for bool", R"({"version": 1, "name": "x", "on": null, "lsn": 7})",
       "invalid type: null, expected a boolean"},
      {"object for number", R"({"version": {}, )" + tail, "invalid type: map, expected u32"},
      {"trailing text", R"({"version": 1, )" + tail + " x", "parse error at line 1, column"},
      {"second value", R"({"version": 1, )" + tail + " {}", "parse error at line 1, column"},
      {"unclosed", R"({"version": 1, "name": "x")", "parse error at line 1, column"},
      {"scalar document", "1", "invalid type: integer `1`, expected a map or a sequence"},
      {"short array", R"([1, "x", true])", "invalid length 3, expected 4 elements"},
      {"long array", R"([1, "x", true, 7, 8])", "trailing elements: expected 4 elements"},
      {"array element of wrong type", R"([1, "x", 1, 7])", "invalid type: integer `1`, expected a boolean"},
      {"position on a later line", "{\n  \"version\": 1,\n  \"version\": 2\n}",
       "duplicate field `version` at line 3 column"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_json_record(c.text, kFields);
    ASSERT_TRUE(r.is_err());
    // Only the beginning is compared, so most cases leave the exact column open. An error shorter
    // than the expected start also fails, and the full text is printed on a mismatch.
    EXPECT_EQ(r.error().substr(0, c.error_start.size()), c.error_start) << r.error();
  }
}

}  // namespace
}  // namespace brivak::storage

/*
 * Pins the behaviour of BrivValue: both text forms, the quoting rules, equality, independent
 * copies and the tag numbers. The larger tests loop over tables of cases and name the current row
 * with SCOPED_TRACE, so a failure shows which row broke. Expected texts are written out byte for
 * byte instead of being computed, because clients and the SQL layer depend on them. The tests
 * share no state and can run in any order.
 */
#include "core/src/briv_value.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace brivak {
namespace {

using V = BrivValue;

// One value with both of its expected texts; name appears in the failure output.
struct FormCase {
  const char* name;
  V value;
  std::string display;
  std::string debug;
};

TEST(BrivValue, DisplayAndDebugForms) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Objects here have at most one entry, since the map's order is unspecified and would make
  // longer texts vary. The floats show where the forms part: 1e16 displays with all its digits but
  // keeps the exponent in debug. The text with a NUL passes its length, because a plain literal
  // would end at that byte.
  const std::vector<FormCase> cases = {
      {"null", V::null(), "null", "Null"},
      {"true", V::boolean(true), "true", "Bool(true)"},
      {"false", V::boolean(false), "false", "Bool(false)"},
      {"negative int", V::integer(-5), "-5", "Int(-5)"},
      {"int min", V::integer(std::numeric_limits<int64_t>::min()), "-9223372036854775808",
       "Int(-9223372036854775808)"},
      {"uint max", V::uinteger(UINT64_MAX), "18446744073709551615", "UInt(18446744073709551615)"},
      {"float 1", V::floating(1.0), "1", "Float(1.0)"},
      {"float 0.1", V::floating(0.1), "0.1", "Float(0.1)"},
      {"float 0.5", V::floating(0.5), "0.5", "Float(0.5)"},
      {"float -0", V::floating(-0.0), "-0", "Float(-0.0)"},
      {"float 1e16", V::floating(1e16), "10000000000000000", "Float(1e16)"},
      {"float 1e21", V::floating(1e21), "1000000000000000000000", "Float(1e21)"},
      {"float 1.5e-5", V::floating(1.5e-5), "0.000015", "Float(1.5e-5)"},
      {"float nan", V::floating(nan), "NaN", "Float(NaN)"},
      {"float inf", V::floating(inf), "inf", "Float(inf)"},
      {"float -inf", V::floating(-inf), "-inf", "Float(-inf)"},
      {"text bare", V::text("abc"), "abc", "Text(\"abc\")"},
      {"text escapes in debug", V::text("a\"b\\c\td\re\nf"), "\"a\\\"b\\\\c\\td\\re\\nf\"",
       "Text(\"a\\\"b\\\\c\\td\\re\\nf\")"},
      {"text nul in debug", V::text(std::string("a\0b", 3)), std::string("a\0b", 3),
       "Text(\"a\\0b\")"},
      {"binary", V::binary({0xde, 0xad}), "0xdead", "Binary([222, 173])"},
      {"binary empty", V::binary({}), "0x", "Binary([])"},
      {"array empty", V::array({}), "[]", "Array([])"},
      {"array mixed", V::array({V::integer(1), V::text("a b")}), "[1;a b]",
       "Array([Int(1), Text(\"a b\")])"},
      {"array nested quoting", V::array({V::text("x;y"), V::text("a,b"), V::array({V::null()})}),
       "[x;y;\"a,b\";[null]]", "Array([Text(\"x;y\"), Text(\"a,b\"), Array([Null])])"},
      {"object empty", V::object({}), "{}", "Object({})"},
      {"object one entry, key never quoted", V::object({{"a:b", V::text("007")}}),
       "{a:b:\"007\"}", "Object({\"a:b\": Text(\"007\")})"},
      {"ref", V::ref("users", 7), "@users:7", "Ref { table: \"users\", id: 7 }"},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
    EXPECT_EQ(c.value.display(), c.display);
    EXPECT_EQ(c.value.debug(), c.debug);
  }
}

TEST(BrivValue, TextQuotingRules) {
  struct Case {
    std::string text;
    bool quoted;
  };
  // The rows sit close to the edges of the rules. "1e" is bare because its exponent has no digits,
  // while "1e5" is a float. "infx" is bare because nothing may follow the word. "True" is bare
  // because the keywords match in lower case only, whereas "NaN" and "iNf" match in any case.
  // "0123-4" is no float and is quoted by the leading-zero rule.
  const std::vector<Case> cases = {
      // Bare: no rule matches.
      {"abc", false}, {"x y", false}, {"0x1F", false}, {"01.2.3", false}, {"True", false},
      {"a;b", false}, {"1e", false}, {"1e+", false}, {".", false}, {"+", false},
      {"0a", false}, {"infx", false}, {"x-", false}, {"+x", false},
      {"1_000", false}, {"\x01", false},
      // Empty, edge blanks, keywords.
      {"", true}, {" a", true}, {"a ", true}, {" ", true}, {"true", true}, {"false", true},
      {"null", true},
      // The float grammar.
      {"42", true}, {"1e5", true}, {"1E-5", true}, {".5", true}, {"5.", true}, {"+7", true},
      {"inf", true}, {"NaN", true}, {"+Infinity", true}, {"iNf", true}, {"-x", true},
      {"1.5e+10", true}, {"0", true},
      // Leading zero followed by a digit, no point.
      {"007", true}, {"0123-4", true}, {"00", true},
      // Structural characters.
      {"a,b", true}, {"a:b", true}, {"[", true}, {"]", true}, {"{", true}, {"}", true},
      {"a\"b", true}, {"a\\b", true}, {"a\tb", true}, {"a\nb", true}, {"a\rb", true},
  };
  for (const Case& c : cases) {
    // The brackets make edge blanks and the empty text visible in a failure message.
    SCOPED_TRACE("text: [" + c.text + "]");
    EXPECT_EQ(display_needs_quotes(c.text), c.quoted);
    // Checks that the displayed text follows the same decision as display_needs_quotes.
    const std::string shown = V::text(c.text).display();
    if (c.quoted) {
      // Stops the test if the text is too short: front() and back() need a character, and a lone
      // quote would pass both checks below.
      ASSERT_GE(shown.size(), 2u);
      EXPECT_EQ(shown.front(), '"');
      EXPECT_EQ(shown.back(), '"');
    } else {
      EXPECT_EQ(shown, c.text);
    }
  }
}

TEST(BrivValue, QuotedDisplayEscapesOnlyFiveCharacters) {
  // Control characters other than tab, LF and CR pass through unchanged inside the quotes.
  EXPECT_EQ(V::text("a,\x01").display(), "\"a,\x01\"");
  // One quote character becomes four: the opening quote, a backslash, the quote itself and the
  // closing quote.
  EXPECT_EQ(V::text("\"").display(), "\"\\\"\"");
  // Quoted because it reads as a number, with nothing inside to escape.
  EXPECT_EQ(V::text("007").display(), "\"007\"");
  EXPECT_EQ(V::text("").display(), "\"\"");
}

TEST(BrivValue, EqualityIsVariantStrict) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    V a;
    V b;
    bool equal;
  };
  // The number rows hold the same numeric value in different variants and must still differ. The
  // NaN inside an array shows that elements are compared by the same rule as single values. In the
  // subset row the first object's only entry is also in the second, so only the size check tells
  // them apart.
  const std::vector<Case> cases = {
      {"int vs uint", V::integer(1), V::uinteger(1), false},
      {"int vs float", V::integer(1), V::floating(1.0), false},
      {"uint vs float", V::uinteger(1), V::floating(1.0), false},
      {"null vs null", V::null(), V::null(), true},
      {"nan vs nan", V::floating(nan), V::floating(nan), false},
      {"zero vs negative zero", V::floating(0.0), V::floating(-0.0), true},
      {"text vs binary same bytes", V::text("a"), V::binary({'a'}), false},
      {"arrays of different length", V::array({V::integer(1)}),
       V::array({V::integer(1), V::integer(1)}), false},
      {"arrays equal", V::array({V::integer(1), V::text("x")}),
       V::array({V::integer(1), V::text("x")}), true},
      {"array holding nan", V::array({V::floating(nan)}), V::array({V::floating(nan)}), false},
      {"refs differ by table", V::ref("a", 1), V::ref("b", 1), false},
      {"refs differ by id", V::ref("a", 1), V::ref("a", 2), false},
      {"refs equal", V::ref("a", 1), V::ref("a", 1), true},
      {"objects with a different value", V::object({{"k", V::integer(1)}}),
       V::object({{"k", V::integer(2)}}), false},
      {"object subset", V::object({{"k", V::integer(1)}}),
       V::object({{"k", V::integer(1)}, {"j", V::null()}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    // Object comparison looks up the keys of one side in the other, so the swapped call would
    // expose a check that works in one direction only.
    EXPECT_EQ(c.b == c.a, c.equal);
  }
}

TEST(BrivValue, ObjectEqualityIgnoresInsertionOrder) {
  V::Object first;
  V::Object second;
  // The same 50 entries go in forwards and then backwards, which gives the two maps a chance to
  // iterate in different orders.
  for (int i = 0; i < 50; ++i) first.emplace("k" + std::to_string(i), V::integer(i));
  for (int i = 49; i >= 0; --i) second.emplace("k" + std::to_string(i), V::integer(i));
  EXPECT_EQ(V::object(first), V::object(second));
}

TEST(BrivValue, DeepCopyIsIndependent) {
  // Three levels deep, an array holding an object holding an array, so a copy that shared a lower
  // level would be noticed.
  V original = V::array({V::object({{"inner", V::array({V::text("x")})}})});
  V copy = original.deep_copy();
  // The later checks mean nothing unless the copy starts out equal, so a mismatch ends the test
  // here.
  ASSERT_EQ(copy, original);
  // Changes the copy at two depths: the inner array grows to two elements and the object gains a
  // second key. The original must still count one of each.
  copy.as_array()[0].as_object()["inner"].as_array().push_back(V::integer(2));
  copy.as_array()[0].as_object()["added"] = V::null();
  EXPECT_EQ(original.as_array()[0].as_object().size(), 1u);
  EXPECT_EQ(original.as_array()[0].as_object().at("inner").as_array().size(), 1u);
  EXPECT_FALSE(copy == original);

  // Copy assignment deep-copies too, and leaves the source intact after a move.
  V assigned;
  // Declared first and assigned afterwards so that copy assignment runs, not the copy constructor.
  assigned = original;
  assigned.as_array()[0].as_object().clear();
  EXPECT_EQ(original.as_array()[0].as_object().size(), 1u);
  // The object was cleared before the move, so the moved value is still an array of one object,
  // now empty.
  V moved = std::move(assigned);
  EXPECT_TRUE(moved.as_array()[0].as_object().empty());
}

// Each number is the variant index its factory builds with, which tag() casts to Tag. They are
// spelled out as literals because the tag is stored in packed rows, so a changed index has to fail
// here.
TEST(BrivValue, TagsFollowVariantOrder) {
  EXPECT_EQ(static_cast<int>(V::null().tag()), 0);
  EXPECT_EQ(static_cast<int>(V::boolean(true).tag()), 1);
  EXPECT_EQ(static_cast<int>(V::integer(0).tag()), 2);
  EXPECT_EQ(static_cast<int>(V::uinteger(0).tag()), 3);
  EXPECT_EQ(static_cast<int>(V::floating(0).tag()), 4);
  EXPECT_EQ(static_cast<int>(V::text("").tag()), 5);
  EXPECT_EQ(static_cast<int>(V::binary({}).tag()), 6);
  EXPECT_EQ(static_cast<int>(V::array({}).tag()), 7);
  EXPECT_EQ(static_cast<int>(V::object({}).tag()), 8);
  EXPECT_EQ(static_cast<int>(V::ref("t", 0).tag()), 9);
}

}  // namespace
}  // namespace brivak

/*
 * Checks the text forms of floats, strings, system errors, echoed input and durations against
 * tables of exact expected strings. Many rows sit on either side of a point where the form
 * changes, such as 1e16 for a float or a multi-byte character at a length limit. Some doubles are
 * also parsed back from their text, to show that the digits printed are enough to recover the
 * value. The rows of a table share their assertions, so a trace label tells which row failed.
 */
#include "core/src/text_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "core/src/unicode.h"

namespace brivak {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One value with its two expected texts. A null display skips that check; the table uses it where
// the positional text would run to hundreds of characters.
struct DoubleCase {
  double value;
  const char* display;
  const char* debug;
};

TEST(TextFormat, DoubleDisplayAndDebugForms) {
  // The debug form turns to an exponent at 1e16 and below 1e-4: 1e-4 itself stays 0.0001, while
  // 0.00009999 becomes 9.999e-5. The display form stays positional throughout, so 1e16 prints as a
  // 1 and sixteen zeros.
  const std::vector<DoubleCase> cases = {
      {1.0, "1", "1.0"},
      {0.0, "0", "0.0"},
      {-0.0, "-0", "-0.0"},
      {0.5, "0.5", "0.5"},
      {-1.5, "-1.5", "-1.5"},
      {100.0, "100", "100.0"},
      {0.1, "0.1", "0.1"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {123.456, "123.456", "123.456"},
      {1e-7, "0.0000001", "1e-7"},
      {1.5e-5, "0.000015", "1.5e-5"},
      {1e-4, "0.0001", "0.0001"},
      {0.00009999, "0.00009999", "9.999e-5"},
      {1e15, "1000000000000000", "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998", "9999999999999998.0"},
      {1e16, "10000000000000000", "1e16"},
      {1e21, "1000000000000000000000", "1e21"},
      // The shortest digits of 2^63, not its exact value 9223372036854775808.
      {9223372036854775808.0, "9223372036854776000", "9.223372036854776e18"},
      {123456789012345680.0, "123456789012345680", "1.2345678901234568e17"},
      {-2.5e300, nullptr, "-2.5e300"},
      {5e-324, nullptr, "5e-324"},
      {1.7976931348623157e308, nullptr, "1.7976931348623157e308"},
      {kNaN, "NaN", "NaN"},
      {-kNaN, "NaN", "NaN"},
      {kInf, "inf", "inf"},
      {-kInf, "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    // The label is the debug text because display may be null.
    SCOPED_TRACE(c.debug);
    if (c.display != nullptr) {
      EXPECT_EQ(format_float_display(c.value), c.display);
    }
    EXPECT_EQ(format_float_debug(c.value), c.debug);
  }
}

TEST(TextFormat, DisplayOfExtremeMagnitudesIsPositionalAndRoundTrips) {
  const std::string tiny = format_float_display(5e-324);
  // The shortest form of the smallest positive double has the single digit 5. It stands at decimal
  // place 324, so 323 zeros come before it.
  EXPECT_EQ(tiny, "0." + std::string(323, '0') + "5");
  const std::string huge = format_float_display(-1.7976931348623157e308);
  // The 17 significant digits and 292 zeros make up the 309 digits of a number near 1.8e308.
  EXPECT_EQ(huge, "-17976931348623157" + std::string(292, '0'));
  // Besides the smallest subnormal, the largest finite double and the smallest normal one, the
  // list has 1e22, which a double holds exactly, and 1e23, which it does not.
  for (double v : {5e-324, 1.7976931348623157e308, 2.2250738585072014e-308, 1e22, 1e23,
                   0.3, 1.0 / 3.0}) {
    SCOPED_TRACE(v);
    // strtod, unlike std::stod, accepts subnormal results.
    EXPECT_EQ(std::strtod(format_float_display(v).c_str(), nullptr), v);
    EXPECT_EQ(std::strtod(format_float_debug(v).c_str(), nullptr), v);
  }
}

struct FloatCase {
  float value;
  const char* display;
  const char* debug;
};

TEST(TextFormat, FloatFormsUseTheShortestDigitsOfThe32BitValue) {
  // The digits need only single out the 32-bit value, so 0.1f gives 0.1. The smallest subnormal
  // float is about 1.4e-45, yet the one digit in 1e-45 already reads back to it.
  const std::vector<FloatCase> cases = {
      {1.0f, "1", "1.0"},
      {-0.0f, "-0", "-0.0"},
      {0.1f, "0.1", "0.1"},
      {0.4f, "0.4", "0.4"},
      {16777216.0f, "16777216", "16777216.0"},
      {1e10f, "10000000000", "10000000000.0"},
      {1e16f, "10000000000000000", "1e16"},
      {1e-4f, "0.0001", "0.0001"},
      {1e-5f, "0.00001", "1e-5"},
      {3.4028235e38f, "340282350000000000000000000000000000000", "3.4028235e38"},
      {std::numeric_limits<float>::denorm_min(), nullptr, "1e-45"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN", "NaN"},
      {-std::numeric_limits<float>::infinity(), "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    if (c.display != nullptr) {
      EXPECT_EQ(format_float_display(c.value), c.display);
    }
    EXPECT_EQ(format_float_debug(c.value), c.debug);
  }
  // Widened to double the same value shows its binary expansion's shortest digits.
  EXPECT_EQ(format_float_display(static_cast<double>(0.4f)), "0.4000000059604645");
}

TEST(TextFormat, JsonNumberFormOfDoubles) {
  struct Case {
    double v;
    const char* want;
  };
  // Small values stay positional further down than in the debug form: 1e-5 is still 0.00001, and
  // 9.9e-6 is the first row with an exponent. JSON numbers cannot express NaN or infinity, so
  // those rows expect null.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {static_cast<double>(0.4f), "0.4000000059604645"},
      {0.5, "0.5"},
      {1e-5, "0.00001"},
      {9.9e-6, "9.9e-6"},
      {1e-7, "1e-7"},
      {-2.5e-300, "-2.5e-300"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {1.5e300, "1.5e300"},
      {123456.75, "123456.75"},
      {kNaN, "null"},
      {kInf, "null"},
      {-kInf, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(format_float_json(c.v), c.want);
  }
}

TEST(TextFormat, StringDebugForm) {
  // The row with the NUL gives its length, 4, because a string built from the bare literal would
  // end before that byte. In the raw strings a backslash and the letter after it are two separate
  // characters. The bytes e2 82 begin a three-byte character that z cuts short, so both are
  // escaped and z is kept; ed a0 80 would encode a surrogate, which UTF-8 forbids.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string("\t\r\n\0", 4), R"("\t\r\n\0")"},
      {"it's", R"("it's")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x7f", R"("\u{7f}")"},
      {"\x01\x1f", R"("\u{1}\u{1f}")"},
      {"caf\u00e9 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u65e5\u672c \U0001F600\""},
      // Grapheme_Extend marks are escaped even though they are printable.
      {"e\u0301", R"("e\u{301}")"},
      {"\u0300", R"("\u{300}")"},
      // Separators other than the plain space, format and private-use characters.
      {"a\u00a0b", R"("a\u{a0}b")"},
      {"\u0085", R"("\u{85}")"},
      {"\u00ad", R"("\u{ad}")"},
      {"\u200b", R"("\u{200b}")"},
      {"\u2028\u2029", R"("\u{2028}\u{2029}")"},
      {"\ufeff", R"("\u{feff}")"},
      {"\ue000", R"("\u{e000}")"},
      {"\U0010FFFF", R"("\u{10ffff}")"},
      // Bytes that are not UTF-8 are shown one by one.
      {"\xff", R"("\x{ff}")"},
      {"a\xe2\x82z", R"("a\x{e2}\x{82}z")"},
      {"\xed\xa0\x80", R"("\x{ed}\x{a0}\x{80}")"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(format_string_debug(in), want);
  }
}

TEST(TextFormat, OsErrorText) {
  // The numbers and wording are those of Linux with glibc and English messages. No error has the
  // number 9999, and the library's fallback and the formatter's own read the same there.
  const std::vector<std::pair<int, std::string>> cases = {
      {2, "No such file or directory (os error 2)"},
      {13, "Permission denied (os error 13)"},
      {98, "Address already in use (os error 98)"},
      {9999, "Unknown error 9999 (os error 9999)"},
  };
  for (const auto& [errnum, want] : cases) {
    SCOPED_TRACE(errnum);
    EXPECT_EQ(format_os_error(errnum), want);
  }
}

TEST(TextFormat, EchoedNameIsCutAtOneKibibyteOnACharacterBoundary) {
  const std::string a1024(1024, 'a');
  const std::string e_acute = "\xC3\xA9";  // two bytes
  struct Case {
    std::string name;
    std::string want;
  };
  // The limit covers the name but not the dots: 1025 bytes become 1024 and the dots, 1027 in all.
  // In the last row the two-byte character ends exactly at byte 1024 and is kept, and only z is
  // dropped.
  const std::vector<Case> cases = {
      {"", ""},
      {"tenant-a", "tenant-a"},
      {a1024, a1024},
      {a1024 + "b", a1024 + "..."},
      {std::string(300 * 1024, 'x'), std::string(1024, 'x') + "..."},
      // The 1024th and 1025th bytes form one character: it is left out whole.
      {std::string(1023, 'a') + e_acute + "z", std::string(1023, 'a') + "..."},
      {std::string(1022, 'a') + e_acute + "z", std::string(1022, 'a') + e_acute + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    EXPECT_EQ(echoed_name(c.name), c.want);
  }
}

TEST(TextFormat, EchoedTextIsValidUtf8WhateverTheInputAndCutOnCharacters) {
  // The replacement takes three bytes, so replacing a single bad byte makes the text longer than
  // the input.
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string euro = "\xE2\x82\xAC";      // three bytes
  const std::string clef = "\xF0\x9D\x84\x9E";  // four bytes
  struct Case {
    const char* label;
    std::string text;
    size_t max_bytes;
    std::string want;
  };
  // Four FF bytes with limit 7 show the count: two replacements use 6 bytes, the third does not
  // fit in the 1 left, and the dots follow. For the same reason ab and FF, only 3 bytes of input,
  // are cut at limit 4, since they would grow to 5. E2 82 is the start of a valid character and
  // gets one replacement, while C0 AF and ED A0 80 get one for each byte. The literal after 80 is
  // split because b would otherwise be read as a further hex digit.
  const std::vector<Case> cases = {
      {"fits", "a" + euro, 4, "a" + euro},
      {"three-byte char across the cut", "ab" + euro, 4, "ab..."},
      {"four-byte char across the cut", "a" + clef + "b", 4, "a..."},
      {"four-byte char ends at the cut", clef + "b", 4, clef + "..."},
      {"half a character at the end", "{\"a\": \xC3", 64, "{\"a\": " + fffd},
      {"lone continuation byte", "a\x80" "b", 64, "a" + fffd + "b"},
      {"truncated three-byte prefix is one subpart", "a\xE2\x82z", 64, "a" + fffd + "z"},
      {"overlong and surrogate", "\xC0\xAF|\xED\xA0\x80", 64, fffd + fffd + "|" + fffd + fffd + fffd},
      {"replacement that would pass the limit", "ab\xFF", 4, "ab..."},
      {"short input growing past the limit", std::string(4, '\xFF'), 7, fffd + fffd + "..."},
      {"empty", "", 4, ""},
      {"limit 0", "a", 0, "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string got = echoed_text(c.text, c.max_bytes);
    EXPECT_EQ(got, c.want);
    // Tested apart from the comparison, so that a wrong expected string cannot let broken UTF-8
    // pass.
    EXPECT_TRUE(is_valid_utf8(got));
  }
  // A huge invalid input is read only as far as the limit, and the name form keeps 1 KiB.
  const std::string huge = std::string(1023, 'a') + euro + std::string(16 << 20, '\xC3');
  // After 1023 letters one byte is left, too little for the euro sign, so the cut comes before the
  // 16 MiB of stray bytes.
  EXPECT_EQ(echoed_name(huge), std::string(1023, 'a') + "...");
}

TEST(TextFormat, DurationPicksTheLargestWholeUnitAndKeepsTheExactFraction) {
  using std::chrono::nanoseconds;
  // Nothing is rounded: 999'999 ns stays 999.999µs instead of becoming 1ms. For 1'000'100 ns the
  // remainder 100 is padded to 000100 and then loses its trailing zeros, which gives 1.0001ms. The
  // magnitude of the smallest int64_t is one more than the largest value, hence the endings 808
  // and 807.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0ns"},
      {40, "40ns"},
      {999, "999ns"},
      {1'000, "1µs"},
      {1'500, "1.5µs"},
      {850'000, "850µs"},
      {999'999, "999.999µs"},
      {1'000'000, "1ms"},
      {1'000'100, "1.0001ms"},
      {12'345'000, "12.345ms"},
      {12'345'678, "12.345678ms"},
      {1'000'000'000, "1s"},
      {1'000'000'001, "1.000000001s"},
      {1'500'000'000, "1.5s"},
      {3'600'250'000'000, "3600.25s"},
      {-1'500'000'000, "-1.5s"},
      {std::numeric_limits<int64_t>::min(), "-9223372036.854775808s"},
      {std::numeric_limits<int64_t>::max(), "9223372036.854775807s"},
  };
  for (const auto& [ns, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(format_duration(nanoseconds(ns)), want);
  }
}

}  // namespace
}  // namespace brivak

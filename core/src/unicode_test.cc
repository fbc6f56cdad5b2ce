/*
 * Checks the UTF-8 helpers against tables of byte strings and, where the input space is small
 * enough, against every code point. Decoding is tested first, one sequence at a time, then through
 * whole-string replacement, because lossy conversion, trimming and case mapping all rest on it.
 * White space is compared with ICU's own property, while case mapping is compared with fixed
 * expected texts. Each table row runs under a trace message, so a failure names the input that
 * caused it.
 */
#include "core/src/unicode.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>
#include <vector>

namespace brivak {
namespace {

// A row gives the bytes, then what decoding at position 0 must return; bytes after the first
// sequence or subpart must not affect the result.
TEST(Unicode, DecodeIsStrictAndReportsMaximalSubparts) {
  struct Case {
    std::string bytes;
    char32_t code_point;
    int length;
    bool valid;
  };
  // The NUL row passes an explicit length, since a string built from the bare literal would end at
  // the zero byte and be empty, which breaks the decoder's precondition.
  const std::vector<Case> cases = {
      {"a", U'a', 1, true},
      {std::string("\0", 1), 0, 1, true},
      {"\xC2\x80", 0x80, 2, true},
      {"\xDF\xBF", 0x7FF, 2, true},
      {"\xE0\xA0\x80", 0x800, 3, true},
      {"\xED\x9F\xBF", 0xD7FF, 3, true},
      {"\xEE\x80\x80", 0xE000, 3, true},
      {"\xEF\xBF\xBF", 0xFFFF, 3, true},
      {"\xF0\x90\x80\x80", 0x10000, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      // Lone continuation bytes, bytes that never start a sequence.
      {"\x80", 0xFFFD, 1, false},
      {"\xBF", 0xFFFD, 1, false},
      {"\xC0\x80", 0xFFFD, 1, false},
      {"\xC1\xBF", 0xFFFD, 1, false},
      {"\xF5\x80\x80\x80", 0xFFFD, 1, false},
      {"\xFF", 0xFFFD, 1, false},
      // Overlongs, surrogates and values above U+10FFFF fail at the second byte.
      {"\xE0\x9F\xBF", 0xFFFD, 1, false},
      {"\xED\xA0\x80", 0xFFFD, 1, false},
      {"\xF0\x8F\xBF\xBF", 0xFFFD, 1, false},
      {"\xF4\x90\x80\x80", 0xFFFD, 1, false},
      // Truncated or interrupted sequences: the valid prefix is one subpart.
      {"\xE2\x82", 0xFFFD, 2, false},
      {"\xE2\x82z", 0xFFFD, 2, false},
      {"\xF0\x9F\x98", 0xFFFD, 3, false},
      {"\xF0\x9F\x98\xC0", 0xFFFD, 3, false},
      {"\xC2", 0xFFFD, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const Utf8Decoded d = decode_utf8(c.bytes, 0);
    EXPECT_EQ(d.code_point, c.code_point);
    EXPECT_EQ(d.length, c.length);
    EXPECT_EQ(d.valid, c.valid);
    // The whole string is valid only if its first sequence is valid and also uses up every byte,
    // so this comparison holds only for rows without valid text after the first character.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid && c.length == static_cast<int>(c.bytes.size()));
  }
}

TEST(Unicode, EveryScalarValueRoundTripsThroughAppendAndDecode) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are not scalar values, so they break the precondition of append_utf8. It would
    // encode U+D800 as ED A0 80, which the decoder rejects at the second byte.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string s;
    append_utf8(s, c);
    const Utf8Decoded d = decode_utf8(s, 0);
    // One plain condition covers validity, value and length, and FAIL leaves the test at the first
    // mismatch instead of reporting over a million code points.
    if (!d.valid || d.code_point != c || d.length != s.size()) {
      FAIL() << "code point " << static_cast<uint32_t>(c);
    }
  }
}

TEST(Unicode, LossyDecodingReplacesEachMaximalSubpartOnce) {
  const std::string r = "\uFFFD";
  // In the long row, F1 80 80 is cut short by E1, E1 80 by C2, and C2 by 62, giving three
  // replacements between a and b. The lone 80 gives one, and 80 BF gives two.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain \u00e9\U0001F600", "plain \u00e9\U0001F600"},
      // The example of the Unicode standard's chapter 3 on U+FFFD substitution.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {"\xC0\xAF", r + r},
      {"\xE0\x80\xAF", r + r + r},
      {"\xED\xA0\x80", r + r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\xF0\x9F\x98", r},
      {"\xF0\x9F\x98z", r + "z"},
      {"a\xE2\x82", "a" + r},
      {"\xFF\xFE", r + r},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(in));
    EXPECT_EQ(utf8_lossy(in), want);
    // Lossy output is well-formed, so it can equal the input only when the input was valid. This
    // ties the prefix scan to the replacement result without a separate expected column.
    EXPECT_EQ(valid_utf8_prefix(in) == in.size(), in == want);
  }
}

TEST(Unicode, WhiteSpaceIsTheUnicodePropertyNotIsspace) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates stay in this loop because the property is asked of a number and nothing is
    // encoded.
    if (is_white_space(c) != static_cast<bool>(u_isUWhiteSpace(static_cast<UChar32>(c)))) {
      FAIL() << "code point " << static_cast<uint32_t>(c);
    }
  }
  // isspace would treat the information separators as space; White_Space does not.
  EXPECT_FALSE(is_white_space(0x1C));
  // U+200B lies one past the range U+2000..U+200A, so it catches an upper bound that is off by
  // one.
  EXPECT_FALSE(is_white_space(0x200B));
  EXPECT_TRUE(is_white_space(0x85));
}

TEST(Unicode, Trimming) {
  struct Case {
    std::string in, both, start, end;
  };
  // For 80 A0 20, trimming the end drops the space, then steps back from A0 over 80 to position 0.
  // Decoding there fails, so both bytes stay, although A0 alone could be mistaken for U+00A0.
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {"  a b  ", "a b", "a b  ", "  a b"},
      {"\t\n\v\f\r x \r\n", "x", "x \r\n", "\t\n\v\f\r x"},
      {"\u3000x\u00a0", "x", "x\u00a0", "\u3000x"},
      {"\u0085\u2028a\u2029\u202f", "a", "a\u2029\u202f", "\u0085\u2028a"},
      {" \u2000\u200a ", "", "", ""},
      // Not White_Space: zero-width space, file separator, a bare 0x85 byte.
      {"\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b"},
      {"\x1cx\x1c", "\x1cx\x1c", "\x1cx\x1c", "\x1cx\x1c"},
      {"\x85x\x85", "\x85x\x85", "\x85x\x85", "\x85x\x85"},
      // Trimming stops at an invalid sequence.
      {" a \xFF ", "a \xFF", "a \xFF ", " a \xFF"},
      {" a\xE2\x80", "a\xE2\x80", "a\xE2\x80", " a\xE2\x80"},
      {"\x80\xA0 ", "\x80\xA0", "\x80\xA0 ", "\x80\xA0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(trim_white_space(c.in), c.both);
    EXPECT_EQ(trim_white_space_start(c.in), c.start);
    EXPECT_EQ(trim_white_space_end(c.in), c.end);
  }
}

TEST(Unicode, FullCaseMappingInTheRootLocale) {
  struct Case {
    std::string in, lower, upper;
  };
  // The literal before "b" is split because a hex escape takes every hex digit that follows, so b
  // would otherwise join the FF escape. In the second sigma row only the sigma that ends a word
  // after another letter becomes ς; the one standing alone becomes σ.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"Hello, World 42", "hello, world 42", "HELLO, WORLD 42"},
      {"stra\u00dfe", "stra\u00dfe", "STRASSE"},
      // Final sigma: a capital sigma ending a word lower-cases to ς.
      {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2", "\u039f\u0394\u039f\u03a3"},
      {"\u03a3\u0391 \u0391\u03a3 \u03a3", "\u03c3\u03b1 \u03b1\u03c2 \u03c3",
       "\u03a3\u0391 \u0391\u03a3 \u03a3"},
      {"\ufb01x", "\ufb01x", "FIX"},
      // Root locale, not Turkish: I and i map to each other, İ lower-cases with a dot above.
      {"Ii\u0130", "ii" "i\u0307", "II\u0130"},
      {"\u01c6", "\u01c6", "\u01c4"},
      {"\U00010428\U00010400", "\U00010428\U00010428", "\U00010400\U00010400"},
      // Invalid bytes become U+FFFD first.
      {"A\xFF" "b", "a\uFFFDb", "A\uFFFDB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(to_lower(c.in), c.lower);
    EXPECT_EQ(to_upper(c.in), c.upper);
  }
}

TEST(Unicode, SingleCharacterCaseMappingHasNoContext) {
  struct Case {
    char32_t c;
    std::string lower, upper;
  };
  // U+0149 grows to two characters and U+0390 to three, the longest result the header promises.
  const std::vector<Case> cases = {
      {U'A', "a", "A"},
      {U'\u00df', "\u00df", "SS"},
      {U'\u03a3', "\u03c3", "\u03a3"},
      {U'\u0130', "i\u0307", "\u0130"},
      {U'\u0149', "\u0149", "\u02bcN"},
      {U'\u0390', "\u0390", "\u0399\u0308\u0301"},
      {U'7', "7", "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.c));
    EXPECT_EQ(to_lower_char(c.c), c.lower);
    EXPECT_EQ(to_upper_char(c.c), c.upper);
  }
}

}  // namespace
}  // namespace brivak

#include "query/src/text/trigram_index.h"

#include <gtest/gtest.h>

namespace brivak::query {
namespace {

Trigram tri(char32_t a, char32_t b, char32_t c) { return Trigram{{a, b, c}}; }

TEST(TrigramsOf, Table) {
  struct Case {
    const char* text;
    std::vector<Trigram> want;
  };
  const Case cases[] = {
      {"abcab", {tri('a', 'b', 'c'), tri('b', 'c', 'a'), tri('c', 'a', 'b')}},
      {"AB", {}},
      {"", {}},
      {"ABC", {tri('a', 'b', 'c')}},
      {"aaaa", {tri('a', 'a', 'a')}},
      // İ lower-cases on its own to i and U+0307: two code points.
      {"\u0130x", {tri('i', 0x307, 'x')}},
      // Character by character: a capital sigma is always σ.
      {"\u039f\u03a3", {}},
      {"x\u039f\u03a3", {tri('x', 0x3bf, 0x3c3)}},
      {"\U0001F600ab", {tri(0x1F600, 'a', 'b')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trigrams_of(c.text), c.want);
  }
}

TEST(TrigramIndex, PostingsStaySortedWithoutDuplicates) {
  TrigramIndex idx;
  EXPECT_TRUE(idx.empty());
  idx.insert(5, "abcd");
  idx.insert(2, "xabc");
  idx.insert(9, "abcabc");
  idx.insert(5, "abc");  // repeated id: no duplicate
  const auto* abc = idx.find(tri('a', 'b', 'c'));
  ASSERT_NE(abc, nullptr);
  EXPECT_EQ(*abc, (std::vector<uint64_t>{2, 5, 9}));
  const auto* bcd = idx.find(tri('b', 'c', 'd'));
  ASSERT_NE(bcd, nullptr);
  EXPECT_EQ(*bcd, (std::vector<uint64_t>{5}));
  EXPECT_EQ(idx.find(tri('z', 'z', 'z')), nullptr);
  EXPECT_FALSE(idx.empty());
}

}  // namespace
}  // namespace brivak::query

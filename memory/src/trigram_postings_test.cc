#include "memory/src/trigram_postings.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace brivak::memory {
namespace {

// The same inserts into the general trigram index and into TrigramPostings: every trigram
// has the same list in both. Ids mostly grow, with some out of order and some repeated;
// the texts mix ASCII with multi-byte and invalid UTF-8 and grow the table several times.
TEST(TrigramPostings, ListsEqualThoseOfTheGeneralIndex) {
  std::mt19937 rng(31);
  const std::vector<std::string> pieces = {"ab", "c", "d ", "é", "Ω", "\xF0\x9F\x98\x80", "\xFF", "Z", "xy", "0"};
  query::TrigramIndex reference;
  TrigramPostings postings;
  EXPECT_TRUE(postings.empty());
  std::vector<std::string> texts;
  uint64_t id = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string t;
    for (size_t k = 0, n = 2 + rng() % 12; k < n; ++k) t += pieces[rng() % pieces.size()];
    texts.push_back(t);
    const uint64_t at = rng() % 10 == 0 ? rng() % (id + 1) : ++id;  // an earlier id or a repeat
    const std::vector<query::Trigram> trigrams = query::trigrams_of(t);
    reference.insert_sorted(at, trigrams);
    postings.insert(at, trigrams);
  }
  EXPECT_FALSE(postings.empty());
  size_t compared = 0;
  for (const std::string& t : texts) {
    for (const query::Trigram& g : query::trigrams_of(t)) {
      const auto* want = reference.find(g);
      const auto* got = postings.find(g);
      ASSERT_NE(want, nullptr);
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(*got, *want);
      ++compared;
    }
  }
  EXPECT_GT(compared, 1000u);
  EXPECT_EQ(postings.find(query::Trigram{{U'q', U'q', U'q'}}), nullptr);
  EXPECT_EQ(postings.find(query::Trigram{{0, 0, 0}}), nullptr);
  EXPECT_EQ(TrigramPostings().find(query::Trigram{{U'a', U'b', U'c'}}), nullptr);
}

}  // namespace
}  // namespace brivak::memory
